// The dialogs in the user's language, from the catalogue the build made:
// under LANGUAGE=de with a German locale the Add and Edit dialogs, the Edit
// dialog's note, the Undo bar and the log's message read in German; under C
// they read exactly as described; and the run-control file they write is the
// same byte for byte in both. So do the list's title, the log's report of a
// client's line (the line itself never translated), the details' task, the
// durations, and `quorvane --history` (its table and errors; its --csv the
// same in both). The Preferences window, notes (a suspension's too) and a
// crash's cause read in German too, and the history's cause stays English.
#include <sqlite3.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/wait.h>

#include "dialogs_fixture.h"

namespace
{

auto *const env = ::testing::AddGlobalTestEnvironment(new dialogs_env);

struct language_case {
    const char *language; // LANGUAGE
    const char *locale;   // LC_ALL: gettext translates nothing under C
    const char *add_title;
    const char *edit_title;
    std::vector<const char *> labels; // the fields' names and the two options
    const char *ok;
    const char *cancel;
    const char *long_note; // the Edit dialog's note on a 300-character command
    const char *removed;   // the Undo bar after "alpha" was removed
    const char *empty;     // the log's message for an empty field
};

const language_case cases[] = {
    {"C",
     "C",
     "Add Client",
     "Edit Client",
     {"Hostname:", "Seti@Home command:", "Delay between restarts:", "Restart upon crash?",
      "Remove work units upon crash?", "Run at:"},
     " OK ",
     " Cancel ",
     "Showing a shortened copy: the command is 300 characters long. It is kept unchanged and "
     "cannot be edited here.",
     "Removed alpha.",
     "You must enter both 'hostname' and 'Seti@Home command'!\n"},
    {"de",
     "de_DE.UTF-8",
     "Client hinzuf\u00fcgen",
     "Client bearbeiten",
     {"Rechnername:", "Seti@Home-Befehl:", "Wartezeit zwischen Neustarts:",
      "Nach einem Absturz neu starten?", "Arbeitspakete nach einem Absturz entfernen?",
      "Laufen mit:"},
     " OK ",
     " Abbrechen ",
     "Es wird eine gek\u00fcrzte Kopie angezeigt: Der Befehl ist 300 Zeichen lang. Er bleibt "
     "unver\u00e4ndert und kann hier nicht bearbeitet werden.",
     "alpha entfernt.",
     "Sie m\u00fcssen sowohl \u201eRechnername\u201c als auch \u201eSeti@Home-Befehl\u201c "
     "eingeben!\n"},
};

// Every label's and check button's text under `top`.
std::vector<std::string> texts_under(Gtk::Widget *top)
{
    std::vector<std::string> out;
    std::vector<Gtk::Widget *> todo = {top};
    while (!todo.empty()) {
        Gtk::Widget *w = todo.back();
        todo.pop_back();
        if (auto *l = dynamic_cast<Gtk::Label *>(w))
            out.push_back(l->get_text());
        if (auto *c = dynamic_cast<Gtk::CheckButton *>(w))
            out.push_back(c->get_label());
        if (auto *c = dynamic_cast<Gtk::Container *>(w))
            for (Gtk::Widget *child : c->get_children())
                todo.push_back(child);
    }
    return out;
}

bool has_text(Gtk::Widget *w, const std::string &text)
{
    const std::vector<std::string> texts = texts_under(w);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class language : public dialogs_test
{
  protected:
    // The user's language as the program takes it at start-up.
    static bool use(const char *lang, const char *locale)
    {
        setenv("LANGUAGE", lang, 1);
        setenv("LC_ALL", locale, 1);
        qv_text_init(QV_LOCALE_DIR);
        const char *now = setlocale(LC_MESSAGES, nullptr);
        return now != nullptr && std::string(now) == locale;
    }
    void TearDown() override
    {
        dialogs_test::TearDown();
        qvwin_undo_forget();
        use("C", "C");
    }
    // Add from its key, or Edit of the first client from its row's menu.
    static add_info_t *open(int is_new)
    {
        if (is_new)
            qvwin_keys_activate("add");
        else
            qvwin_client_action(0, QVWIN_POPUP_EDIT);
        return qvwin_dialog_info();
    }
};

TEST_F(language, DialogsReadInTheUsersLanguageAndWriteTheSameFile)
{
    std::vector<std::string> files;
    for (const language_case &c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(use(c.language, c.locale))
            << c.locale << " is not generated here (scripts/test.sh generates it)";
        clear_clients();
        unlink(rc_path().c_str());

        // Add: its title, names, options and buttons; an empty field is refused
        // with the message in the same language.
        add_info_t *info = open(1);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dialog->get_title(), c.add_title);
        for (const char *label : c.labels)
            EXPECT_TRUE(has_text(info->dialog, label)) << label;
        ASSERT_NE(find_button(info->dialog, c.ok), nullptr);
        ASSERT_NE(find_button(info->dialog, c.cancel), nullptr);
        info->hostname->set_text("");
        {
            reports r;
            find_button(info->dialog, c.ok)->clicked();
            drain_events();
            EXPECT_NE(r.take().find(c.empty), std::string::npos);
        }
        info->hostname->set_text("alpha");
        info->seticmd->set_text("run --fast");
        find_button(info->dialog, c.ok)->clicked();
        qvtest::caught_up(); // the client is in the table, the file saved
        ASSERT_EQ(qvwin_dialog_info(), nullptr);
        files.push_back(rc_text());

        // Edit: a command too long for the entry has its note, the number in
        // the sentence.
        qv_client_set_seticmd(0, ("run " + std::string(296, 'x')).c_str());
        info = open(0);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dialog->get_title(), c.edit_title);
        ASSERT_NE(info->seticmd_note, nullptr);
        EXPECT_EQ(info->seticmd_note->get_text(), c.long_note);
        add_cancel_callback(nullptr, info->dialog);
        drain_events();

        // Remove: the Undo bar names the client.
        qvwin_remove_client(0);
        EXPECT_EQ(qvwin_undo_text(), c.removed);
        qvtest::caught_up();
        qvwin_undo_forget();
    }
    // Nothing for machines changes with the language.
    ASSERT_EQ(files.size(), 2U);
    EXPECT_EQ(files[0], files[1]);
    EXPECT_NE(files[0].find("[alpha]\n  seticmd=run --fast\n"), std::string::npos) << files[0];
}

