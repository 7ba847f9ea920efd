// The client list on its real widgets: sorting by every column and back to
// the file's order, the filter and the frame's title, the keyboard
// shortcuts, Remove with its Undo, rows rewritten once per frame, columns
// that fit what they show, the columns chosen from the titles' menu, and the
// window's layout around the list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "window_fixture.h"

namespace
{

std::string home;

// Runs the main loop for a few frames and until nothing is pending.
void settle(int ms = 60)
{
    const gint64 until = g_get_monotonic_time() + gint64{ms} * 1000;
    do {
        while (Gtk::Main::events_pending())
            Gtk::Main::iteration(false);
        g_usleep(2000);
    } while (g_get_monotonic_time() < until || Gtk::Main::events_pending());
}

// Polls `done` with the main loop running, up to `seconds`.
template <typename F>
bool settle_until(F done, int seconds = 20)
{
    const gint64 until = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > until)
            return false;
        settle(20);
    }
    return true;
}

std::string rc_path()
{
    return home + "/.quorvanerc";
}

std::string settings_path()
{
    return home + "/settings.ini";
}

// The host column of the rows as the view shows them, top to bottom.
std::vector<std::string> shown_hosts()
{
    qvwin_list_flush();
    std::vector<std::string> out;
    Glib::RefPtr<Gtk::TreeModel> model = qvwin_list_view()->get_model();
    for (const auto &row : model->children())
        out.push_back(Glib::ustring(row[qvwin_list_columns().text[0]]));
    return out;
}

// A press of a mouse button on the view's row `row` (top to bottom).
void press_view_row(int row, guint button)
{
    Gtk::TreeModel::Path path;
    path.push_back(row);
    Gdk::Rectangle r;
    qvwin_list_view()->get_cell_area(path, *qvwin_list_view()->get_column(0), r);
    GdkEvent *ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(qvwin_list_view()->get_bin_window()->gobj()));
    ev->button.x = r.get_x() + 5;
    ev->button.y = r.get_y() + r.get_height() / 2.0;
    ev->button.button = button;
    ev->button.time = GDK_CURRENT_TIME;
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
    qvwin_list_view()->event(ev);
    gdk_event_free(ev);
    settle();
}

// Gives the main window the keyboard focus, as the window manager would
// when the user comes back to it (a list acts on Return only then).
void focus_main()
{
    GdkEvent *ev = gdk_event_new(GDK_FOCUS_CHANGE);
    ev->focus_change.window = GDK_WINDOW(g_object_ref(qvwin_main_window()->get_window()->gobj()));
    ev->focus_change.in = TRUE;
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    qvwin_list_view()->grab_focus();
    settle();
}

// A key pressed and released on the main window, as the keyboard sends it:
// the window's shortcuts first, then the widget that has the focus.
void key(guint keyval, guint mods = 0)
{
    GdkKeymap *keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    GdkKeymapKey *keys = nullptr;
    gint n = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n) && n > 0) << keyval;
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent *ev = gdk_event_new(type);
        ev->key.window = GDK_WINDOW(g_object_ref(qvwin_main_window()->get_window()->gobj()));
        ev->key.keyval = keyval;
        ev->key.state = mods | (keys[0].level == 1 ? GDK_SHIFT_MASK : 0);
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        ev->key.group = static_cast<guint8>(keys[0].group);
        ev->key.time = GDK_CURRENT_TIME;
        gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    }
    g_free(keys);
    settle();
}

// GTK with the main window, built once; HOME and the settings in a folder
// of their own.
class list_env : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvlist-XXXXXX";
        home = mkdtemp(tmpl);
        setenv("HOME", home.c_str(), 1);
        qvtest::start_window("test_list", [] {
            qvsettings_use_file(settings_path().c_str());
            qvsettings_set_string("list", "sort-column", "units");
            qvsettings_set_bool("list", "sort-descending", 1);
            qvproc_init();
            qvrc_init();
            qvrc_read(nullptr);
        });
        settle();
    }
};

auto *const env = ::testing::AddGlobalTestEnvironment(new list_env);

