// Output reader and parser (to be written).
#include "quorvane.h"

gboolean input_callback(gint, GIOCondition, gpointer)
{
    return TRUE;
}
qv_rc parse_buffer(char *, int, int)
{
    return QV_RC_OK;
}
qv_rc parse_line(char *, int)
{
    return QV_RC_OK;
}
void parse_bail(const char *) {}
