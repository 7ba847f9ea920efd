// The start-up of quorvane, and its end. One function builds the engine: the
// run-control file, the settings, the log file, process control and its
// signals, the history, the notifier, the control object (and, headless, the
// link to the views), the restart check and the computing preferences. The
// headless engine is that alone; the standalone program is that engine with
// its window, built at the one step where the window fits in and attached to
// it in this process: it hears the core's events and acts through
// qv_actions_get(), as a view does over the bus with the engine's.
//
// `quorvane --headless` runs, watches and restarts the clients of
// ~/.quorvanerc as the window does, records the history and the log file,
// owns the application's name on the session bus, answers the command line
// and feeds the windows that attach to it. SIGTERM and `quorvane --quit` end
// it as Exit does (every client stopped, status 0); SIGINT keeps its meaning
// (status 1).
//
// The switches that tell the three apart are set here, from the mode, and
// nowhere else.
#include <cstring>

#include <glib-unix.h>

#include "core/usage.h"
#include "desktop/desktop.h"
#include "desktop/fleet.h"
#include "history/history.h"

namespace
{

bool exported = false;

GMainLoop *engine_loop = nullptr;

void quit_loop()
{
    if (engine_loop != nullptr)
        g_main_loop_quit(engine_loop);
}

// A second start asked the engine's application to activate: there is no
// window to bring forward.
void activate_cb(GApplication * /*app*/, gpointer /*data*/) {}

// Claims the application's name: the engine, or null (said why) when another
// instance holds it. Without a session bus the engine runs unreachable.
GApplication *claim_name(bool *other)
{
    *other = false;
    GApplication *app = g_application_new(QVCTL_APP_ID, static_cast<GApplicationFlags>(0));
    g_signal_connect(app, "activate", G_CALLBACK(activate_cb), nullptr);
    g_application_set_default(app);
    qvctl_guard_app_interfaces();
    GError *error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        dbg(QV_LVL_WARN, _("Running without a session bus: %s\n"), error->message);
        g_error_free(error);
        return app;
    }
    if (g_application_get_is_remote(app)) {
        *other = true;
        g_object_unref(app);
        return nullptr;
    }
    return app;
}

// Sets the mode: the core's switches, the history's, and what --quit runs.
void set_mode(const qv_mode &mode)
{
    qv_mode_set(mode);
    if (mode.role == QV_ROLE_VIEW)
        qvhist_follow_elsewhere(1); // the engine records, removes and sets up; the view reads
    if (mode.role == QV_ROLE_ENGINE)
        qvctl_quit = qvengine_exit; // which clients ran is kept before they stop
}

// SIGTERM ends the program as Exit does, as --quit does.
gboolean sigterm_cb(gpointer /*data*/)
{
    dbg(QV_LVL_INFO, _("Got SIGTERM: stopping every client and ending.\n"));
    qvctl_quit();
    return G_SOURCE_CONTINUE;
}

} // namespace

void qvstartup_export(qv_role role)
{
    if (exported)
        return;
    exported = true;
    qvctl_export(QVCTL_OBJECT_PATH);
    if (role == QV_ROLE_ENGINE)
        qvlink_export(QVCTL_OBJECT_PATH);
}