class List : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cleanup();
        qvtest::remove_all();
        qvwin_undo_forget();
        qvwin_list_filter("", QVWIN_SHOW_ALL);
        qvwin_list_sort(-1, false);
        qvwin_list_view()->get_selection()->unselect_all();
        qvwin_list_view()->grab_focus();
        settle();
    }
    void TearDown() override
    {
        cleanup();
        if (add_info_t *info = qvwin_dialog_info())
            add_cancel_callback(nullptr, info->dialog);
        qvtest::close_details();
        settle();
    }

    struct client_spec {
        const char *host;
        const char *account;
        int state;
        int units;
        float completed;
    };

    // Clients added as the Add dialog does, then showing what their output
    // would have set.
    static void add_clients(const std::vector<client_spec> &specs, const char *cmd = "sleep 30")
    {
        for (const client_spec &s : specs) {
            const int idx = qvtest::add_client(s.host, cmd);
            ASSERT_GE(idx, 0);
            if (s.account != nullptr)
                qv_client_set_account(idx, s.account);
            qv_client_set_state(idx, s.state);
            qv_client_set_units_done(idx, s.units);
            qv_client_set_completed(idx, s.completed);
        }
        settle();
    }

    // Four clients whose texts sort otherwise than their numbers do.
    static void add_four()
    {
        add_clients({
            {"delta", "d@lab", QV_STATE_WORKING, 9, 9.5F},
            {"Alpha", nullptr, QV_STATE_STOPPED, 10, 100.0F},
            {"charlie", "a@lab", QV_STATE_CRASHED, 2, 10.25F},
            {"bravo", "b@home", QV_STATE_WAITING, 10, 0.0F},
        });
    }
};

// The sort remembered from an earlier run is in force from the start.
TEST(ListStart, SortRememberedFromTheLastRun)
{
    EXPECT_EQ(qvwin_list_sort_column(), 3);
    EXPECT_TRUE(qvwin_list_sort_descending());
    EXPECT_TRUE(qvwin_list_view()->get_column(3)->get_sort_indicator());
    EXPECT_EQ(qvwin_list_view()->get_column(3)->get_sort_order(), Gtk::SORT_DESCENDING);
}

TEST_F(List, ClickingTitlesSortsBothWaysThenGoesBackToTheFileOrder)
{
    add_four();
    const std::vector<std::string> file{"delta", "Alpha", "charlie", "bravo"};
    struct {
        int column;
        const char *key;
        std::vector<std::string> ascending;
    } cases[] = {
        {0, "host", {"Alpha", "bravo", "charlie", "delta"}},
        // An account not known yet comes after the known ones.
        {1, "account", {"charlie", "bravo", "delta", "Alpha"}},
        // Trouble first: Crashed, then Waiting; Working; Stopped last.
        {2, "state", {"charlie", "bravo", "delta", "Alpha"}},
        // As numbers (2 < 9 < 10), equal ones in the file's order.
        {3, "units", {"charlie", "delta", "Alpha", "bravo"}},
        {4, "complete", {"bravo", "delta", "charlie", "Alpha"}},
    };
    const std::string rc_before = read_file(rc_path());
    for (const auto &c : cases) {
        qvwin_list_view()->get_column(c.column)->clicked();
        EXPECT_EQ(shown_hosts(), c.ascending) << c.key;
        EXPECT_TRUE(qvwin_list_view()->get_column(c.column)->get_sort_indicator());
        gchar *saved = qvsettings_get_string("list", "sort-column");
        EXPECT_STREQ(saved, c.key);
        g_free(saved);
        EXPECT_FALSE(qvsettings_get_bool("list", "sort-descending", 1));

        qvwin_list_view()->get_column(c.column)->clicked();
        std::vector<std::string> descending = c.ascending;
        std::reverse(descending.begin(), descending.end());
        if (c.column == 3) // equal counts stay in the file's order both ways
            descending = {"Alpha", "bravo", "delta", "charlie"};
        EXPECT_EQ(shown_hosts(), descending) << c.key;
        EXPECT_TRUE(qvsettings_get_bool("list", "sort-descending", 0));

        qvwin_list_view()->get_column(c.column)->clicked();
        EXPECT_EQ(shown_hosts(), file) << c.key;
        EXPECT_FALSE(qvwin_list_view()->get_column(c.column)->get_sort_indicator());
    }
    gchar *saved = qvsettings_get_string("list", "sort-column");
    EXPECT_STREQ(saved, "file");
    g_free(saved);
    // The sort lives in the settings, never in the run-control file.
    EXPECT_EQ(read_file(rc_path()), rc_before);
    EXPECT_EQ(read_file(settings_path()).find("seticmd"), std::string::npos);
}

