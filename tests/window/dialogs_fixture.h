// Shared by the dialog and details-window tests: GTK started once with the
// main window, a temporary HOME holding the run-control file, an empty client
// table (and list) before every test, and a few helpers to reach widgets.
#ifndef DIALOGS_FIXTURE_H
#define DIALOGS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "window_fixture.h"

using qvtest::drain_events;
using qvtest::find_button;
using qvtest::visible_windows;

// Everything reported while one of these lives: the messages, which go to
// the log once the window is up (written here "DBG(level): text", as they
// read on standard output before it is), then what was printed directly.
class reports
{
    guint64 from_ = qvlog_first_seq() + static_cast<guint64>(qvlog_count());

  public:
    reports()
    {
        testing::internal::CaptureStdout();
    }
    // Call once.
    std::string take() const
    {
        std::string out;
        for (int i = 0; i < qvlog_count(); i++)
            if (const qvlog_entry_t *e = qvlog_at(i); e->seq >= from_)
                out += std::string("DBG(") + levelstr(e->level) + "): " + e->text;
        return out + testing::internal::GetCapturedStdout();
    }
};

// GTK with the main window, built once for the whole test program, and the
// run-control file in a HOME of its own.
class dialogs_env : public ::testing::Environment
{
  public:
    static inline std::string home;
    void SetUp() override
    {
        static char arg0[] = "gui-test";
        char tmpl[] = "/tmp/qvdlg-XXXXXX";
        home = mkdtemp(tmpl);
        setenv("HOME", home.c_str(), 1);
        qvtest::start_window(arg0, [] {
            qvrc_init();
            qvrc_read(nullptr);
        });
    }
};

// Every test starts with an empty table and list and no run-control file;
// the window is up, so messages go to its log (read through `reports`).
class dialogs_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clear_clients();
        unlink(rc_path().c_str());
    }
    void TearDown() override
    {
        if (add_info_t *info = qvwin_dialog_info())
            add_cancel_callback(nullptr, info->dialog);
        clear_clients();
        drain_events();
    }
    static void clear_clients()
    {
        qvtest::remove_all();
    }
    static std::string rc_path()
    {
        return dialogs_env::home + "/.quorvanerc";
    }
    static bool rc_exists()
    {
        struct stat st;
        return stat(rc_path().c_str(), &st) == 0;
    }
    static std::string rc_text()
    {
        std::ifstream in(rc_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Adds a client as the Add dialog does, and forgets the file that saved,
    // so that a test sees only what it writes itself.
    static int make_client(const char *host, const char *cmd = "true")
    {
        const int idx = qvtest::add_client(host, cmd);
        EXPECT_GE(idx, 0);
        unlink(rc_path().c_str());
        return idx;
    }
    // The texts of list row `row`, joined by '|'.
    static std::string row_text(int row)
    {
        return qvtest::row_text(row);
    }
    static int list_rows()
    {
        return qvtest::list_rows();
    }
};

#endif
