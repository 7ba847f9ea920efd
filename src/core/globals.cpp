// The program-wide globals of qvmain. They live apart from main() so that the
// core library and its tests can be linked without the window.
#include "core/core.h"

int setdbgflags = QV_LVL_CUTE | QV_LVL_INFO | QV_LVL_WARN | QV_LVL_ERROR | QV_LVL_FATAL;
int qvlog_attached = 0;
int total_complete = 0;
float total_cpu = 0.0F;
int session_complete = 0;

// The states' names as programs read them (the bus, --status --json); a
// person reads them translated, with _() where they are shown.
const char *const qv_state_list[QV_STATE_COUNT] = {
    N_("Stopped"),        N_("Working"), N_("Transferring"), N_("Crashed"),
    N_("Not responding"), N_("Waiting"), N_("Suspended"),    N_("Stopping"),
};

// Three writes, straight to standard output, never through dbg.
void print_usage()
{
    (void)fputs(_("Usage: quorvane [-g]\n"), stdout);
    (void)fputs(_("          -g : turn on debug diagnostics\n"), stdout);
    (void)fputs(_("\n(that's it for now :)\n\n"), stdout);
    (void)fflush(stdout);
}
