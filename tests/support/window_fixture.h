// Shared by the window's tests: the window started once per test program,
// and what a test does to it, done as the program's own parts do it. Clients
// come and go through the actions (add, remove, edit), their records change
// through the core's setters, whose events reach the window's listener: no
// test writes the window's state or adds a row behind the list's back.
//
// How the window runs is one switch, QVTEST_WINDOW_MODE in the environment:
// "standalone" (the default), the window and the engine's table in one
// process; "view", the same window attached to an engine (this build's
// program, headless) on a private session bus of the test's own. The tests
// read the client table either way: in a view it is the copy the engine
// keeps current.
#ifndef QV_WINDOW_FIXTURE_H
#define QV_WINDOW_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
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

inline bool in_view()
{
    return mode() == window_mode::view;
}

// Runs the main loop until `done` holds, up to `seconds`; whether it held.
template <typename F>
bool loop_until(F done, int seconds = 10)
{
    const gint64 until = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > until)
            return false;
        while (Gtk::Main::events_pending())
            Gtk::Main::iteration(false);
        g_usleep(2000);
    }
    return true;
}

// The engine of a view, and the private session bus it is on.
struct engine_process {
    GPid bus = 0;
    GPid pid = 0;
};
inline engine_process &engine()
{
    static engine_process e;
    return e;
}

// Ends the engine and its bus when the test program ends, without running
// the main loop again (the window's widgets may be gone by then).
inline void stop_engine()
{
    for (GPid *pid : {&engine().pid, &engine().bus}) {
        if (*pid > 0) {
            kill(*pid, SIGTERM);
            g_spawn_close_pid(*pid);
            *pid = 0;
        }
    }
}

// The engine and the bus end with the test program, however it ends.
inline void end_with_parent(gpointer /*data*/)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Starts a private session bus and an engine on it (HOME and the settings
// are the test's), waits until it owns the application's name, and attaches
// to it; false when no engine could be reached.
inline bool attach_to_engine()
{
    engine_process &e = engine();
    gchar daemon[] = "dbus-daemon";
    gchar session[] = "--session";
    gchar nofork[] = "--nofork";
    gchar print[] = "--print-address=1";
    gchar *bus_argv[] = {daemon, session, nofork, print, nullptr};
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, bus_argv, nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  end_with_parent, nullptr, &e.bus, nullptr, &out, nullptr,
                                  nullptr))
        return false;
    atexit(stop_engine);
    std::string address;
    char ch = 0;
    while (read(out, &ch, 1) == 1 && ch != '\n')
        address += ch;
    close(out);
    if (address.empty())
        return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The engine's files in a HOME of the test's own: the one it set, else
    // a new one, never the user's.
    const char *set = getenv("HOME");
    std::string home = set != nullptr ? set : "";
    if (home.rfind(g_get_tmp_dir(), 0) != 0) {
        std::string tmpl = std::string(g_get_tmp_dir()) + "/qvengine-XXXXXX";
        home = mkdtemp(tmpl.data());
    }
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, "HOME", home.c_str(), TRUE);
    for (const char *xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        env = g_environ_unsetenv(env, xdg);
    gchar program[] = QV_PROGRAM;
    gchar headless[] = "--headless";
    gchar *argv[] = {program, headless, nullptr};
    const bool spawned = g_spawn_async(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD,
                                       end_with_parent, nullptr, &e.pid, nullptr);
    g_strfreev(env);
    if (!spawned)
        return false;
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (conn == nullptr)
        return false;
    const bool owned = loop_until([conn] {
        GVariant *r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", QVCTL_APP_ID), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean has = FALSE;
        if (r != nullptr) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
        }
        return has != FALSE;
    });
    g_object_unref(conn);
    return owned && qvview_attach(nullptr) != 0;
}

// Starts GTK and the main window once for the test program, in the mode
// asked for; `before` runs first (settings of the test's own, the run-control
// file), as start-up would have them before the window is built. In a view
// the engine reads the run-control file; the window does not.
inline void start_window(const char *name, const std::function<void()> &before = {})
{
    static int argc = 1;
    static char arg0[64];
    static char *args[] = {arg0, nullptr};
    static char **argv = args;
    (void)snprintf(arg0, sizeof arg0, "%s", name);
    qvmain_default_globals();
    [[maybe_unused]] static auto *const kit = new Gtk::Main(argc, argv); // never freed
    if (before)
        before();
    if (in_view()) {
        qv_client_reset_table(); // what the window read is the engine's to load
        if (!attach_to_engine()) {
            fprintf(stderr, "%s: no engine to attach to\n", name);
            exit(1);
        }
    }
    qvwin_init();
    qv_mode_keep_log(); // the log pane shows every message from here on, as at start-up
    drain_events();
}