int qvengine_build(const qvstartup &s)
{
    const bool headless = s.role == QV_ROLE_ENGINE;
    qv_mode mode;
    mode.role = s.role;
    mode.quit = s.quit;
    set_mode(mode);

    qvrc_init();
    qvrc_read(nullptr);
    qvprio_load_all(); // kept beside the run-control file, by host label and command
    // The last run's final entries first, then this run's, kept in the file too.
    qvlogfile_load_previous(nullptr, QVLOGFILE_LAST_RUN);
    qvlogfile_open(nullptr);
    if (headless) {
        qv_mode_keep_log(); // the log file and the views keep every message from here on
        qv_listen(QV_STAGE_SHOW, qvengine_echo_listener, nullptr);
    }
    qv_rc rc = qvproc_init();
    if (rc != QV_RC_OK) {
        dbg(QV_LVL_FATAL, _("%s: unable to initialize process control gorp.  (rc=%d)\n"), s.argv0,
            static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    qvproc_end_leftovers(); // before any client of this run starts
    if (s.window != nullptr) {
        rc = s.window();
        if (rc != QV_RC_OK) {
            dbg(QV_LVL_FATAL, _("%s: unable to initialize gtk components.  (rc=%d)\n"), s.argv0,
                static_cast<int>(rc));
            return static_cast<int>(rc);
        }
        qv_mode_keep_log(); // the log pane shows every message from here on
    }
    qvnotify_start(headless ? qvengine_notify_setup(s.app) : s.sink);
    // Answers --status, --start, --stop, --suspend and --resume from now on.
    qvstartup_export(s.role);
    // Once the log is kept, so that a history that cannot be kept says so there.
    qvhist_open(nullptr);
    if (headless)
        qv_listen(QV_STAGE_SHOW, qvengine_running_listener, nullptr);
    g_unix_signal_add(SIGTERM, sigterm_cb, nullptr);
    qvproc_restart_timer_start();
    qvusage_start(); // what each local client's processes cost, while one runs
    qvwatch_start(); // the computing preferences: battery, idle time, hours
    if (headless)
        qvengine_start_clients();
    else
        qvfleet_start(); // the computers the window lists, beside this one's clients
    return 0;
}

void qvengine_finish(const qvstartup &s)
{
    qvsettings_flush(); // a change of the last moment is not lost, whatever ended the loop
    qvnotify_close();   // the clients Exit stopped did not crash
    qvfleet_close();    // every other computer's clients go on as they are
    if (s.window_gone != nullptr)
        s.window_gone();
    // Exit stopped the clients: they end on their SIGINT or the hang-up (a
    // client that ignores both may take its kill grace).
    qvproc_finish_stops(1000);
    if (s.role == QV_ROLE_ENGINE) {
        // The views hear the end's last entries and the clients as they
        // ended (stopped, not working), before the name leaves the bus.
        qvlink_flush();
        if (GDBusConnection *bus =
                s.app != nullptr ? g_application_get_dbus_connection(s.app) : nullptr)
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    qvsettings_flush();  // what changed while the clients ended
    qvsaves_retry_now(); // a save that failed has its last try
    qvhist_close();
    qvlogfile_close();
}

void qvstartup_view(qv_actions *actions, void (*quit)())
{
    qv_mode mode;
    mode.role = QV_ROLE_VIEW;
    mode.actions = actions;
    mode.quit = quit;
    set_mode(mode);
}

int qvengine_main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-g") == 0)
            setdbgflags |= QV_LVL_DIAG;
        else if (strcmp(argv[i], "--headless") != 0) {
            (void)fprintf(
                stderr, "quorvane: %s\n",
                qv_text_printf(_("unexpected argument '%s' with --headless"), argv[i]).c_str());
            return 2;
        }
    }
    // No display, even one inherited: one that hangs or ends must not take
    // the engine with it.
    qvengine_drop_display();
    qv_client_idx = -1;
    qvmain_default_globals();
    // The objects are on the bus before the name is: whoever sees the name
    // finds them (a window attaching, systemd waiting for the name).
    qvstartup_export(QV_ROLE_ENGINE);
    bool other = false;
    GApplication *app = claim_name(&other);
    if (other) {
        (void)fprintf(stderr, "quorvane: %s\n",
                      _("quorvane already runs in this session (quorvane --status shows it)"));
        return 1;
    }
    qvstartup start;
    start.role = QV_ROLE_ENGINE;
    start.argv0 = argv[0];
    start.app = app;
    start.quit = quit_loop;
    const int rc = qvengine_build(start);
    if (rc != 0)
        return rc;
    engine_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(engine_loop);
    qvengine_finish(start);
    (void)app; // owned until the process ends, which releases the name
    return 0;
}
