// The Add/Edit client dialog on its real widgets: initial values, " OK " with
// good and bad values, Cancel and the window manager's close, one dialog at
// a time, and an Edit dialog that stays with its own client.
#include "dialogs_fixture.h"

namespace
{

// Has to be registered before gtest starts running tests, hence the static initializer; the
// fixture expects the main window and the temporary HOME to be there.
auto *const env = ::testing::AddGlobalTestEnvironment(new dialogs_env);

class dialog : public dialogs_test
{
  protected:
    static add_info_t *open_add()
    {
        qvwin_keys_activate("add");
        add_info_t *info = qvwin_dialog_info();
        EXPECT_NE(info, nullptr);
        return info;
    }
    static add_info_t *open_edit(int idx)
    {
        qvwin_client_action(idx, QVWIN_POPUP_EDIT); // the row's menu
        add_info_t *info = qvwin_dialog_info();
        EXPECT_NE(info, nullptr);
        return info;
    }
    // Presses the dialog's button, as a click would, and returns what was
    // reported meanwhile.
    static std::string press(const Glib::ustring &label)
    {
        add_info_t *info = qvwin_dialog_info();
        EXPECT_NE(info, nullptr);
        Gtk::Button *b = find_button(info->dialog, label);
        EXPECT_NE(b, nullptr);
        reports r;
        b->clicked();
        qvtest::caught_up(); // what the engine did of it is in the window's table
        return r.take();
    }
};

// Tests search the report for this text instead of comparing the whole, because each log message
// there is preceded by its level.
const char *const empty_msg = "You must enter both 'hostname' and 'Seti@Home command'!\n";

TEST_F(dialog, AddModeOpensWithTheTemplate)
{
    add_info_t *info = open_add();
    EXPECT_EQ(info->dialog->get_title(), "Add Client");
    EXPECT_EQ(info->new_, 1);
    EXPECT_EQ(info->hostname->get_text(), "hostname");
    EXPECT_EQ(info->seticmd->get_text(), "ssh -t hostname setistart /usr/local/seti");
    EXPECT_EQ(info->delay->get_text(), "600");
    EXPECT_TRUE(info->autores->get_active());
    EXPECT_FALSE(info->remove_work->get_active());
    // GTK counts an entry's limit in characters, not bytes. A longer value in an existing client
    // cannot be shown whole, which the Edit tests below depend on.
    EXPECT_EQ(info->hostname->get_max_length(), 255);
    EXPECT_EQ(info->seticmd->get_max_length(), 255);
    EXPECT_EQ(info->delay->get_max_length(), 5);
    EXPECT_EQ(visible_windows("Add Client"), 1);
}

TEST_F(dialog, EditModeOpensWithTheClientsValuesAndFiveDelayDigits)
{
    make_client("first");
    int idx = make_client("alpha", "run --fast");
    // Six digits, one more than the entry takes, so it shows 12345.
    qv_client_set_delay(idx, 123456);
    qv_client_set_autores(idx, 0);
    qv_client_set_remove_work(idx, 1);

    add_info_t *info = open_edit(idx);
    EXPECT_EQ(info->dialog->get_title(), "Edit Client");
    EXPECT_EQ(info->new_, 0);
    EXPECT_EQ(info->hostname->get_text(), "alpha");
    EXPECT_EQ(info->seticmd->get_text(), "run --fast");
    EXPECT_EQ(info->delay->get_text(), "12345");
    EXPECT_FALSE(info->autores->get_active());
    EXPECT_TRUE(info->remove_work->get_active());

    // OK without changes keeps the delay the entry could not show whole.
    press(" OK ");
    // The delay is stored only when the entry's text was changed. Writing the shown text back
    // regardless would turn 123456 into 12345.
    EXPECT_EQ(qv_client_get(idx)->delay, 123456);
    EXPECT_EQ(qvwin_dialog_info(), nullptr);
}

TEST_F(dialog, EditOfAClientWithoutCommandShowsAnEmptyEntry)
{
    // With a null command the helper never sets one. The entry must then be empty and not offer
    // the Add template.
    int idx = make_client("nocmd", nullptr);
    add_info_t *info = open_edit(idx);
    EXPECT_EQ(info->seticmd->get_text(), "");
}

TEST_F(dialog, EditWithoutAValidSelectionOpensNothing)
{
    make_client("unselected");
    qvwin_list_view()->get_selection()->unselect_all();
    qvwin_keys_activate("edit"); // nothing selected: only the bell
    EXPECT_EQ(qvwin_dialog_info(), nullptr);
    reports r;
    qvwin_dialog_edit(7); // no client there
    std::string out = r.take();
    EXPECT_EQ(qvwin_dialog_info(), nullptr);
    EXPECT_NE(out.find("BAD INDEX"), std::string::npos) << out;
}

// " OK " in Add mode with what the user typed.
struct add_case {
    const char *name;
    const char *host;
    const char *cmd;
    const char *delay;
    bool added;
    // Read only when `added` is true; the refused cases just leave it 0.
    int stored_delay;
};

TEST_F(dialog, AddOkTakesGoodValuesAndRefusesEmptyOnes)
{
    // The delay counts by its leading number and is never a reason to refuse: "12abc" is stored as
    // 12, "abc" as 0 and "-5" as -5. Only an empty host or command is refused, and a single space
    // is not empty.
    const add_case cases[] = {
        {"defaults", "hostname", "ssh -t hostname setistart /usr/local/seti", "600", true, 600},
        {"empty host", "", "cmd", "600", false, 0},
        {"empty command", "h", "", "600", false, 0},
        {"digits then letters", "h", "cmd", "12abc", true, 12},
        {"letters only", "h", "cmd", "abc", true, 0},
        {"negative", "h", "cmd", "-5", true, -5},
        {"blank host is not empty", " ", "cmd", "7", true, 7},
    };
    for (const add_case &t : cases) {
        SCOPED_TRACE(t.name);
        // Each case starts with one client and no file, so the added client has index 1 and an
        // existing file can only come from this case's OK.
        clear_clients();
        unlink(rc_path().c_str());
        make_client("existing");
        add_info_t *info = open_add();
        info->hostname->set_text(t.host);
        info->seticmd->set_text(t.cmd);
        info->delay->set_text(t.delay);
        std::string out = press(" OK ");
        if (!t.added) {
            EXPECT_NE(out.find(empty_msg), std::string::npos) << out;
            EXPECT_NE(qvwin_dialog_info(), nullptr) << "the dialog stays open";
            // qv_client_idx is the index of the last client, not a count: 0 means one client, -1
            // an empty table.
            EXPECT_EQ(qv_client_idx, 0) << "nothing added to the table";
            EXPECT_EQ(list_rows(), 1) << "nothing added to the list";
            EXPECT_FALSE(rc_exists()) << "nothing saved";
            // The refused dialog is still open. Left so, the next open_add() would just bring it
            // forward with this case's texts in it.
            add_cancel_callback(nullptr, info->dialog);
            continue;
        }
        EXPECT_EQ(out.find(empty_msg), std::string::npos) << out;
        EXPECT_EQ(qvwin_dialog_info(), nullptr) << "the dialog closes";
        // Fatal on failure, because the lines below read client 1.
        ASSERT_EQ(qv_client_idx, 1);
        const qv_client_t *c = qv_client_get(1);
        EXPECT_STREQ(c->hostname, t.host);
        EXPECT_STREQ(c->seticmd, t.cmd);
        EXPECT_EQ(c->delay, t.stored_delay);
        EXPECT_EQ(c->autores, 1);
        EXPECT_EQ(c->remove_work, 0);
        EXPECT_EQ(c->state, QV_STATE_STOPPED);
        EXPECT_EQ(list_rows(), 2);
        // The second column is still empty for a client that has reported nothing, hence the two
        // bars in a row.
        EXPECT_EQ(row_text(1), std::string(t.host) + "||Stopped|0|0.00%");
        // The file lists the new client last.
        std::string rc = rc_text();
        size_t at = rc.rfind("[" + std::string(t.host) + "]\n");
        ASSERT_NE(at, std::string::npos) << rc;
        // Also fails when [existing] is missing, since npos is larger than any position.
        EXPECT_GT(at, rc.find("[existing]\n"));
        // The search starts at the new client's section. From the top of the file, the existing
        // client's delay of 600 would satisfy the first case by itself.
        EXPECT_NE(rc.find("delay=" + std::to_string(t.stored_delay) + "\n", at), std::string::npos);
    }
}

TEST_F(dialog, AddAfterAFailedOkAddsExactlyOneClient)
{
    add_info_t *info = open_add();
    info->hostname->set_text("");
    // The refused OK must neither leave a half-made client behind nor stop the same dialog from
    // being used again.
    press(" OK ");
    ASSERT_NE(qvwin_dialog_info(), nullptr);
    info->hostname->set_text("later");
    info->autores->set_active(false);
    info->remove_work->set_active(true);
    press(" OK ");
    // One client in all: the first OK added none and the second added one. Its command and delay
    // are the template's, as only the host was typed.
    ASSERT_EQ(qv_client_idx, 0);
    EXPECT_STREQ(qv_client_get(0)->hostname, "later");
    EXPECT_EQ(qv_client_get(0)->autores, 0);
    EXPECT_EQ(qv_client_get(0)->remove_work, 1);
    EXPECT_EQ(list_rows(), 1);
}

// The table has no fixed size: the 257th client is added like the first.
TEST_F(dialog, AddBeyond256ClientsIsTaken)
{
    for (int i = 0; i < 256; i++)
        make_client("many");
    open_add();
    std::string out = press(" OK ");
    EXPECT_EQ(out.find("Couldn't create new client entry"), std::string::npos) << out;
    EXPECT_EQ(qvwin_dialog_info(), nullptr);
    ASSERT_EQ(qv_client_idx, 256);
    EXPECT_NE(qv_client_list[256].hostname, nullptr);
    EXPECT_TRUE(rc_exists());
}

TEST_F(dialog, EditOkChangesTheRowAndSaves)
{
    make_client("zero");
    int idx = make_client("one", "old");
    add_info_t *info = open_edit(idx);
    info->hostname->set_text("renamed");
    info->seticmd->set_text("new command");
    info->delay->set_text("42");
    press(" OK ");
    const qv_client_t *c = qv_client_get(idx);
    EXPECT_STREQ(c->hostname, "renamed");
    EXPECT_STREQ(c->seticmd, "new command");
    EXPECT_EQ(c->delay, 42);
    EXPECT_STREQ(qv_client_get(0)->hostname, "zero");
    // Eight characters are the seven of "renamed" and the bar that ends the column, so a longer
    // name would not pass.
    EXPECT_EQ(row_text(idx).substr(0, 8), "renamed|");
    EXPECT_NE(rc_text().find("[renamed]\n  seticmd=new command\n"), std::string::npos);
}

// A host or command the entry cannot show whole is shown as a read-only
// copy with a note, and an OK that changed something else keeps it byte for
// byte, in the table and in the file.
TEST_F(dialog, EditKeepsWhatItCouldNotShowWhole)
{
    const std::string long_cmd = "run " + std::string(296, 'x');
    const std::string long_utf8 = "run " + std::string(250, 'y') + "\xc3\xa9\xc3\xa9\xc3\xa9";
    struct {
        const char *what;
        std::string host, cmd;
        bool host_copy, cmd_copy;
        const char *note; // part of the command's note, or of the host's
    } cases[] = {
        {"300-character command", "plain", long_cmd, false, true, "shortened copy"},
        {"non-UTF-8 command", "plain", "run \xff\xfe --go", false, true, "repaired copy"},
        {"non-UTF-8 host", "h\xe9te", "run", true, false, "repaired copy"},
        {"long and broken", "plain", long_cmd + "\xff", false, true, "shortened and repaired"},
        // 257 characters in more bytes: only characters count.
        {"long in characters", "plain", long_utf8, false, true, "257 characters"},
        // 255 characters of two bytes each: shown whole, editable.
        {"whole", "plain", std::string(510, '\0'), false, false, nullptr},
    };
    for (size_t i = 0; i < 255; i++) {
        cases[5].cmd[2 * i] = '\xc3';
        cases[5].cmd[2 * i + 1] = '\xa9';
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A text longer than Add takes comes only from the run-control file,
        // which a view's engine read at its start: a view has no such case.
        qv_client_settings s;
        s.fields = QV_F_HOSTNAME | QV_F_SETICMD;
        s.has_hostname = s.has_seticmd = true;
        s.hostname = c.host;
        s.seticmd = c.cmd;
        if (qvtest::in_view() && !qv_client_settings_refusal(s, true).empty())
            continue;
        clear_clients();
        unlink(rc_path().c_str());
        int idx = make_client(c.host.c_str(), c.cmd.c_str());
        add_info_t *info = open_edit(idx);
        EXPECT_EQ(info->hostname->get_editable(), !c.host_copy);
        EXPECT_EQ(info->seticmd->get_editable(), !c.cmd_copy);
        EXPECT_EQ(info->hostname_note != nullptr, c.host_copy);
        EXPECT_EQ(info->seticmd_note != nullptr, c.cmd_copy);
        Gtk::Label *note = c.host_copy ? info->hostname_note : info->seticmd_note;
        if (c.note != nullptr) {
            ASSERT_NE(note, nullptr);
            const std::string text = note->get_text();
            EXPECT_NE(text.find(c.note), std::string::npos) << text;
            EXPECT_NE(text.find("kept unchanged"), std::string::npos) << text;
            EXPECT_TRUE(note->get_visible());
        }
        info->delay->set_text("42"); // the only change
        press(" OK ");
        ASSERT_EQ(qvwin_dialog_info(), nullptr);
        const qv_client_t *cl = qv_client_get(idx);
        EXPECT_EQ(std::string(cl->hostname), c.host);
        EXPECT_EQ(std::string(cl->seticmd), c.cmd);
        EXPECT_EQ(cl->delay, 42);
        EXPECT_NE(
            rc_text().find("[" + c.host + "]\n  seticmd=" + c.cmd + "\n  autores=1\n  delay=42\n"),
            std::string::npos);
    }
}

// Only the fields the user changed are written: an unchanged host keeps its
// text even when the command changes, and a flag set back is not a change.
TEST_F(dialog, EditWritesOnlyWhatChanged)
{
    int idx = make_client("h\xe9te", "old");
    qv_client_settings manual;
    manual.fields = QV_F_AUTORES;
    manual.autores = 0;
    ASSERT_TRUE(qvtest::edit_client(idx, manual));
    add_info_t *info = open_edit(idx);
    info->seticmd->set_text("new");
    info->autores->set_active(true);
    info->autores->set_active(false);
    press(" OK ");
    const qv_client_t *c = qv_client_get(idx);
    EXPECT_STREQ(c->hostname, "h\xe9te");
    EXPECT_STREQ(c->seticmd, "new");
    EXPECT_EQ(c->autores, 0);

    // An emptied command is refused, whatever was typed and set back meanwhile.
    idx = make_client("two", "cmd");
    info = open_edit(idx);
    info->hostname->set_text("twice");
    info->hostname->set_text("two");
    info->seticmd->set_text("");
    std::string out = press(" OK ");
    EXPECT_NE(out.find(empty_msg), std::string::npos) << out;
}

// "Run at:": a new client opens at idle priority, an edited one at its own;
// the choice reaches the client, and never the run-control file.
TEST_F(dialog, PriorityRowAddsAtIdleAndEditsTheClientsOwn)
{
    add_info_t *info = open_add();
    EXPECT_EQ(info->priority->get_active_row_number(), QV_PRIORITY_IDLE);
    EXPECT_EQ(info->priority->get_active_text(), "idle priority");
    info->hostname->set_text("fresh");
    press(" OK ");
    ASSERT_EQ(qv_client_idx, 0);
    EXPECT_EQ(qv_client_list[0].priority, QV_PRIORITY_IDLE);

    qv_client_settings low;
    low.fields = QV_F_PRIORITY;
    low.priority = QV_PRIORITY_LOW;
    ASSERT_TRUE(qvtest::edit_client(0, low));
    info = open_edit(0);
    EXPECT_EQ(info->priority->get_active_row_number(), QV_PRIORITY_LOW);
    info->priority->set_active(QV_PRIORITY_NORMAL);
    press(" OK ");
    EXPECT_EQ(qv_client_list[0].priority, QV_PRIORITY_NORMAL);
    EXPECT_EQ(rc_text().find("priority"), std::string::npos) << rc_text();
}

TEST_F(dialog, EditWithAnEmptyFieldKeepsTheEarlierValues)
{
    for (const char *which : {"host", "command"}) {
        SCOPED_TRACE(which);
        clear_clients();
        int idx = make_client("keep", "keepcmd");
        add_info_t *info = open_edit(idx);
        (std::string(which) == "host" ? info->hostname : info->seticmd)->set_text("");
        // A good new delay goes along with the empty field, to show that a refused OK stores
        // nothing at all: the delay must still be the default 600 below.
        info->delay->set_text("5");
        std::string out = press(" OK ");
        EXPECT_NE(out.find(empty_msg), std::string::npos) << out;
        EXPECT_NE(qvwin_dialog_info(), nullptr);
        const qv_client_t *c = qv_client_get(idx);
        EXPECT_STREQ(c->hostname, "keep");
        EXPECT_STREQ(c->seticmd, "keepcmd");
        EXPECT_EQ(c->delay, 600);
        EXPECT_FALSE(rc_exists());
        // Closed by hand, so that the next pass gets a dialog for its own client and not this one.
        add_cancel_callback(nullptr, info->dialog);
    }
}

TEST_F(dialog, EditStaysWithItsClientAcrossSelectionAndRemoval)
{
    make_client("a");
    make_client("b");
    make_client("c");
    add_info_t *info = open_edit(1); // "b"
    qvwin_list_select(2);            // the user selects another row meanwhile
    qvtest::remove_client(0);        // and "a" goes: "b" is now client 0
    info->hostname->set_text("b2");
    press(" OK ");
    EXPECT_STREQ(qv_client_get(0)->hostname, "b2");
    EXPECT_STREQ(qv_client_get(1)->hostname, "c");
    EXPECT_EQ(qv_client_idx, 1);
}

TEST_F(dialog, EditOfARemovedClientTouchesNobody)
{
    make_client("a");
    make_client("b");
    add_info_t *info = open_edit(0);
    qvtest::remove_client(0);
    unlink(rc_path().c_str()); // what the removal saved
    info->hostname->set_text("intruder");
    std::string out = press(" OK ");
    EXPECT_NE(out.find("DBG(error): The client being edited has been removed"), std::string::npos)
        << out;
    EXPECT_EQ(qvwin_dialog_info(), nullptr) << "the dialog closes";
    EXPECT_EQ(qv_client_idx, 0);
    EXPECT_STREQ(qv_client_get(0)->hostname, "b");
    EXPECT_FALSE(rc_exists());
}

// Cancel and the window manager's close, in both modes: nothing changes,
// nothing is written, and the dialog's OK can no longer read its widgets.
TEST_F(dialog, CancelAndCloseChangeNothing)
{
    for (bool edit : {false, true}) {
        for (bool by_wm : {false, true}) {
            SCOPED_TRACE(std::string(edit ? "edit" : "add") + (by_wm ? " closed" : " cancel"));
            clear_clients();
            int idx = make_client("stay", "staycmd");
            add_info_t *info = edit ? open_edit(idx) : open_add();
            info->hostname->set_text("changed");
            info->delay->set_text("1");
            if (by_wm) {
                info->dialog->close(); // what the window manager's close does
                drain_events();
            } else {
                press(" Cancel ");
            }
            EXPECT_EQ(qvwin_dialog_info(), nullptr);
            EXPECT_EQ(visible_windows(edit ? "Edit Client" : "Add Client"), 0);
            add_ok_callback(nullptr, info); // a stale OK does nothing
            qvtest::caught_up();
            EXPECT_EQ(qv_client_idx, 0);
            EXPECT_STREQ(qv_client_get(0)->hostname, "stay");
            EXPECT_EQ(qv_client_get(0)->delay, 600);
            EXPECT_EQ(list_rows(), 1);
            EXPECT_FALSE(rc_exists());
        }
    }
}

// Enter in an entry is " OK "; Escape is " Cancel ".
TEST_F(dialog, EnterIsOkAndEscapeIsCancel)
{
    add_info_t *info = open_add();
    info->delay->set_text("77");
    info->delay->activate(); // what Enter in the entry does
    // The default button shows itself pressed for a moment before it clicks.
    for (int i = 0; i < 500 && qvwin_dialog_info() != nullptr; i++) {
        drain_events();
        g_usleep(10000);
    }
    EXPECT_EQ(qvwin_dialog_info(), nullptr);
    qvtest::caught_up();
    ASSERT_EQ(qv_client_idx, 0);
    EXPECT_EQ(qv_client_get(0)->delay, 77);

    info = open_edit(0);
    info->hostname->set_text("not taken");
    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.window = info->dialog->get_window()->gobj();
    key.keyval = GDK_KEY_Escape;
    info->dialog->event(reinterpret_cast<GdkEvent *>(&key));
    qvtest::caught_up();
    EXPECT_EQ(qvwin_dialog_info(), nullptr);
    EXPECT_STREQ(qv_client_get(0)->hostname, "hostname");
}

TEST_F(dialog, OpeningAgainBringsTheOpenDialogForward)
{
    int idx = make_client("x");
    add_info_t *first = open_add();
    Gtk::Window *window = first->dialog;
    first->hostname->set_text("typed");
    // Asks for Edit while the Add dialog is open. The helper returns whichever dialog is open, so
    // its result is not used here.
    open_edit(idx);
    add_info_t *now = qvwin_dialog_info();
    EXPECT_EQ(now->dialog, window);
    // Still in Add mode: the second request must not turn the open dialog into an Edit or replace
    // what was typed.
    EXPECT_EQ(now->new_, 1);
    EXPECT_EQ(now->hostname->get_text(), "typed");
    // Both titles are counted, so a second dialog in either mode would make this 2.
    EXPECT_EQ(visible_windows("Add Client") + visible_windows("Edit Client"), 1);
}

TEST_F(dialog, InvalidUtf8ReachesTheEntriesAsValidText)
{
    int idx = make_client("bad\xff"
                          "host",
                          "cmd\xc3");
    add_info_t *info = open_edit(idx);
    // GTK works on valid UTF-8 only, so the text has to be repaired before it goes into an entry.
    EXPECT_TRUE(info->hostname->get_text().validate());
    EXPECT_TRUE(info->seticmd->get_text().validate());
    // Only the part before the bad byte is compared, which leaves open how that byte is shown.
    EXPECT_EQ(info->hostname->get_text().substr(0, 3), "bad");
}

} // namespace