// ---- clients, through the actions

// Adds a client as the Add dialog does (the actions save the file); its
// index, once the window's table has it (-1 when it never comes).
inline int add_client(const char *host, const char *cmd = "true")
{
    qv_client_settings s;
    s.fields = QV_F_HOSTNAME | QV_F_SETICMD;
    s.has_hostname = host != nullptr;
    s.hostname = host != nullptr ? host : "";
    s.has_seticmd = cmd != nullptr;
    s.seticmd = cmd != nullptr ? cmd : "";
    const int before = qv_client_idx;
    const unsigned serial = qv_actions_get().add(s);
    if (serial == 0)
        return -1;
    if (serial != QVVIEW_PENDING)
        return qv_client_find_serial(serial);
    // A view learns the serial with the engine's answer: the client comes last.
    return loop_until([before] { return qv_client_idx > before; }) ? qv_client_idx : -1;
}

// Removes client idx as Remove does (stopping it), and waits until the
// window's table no longer has it; whether it went.
inline bool remove_client(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return false;
    const unsigned serial = c->serial;
    qv_actions_get().remove(serial);
    return loop_until([serial] { return qv_client_find_serial(serial) < 0; });
}

// Removes every client, the last first; a client that does not go (one the
// engine never had) fails the test instead of holding it up.
inline void remove_all()
{
    while (qv_client_idx >= 0) {
        if (!remove_client(qv_client_idx)) {
            ADD_FAILURE() << "client " << qv_client_idx << " could not be removed";
            return;
        }
    }
}

// Whether client idx holds what `s` gives (the fields it names).
inline bool holds(int idx, const qv_client_settings &s)
{
    const qv_client_t *c = qv_client_get(idx);
    auto same = [](const char *have, bool given, const std::string &want) {
        return given ? have != nullptr && want == have : have == nullptr;
    };
    return c != nullptr &&
           (!(s.fields & QV_F_HOSTNAME) || same(c->hostname, s.has_hostname, s.hostname)) &&
           (!(s.fields & QV_F_SETICMD) || same(c->seticmd, s.has_seticmd, s.seticmd)) &&
           (!(s.fields & QV_F_AUTORES) || c->autores == s.autores) &&
           (!(s.fields & QV_F_DELAY) || c->delay == s.delay) &&
           (!(s.fields & QV_F_REMOVE_WORK) || c->remove_work == s.remove_work) &&
           (!(s.fields & QV_F_PRIORITY) || c->priority == s.priority);
}

// Changes client idx's settings as Edit does (the actions save the file),
// and waits until the window's table has them; whether it did.
inline bool edit_client(int idx, const qv_client_settings &s)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || !qv_actions_get().edit(c->serial, s))
        return false;
    return loop_until([idx, &s] { return holds(idx, s); });
}

// ---- the engine caught up

// Returns once what the window asked of the engine so far is done and what
// the engine told of it has reached the window: standalone at once; in a
// view, after a round trip on the window's own connection (the engine has
// answered every call made before it), the engine's next batch (sent within
// its flush time) and a second round trip, which that batch precedes. For
// what a test can name, loop_until on it is the surer wait.
inline void caught_up()
{
    drain_events();
    if (!in_view())
        return;
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto round_trip = [conn] {
        GVariant *r = g_dbus_connection_call_sync(conn, QVCTL_APP_ID, QVCTL_OBJECT_PATH,
                                                  QVCTL_INTERFACE, "Status", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (r != nullptr)
            g_variant_unref(r);
    };
    round_trip();
    const gint64 flushed = g_get_monotonic_time() + gint64{3} * QVLINK_FLUSH_MS * 1000;
    loop_until([flushed] { return g_get_monotonic_time() >= flushed; });
    round_trip();
    drain_events();
    g_object_unref(conn);
}

// What only the window and the engine in one process can show: the test
// says why, and a view skips it.
#define QVTEST_STANDALONE_ONLY(why)                                                                \
    do {                                                                                           \
        if (qvtest::in_view())                                                                     \
            GTEST_SKIP() << "standalone only: " << (why);                                          \
    } while (false)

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