// A client can print a percentage that is no number ("nan% done"): its row
// sorts after every number (before them when reversed), and the other rows
// stay in the order of their numbers, infinities at the ends.
TEST_F(List, CompleteThatIsNoNumberSortsLastAndLeavesTheOthersInOrder)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    add_clients({
        {"fifty", nullptr, QV_STATE_WORKING, 0, 50.0F},
        {"nan", nullptr, QV_STATE_WORKING, 0, nan},
        {"ten", nullptr, QV_STATE_WORKING, 0, 10.0F},
        {"minus-nan", nullptr, QV_STATE_WORKING, 0, -nan},
        {"thirty", nullptr, QV_STATE_WORKING, 0, 30.0F},
        {"inf", nullptr, QV_STATE_WORKING, 0, inf},
        {"minus-five", nullptr, QV_STATE_WORKING, 0, -5.0F},
        {"minus-inf", nullptr, QV_STATE_WORKING, 0, -inf},
    });
    qvwin_list_sort(4, false);
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"minus-inf", "minus-five", "ten", "thirty",
                                                       "fifty", "inf", "nan", "minus-nan"}));
    qv_client_set_completed(2, nan); // ten's client prints one too
    settle();
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"minus-inf", "minus-five", "thirty", "fifty",
                                                       "inf", "nan", "ten", "minus-nan"}));
    qvwin_list_sort(4, true); // those that are no number tie: file order both ways
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"nan", "ten", "minus-nan", "inf", "fifty",
                                                       "thirty", "minus-five", "minus-inf"}));
}

TEST_F(List, SortedRowsFollowChangesAndActionsReachTheirClient)
{
    add_four();
    qvwin_list_sort(4, true); // Complete, highest first
    ASSERT_EQ(shown_hosts(), (std::vector<std::string>{"Alpha", "charlie", "delta", "bravo"}));
    qv_client_set_completed(3, 50.0F); // bravo moves up once its row is written
    settle();
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"Alpha", "bravo", "charlie", "delta"}));

    // The second row shown is bravo, client 3: the menu acts on it.
    press_view_row(1, 3);
    EXPECT_EQ(qvwin_popup_client(), 3);
    EXPECT_EQ(qvwin_list_selected(), 3);
    qvwin_popup_menu()->popdown();
    popup_handler(QVWIN_POPUP_REMOVE);
    settle_until([] { return qv_client_idx == 2; }); // a view's removal comes back later
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"Alpha", "charlie", "delta"}));
    ASSERT_EQ(qv_client_idx, 2);
    EXPECT_STREQ(qv_client_get(2)->hostname, "charlie");

    // A row action from the selection after sorting: the shown row's client.
    press_view_row(2, 3); // delta, client 0
    EXPECT_EQ(qvwin_list_selected(), 0);
    qvwin_popup_menu()->popdown();
    popup_handler(QVWIN_POPUP_EDIT);
    ASSERT_NE(qvwin_dialog_info(), nullptr);
    EXPECT_EQ(qvwin_dialog_info()->serial, qv_client_list[0].serial);
    EXPECT_EQ(qvwin_dialog_info()->hostname->get_text(), "delta");
}

TEST_F(List, FilterNarrowsTheRowsAndTheTitleSaysHowMany)
{
    add_four();
    struct {
        const char *text;
        int states;
        std::vector<std::string> shown;
        const char *title;
    } cases[] = {
        {"", QVWIN_SHOW_ALL, {"delta", "Alpha", "charlie", "bravo"}, "Clients"},
        {"ALPHA", QVWIN_SHOW_ALL, {"Alpha"}, "Clients (1 of 4)"},           // host, any case
        {"@lab", QVWIN_SHOW_ALL, {"delta", "charlie"}, "Clients (2 of 4)"}, // account
        {"crash", QVWIN_SHOW_ALL, {"charlie"}, "Clients (1 of 4)"},         // state
        {"", QVWIN_SHOW_WORKING, {"delta"}, "Clients (1 of 4)"},
        {"", QVWIN_SHOW_TROUBLE, {"charlie", "bravo"}, "Clients (2 of 4)"},
        {"br", QVWIN_SHOW_TROUBLE, {"bravo"}, "Clients (1 of 4)"},
        {"nobody", QVWIN_SHOW_ALL, {}, "Clients (0 of 4)"},
        {"a", QVWIN_SHOW_ALL, {"delta", "Alpha", "charlie", "bravo"}, "Clients"},
    };
    for (const auto &c : cases) {
        qvwin_list_filter(c.text, c.states);
        EXPECT_EQ(shown_hosts(), c.shown) << c.text << " " << c.states;
        auto *frame =
            dynamic_cast<Gtk::Frame *>(qvwin_list_view()->get_parent()->get_parent()->get_parent());
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->get_label(), c.title) << c.text << " " << c.states;
    }

    // Typing in the entry and choosing a state filter the same way.
    auto *entry = dynamic_cast<Gtk::Entry *>(qvwin_list_filter_entry());
    entry->set_text("lab");
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"delta", "charlie"}));
    EXPECT_EQ(qvwin_list_title(), "Clients (2 of 4)");

    // A client whose state changes leaves or joins the filtered rows.
    qvwin_list_filter("", QVWIN_SHOW_TROUBLE);
    qv_client_set_state(0, QV_STATE_NOT_RESPONDING);
    settle();
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"delta", "charlie", "bravo"}));
    qv_client_set_state(2, QV_STATE_WORKING);
    settle();
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"delta", "bravo"}));
    EXPECT_EQ(qvwin_list_title(), "Clients (2 of 4)");
}

