// The main window: the client list, the log pane (qvwin_log.cpp), the four buttons
// and the pop-up menu of a row, with the handlers behind them.
#include <cstring>

#include "qvwin_internal.h"

Gtk::Window *main_window = nullptr;
Gtk::TreeView *clist = nullptr;
Glib::RefPtr<Gtk::ListStore> clist_store;
qvwin_columns clist_columns;
int clist_selected = -1;
Gtk::Menu *clist_popup_menu = nullptr;
Gtk::TextView *log_window = nullptr;

namespace
{

// The client whose row opened the pop-up menu; actions resolve it afresh,
// so a menu never acts on a client that is gone or has moved.
unsigned popup_serial = 0;

// The row iterator of list row idx, or an invalid iterator when there is none.
Gtk::TreeModel::iterator clist_row(int idx)
{
    if (!clist_store || idx < 0)
        return Gtk::TreeModel::iterator();
    Gtk::TreeModel::Path path;
    path.push_back(idx);
    return clist_store->get_iter(path); // a list store finds row n without a walk
}

// Writes one cell only when its text changes: a progress line then redraws
// just the Complete cell, and an unchanged value costs no redraw at all.
void clist_set_cell(const Gtk::TreeModel::iterator &row, int col, const char *text)
{
    const Glib::ustring old = (*row).get_value(clist_columns.text[col]);
    if (g_utf8_validate(text, -1, nullptr)) {
        if (strcmp(old.c_str(), text) != 0)
            (*row).set_value(clist_columns.text[col], Glib::ustring(text));
        return;
    }
    const Glib::ustring valid = qvwin_utf8(text);
    if (old != valid)
        (*row).set_value(clist_columns.text[col], valid);
}

// The name of a state, or "" for a value outside the table.
const char *state_name(int state)
{
    if (state < 0 || state > QV_STATE_WAITING)
        return "";
    return qv_state_list[state];
}

// ---- building the window

// Adds the five list columns at the loaded widths: fixed, resizable, passive.
void clist_add_columns()
{
    static const char *const titles[5] = {"Host", "Account", "State", "Units", "Complete"};
    const int widths[5] = {clist_host_width, clist_account_width, clist_state_width,
                           clist_units_width, clist_complete_width};
    bool all_fixed = true;
    for (int i = 0; i < 5; i++) {
        auto *column = Gtk::make_managed<Gtk::TreeViewColumn>(titles[i], clist_columns.text[i]);
        column->set_resizable(true);
        if (widths[i] > 0) {
            column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
            column->set_fixed_width(widths[i]);
        } else {
            all_fixed = false;
        }
        clist->append_column(*column);
    }
    qvwin_note_add_column();
    // Every row has the same height: lets the list skip measuring each row.
    clist->set_fixed_height_mode(all_fixed);
    clist->set_headers_clickable(false);
}

// The "Clients" frame: the list in a scrolled window.
Gtk::Frame *build_clients_frame()
{
    clist_store = Gtk::ListStore::create(clist_columns);
    clist = Gtk::make_managed<Gtk::TreeView>(clist_store);
    clist->get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    clist_add_columns();

    auto *scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scrolled->set_shadow_type(Gtk::SHADOW_IN);
    // A scrolled window does not pass its child's size on: the list's
    // 500 x 200 is asked for here.
    scrolled->set_min_content_width(500);
    scrolled->set_min_content_height(200);
    scrolled->add(*clist);

    auto *frame = Gtk::make_managed<Gtk::Frame>("Clients");
    frame->add(*scrolled);
    return frame;
}

// One button of the button row.
Gtk::Button *add_button(Gtk::Box *box, const char *label)
{
    auto *button = Gtk::make_managed<Gtk::Button>(label);
    box->pack_start(*button, true, true, 5);
    return button;
}

void add_clicked()
{
    add_button_callback(nullptr, 0);
}

// The row of four buttons.
Gtk::Box *build_button_box()
{
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    box->set_homogeneous(true);
    add_button(box, " Add client ")->signal_clicked().connect(sigc::ptr_fun(add_clicked));
    add_button(box, " Start all ")
        ->signal_clicked()
        .connect(sigc::bind(sigc::ptr_fun(mass_startstop_callback), true));
    add_button(box, " Stop all ")
        ->signal_clicked()
        .connect(sigc::bind(sigc::ptr_fun(mass_startstop_callback), false));
    add_button(box, " Statistics ")->signal_clicked().connect(sigc::ptr_fun(stats_button_callback));
    add_button(box, " Exit ")->signal_clicked().connect(sigc::ptr_fun(exit_callback));
    return box;
}

// The pop-up menu of a row, with each item's action number.
void build_popup_menu()
{
    static const struct {
        const char *label;
        int action;
    } items[5] = {{"Edit...", QVWIN_POPUP_EDIT},
                  {"Expand...", QVWIN_POPUP_EXPAND},
                  {"Start", QVWIN_POPUP_START},
                  {"Stop", QVWIN_POPUP_STOP},
                  {"Remove", QVWIN_POPUP_REMOVE}};
    clist_popup_menu = new Gtk::Menu(); // lives as long as the program
    for (const auto &item : items) {
        auto *mi = Gtk::make_managed<Gtk::MenuItem>(item.label);
        mi->signal_activate().connect(sigc::bind(sigc::ptr_fun(popup_handler), item.action));
        clist_popup_menu->append(*mi);
    }
    clist_popup_menu->show_all();
}

// Opens the menu for the selected row from the keyboard (Menu key, Shift+F10).
bool clist_popup_key()
{
    Gtk::TreeModel::iterator row = clist->get_selection()->get_selected();
    if (!row)
        return false;
    Gtk::TreeModel::Path path = clist_store->get_path(row);
    qv_client_t *c = qv_client_get(path[0]);
    if (c == nullptr)
        return false;
    clist_selected = path[0];
    popup_serial = c->serial;
    Gdk::Rectangle cell;
    clist->get_cell_area(path, *clist->get_column(0), cell);
    clist_popup_menu->popup_at_rect(clist->get_bin_window(), cell, Gdk::GRAVITY_SOUTH_WEST,
                                    Gdk::GRAVITY_NORTH_WEST, nullptr);
    return true;
}

// Connects the list's press and keyboard pop-up handlers.
void clist_connect_handlers()
{
    // Runs before the list's own press handling, which it then stops.
    clist->signal_button_press_event().connect(sigc::ptr_fun(clist_click_callback), false);
    clist->signal_popup_menu().connect(sigc::ptr_fun(clist_popup_key), false);
}

} // namespace

