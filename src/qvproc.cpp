// Process control (to be written).
#include "quorvane.h"

time_t (*qvproc_clock)(time_t *) = time;
qv_rc qvproc_init()
{
    return QV_RC_OK;
}
void qvproc_signal_handler(int) {}
int qvproc_restart_check(void *)
{
    return 1;
}
qv_rc qvproc_client_spawn(qv_client_t *)
{
    return QV_RC_NO_PTY;
}
qv_rc qvproc_client_terminate(qv_client_t *)
{
    return QV_RC_OK;
}
void cleanup() {}
void qvproc_start_sequence(int, qvproc_caller) {}
void qvproc_popup_start(int) {}
void qvproc_popup_stop(int) {}
void qvproc_mass_start() {}
void qvproc_mass_stop() {}
void qvproc_dispatch_signals() {}
