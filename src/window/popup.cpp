// The pop-up menu of a row and the list's own presses and keys: a press
// selects a row (and opens its menu for any button but the first), Return
// or a double click opens its details, Delete removes it, the Menu key opens
// the menu of the selected row.
#include "window/details.h"
#include "window/dialog.h"
#include "window/list_internal.h"

using namespace qvwin_list_internal;

namespace
{

Gtk::Menu *popup_menu = nullptr;

// The client whose row opened the pop-up menu; actions resolve it afresh,
// so a menu never acts on a client that is gone or has moved.
unsigned popup_serial = 0;

// The menu's Suspend and Resume, made available or not for each client.
Gtk::MenuItem *suspend_item = nullptr;
Gtk::MenuItem *resume_item = nullptr;

// The pop-up menu of a row, with each item's action number.
void build_popup_menu()
{
    static const struct {
        const char *label;
        int action;
    } items[8] = {{N_("Edit..."), QVWIN_POPUP_EDIT},    {N_("Expand..."), QVWIN_POPUP_EXPAND},
                  {N_("Start"), QVWIN_POPUP_START},     {N_("Stop"), QVWIN_POPUP_STOP},
                  {N_("Restart"), QVWIN_POPUP_RESTART}, {N_("Suspend"), QVWIN_POPUP_SUSPEND},
                  {N_("Resume"), QVWIN_POPUP_RESUME},   {N_("Remove"), QVWIN_POPUP_REMOVE}};
    popup_menu = new Gtk::Menu(); // lives as long as the program
    for (const auto &item : items) {
        auto *mi = Gtk::make_managed<Gtk::MenuItem>(_(item.label));
        mi->signal_activate().connect(sigc::bind(sigc::ptr_fun(popup_handler), item.action));
        popup_menu->append(*mi);
        if (item.action == QVWIN_POPUP_SUSPEND)
            suspend_item = mi;
        if (item.action == QVWIN_POPUP_RESUME)
            resume_item = mi;
    }
    popup_menu->show_all();
}

// Suspend and Resume are offered when they can be done for the client whose
// row opens the menu; otherwise they are greyed, their tooltip saying why. A
// client run through ssh can never be suspended: its item says so itself.
void popup_prepare(const qv_client_t *c)
{
    suspend_item->set_label(qvsuspend_possible(c) ? _("Suspend")
                                                  : _("Suspend (not possible through ssh)"));
    Gtk::MenuItem *item[2] = {resume_item, suspend_item};
    for (int suspend = 0; suspend < 2; suspend++) {
        const char *why = qvsuspend_refusal(c, suspend);
        item[suspend]->set_sensitive(why == nullptr);
        if (why != nullptr)
            item[suspend]->set_tooltip_text(_(why));
        else
            item[suspend]->set_has_tooltip(false);
    }
}

// Opens the menu for the selected row from the keyboard (Menu key, Shift+F10).
bool clist_popup_key()
{
    Gtk::TreeModel::iterator row = clist->get_selection()->get_selected();
    if (!row)
        return false;
    Gtk::TreeModel::Path path = clist->get_model()->get_path(row);
    const int idx = qvwin_list_client_at(path);
    if (idx < 0)
        return false;
    popup_serial = qv_client_list[idx].serial;
    popup_prepare(&qv_client_list[idx]);
    Gdk::Rectangle cell;
    clist->get_cell_area(path, *clist->get_column(0), cell);
    popup_menu->popup_at_rect(clist->get_bin_window(), cell, Gdk::GRAVITY_SOUTH_WEST,
                              Gdk::GRAVITY_NORTH_WEST, nullptr);
    return true;
}

// Return on a row, or a double click, opens its details window.
void clist_row_activated(const Gtk::TreeModel::Path &path, Gtk::TreeViewColumn * /*column*/)
{
    const int idx = qvwin_list_client_at(path);
    if (idx >= 0)
        qvwin_details_show(idx);
}

// Delete on the list removes the selected client (undoable).
bool clist_key_press(GdkEventKey *event)
{
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    if ((event->keyval != GDK_KEY_Delete && event->keyval != GDK_KEY_KP_Delete) || mods != 0)
        return false;
    qvwin_list_act_on_selected(QVWIN_POPUP_REMOVE);
    return true;
}

} // namespace

void qvwin_popup_build()
{
    build_popup_menu();
    // Runs before the list's own press handling, which it then stops.
    clist->signal_button_press_event().connect(sigc::ptr_fun(clist_click_callback), false);
    clist->signal_popup_menu().connect(sigc::ptr_fun(clist_popup_key), false);
    clist->signal_row_activated().connect(sigc::ptr_fun(clist_row_activated));
    clist->signal_key_press_event().connect(sigc::ptr_fun(clist_key_press), false);
}

Gtk::Menu *qvwin_popup_menu()
{
    return popup_menu;
}

int qvwin_popup_client()
{
    return popup_serial != 0 ? qv_client_find_serial(popup_serial) : -1;
}

// A press on the list: selects the row under it and, for any button but the
// first, opens its menu. A press beside the rows changes nothing.
bool clist_click_callback(GdkEventButton *event)
{
    if (event->window != clist->get_bin_window()->gobj())
        return false; // a column title, not the rows
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn *column = nullptr;
    int cell_x = 0;
    int cell_y = 0;
    if (!clist->get_path_at_pos(static_cast<int>(event->x), static_cast<int>(event->y), path,
                                column, cell_x, cell_y))
        return true;
    const int idx = qvwin_list_client_at(path);
    if (idx < 0)
        return true;
    popup_serial = qv_client_list[idx].serial;
    if (event->button != 1)
        popup_prepare(&qv_client_list[idx]);
    if (event->button != 1)
        popup_menu->popup_at_pointer(reinterpret_cast<GdkEvent *>(event));
    else if (event->type == GDK_2BUTTON_PRESS)
        qvwin_details_show(idx);
    clist->grab_focus();
    clist->set_cursor(path);
    clist->get_selection()->select(path);
    return true;
}

// Runs one menu action on the client whose row opened the menu.
void popup_handler(int action)
{
    const int idx = qv_client_find_serial(popup_serial);
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    switch (action) {
    case QVWIN_POPUP_EXPAND: qvwin_details_expand(idx); break;
    case QVWIN_POPUP_START: qv_actions_get().start(c->serial); break;
    case QVWIN_POPUP_STOP: qv_actions_get().stop(c->serial); break;
    case QVWIN_POPUP_SUSPEND: qv_actions_get().suspend(c->serial); break;
    case QVWIN_POPUP_RESUME: qv_actions_get().resume(c->serial); break;
    case QVWIN_POPUP_RESTART: qv_actions_get().restart(c->serial); break;
    case QVWIN_POPUP_REMOVE: qvwin_remove_client(idx); break;
    case QVWIN_POPUP_EDIT: qvwin_dialog_edit(idx); break;
    default: break;
    }
}

void qvwin_client_action(int idx, int action)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    popup_serial = c->serial;
    popup_handler(action);
}

void qvwin_list_act_on_selected(int action)
{
    const int idx = qvwin_list_selected();
    if (idx < 0) {
        if (clist != nullptr)
            clist->error_bell();
        return;
    }
    qvwin_client_action(idx, action);
}
