// quorvane's entry point: start-up in its fixed order, then the main loop.
#include <gtkmm/main.h>

#include "quorvane.h"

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

int main(int argc, char **argv)
{
    qv_client_idx = -1;
    qvmain_default_globals();
    // The list does not exist yet (qvwin's list pointer starts out null), so
    // the redraws asked for while the file is loaded do nothing.

    Gtk::Main kit(argc, argv); // exits with status 1 when there is no display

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
    gtk_initialized = 1;

    g_timeout_add(5000, idle_check, nullptr);
    g_timeout_add(10000, qvproc_restart_check, nullptr);

    Gtk::Main::run();
    return 0;
}
