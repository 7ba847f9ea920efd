// The main window: the client list, the log pane (logpane.cpp), the row of buttons
// and the pop-up menu of a row, with the handlers behind them.
#include <cstring>

#include "window/window.h"

int gtk_initialized = 0;
Gtk::Window *main_window = nullptr;
Gtk::TreeView *clist = nullptr;
int clist_selected = -1;
Gtk::Menu *clist_popup_menu = nullptr;
Gtk::TreeView *log_window = nullptr;

namespace
{

// The client whose row opened the pop-up menu; actions resolve it afresh,
// so a menu never acts on a client that is gone or has moved.
unsigned popup_serial = 0;

// The menu's Suspend and Resume, made available or not for each client.
Gtk::MenuItem *suspend_item = nullptr;
Gtk::MenuItem *resume_item = nullptr;

// ---- building the window

// One button of the button row. Its label keeps its text; the mnemonic
// (Alt and the underlined letter) is set on the label inside it only.
Gtk::Button *add_button(Gtk::Box *box, const char *label, const char *mnemonic)
{
    auto *button = Gtk::make_managed<Gtk::Button>(label);
    if (auto *text = dynamic_cast<Gtk::Label *>(button->get_child())) {
        text->set_text_with_mnemonic(mnemonic);
        text->set_mnemonic_widget(*button);
    }
    box->pack_start(*button, true, true, 5);
    return button;
}

void add_clicked()
{
    add_button_callback(nullptr, 0);
}

// The row of buttons.
Gtk::Box *build_button_box()
{
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    box->set_homogeneous(true);
    add_button(box, _(" Add client "), _(" _Add client "))
        ->signal_clicked()
        .connect(sigc::ptr_fun(add_clicked));
    add_button(box, _(" Start all "), _(" _Start all "))
        ->signal_clicked()
        .connect(sigc::bind(sigc::ptr_fun(mass_startstop_callback), true));
    add_button(box, _(" Stop all "), _(" St_op all "))
        ->signal_clicked()
        .connect(sigc::bind(sigc::ptr_fun(mass_startstop_callback), false));
    add_button(box, _(" Statistics "), _(" S_tatistics "))
        ->signal_clicked()
        .connect(sigc::ptr_fun(stats_button_callback));
    add_button(box, _(" Preferences "), _(" _Preferences "))
        ->signal_clicked()
        .connect(sigc::ptr_fun(qvwin_prefs_show));
    add_button(box, _(" Exit "), _(" E_xit "))
        ->signal_clicked()
        .connect(sigc::ptr_fun(exit_callback));
    return box;
}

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
    clist_popup_menu = new Gtk::Menu(); // lives as long as the program
    for (const auto &item : items) {
        auto *mi = Gtk::make_managed<Gtk::MenuItem>(_(item.label));
        mi->signal_activate().connect(sigc::bind(sigc::ptr_fun(popup_handler), item.action));
        clist_popup_menu->append(*mi);
        if (item.action == QVWIN_POPUP_SUSPEND)
            suspend_item = mi;
        if (item.action == QVWIN_POPUP_RESUME)
            resume_item = mi;
    }
    clist_popup_menu->show_all();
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
    clist_selected = idx;
    popup_serial = qv_client_list[idx].serial;
    popup_prepare(&qv_client_list[idx]);
    Gdk::Rectangle cell;
    clist->get_cell_area(path, *clist->get_column(0), cell);
    clist_popup_menu->popup_at_rect(clist->get_bin_window(), cell, Gdk::GRAVITY_SOUTH_WEST,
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
    return qvwin_keys_activate("remove");
}

// Connects the list's press, keyboard pop-up, activation and key handlers.
void clist_connect_handlers()
{
    // Runs before the list's own press handling, which it then stops.
    clist->signal_button_press_event().connect(sigc::ptr_fun(clist_click_callback), false);
    clist->signal_popup_menu().connect(sigc::ptr_fun(clist_popup_key), false);
    clist->signal_row_activated().connect(sigc::ptr_fun(clist_row_activated));
    clist->signal_key_press_event().connect(sigc::ptr_fun(clist_key_press), false);
}

} // namespace

// The client list's row for one record, cut to the widths of a new row.
qv_rc qvwin_client_add(qv_client_t *client)
{
    if (client == nullptr || !gtk_initialized)
        return QV_RC_OK;
    qvwin_list_append(client);
    return QV_RC_OK;
}

// Asks for client idx's row to be rewritten, once per frame however often a
// client's output changes it; a row not yet appended is left alone.
qv_rc qvwin_status_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    if (!gtk_initialized)
        return QV_RC_OK;
    qvwin_list_mark(idx);
    if (qvwin_expanded(c->index) != nullptr) // a change of state shows in its Process section
        qvwin_details_process_refresh(idx, qvwin_expanded(c->index));
    return QV_RC_OK;
}

