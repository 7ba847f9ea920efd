// The client details window (to be written).
#include "qvwin_internal.h"

void expand_button_callback(Gtk::Widget *, int) {}

qv_rc qvwin_details_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    return c->expanded ? QV_RC_OK : QV_RC_NOT_EXPANDED;
}

void qvwin_details_destroy(qv_expanded_widgets_t *) {}