// A notification's click selects its client through the sort; a filter that
// hides the client is cleared, one that shows it is kept.
TEST_F(List, ShowingAClientSelectsItsRowWhateverTheSortAndFilter)
{
    add_four();
    qvwin_list_sort(0, true); // hosts descending: delta, charlie, bravo, Alpha
    qvwin_list_filter("", QVWIN_SHOW_TROUBLE);
    qvwin_show_client(qv_client_list[2].serial); // charlie, Crashed: shown
    settle();
    EXPECT_EQ(qvwin_list_selected(), 2);
    EXPECT_EQ(qvwin_list_title(), "Clients (2 of 4)") << "a filter that shows it stays";

    qvwin_list_filter("lab", QVWIN_SHOW_ALL);
    qvwin_show_client(qv_client_list[1].serial); // Alpha: hidden by the filter
    settle();
    EXPECT_EQ(qvwin_list_selected(), 1);
    EXPECT_EQ(qvwin_list_title(), "Clients");
    EXPECT_EQ(dynamic_cast<Gtk::Entry *>(qvwin_list_filter_entry())->get_text(), "");
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"delta", "charlie", "bravo", "Alpha"}));

    // A client removed since the notification: nothing changes.
    const unsigned gone = qv_client_list[3].serial;
    qvwin_remove_client(3);
    settle();
    qvwin_show_client(gone);
    settle();
    EXPECT_EQ(qvwin_list_selected(), 1);
}

TEST_F(List, StartAllAndStopAllActOnHiddenClientsToo)
{
    add_clients({{"shown", nullptr, QV_STATE_STOPPED, 0, 0.0F},
                 {"hidden1", nullptr, QV_STATE_STOPPED, 0, 0.0F},
                 {"hidden2", nullptr, QV_STATE_STOPPED, 0, 0.0F}});
    qvwin_list_filter("shown", QVWIN_SHOW_ALL);
    ASSERT_EQ(shown_hosts(), std::vector<std::string>{"shown"});
    qvtest::find_button(qvwin_main_window(), " Start all ")->clicked();
    EXPECT_TRUE(settle_until([] {
        for (int i = 0; i <= qv_client_idx; i++)
            if (qv_client_list[i].pid <= 0)
                return false;
        return true;
    })) << "every client started";
    qvtest::find_button(qvwin_main_window(), " Stop all ")->clicked();
    EXPECT_TRUE(settle_until([] {
        for (int i = 0; i <= qv_client_idx; i++)
            if (qv_client_list[i].state != QV_STATE_STOPPED || qv_client_list[i].pid > 0)
                return false;
        return true;
    })) << "every client stopped";
}