// The client list's row for one record, cut to the widths of a new row.
qv_rc qvwin_client_add(qv_client_t *client)
{
    if (client == nullptr || !gtk_initialized)
        return QV_RC_OK;
    char units[9];
    char percent[9];
    (void)snprintf(units, sizeof units, "%d", client->units_done);
    (void)snprintf(percent, sizeof percent, "%2.2f%%", static_cast<double>(client->completed));
    const char *texts[5] = {client->hostname, client->account, state_name(client->state), units,
                            percent};
    Gtk::TreeModel::iterator row = clist_store->append();
    for (int i = 0; i < 5; i++)
        (*row).set_value(clist_columns.text[i], qvwin_utf8(texts[i]));
    qvwin_note_update(client->index, row);
    return QV_RC_OK;
}

// Rewrites the cells of client idx's row; a row not yet appended is left alone.
qv_rc qvwin_status_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    if (!gtk_initialized)
        return QV_RC_OK;
    const Gtk::TreeModel::iterator row = clist_row(idx);
    if (!row)
        return QV_RC_OK;
    if (c->hostname != nullptr)
        clist_set_cell(row, 0, c->hostname);
    if (c->account != nullptr)
        clist_set_cell(row, 1, c->account);
    clist_set_cell(row, 2, state_name(c->state));
    char buf[19];
    (void)snprintf(buf, sizeof buf, "%d", c->units_done);
    clist_set_cell(row, 3, buf);
    (void)snprintf(buf, sizeof buf, "%.2f%%", static_cast<double>(c->completed));
    clist_set_cell(row, 4, buf);
    qvwin_note_update(idx, row);
    if (c->expanded != nullptr) // a change of state shows in its Process section
        qvwin_details_process_refresh(idx, c->expanded);
    return QV_RC_OK;
}

