// The main window (placeholder: list and log pane only, to be completed).
#include <gtkmm.h>

#include "quorvane.h"

Gtk::TreeView *clist = nullptr;
int clist_selected = -1;

qv_rc qvwin_init()
{
    clist_selected = -1;
    return QV_RC_OK;
}

gboolean idle_check(gpointer)
{
    return TRUE;
}

qv_rc qvwin_status_change(int idx)
{
    if (qv_client_get(idx) == nullptr)
        return QV_RC_BAD_INDEX;
    return QV_RC_OK;
}

qv_rc qvwin_details_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    return c->expanded ? QV_RC_OK : QV_RC_NOT_EXPANDED;
}

qv_rc qvwin_increment_session_work()
{
    session_complete++;
    return QV_RC_OK;
}

void add_text_to_log(int, const char *text)
{
    fputs(text, stdout);
}

void qvwin_details_destroy(qv_expanded_widgets_t *) {}