TEST_F(List, EveryShortcutDoesItsAction)
{
    add_clients({{"alpha", nullptr, QV_STATE_STOPPED, 0, 0.0F},
                 {"beta", nullptr, QV_STATE_STOPPED, 0, 0.0F}});
    qvwin_list_sort(0, true); // beta shown first: actions must still reach beta
    qvwin_list_select(1);
    ASSERT_EQ(qvwin_list_selected(), 1);

    key(GDK_KEY_n, GDK_CONTROL_MASK);
    ASSERT_NE(qvwin_dialog_info(), nullptr) << "Ctrl+N";
    EXPECT_EQ(qvwin_dialog_info()->new_, 1);
    add_cancel_callback(nullptr, qvwin_dialog_info()->dialog);
    settle();

    key(GDK_KEY_e, GDK_CONTROL_MASK);
    ASSERT_NE(qvwin_dialog_info(), nullptr) << "Ctrl+E";
    EXPECT_EQ(qvwin_dialog_info()->new_, 0);
    EXPECT_EQ(qvwin_dialog_info()->serial, qv_client_list[1].serial);
    add_cancel_callback(nullptr, qvwin_dialog_info()->dialog);
    settle();
    focus_main();

    for (guint mods : {0U, static_cast<guint>(GDK_MOD1_MASK)}) { // Return, Alt+Return
        key(GDK_KEY_Return, mods);
        ASSERT_NE(qvwin_expanded(1), nullptr) << mods;
        EXPECT_EQ(qvwin_expanded(0), nullptr);
        qvtest::close_details();
        settle();
        focus_main();
    }

    // Ctrl+S saves, as in every desktop program: the log's Save chooser
    // opens, and no client starts.
    qv_client_set_user_stopped(1, 1);
    key(GDK_KEY_s, GDK_CONTROL_MASK);
    settle();
    Gtk::FileChooserDialog *chooser = nullptr;
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        if (auto *c = dynamic_cast<Gtk::FileChooserDialog *>(w); c && c->get_visible())
            chooser = c;
    ASSERT_NE(chooser, nullptr) << "Ctrl+S";
    EXPECT_EQ(chooser->get_action(), Gtk::FILE_CHOOSER_ACTION_SAVE);
    chooser->response(Gtk::RESPONSE_CANCEL);
    settle();
    EXPECT_EQ(qv_client_list[1].user_stopped, 1) << "Ctrl+S started a client";
    EXPECT_EQ(qv_client_list[1].state, QV_STATE_STOPPED);
    focus_main();

    key(GDK_KEY_Return, GDK_CONTROL_MASK);
    settle_until([] { return qv_client_list[1].user_stopped == 0; });
    EXPECT_EQ(qv_client_list[1].user_stopped, 0) << "Ctrl+Return";
    EXPECT_TRUE(settle_until([] { return qv_client_list[1].state == QV_STATE_WORKING; }));
    EXPECT_EQ(qv_client_list[0].state, QV_STATE_STOPPED);
    key(GDK_KEY_t, GDK_CONTROL_MASK);
    settle_until([] {
        return qv_client_list[1].user_stopped == 1 && qv_client_list[1].state == QV_STATE_STOPPED;
    });
    EXPECT_EQ(qv_client_list[1].user_stopped, 1) << "Ctrl+T";
    EXPECT_EQ(qv_client_list[1].state, QV_STATE_STOPPED);
    // Restart: the stopped client starts again once its process has ended.
    key(GDK_KEY_r, GDK_CONTROL_MASK);
    EXPECT_TRUE(settle_until([] { return qv_client_list[1].state == QV_STATE_WORKING; }))
        << "Ctrl+R";
    EXPECT_EQ(qv_client_list[1].user_stopped, 0);
    EXPECT_EQ(qv_client_list[0].state, QV_STATE_STOPPED);
    key(GDK_KEY_t, GDK_CONTROL_MASK);

    key(GDK_KEY_comma, GDK_CONTROL_MASK);
    ASSERT_NE(qvwin_prefs_window(), nullptr) << "Ctrl+,";
    EXPECT_TRUE(qvwin_prefs_window()->get_visible());
    qvwin_prefs_window()->hide();
    settle();
    focus_main();

    key(GDK_KEY_Menu);
    EXPECT_TRUE(qvwin_popup_menu()->get_visible()) << "Menu";
    EXPECT_EQ(qvwin_popup_client(), 1);
    qvwin_popup_menu()->popdown();
    settle();
    focus_main();

    key(GDK_KEY_f, GDK_CONTROL_MASK);
    EXPECT_TRUE(qvwin_list_filter_entry()->has_focus()) << "Ctrl+F";
    // Delete in the filter entry is the entry's own: nothing is removed.
    key(GDK_KEY_Delete);
    EXPECT_EQ(qv_client_idx, 1);
    qvwin_list_view()->grab_focus();
    key(GDK_KEY_Delete);
    settle_until([] { return qv_client_idx == 0; });
    EXPECT_EQ(qv_client_idx, 0) << "Delete";
    EXPECT_STREQ(qv_client_get(0)->hostname, "alpha");
    EXPECT_EQ(qvwin_undo_text(), "Removed beta.");
    key(GDK_KEY_z, GDK_CONTROL_MASK);
    settle_until([] { return qv_client_idx == 1; });
    EXPECT_EQ(qv_client_idx, 1) << "Ctrl+Z";
    EXPECT_STREQ(qv_client_get(1)->hostname, "beta");
    EXPECT_EQ(qvwin_undo_text(), "");

    key(GDK_KEY_question, GDK_CONTROL_MASK);
    bool help = false;
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        help = help || (dynamic_cast<Gtk::ShortcutsWindow *>(w) != nullptr && w->get_visible());
    EXPECT_TRUE(help) << "Ctrl+?";
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        if (dynamic_cast<Gtk::ShortcutsWindow *>(w) != nullptr)
            w->hide();
}

