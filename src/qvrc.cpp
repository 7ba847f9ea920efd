// The run-control file (to be written).
#include "quorvane.h"

qv_rc qvrc_init()
{
    return QV_RC_OK;
}
qv_rc qvrc_read(const char *)
{
    return QV_RC_RC_FILE;
}
FILE *qvrc_open(const char *, const char *)
{
    return nullptr;
}
// Takes ownership of the stream and closes it, so callers must not use it afterwards; null, which
// qvrc_open returns, is accepted.
qv_rc qvrc_parse(FILE *in)
{
    if (in)
        fclose(in);
    return QV_RC_OK;
}
qv_rc qvrc_save()
{
    return QV_RC_OK;
}
char *getval(char *, int)
{
    return nullptr;
}
