// The main window (placeholder: list and log pane only, to be completed).
#include "qvwin_internal.h"

Gtk::Window *main_window = nullptr;
Gtk::TreeView *clist = nullptr;
Glib::RefPtr<Gtk::ListStore> clist_store;
qvwin_columns clist_columns;
int clist_selected = -1;
Gtk::Menu *clist_popup_menu = nullptr;
Gtk::TextView *log_window = nullptr;

Glib::ustring qvwin_utf8(const char *text)
{
    if (text == nullptr)
        return Glib::ustring();
    gchar *valid = g_utf8_make_valid(text, -1);
    Glib::ustring out(valid);
    g_free(valid);
    return out;
}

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

qv_rc qvwin_increment_session_work()
{
    session_complete++;
    return QV_RC_OK;
}

void add_text_to_log(int, const char *text)
{
    fputs(text, stdout);
}
