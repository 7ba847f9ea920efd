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

#include "window/window.h"

// Runs the main loop until it has nothing left to do (idle deletions too).
inline void drain_events()
{
    while (Gtk::Main::events_pending())
        Gtk::Main::iteration(false);
}

// The first button below `w` whose label is `label`, or null.
inline Gtk::Button *find_button(Gtk::Widget *w, const Glib::ustring &label)
{
    if (auto *b = dynamic_cast<Gtk::Button *>(w); b != nullptr && b->get_label() == label)
        return b;
    if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
        for (Gtk::Widget *child : c->get_children())
            if (Gtk::Button *found = find_button(child, label))
                return found;
    }
    return nullptr;
}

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

// Visible top-level windows titled `title`.
inline int visible_windows(const Glib::ustring &title)
{
    int n = 0;
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        if (w->get_visible() && w->get_title() == title)
            n++;
    return n;
}

// GTK with the main window, built once for the whole test program, and the
// run-control file in a HOME of its own.
class dialogs_env : public ::testing::Environment
{
  public:
    static inline std::string home;
    void SetUp() override
    {
        static int argc = 1;
        static char arg0[] = "gui-test";
        static char *args[] = {arg0, nullptr};
        static char **argv = args;
        char tmpl[] = "/tmp/qvdlg-XXXXXX";
        home = mkdtemp(tmpl);
        setenv("HOME", home.c_str(), 1);
        qvmain_default_globals();
        new Gtk::Main(argc, argv); // lives for the whole program
        qvrc_init();
        qvrc_read(nullptr);
        qvwin_init();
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
        while (qv_client_idx >= 0)
            qv_client_del(qv_client_idx);
        if (clist_store)
            clist_store->clear();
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
    // Adds a client straight to the table, the way the run-control file does.
    static int make_client(const char *host, const char *cmd = "true")
    {
        int idx = -1;
        EXPECT_EQ(qv_client_new(&idx), QV_RC_OK);
        qv_client_set_hostname(idx, host);
        if (cmd != nullptr)
            qv_client_set_seticmd(idx, cmd);
        if (clist != nullptr)
            qvwin_client_add(qv_client_get(idx));
        return idx;
    }
    // The texts of list row `row`, joined by '|'.
    static std::string row_text(int row)
    {
        if (!clist_store)
            return "";
        qvwin_list_flush();
        auto it = clist_store->children()[row];
        std::string out;
        for (int col = 0; col < QVWIN_LIST_TEXTS; col++)
            out += (col ? "|" : "") + Glib::ustring((*it)[clist_columns.text[col]]);
        return out;
    }
    static int list_rows()
    {
        return clist_store ? static_cast<int>(clist_store->children().size()) : 0;
    }
};

#endif
