// Pseudo-terminal pairs (to be written).
#include "quorvane.h"

const char *pty_dev_dir = "/dev";
FILE *pty_alloc(qv_client_t *)
{
    return nullptr;
}
void pty_close(qv_client_t *) {}
