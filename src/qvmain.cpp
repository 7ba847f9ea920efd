// quorvane's entry point: start-up in its fixed order, then the main loop.
#include <gtkmm/main.h>

#include "quorvane.h"
#include "qvwin_internal.h"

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

} // namespace

// Start-up in its fixed order, then the main loop until Exit or the window
// is closed (status 0); SIGINT ends the process from the signal handling.
int main(int argc, char **argv)
{
    qv_client_idx = -1;
    qvmain_default_globals();
    // No list yet: the row redraws asked for while the file loads do nothing.
    clist = nullptr;

    // quorvane draws nothing with OpenGL. Left alone, GDK probes GLX for its
    // visuals at start-up, which loads the system's GL driver (Mesa's
    // software one links all of LLVM): over 50 MB of memory and a slower
    // start, for nothing. A GDK_GL the user set is kept.
    g_setenv("GDK_GL", "disable", FALSE);
    Gtk::Main kit(argc, argv); // takes GTK's options; exits 1 without a display

    read_command_line(argc, argv);

    qvrc_init();
    qvrc_read(nullptr);

    qv_rc rc = qvproc_init();
    if (rc != QV_RC_OK) {
        dbg(QV_LVL_FATAL, "%s: unable to initialize process control gorp.  (rc=%d)\n", argv[0],
            static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    rc = qvwin_init();
    if (rc != QV_RC_OK) {
        dbg(QV_LVL_FATAL, "%s: unable to initialize gtk components.  (rc=%d)\n", argv[0],
            static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    // Once the log pane is up, so that a history that cannot be kept says so there.
    qvhist_open(nullptr);

    g_timeout_add(5000, idle_check, nullptr);
    qvproc_restart_timer_start();

    Gtk::Main::run();
    qvproc_finish_stops(1000); // Exit stopped the clients: let them end on their SIGINT
    qvhist_close();
    return 0;
}