TEST_F(List, RemoveThenUndoPutsEveryClientBackByteForByte)
{
    add_clients({{"alpha", nullptr, QV_STATE_STOPPED, 0, 0.0F},
                 {"b\xe9ta", nullptr, QV_STATE_STOPPED, 0, 0.0F}});
    ASSERT_EQ(qvtest::add_client("gamma", nullptr), 2); // a client without a command
    add_clients({{"delta", nullptr, QV_STATE_STOPPED, 0, 0.0F}});
    qv_client_settings odd;
    odd.fields = QV_F_SETICMD | QV_F_DELAY | QV_F_AUTORES | QV_F_REMOVE_WORK;
    odd.has_seticmd = true;
    odd.seticmd = "run \xff --odd";
    odd.delay = 123456;
    odd.autores = 0;
    odd.remove_work = 1;
    ASSERT_TRUE(qvtest::edit_client(1, odd));
    qvtest::caught_up(); // the file as the edits saved it
    const std::string file = read_file(rc_path());
    const std::vector<std::string> rows = shown_hosts();

    // Remove beta, then gamma (now at beta's old place): each can be undone.
    auto remove_row = [](int idx) {
        const unsigned serial = qv_client_get(idx)->serial;
        qvwin_remove_client(idx);
        EXPECT_TRUE(settle_until([serial] { return qv_client_find_serial(serial) < 0; }));
    };
    remove_row(1);
    EXPECT_EQ(qvwin_undo_text(), "Removed b\xef\xbf\xbdta.");
    EXPECT_EQ(read_file(rc_path()).find("[b\xe9ta]"), std::string::npos);
    remove_row(1);
    EXPECT_EQ(qvwin_undo_text(), "Removed gamma.");
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"alpha", "delta"}));

    EXPECT_TRUE(qvwin_undo_remove());
    EXPECT_TRUE(settle_until([] { return qv_client_idx == 2 && qvwin_list_selected() == 1; }));
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"alpha", "gamma", "delta"}));
    EXPECT_EQ(qvwin_undo_text(), "Removed b\xef\xbf\xbdta.");
    EXPECT_EQ(qv_client_get(1)->seticmd, nullptr);
    EXPECT_TRUE(qvwin_undo_remove());
    EXPECT_TRUE(settle_until([] { return qv_client_idx == 3 && qvwin_list_selected() == 1; }));
    qvtest::caught_up(); // the file as the engine saved it
    EXPECT_EQ(shown_hosts(), rows);
    EXPECT_EQ(read_file(rc_path()), file);
    EXPECT_EQ(qvwin_undo_text(), "");
    EXPECT_FALSE(qvwin_undo_remove());
    const qv_client_t *beta = qv_client_get(1);
    EXPECT_STREQ(beta->seticmd, "run \xff --odd");
    EXPECT_EQ(beta->delay, 123456);
    EXPECT_EQ(beta->state, QV_STATE_STOPPED); // put back, not started
    EXPECT_EQ(beta->pid, 0);
    EXPECT_EQ(qvwin_list_selected(), 1);
    // The table and the rows agree: each row's client is the one it shows.
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_set_completed(i, static_cast<float>(i));
        qvwin_list_flush();
        Gtk::TreeModel::Path p;
        p.push_back(i);
        EXPECT_EQ(Glib::ustring((*qvwin_list_store()->get_iter(p))[qvwin_list_columns().text[4]]),
                  std::to_string(i) + ".00%");
    }
}

TEST_F(List, UndoBarButtonsAndTimeOut)
{
    add_clients({{"alpha", nullptr, QV_STATE_STOPPED, 0, 0.0F},
                 {"beta", nullptr, QV_STATE_STOPPED, 0, 0.0F}});
    const std::string file = read_file(rc_path());
    qvwin_client_action(0, QVWIN_POPUP_REMOVE);
    settle_until([] { return qv_client_idx == 0; });
    qvwin_client_action(0, QVWIN_POPUP_REMOVE);
    settle_until([] { return qv_client_idx == -1; });
    EXPECT_EQ(qv_client_idx, -1);
    EXPECT_EQ(qvwin_undo_text(), "Removed beta.");

    // The bar's own Undo button.
    Gtk::Widget *w = qvwin_list_filter_entry()->get_parent()->get_parent();
    Gtk::InfoBar *bar = nullptr;
    for (Gtk::Widget *child : dynamic_cast<Gtk::Box *>(w)->get_children())
        if (auto *b = dynamic_cast<Gtk::InfoBar *>(child))
            bar = b;
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->get_visible());
    bar->response(1);
    settle_until([] { return qv_client_idx == 0; });
    EXPECT_EQ(shown_hosts(), std::vector<std::string>{"beta"});
    EXPECT_EQ(qvwin_undo_text(), "Removed alpha.");

    // Its close button forgets: the removal stays done.
    bar->response(Gtk::RESPONSE_CLOSE);
    settle();
    EXPECT_FALSE(bar->get_visible());
    EXPECT_FALSE(qvwin_undo_remove());
    EXPECT_EQ(shown_hosts(), std::vector<std::string>{"beta"});
    EXPECT_NE(read_file(rc_path()), file);
}