// The session's count of finished units has risen (the client table keeps
// it); the window shows it nowhere of its own.
qv_rc qvwin_increment_session_work()
{
    return QV_RC_OK;
}

// A copy of outside text that GTK can show: invalid UTF-8 replaced, never markup.
Glib::ustring qvwin_utf8(const char *text)
{
    if (text == nullptr)
        return Glib::ustring();
    if (g_utf8_validate(text, -1, nullptr))
        return Glib::ustring(text);
    gchar *valid = g_utf8_make_valid(text, -1);
    Glib::ustring out(valid);
    g_free(valid);
    return out;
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
    qv_client_t *c = qv_client_get(path[0]);
    if (c == nullptr)
        return true;
    clist_selected = path[0];
    popup_serial = c->serial;
    if (event->button != 1)
        clist_popup_menu->popup_at_pointer(reinterpret_cast<GdkEvent *>(event));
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
        if (c->expanded != nullptr)
            dbgc(clist_selected, QV_LVL_WARN, "%s is already expanded.\n",
                 c->hostname ? c->hostname : "");
        else
            expand_button_callback(nullptr, clist_selected);
        break;
    case QVWIN_POPUP_START: qvproc_popup_start(clist_selected); break;
    case QVWIN_POPUP_STOP: qvproc_popup_stop(clist_selected); break;
    case QVWIN_POPUP_REMOVE:
        if (qv_client_del(clist_selected) != QV_RC_OK)
            break;
        if (auto row = clist_row(clist_selected))
            clist_store->erase(row);
        qvrc_save();
        break;
    case QVWIN_POPUP_EDIT: add_button_callback(clist, 1); break;
    default: break;
    }
}

// " Start all " (start true) and " Stop all " (start false).
void mass_startstop_callback(bool start)
{
    if (start)
        qvproc_mass_start();
    else
        qvproc_mass_stop();
}

// The window manager closed the main window: the same as " Exit ".
bool delete_event(GdkEventAny * /*event*/)
{
    exit_callback();
    return true; // the widgets stay until the process ends
}

// " Exit ": stops every running client and leaves the main loop.
void exit_callback()
{
    cleanup();
    Gtk::Main::quit();
}

// The 5-second timer: tells a client that stopped making progress; keeps
// itself registered.
gboolean idle_check(gpointer /*data*/)
{
    qvnotify_check_stalls();
    return TRUE;
}

// Builds the main window and its menu, with one row per client in the table.
qv_rc qvwin_init()
{
    clist_selected = -1;
    main_window = new Gtk::Window(Gtk::WINDOW_TOPLEVEL); // lives as long as the program
    main_window->set_title("quorvane");
    main_window->set_default_size(main_window_width > 0 ? main_window_width : -1,
                                  main_window_height > 0 ? main_window_height : -1);
    main_window->signal_delete_event().connect(sigc::ptr_fun(delete_event));
    main_window->set_border_width(10);

    auto *vbox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    main_window->add(*vbox);
    vbox->pack_start(*build_clients_frame(), true, true, 0);
    vbox->pack_start(*qvwin_log_build_frame(), true, true, 0);
    // The buttons keep their height when the window grows; the panes take the rest.
    auto *bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    bottom->pack_start(*build_button_box(), true, true, 0);
    bottom->pack_start(*qvwin_build_notify_switch(), false, false, 5);
    vbox->pack_start(*bottom, false, true, 0);
    build_popup_menu();
    clist_connect_handlers();
    qvwin_log_follow_selection();
    main_window->show_all();
    // The window is up: from here on the window code draws, and dbg writes
    // to the log pane instead of standard output.
    gtk_initialized = 1;

    for (int i = 0; i <= qv_client_idx; i++)
        qvwin_client_add(qv_client_get(i));
    qvwin_facts_start_ticks();
    return QV_RC_OK;
}
