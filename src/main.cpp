// quorvane's entry point: the command line to a running instance, or
// start-up in its fixed order and the main loop.
#include <gtkmm/application.h>
#include <gtkmm/main.h>

#include <glib-unix.h>

#include "window/window.h"

namespace
{

// After GTK+ took its own options: -g adds the -diag- level, anything else
// prints the usage text and start-up goes on.
void read_command_line(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' && argv[i][1] == 'g')
            setdbgflags |= QV_LVL_DIAG;
        else
            print_usage();
    }
}

// Another start of quorvane in this session asked for the window.
void present_main_window()
{
    if (qvwin_main_window() == nullptr)
        return;
    dbg(QV_LVL_INFO, "%s",
        _("quorvane was started again in this session: its window is brought forward.\n"));
    qvwin_main_window()->present();
}

// What this start of quorvane is: the one instance, a view of an engine
// that runs, or nothing more (another window was brought forward).
enum class role { INSTANCE, VIEW, DONE };

// Claims the application's name on the session bus. When an engine holds
// it, this process becomes a view of it; when another window holds it, that
// window is brought forward and this process is done. Without a session bus
// quorvane runs on its own.
role become_the_instance(const Glib::RefPtr<Gtk::Application> &app)
{
    try {
        app->register_application();
    } catch (const Glib::Error &e) {
        dbg(QV_LVL_WARN, _("Running without a session bus: %s\n"), e.what().c_str());
        return role::INSTANCE;
    }
    if (!app->is_remote())
        return role::INSTANCE;
    if (qvview_attach() != 0)
        return role::VIEW;
    app->activate(); // the running instance presents its window
    if (auto bus = app->get_dbus_connection())
        bus->flush_sync(); // the request leaves before this process ends
    (void)puts(_("quorvane is already running in this session: its window was brought forward."));
    return role::DONE;
}

// Exit leaves the main loop once every client was told to stop.
void quit_main_loop()
{
    Gtk::Main::quit();
}

// SIGTERM ends the one instance as Exit does.
gboolean sigterm_cb(gpointer /*data*/)
{
    dbg(QV_LVL_INFO, _("Got SIGTERM: stopping every client and ending.\n"));
    qv_actions_get().exit();
    return G_SOURCE_CONTINUE;
}

// The window as a view of the engine it attached to: no run-control file,
// no clients of its own, no log file; the history only read. Ends when its
// window closes (status 0), the engine and its clients going on.
int run_view()
{
    if (qvwin_init() != QV_RC_OK)
        return 1;
    qvview_on_close(quit_main_loop);
    qv_actions_on_exit(quit_main_loop);
    dbg(QV_LVL_INFO, _("This window is attached to the engine that runs in this session; "
                       "closing it leaves the engine and its clients running.\n"));
    qvhist_follow_elsewhere(1); // the engine records, removes and sets up; the view reads
    qvhist_open(nullptr);
    Gtk::Main::run();
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        w->hide();
    qvhist_close();
    return 0;
}

} // namespace

// The command line to a running instance, or start-up in its fixed order and
// the main loop until Exit or the window is closed (status 0); SIGINT ends
// the process from the signal handling (status 1).
int main(int argc, char **argv)
{
    // Texts for people in the user's language, the command line's too.
    qv_text_init(QV_LOCALEDIR);
    // --status, --start, --stop, --help: no display, no window, no files.
    if (qvctl_wanted(argc, argv))
        return qvctl_main(argc, argv);
    // The engine: no display, no window.
    if (qvengine_wanted(argc, argv))
        return qvengine_main(argc, argv);

    qv_client_idx = -1;
    qvmain_default_globals();

    // quorvane draws nothing with OpenGL. Left alone, GDK probes GLX for its
    // visuals at start-up, which loads the system's GL driver (Mesa's
    // software one links all of LLVM): over 50 MB of memory and a slower
    // start, for nothing. A GDK_GL the user set is kept.
    g_setenv("GDK_GL", "disable", FALSE);
    // The window's class (X11) and application id (Wayland) are the
    // application's id, which also names the launcher and the icon: by it a
    // desktop ties the window, its notifications and its launcher together.
    g_set_prgname(QVCTL_APP_ID);
    Gtk::Main kit(argc, argv); // takes GTK's options; exits 1 without a display
    Gtk::Window::set_default_icon_name(QVCTL_APP_ID);

    read_command_line(argc, argv);

    // One instance per desktop session: a second start only presents the
    // first one's window, and never reads or writes the run-control file.
    auto app = Gtk::Application::create(QVCTL_APP_ID, Gio::APPLICATION_FLAGS_NONE);
    // The application lives until the process ends, which releases its name
    // on the bus; it is never finalized (GLib would warn that it was not
    // unregistered, which only its own run loop does).
    app->reference();
    const role me = become_the_instance(app);
    if (me == role::DONE)
        return 0;
    if (me == role::VIEW)
        return run_view();
    app->signal_activate().connect(sigc::ptr_fun(present_main_window));

    qvrc_init();
    qvrc_read(nullptr);
    qvprio_load_all(); // kept beside the run-control file, by host label and command
    // The last run's final entries first, then this run's, kept in the file too.
    qvlogfile_load_previous(nullptr, QVLOGFILE_LAST_RUN);
    qvlogfile_open(nullptr);

    qv_rc rc = qvproc_init();
    if (rc != QV_RC_OK) {
        dbg(QV_LVL_FATAL, _("%s: unable to initialize process control gorp.  (rc=%d)\n"), argv[0],
            static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    rc = qvwin_init();
    if (rc != QV_RC_OK) {
        dbg(QV_LVL_FATAL, _("%s: unable to initialize gtk components.  (rc=%d)\n"), argv[0],
            static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    app->add_window(*qvwin_main_window());
    qv_actions_on_exit(quit_main_loop);
    qvwin_notify_setup(app);
    qvnotify_sink sink;
    sink.attention = qvwin_attention;
    sink.show = qvwin_notify;
    qvnotify_start(sink);
    // Answers --status, --start, --stop, --suspend and --resume from now on.
    qvctl_export(QVCTL_OBJECT_PATH);
    // Once the log pane is up, so that a history that cannot be kept says so there.
    qvhist_open(nullptr);

    g_unix_signal_add(SIGTERM, sigterm_cb, nullptr);
    qvproc_restart_timer_start();
    qvwatch_start(); // the computing preferences: battery, idle time, hours

    Gtk::Main::run();
    qvnotify_close(); // the clients Exit stopped did not crash
    // Exit stopped the clients; their stops are seen through (a client that
    // ignores its SIGINT and the hang-up may take its kill grace), with the
    // window gone already.
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        w->hide();
    Gdk::Display::get_default()->flush();
    qvproc_finish_stops(1000);
    qvhist_close();
    qvlogfile_close();
    qvsettings_flush(); // a change of the last moment is not lost
    return 0;
}