// However often a client's row changes between two frames, it is written once.
// Every value and every title fits its column: a state in its widest form,
// a percentage with its sign, the widest count a row shows; the run-control
// file's widths stand where they are the wider (Host's 130) and give way
// where they would cut (State's 80, Complete's 50).
TEST_F(List, EveryValueAndTitleFitsItsColumn)
{
    add_clients({
        {"alpha", "someone.with.a.long.name@example.org", QV_STATE_TRANSFERRING, 12345678, 100.0F},
        {"beta", nullptr, QV_STATE_NOT_RESPONDING, 3, 47.22F},
        {"gamma", "g@lab", QV_STATE_SUSPENDED, 0, 0.0F},
    });
    qv_client_set_cpu_pct(0, 812.25F);
    qv_client_set_mem_kb(0, 987654);
    for (int col : {QVWIN_COL_ELAPSED, QVWIN_COL_CPU, QVWIN_COL_MEMORY})
        qvwin_list_show_column(col, true);
    settle();
    Gtk::TreeView *view = qvwin_list_view();
    auto model = view->get_model();
    int shown = 0;
    for (Gtk::TreeViewColumn *column : view->get_columns()) {
        if (!column->get_visible())
            continue;
        shown++;
        SCOPED_TRACE(column->get_title());
        int min = 0;
        int title = 0;
        column->get_button()->get_preferred_width(min, title);
        EXPECT_LE(title, column->get_width());
        for (const auto &row : model->children()) {
            column->cell_set_cell_data(model, row, false, false);
            gint width = 0;
            gtk_tree_view_column_cell_get_size(column->gobj(), nullptr, nullptr, nullptr, &width,
                                               nullptr);
            EXPECT_LE(width, column->get_width())
                << Glib::ustring(row[qvwin_list_columns().text[0]]);
        }
    }
    EXPECT_EQ(shown, QVWIN_COLUMNS);
    EXPECT_EQ(qvwin_list_column(QVWIN_COL_HOST)->get_width(), 130);
    EXPECT_GT(qvwin_list_column(QVWIN_COL_STATE)->get_width(), 80);
    EXPECT_GT(qvwin_list_column(QVWIN_COL_COMPLETE)->get_width(), 50);
    Gtk::TreeModel::Path p;
    p.push_back(1);
    EXPECT_EQ(Glib::ustring((*qvwin_list_store()->get_iter(p))[qvwin_list_columns().text[4]]),
              "47.22%");
    for (int col : {QVWIN_COL_ELAPSED, QVWIN_COL_CPU, QVWIN_COL_MEMORY})
        qvwin_list_show_column(col, false);
}

// A right click on a column title opens the menu of columns; what it shows
// is remembered. CPU % and Memory show the client's figures, nothing while
// they are not known, and sort as numbers with the unknown last.
TEST_F(List, TitlesMenuShowsMoreColumnsRememberedAndSorted)
{
    add_clients({{"alpha", nullptr, QV_STATE_WORKING, 0, 1.0F},
                 {"beta", nullptr, QV_STATE_STOPPED, 0, 0.0F},
                 {"gamma", nullptr, QV_STATE_WORKING, 0, 2.0F}});
    qv_client_set_cpu_pct(0, 97.5F);
    qv_client_set_mem_kb(0, 1536);
    qv_client_set_cpu_pct(2, 8.0F);
    qv_client_set_mem_kb(2, 204800);
    settle();
    for (int col : {QVWIN_COL_ELAPSED, QVWIN_COL_CPU, QVWIN_COL_MEMORY})
        EXPECT_FALSE(qvwin_list_column(col)->get_visible()) << col;

    // The right button on the State title: the menu, with an item per
    // column but Host, each checked as its column is shown.
    Gtk::Widget *title = qvwin_list_column(QVWIN_COL_STATE)->get_button();
    GdkEvent *ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(title->get_window()->gobj()));
    ev->button.x = 5;
    ev->button.y = 5;
    ev->button.button = 3;
    ev->button.time = GDK_CURRENT_TIME;
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
    title->event(ev);
    gdk_event_free(ev);
    settle();
    Gtk::Menu *menu = qvwin_list_columns_menu();
    ASSERT_TRUE(settle_until([menu] { return menu->get_mapped(); }, 5));
    std::vector<std::string> items;
    Gtk::CheckMenuItem *cpu = nullptr;
    for (Gtk::Widget *w : menu->get_children()) {
        auto *item = dynamic_cast<Gtk::CheckMenuItem *>(w);
        ASSERT_NE(item, nullptr);
        items.push_back(item->get_label() + (item->get_active() ? "+" : "-"));
        if (item->get_label() == "CPU %")
            cpu = item;
    }
    EXPECT_EQ(items, (std::vector<std::string>{"Account+", "State+", "Units+", "Complete+",
                                               "Elapsed-", "CPU %-", "Memory-", "Note+"}));
    ASSERT_NE(cpu, nullptr);
    cpu->activate();
    menu->popdown();
    qvwin_list_show_column(QVWIN_COL_MEMORY, true);
    settle();
    EXPECT_TRUE(qvwin_list_column(QVWIN_COL_CPU)->get_visible());
    gchar *saved = qvsettings_get_string("list", "columns");
    EXPECT_STREQ(saved, "host,account,state,units,complete,cpu,memory,note");
    g_free(saved);

    std::vector<std::string> cpu_texts;
    std::vector<std::string> memory_texts;
    for (const auto &row : qvwin_list_store()->children()) {
        cpu_texts.push_back(Glib::ustring(row[qvwin_list_columns().text[QVWIN_COL_CPU]]));
        memory_texts.push_back(Glib::ustring(row[qvwin_list_columns().text[QVWIN_COL_MEMORY]]));
    }
    EXPECT_EQ(cpu_texts, (std::vector<std::string>{"97.5%", "", "8.0%"}));
    // (GLib puts a no-break space between the number and its unit.)
    EXPECT_EQ(memory_texts, (std::vector<std::string>{"1.5\u00a0MiB", "", "200.0\u00a0MiB"}));

    qvwin_list_column(QVWIN_COL_CPU)->clicked();
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"gamma", "alpha", "beta"}));
    qvwin_list_column(QVWIN_COL_MEMORY)->clicked();
    qvwin_list_column(QVWIN_COL_MEMORY)->clicked();
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"beta", "gamma", "alpha"}));

    // A process that ends leaves its figures unknown again.
    qv_client_set_cpu_pct(0, -1.0F);
    qv_client_set_mem_kb(0, -1);
    settle();
    Gtk::TreeModel::Path p;
    p.push_back(0);
    auto row = *qvwin_list_store()->get_iter(p);
    EXPECT_EQ(Glib::ustring(row[qvwin_list_columns().text[QVWIN_COL_CPU]]), "");
    EXPECT_EQ(Glib::ustring(row[qvwin_list_columns().text[QVWIN_COL_MEMORY]]), "");

    // Host cannot be hidden.
    qvwin_list_show_column(QVWIN_COL_HOST, false);
    EXPECT_TRUE(qvwin_list_column(QVWIN_COL_HOST)->get_visible());
    qvwin_list_show_column(QVWIN_COL_CPU, false);
    qvwin_list_show_column(QVWIN_COL_MEMORY, false);
    saved = qvsettings_get_string("list", "columns");
    EXPECT_STREQ(saved, "host,account,state,units,complete,note");
    g_free(saved);
}