// The long-run texts in German: the Preferences window made from the table
// of settings, a note, a crash's cause; the history keeps the English cause.
TEST_F(language, PreferencesNotesAndCausesReadInTheUsersLanguage)
{
    ASSERT_TRUE(use("de", "de_DE.UTF-8"))
        << "de_DE.UTF-8 is not generated here (scripts/test.sh generates it)";
    qvwin_prefs_show();
    Gtk::Window *prefs = qvwin_prefs_window();
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->get_title(), "Einstellungen");
    for (const char *text :
         {"Neustarts", "Absturzschleife ab", "Abst\u00fcrze", "Verlauf",
          "Verlauf aufbewahren f\u00fcr", "Wann gerechnet wird", "Im Akkubetrieb anhalten"})
        EXPECT_TRUE(has_text(prefs, text)) << text;
    EXPECT_TRUE(has_text(prefs, "So viele Abst\u00fcrze innerhalb der Minuten der Schleife "
                                "ergeben eine Absturzschleife: Neustarts warten dann l\u00e4nger. "
                                "Vorgabe: 5 Abst\u00fcrze."));
    prefs->hide();

    const int idx = make_client("alpha");
    qv_client_get(idx)->user_stopped = 0;
    qv_client_get(idx)->start_phase = QV_START_QUEUED;
    char note[256];
    ASSERT_EQ(qv_client_note(idx, note, sizeof note), QV_RC_OK);
    EXPECT_STREQ(note, "startet \u2026");
    qv_client_get(idx)->start_phase = QV_START_IDLE;
    // A suspension's reasons, the hours in one sentence of their own.
    qv_client_suspend_t &s = qv_client_get(idx)->suspend;
    s.stopped = 1;
    s.reasons = QV_SUSPEND_USER | QV_SUSPEND_HOURS;
    ASSERT_EQ(qv_client_note(idx, note, sizeof note), QV_RC_OK);
    EXPECT_STREQ(note, "von Ihnen angehalten" QVFACTS_NOTE_SEP
                       "au\u00dferhalb von 18:00\u201308:00, weiter um 18:00");
    s = qv_client_suspend_t{};
    qv_client_get(idx)->user_stopped = 1;

    char cause[64];
    qvfacts_exit_cause(cause, sizeof cause, W_EXITCODE(3, 0), 0, "run", nullptr);
    EXPECT_STREQ(cause, "Exit-Status 3");
    qvfacts_exit_cause(cause, sizeof cause, W_EXITCODE(3, 0), 0, "run", nullptr, 0);
    EXPECT_STREQ(cause, "exit 3"); // as the history keeps it
}