// What the window does with each event of the core. A finished unit and the
// totals show nowhere of the window's own; a change shows in the client's row
// and details by the fields it names.
void qvwin_listener(const qv_event_t &ev, void * /*data*/)
{
    switch (ev.kind) {
    case QV_EV_CLIENT_CHANGED:
        if (ev.fields & QV_FIELDS_ROW)
            qvwin_status_change(ev.idx);
        if (ev.fields & QV_FIELDS_DETAILS)
            qvwin_details_change(ev.idx);
        break;
    case QV_EV_CLIENT_ADDED:
        if (ev.idx == qv_client_idx)
            qvwin_client_add(&qv_client_list[ev.idx]);
        else
            qvwin_list_insert(ev.idx);
        break;
    case QV_EV_CLIENT_REMOVED:
        qvwin_details_gone(ev.serial);
        qvwin_list_remove(ev.idx);
        break;
    case QV_EV_LOG: qvwin_log_entry(ev.entry); break;
    case QV_EV_SETTING: qvwin_prefs_setting_changed(ev.group, ev.key); break;
    default: break;
    }
}

// A copy of outside text that GTK can show: invalid UTF-8 replaced, never markup.
Glib::ustring qvwin_utf8(const char *text)
{
    return Glib::ustring(qv_text_valid(text));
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
    clist_selected = idx;
    popup_serial = qv_client_list[idx].serial;
    if (event->button != 1)
        popup_prepare(&qv_client_list[idx]);
    if (event->button != 1)
        clist_popup_menu->popup_at_pointer(reinterpret_cast<GdkEvent *>(event));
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
    clist_selected = qv_client_find_serial(popup_serial);
    qv_client_t *c = qv_client_get(clist_selected);
    if (c == nullptr)
        return;
    switch (action) {
    case QVWIN_POPUP_EXPAND:
        if (qvwin_expanded(c->index) != nullptr)
            dbgc(clist_selected, QV_LVL_WARN, _("%s is already expanded.\n"),
                 c->hostname ? c->hostname : "");
        else
            expand_button_callback(nullptr, clist_selected);
        break;
    case QVWIN_POPUP_START: qv_actions_get().start(c->serial); break;
    case QVWIN_POPUP_STOP: qv_actions_get().stop(c->serial); break;
    case QVWIN_POPUP_SUSPEND: qv_actions_get().suspend(c->serial); break;
    case QVWIN_POPUP_RESUME: qv_actions_get().resume(c->serial); break;
    case QVWIN_POPUP_RESTART: qv_actions_get().restart(c->serial); break;
    case QVWIN_POPUP_REMOVE: qvwin_remove_client(clist_selected); break;
    case QVWIN_POPUP_EDIT: add_button_callback(clist, 1); break;
    default: break;
    }
}

void qvwin_details_show(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    if (qvwin_expanded(c->index) != nullptr && qvwin_expanded(c->index)->toplevel != nullptr)
        qvwin_expanded(c->index)->toplevel->present();
    else
        expand_button_callback(nullptr, idx);
}

void qvwin_client_action(int idx, int action)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    clist_selected = idx;
    popup_serial = c->serial;
    popup_handler(action);
}

// " Start all " (start true) and " Stop all " (start false).
void mass_startstop_callback(bool start)
{
    if (start)
        qv_actions_get().start_all();
    else
        qv_actions_get().stop_all();
}

// The window manager closed the main window: the same as " Exit "; a
// view's window only closes (its engine goes on).
bool delete_event(GdkEventAny * /*event*/)
{
    if (qvview_active())
        qvview_close();
    else
        exit_callback();
    return true; // the widgets stay until the process ends
}

// " Exit ": stops every running client and leaves the main loop; a view asks
// whether to end its engine too (one whose engine has ended just closes).
void exit_callback()
{
    if (qvview_connected() != 0)
        qvwin_view_exit_question();
    else
        qv_actions_get().exit();
}

// Builds the main window and its menu, with one row per client in the table.
qv_rc qvwin_init()
{
    clist_selected = -1;
    main_window = new Gtk::Window(Gtk::WINDOW_TOPLEVEL); // lives as long as the program
    main_window->set_title("quorvane");
    const int width = qvrc_layout("window_width");
    const int height = qvrc_layout("window_height");
    main_window->set_default_size(width > 0 ? width : -1, height > 0 ? height : -1);
    main_window->signal_delete_event().connect(sigc::ptr_fun(delete_event));
    main_window->set_border_width(10);

    auto *vbox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    main_window->add(*vbox);
    if (qvview_active())
        vbox->pack_start(*qvwin_attach_bar_build(), false, true, 0);
    vbox->pack_start(*qvwin_list_build(), true, true, 0);
    vbox->pack_start(*qvwin_log_build_frame(), true, true, 0);
    // The buttons keep their height when the window grows; the panes take the rest.
    auto *bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    bottom->pack_start(*build_button_box(), true, true, 0);
    bottom->pack_start(*qvwin_build_notify_switch(), false, false, 5);
    vbox->pack_start(*bottom, false, true, 0);
    build_popup_menu();
    clist_connect_handlers();
    qvwin_log_follow_selection();
    qvwin_list_titles_sortable();
    qvwin_keys_install(main_window);
    main_window->show_all();
    // The window is up: from here on the window code draws, and dbg writes
    // to the log pane instead of standard output.
    gtk_initialized = 1;
    qvlog_attached = 1;
    qv_listen(QV_STAGE_SHOW, qvwin_listener, nullptr);
    qvwin_undo_forget(); // the undo bar starts hidden
    clist->grab_focus(); // the keys of a row work from the start

    for (int i = 0; i <= qv_client_idx; i++)
        qvwin_client_add(qv_client_get(i));
    qvwin_facts_start_ticks();
    return QV_RC_OK;
}
