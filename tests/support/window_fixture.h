// Shared by the window's tests: the window started once per test program,
// and what a test does to it, done as the program's own parts do it. Clients
// come and go through the actions (add, remove, edit), their records change
// through the core's setters, whose events reach the window's listener: no
// test writes the window's state or adds a row behind the list's back.
//
// How the window runs is one switch, QVTEST_WINDOW_MODE in the environment:
// "standalone" (the default), the window and the engine's table in one
// process. "view" would run the same tests on a window attached to an
// engine on a private bus; it is not built yet, and says so.
#ifndef QV_WINDOW_FIXTURE_H
#define QV_WINDOW_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "window/details.h"
#include "window/dialog.h"
#include "window/keys.h"
#include "window/list.h"
#include "window/logpane.h"
#include "window/notify.h"
#include "window/prefs.h"
#include "window/stats.h"
#include "window/window.h"

namespace qvtest
{

// ---- the main loop

// Runs the main loop until it has nothing left to do (idle deletions too).
inline void drain_events()
{
    while (Gtk::Main::events_pending())
        Gtk::Main::iteration(false);
}

// ---- the mode

enum class window_mode { standalone, view };

// The mode this run of the tests asks for.
inline window_mode mode()
{
    const char *m = getenv("QVTEST_WINDOW_MODE");
    return m != nullptr && strcmp(m, "view") == 0 ? window_mode::view : window_mode::standalone;
}

// Starts GTK and the main window once for the test program, in the mode
// asked for; `before` runs first (settings of the test's own, the run-control
// file), as start-up would have them before the window is built.
inline void start_window(const char *name, const std::function<void()> &before = {})
{
    static int argc = 1;
    static char arg0[64];
    static char *args[] = {arg0, nullptr};
    static char **argv = args;
    (void)snprintf(arg0, sizeof arg0, "%s", name);
    if (mode() == window_mode::view) {
        fprintf(stderr, "%s: the window as a view of an engine is not available in the tests\n",
                name);
        exit(1);
    }
    qvmain_default_globals();
    [[maybe_unused]] static auto *const kit = new Gtk::Main(argc, argv); // never freed
    if (before)
        before();
    qvwin_init();
    drain_events();
}

// ---- clients, through the actions

// Adds a client as the Add dialog does (the actions save the file); its index.
inline int add_client(const char *host, const char *cmd = "true")
{
    qv_client_settings s;
    s.fields = QV_F_HOSTNAME | QV_F_SETICMD;
    s.has_hostname = host != nullptr;
    s.hostname = host != nullptr ? host : "";
    s.has_seticmd = cmd != nullptr;
    s.seticmd = cmd != nullptr ? cmd : "";
    return qv_client_find_serial(qv_actions_get().add(s));
}

// Removes client idx as Remove does (stopping it).
inline void remove_client(int idx)
{
    if (const qv_client_t *c = qv_client_get(idx))
        qv_actions_get().remove(c->serial);
}

// Removes every client, the last first.
inline void remove_all()
{
    while (qv_client_idx >= 0)
        remove_client(qv_client_idx);
}

// ---- the list, read

// The rows of the list, in the file's order.
inline int list_rows()
{
    return qvwin_list_store() ? static_cast<int>(qvwin_list_store()->children().size()) : 0;
}

// Text `col` of list row `row` (of the file's order), once the rows are written.
inline std::string cell_text(int row, int col)
{
    if (!qvwin_list_store() || row < 0 || row >= list_rows())
        return "";
    qvwin_list_flush();
    auto it = qvwin_list_store()->children()[row];
    return Glib::ustring((*it)[qvwin_list_columns().text[col]]);
}

// The texts of list row `row`, joined by '|'.
inline std::string row_text(int row)
{
    if (!qvwin_list_store() || row < 0 || row >= list_rows())
        return "";
    std::string out;
    for (int col = 0; col < QVWIN_LIST_TEXTS; col++)
        out += (col ? "|" : "") + cell_text(row, col);
    return out;
}

// ---- widgets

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

// Visible top-level windows titled `title`.
inline int visible_windows(const Glib::ustring &title)
{
    int n = 0;
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        if (w->get_visible() && w->get_title() == title)
            n++;
    return n;
}

// Closes every details window that is open.
inline void close_details()
{
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_expanded_widgets_t *w = qvwin_expanded(i))
            expanded_delete_event(nullptr, w->toplevel, w->serial);
}

} // namespace qvtest

#endif // QV_WINDOW_FIXTURE_H