struct more_case {
    const char *language;
    const char *locale;
    const char *list_title; // two clients, one of them shown
    const char *reported;   // the log's message on the client's "Server is down" line
    const char *task;       // the details' task once the client works on a unit
    const char *time_left;  // 25 minutes
    const char *measured;   // 0.8 seconds
    const char *heading;    // --history's table
    const char *finished;   // its first unit's line, from the end column on
    const char *open;       // its last unit's (left open)
    const char *error;      // an argument --history does not take
};

const more_case more_cases[] = {
    {"C", "C", "Clients (1 of 2)",
     "DBG(warn): SETI@home client reports: Server is down; will retry in an hour.\n", "Working",
     "about 25 min left", "0.8 s",
     "HOST   STARTED           FINISHED                TIME  ENDED        ACCOUNT",
     "done         alpha@example.org", "in progress  alpha@example.org",
     "quorvane: unexpected argument '--bogus' with --history\nTry 'quorvane --help'.\n"},
    {"de", "de_DE.UTF-8", "Clients (1 von 2)",
     "DBG(warn): SETI@home-Client meldet: Server is down; will retry in an hour.\n", "Arbeitet",
     "noch etwa 25 min", "0,8 s",
     "RECHNER  BEGONNEN          BEENDET                DAUER  ENDE         KONTO",
     "fertig       alpha@example.org", "l\u00e4uft        alpha@example.org",
     "quorvane: unerwartetes Argument \u201e--bogus\u201c mit --history\n"
     "\u201equorvane --help\u201c gibt weitere Informationen.\n"},
};

struct cli_result {
    int status;
    std::string out, err;
};

// `quorvane --history ARGS` on the history file at `db`.
cli_result history(const std::string &db, std::vector<std::string> args)
{
    args.insert(args.begin(), {"quorvane", "--history"});
    std::vector<char *> argv;
    argv.reserve(args.size());
    for (std::string &a : args)
        argv.push_back(a.data());
    FILE *files[2] = {tmpfile(), tmpfile()};
    cli_result r{qvcli_history_main(static_cast<int>(argv.size()), argv.data(), files[0], files[1],
                                    db.c_str()),
                 "", ""};
    std::string *texts[2] = {&r.out, &r.err};
    for (int i = 0; i < 2; i++) {
        rewind(files[i]);
        char buf[4096];
        for (size_t n = 0; (n = fread(buf, 1, sizeof buf, files[i])) > 0;)
            texts[i]->append(buf, n);
        (void)fclose(files[i]);
    }
    return r;
}

TEST_F(language, WindowLogAndHistoryReadInTheUsersLanguage)
{
    // A history as an earlier release left it: finished units, one left open.
    const std::string db = dialogs_env::home + "/language-history.db";
    {
        std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/history-v1.sql");
        std::stringstream sql;
        sql << in.rdbuf();
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, sql.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    std::vector<std::string> csv;
    for (const more_case &c : more_cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(use(c.language, c.locale))
            << c.locale << " is not generated here (scripts/test.sh generates it)";
        clear_clients();
        const int alpha = make_client("alpha");
        make_client("beta");
        qvwin_list_filter("alpha", QVWIN_SHOW_ALL);
        EXPECT_EQ(qvwin_list_title(), c.list_title);
        qvwin_list_filter("", QVWIN_SHOW_ALL);

        {
            reports r;
            char down[] = "Server is down; will retry in an hour.";
            parse_line(down, alpha);
            EXPECT_EQ(r.take(), c.reported);
        }
        char step[] = "Starting work for Doppler shift rate 0.1, FFT length 8";
        parse_line(step, alpha);
        EXPECT_STREQ(qv_client_list[alpha].task, c.task);
        EXPECT_EQ(qv_text_time_left(1500), c.time_left);
        EXPECT_EQ(qv_text_duration(0.8, QV_DURATION_MEASURED), c.measured);

        cli_result r = history(db, {});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::stringstream out(r.out);
        for (std::string l; std::getline(out, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), 8U) << r.out;
        EXPECT_EQ(lines[0], c.heading);
        EXPECT_EQ(lines[1].substr(lines[1].size() - strlen(c.finished)), c.finished);
        EXPECT_EQ(lines[7].substr(lines[7].size() - strlen(c.open)), c.open);
        r = history(db, {"--bogus"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.error);
        r = history(db, {"--csv"});
        ASSERT_EQ(r.status, 0) << r.err;
        csv.push_back(r.out);
    }
    // The state's name stays as programs read it (the bus, --status --json).
    EXPECT_STREQ(qv_state_list[QV_STATE_WORKING], "Working");
    ASSERT_EQ(csv.size(), 2U);
    EXPECT_EQ(csv[0], csv[1]);
    EXPECT_NE(csv[0].find(",done\r\n"), std::string::npos) << csv[0];
}

} // namespace
