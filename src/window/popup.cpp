// The pop-up menu of a row and the list's own presses and keys: a press
// selects a row (and opens its menu for any button but the first), Return
// or a double click opens its details, Delete removes it, the Menu key opens
// the menu of the selected row.
#include <list>
#include <string>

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

// The menu's items, by action number (0 unused).
Gtk::MenuItem *popup_items[QVWIN_POPUP_RESUME + 1] = {};

// The menu's items in their groups: what the client is, what runs it, its
// suspension, its removal. Each shows the key of the window's action that
// does the same.
struct popup_entry {
    const char *label;
    int action;
    const char *key_action; // the name of the window's action, for its key
};
const popup_entry popup_entries[] = {
    {N_("Edit..."), QVWIN_POPUP_EDIT, "edit"},
    {N_("Expand..."), QVWIN_POPUP_EXPAND, "details"},
    {nullptr, 0, nullptr},
    {N_("Start"), QVWIN_POPUP_START, "start"},
    {N_("Stop"), QVWIN_POPUP_STOP, "stop"},
    {N_("Restart"), QVWIN_POPUP_RESTART, "restart"},
    {nullptr, 0, nullptr},
    {N_("Suspend"), QVWIN_POPUP_SUSPEND, "suspend"},
    {N_("Resume"), QVWIN_POPUP_RESUME, "resume"},
    {nullptr, 0, nullptr},
    {N_("Remove"), QVWIN_POPUP_REMOVE, "remove"},
};

// The list's tooltip would cover the menu: it is off while the menu is up.
void popup_hidden()
{
    if (clist != nullptr)
        clist->set_has_tooltip(true);
}

// The names of the actions the items name for their keys, kept for the items.
std::list<std::string> key_names;

// The pop-up menu of a row, with each item's action number.
void build_popup_menu()
{
    popup_menu = new Gtk::Menu(); // lives as long as the program
    for (const popup_entry &e : popup_entries) {
        if (e.label == nullptr) {
            popup_menu->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
            continue;
        }
        auto *mi = Gtk::make_managed<Gtk::MenuItem>(_(e.label));
        mi->signal_activate().connect(sigc::bind(sigc::ptr_fun(popup_handler), e.action));
        key_names.emplace_back(e.key_action);
        mi->set_data(QVWIN_KEY_ACTION, key_names.back().data());
        popup_menu->append(*mi);
        popup_items[e.action] = mi;
    }
    popup_menu->signal_hide().connect(sigc::ptr_fun(popup_hidden));
    popup_menu->show_all();
}

// An item is offered, or greyed with its tooltip saying why (why: a text
// marked with N_(), or null).
void offer(int action, const char *why)
{
    Gtk::MenuItem *item = popup_items[action];
    item->set_sensitive(why == nullptr);
    item->set_tooltip_text(why != nullptr ? _(why) : ""); // none, for an item offered
}

// Only what can be done for the client whose row opens the menu is offered:
// Start for a client that does not run, Stop and Restart for one that runs,
// is starting or waits for its restart, Suspend and Resume as its processes
// allow. A client run through ssh can never be suspended: its item says so
// itself. A window whose engine has ended can do nothing but show details.
void popup_prepare(const qv_client_t *c)
{
    popup_items[QVWIN_POPUP_SUSPEND]->set_label(
        qvsuspend_possible(c) ? _("Suspend") : _("Suspend (not possible through ssh)"));
    if (qvview_active() != 0 && qvview_connected() == 0) {
        for (int action = 1; action <= QVWIN_POPUP_RESUME; action++)
            if (action != QVWIN_POPUP_EXPAND)
                offer(action, N_("the engine has ended"));
        offer(QVWIN_POPUP_EXPAND, nullptr);
        return;
    }
    const bool idle = c->start_phase == QV_START_IDLE;
    const char *no_start = nullptr;
    if (!idle)
        no_start = N_("it is still starting");
    else if (qv_client_startable(c) == 0)
        no_start = N_("it is already running");
    offer(QVWIN_POPUP_START, no_start);
    const char *no_stop = idle && c->state == QV_STATE_STOPPED ? N_("it is not running") : nullptr;
    offer(QVWIN_POPUP_STOP, no_stop);
    offer(QVWIN_POPUP_RESTART, no_stop);
    offer(QVWIN_POPUP_SUSPEND, qvsuspend_refusal(c, 1));
    offer(QVWIN_POPUP_RESUME, qvsuspend_refusal(c, 0));
    offer(QVWIN_POPUP_EDIT, nullptr);
    offer(QVWIN_POPUP_EXPAND, nullptr);
    offer(QVWIN_POPUP_REMOVE, nullptr);
}

// Opens the menu; the list's own tooltip stays away until it closes.
void popup_open()
{
    clist->set_has_tooltip(false);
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
    popup_open();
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
    if (event->button != 1) {
        popup_prepare(&qv_client_list[idx]);
        popup_open();
        popup_menu->popup_at_pointer(reinterpret_cast<GdkEvent *>(event));
    } else if (event->type == GDK_2BUTTON_PRESS)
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
