// quorvane's entry point: the command line to a running instance, the
// headless engine, a view of a running engine, or the engine and its window
// in one process, and the main loop.
#include <gtkmm/application.h>
#include <gtkmm/main.h>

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

// Exit leaves the main loop once every client was told to stop.
void quit_main_loop()
{
    Gtk::Main::quit();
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
    qvctl_guard_app_interfaces(); // its actions answer this user only, as its objects do
    try {
        app->register_application();
    } catch (const Glib::Error &e) {
        dbg(QV_LVL_WARN, _("Running without a session bus: %s\n"), e.what().c_str());
        return role::INSTANCE;
    }
    if (!app->is_remote())
        return role::INSTANCE;
    if (qvview_attach(quit_main_loop) != 0)
        return role::VIEW;
    app->activate(); // the running instance presents its window
    if (auto bus = app->get_dbus_connection())
        bus->flush_sync(); // the request leaves before this process ends
    (void)puts(_("quorvane is already running in this session: its window was brought forward."));
    return role::DONE;
}

// The window as a view of the engine it attached to: no run-control file,
// no clients of its own, no log file; the history only read. Ends when its
// window closes (status 0), the engine and its clients going on.
int run_view()
{
    if (qvwin_init() != QV_RC_OK)
        return 1;
    qv_mode_keep_log(); // the log pane shows every message from here on
    dbg(QV_LVL_INFO, _("This window is attached to the engine that runs in this session; "
                       "closing it leaves the engine and its clients running.\n"));
    qvhist_open(nullptr); // only read: the engine records
    qvview_report_idle(); // the engine opens no display: this window tells it of its own
    Gtk::Main::run();
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        w->hide();
    qvsettings_flush(); // what this window keeps of its own
    qvhist_close();
    return 0;
}

// The application whose name this process owns, for the window to join.
const Glib::RefPtr<Gtk::Application> *the_app = nullptr;

// The standalone program's window, at its step of the engine's start-up:
// the application's window, with its notifications.
qv_rc build_window()
{
    const qv_rc rc = qvwin_init();
    if (rc != QV_RC_OK)
        return rc;
    (*the_app)->add_window(*qvwin_main_window());
    qvwin_notify_setup(*the_app);
    return QV_RC_OK;
}

// At the end: the window goes before the clients' stops are seen through (a
// client that ignores its SIGINT and the hang-up may take its kill grace).
void window_gone()
{
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
        w->hide();
    Gdk::Display::get_default()->flush();
}

} // namespace

// The command line to a running instance, or start-up in its fixed order and
// the main loop until Exit or the window is closed (status 0); SIGINT ends
// the process from the signal handling (status 1).
int main(int argc, char **argv)
{
    // Texts for people in the user's language, the command line's too.
    qv_text_init(qv_text_locale_dir(QV_LOCALEDIR_FROM_PROGRAM, QV_LOCALEDIR).c_str());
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

    // The engine, with this window attached to it in this process.
    the_app = &app;
    qvstartup start;
    start.role = QV_ROLE_ALONE;
    start.argv0 = argv[0];
    start.app = G_APPLICATION(app->gobj());
    start.window = build_window;
    start.sink.attention = qvwin_attention;
    start.sink.show = qvwin_notify;
    start.quit = quit_main_loop;
    start.window_gone = window_gone;
    const int rc = qvengine_build(start);
    if (rc != 0)
        return rc;
    Gtk::Main::run();
    qvengine_finish(start);
    return 0;
}