// The window narrows to 640 pixels and less (the buttons wrap); the list
// and the log share it in a split the user drags, which is remembered, and
// the log pane is a good few lines high.
TEST_F(List, WindowNarrowsAndItsSplitIsRemembered)
{
    int min = 0;
    int nat = 0;
    qvwin_main_window()->get_preferred_width(min, nat);
    EXPECT_LE(min, 640);
    auto *split = dynamic_cast<Gtk::Paned *>(qvwin_list_view()->get_ancestor(GTK_TYPE_PANED));
    ASSERT_NE(split, nullptr);
    const Gtk::Widget *log = qvwin_log_controls().frame;
    EXPECT_TRUE(log->is_ancestor(*split));
    EXPECT_GE(log->get_allocated_height(), 120);

    split->set_position(split->get_position() - 30);
    settle();
    EXPECT_EQ(qvsettings_get_int("window", "split", 0), split->get_position());
}

TEST_F(List, ManyChangesBetweenFramesWriteTheRowOnce)
{
    add_clients({{"alpha", nullptr, QV_STATE_STOPPED, 0, 0.0F},
                 {"beta", nullptr, QV_STATE_STOPPED, 0, 0.0F}});
    settle();
    int changes = 0;
    auto conn = qvwin_list_store()->signal_row_changed().connect(
        [&changes](const Gtk::TreeModel::Path &, const Gtk::TreeModel::iterator &) { changes++; });
    for (int i = 1; i <= 1000; i++) {
        qv_client_set_completed(0, static_cast<float>(i) / 10.0F);
        qv_client_set_state(0, i % 2 ? QV_STATE_WORKING : QV_STATE_TRANSFERRING);
    }
    EXPECT_EQ(changes, 0) << "nothing written before the frame";
    EXPECT_TRUE(settle_until([&changes] { return changes > 0; }, 5));
    settle();
    EXPECT_EQ(changes, 1);
    Gtk::TreeModel::Path p;
    p.push_back(0);
    auto row = *qvwin_list_store()->get_iter(p);
    EXPECT_EQ(Glib::ustring(row[qvwin_list_columns().text[4]]), "100.00%");
    EXPECT_EQ(Glib::ustring(row[qvwin_list_columns().text[2]]), "Transferring");

    // A change that leaves the texts as they were writes nothing.
    qv_client_set_completed(0, 100.0F);
    settle();
    EXPECT_EQ(changes, 1);
    conn.disconnect();
}

} // namespace
