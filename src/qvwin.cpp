// The main window: the client list, the coloured log pane, the four buttons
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

// One text tag per diagnostic level, made once: cute, info, warn, error,
// fatal, and one for every other value.
Glib::RefPtr<Gtk::TextTag> log_tags[6];
// True while the log view shows its last line: new messages then scroll it.
bool log_follow = true;
// The log's height and page as last seen, to tell relayout from scrolling.
double log_seen_upper = 0.0;
double log_seen_page = 0.0;
// The client whose row opened the pop-up menu; actions resolve it afresh,
// so a menu never acts on a client that is gone or has moved.
unsigned popup_serial = 0;

// 16-bit colour components of a level's tag.
struct log_colour {
    int level;
    const char *name;
    gushort red, green, blue;
};

const log_colour log_colours[6] = {
    {QV_LVL_CUTE, "cute", 0x0000, 0x0000, 0xFFFF},
    {QV_LVL_INFO, "info", 0x0000, 0x0000, 0x0000},
    {QV_LVL_WARN, "warn", 0x0000, 0x3333, 0xAAAA},
    {QV_LVL_ERROR, "error", 0xCCCC, 0x7777, 0x0000},
    {QV_LVL_FATAL, "fatal", 0xFFFF, 0x0000, 0x0000},
    {0, "other", 0x0000, 0xAAAA, 0x0000},
};

// The slot in log_tags of a level: the five named levels, else "other".
int log_tag_slot(int level)
{
    for (int i = 0; i < 5; i++)
        if (log_colours[i].level == level)
            return i;
    return 5;
}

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

// Makes the log's tags, one per level.
void log_make_tags(const Glib::RefPtr<Gtk::TextBuffer> &buffer)
{
    for (int i = 0; i < 6; i++) {
        Gdk::RGBA rgba;
        rgba.set_rgba_u(log_colours[i].red, log_colours[i].green, log_colours[i].blue);
        log_tags[i] = buffer->create_tag(log_colours[i].name);
        log_tags[i]->property_foreground_rgba() = rgba;
    }
}

// The text's height changed (new lines, trimming, relayout): a view that
// follows the log moves to its end.
void log_height_changed(const Glib::RefPtr<Gtk::Adjustment> &adj)
{
    log_seen_upper = adj->get_upper();
    log_seen_page = adj->get_page_size();
    if (log_follow)
        adj->set_value(log_seen_upper - log_seen_page);
}

// Keeps log_follow in step with the user's scrolling. A move that comes with
// a new text height is the view's own relayout, not the user: it leaves the
// choice as it was.
void log_value_changed(const Glib::RefPtr<Gtk::Adjustment> &adj)
{
    if (adj->get_upper() != log_seen_upper || adj->get_page_size() != log_seen_page) {
        log_height_changed(adj);
        return;
    }
    log_follow = adj->get_value() + adj->get_page_size() >= adj->get_upper() - 4.0;
}

// The "Log" frame: the read-only text and its scrollbar side by side.
Gtk::Frame *build_log_frame()
{
    log_window = Gtk::make_managed<Gtk::TextView>();
    log_window->set_editable(false);
    log_window->set_cursor_visible(false);
    log_window->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    log_window->set_left_margin(2);
    log_make_tags(log_window->get_buffer());

    // A text view asks for the height of all its text; the viewport keeps the
    // pane at its own 70 pixels, and its scrollbar is the one beside it.
    auto *viewport = Gtk::make_managed<Gtk::ScrolledWindow>();
    viewport->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_EXTERNAL);
    viewport->set_size_request(-1, 70);
    viewport->set_hexpand(true);
    viewport->set_vexpand(true);
    viewport->add(*log_window);

    auto adj = log_window->get_vadjustment();
    adj->signal_value_changed().connect(sigc::bind(sigc::ptr_fun(log_value_changed), adj));
    adj->signal_changed().connect(sigc::bind(sigc::ptr_fun(log_height_changed), adj));
    auto *scrollbar = Gtk::make_managed<Gtk::Scrollbar>(adj, Gtk::ORIENTATION_VERTICAL);
    scrollbar->set_vexpand(true);

    auto *grid = Gtk::make_managed<Gtk::Grid>();
    grid->attach(*viewport, 0, 0, 1, 1);
    grid->attach(*scrollbar, 1, 0, 1, 1);

    auto *frame = Gtk::make_managed<Gtk::Frame>("Log");
    frame->add(*grid);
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

// Keeps the log at its newest lines, dropping the oldest ones. The buffer
// knows its line count without scanning, so this is cheap on every insert.
// A view scrolled up stays on the text it shows: the text view anchors its
// top line, not a pixel offset.
void log_trim(const Glib::RefPtr<Gtk::TextBuffer> &buffer)
{
    const int excess = buffer->get_line_count() - 1 - QVWIN_LOG_MAX_LINES;
    if (excess > 0)
        buffer->erase(buffer->begin(), buffer->get_iter_at_line(excess));
}

} // namespace

// The client list's row for one record, cut to the widths of a new row.
qv_rc qvwin_client_add(qv_client_t *client)
{
    if (client == nullptr || !clist_store)
        return QV_RC_OK;
    char units[9];
    char percent[9];
    snprintf(units, sizeof units, "%d", client->units_done);
    snprintf(percent, sizeof percent, "%2.2f%%", static_cast<double>(client->completed));
    const char *texts[5] = {client->hostname, client->account, state_name(client->state), units,
                            percent};
    Gtk::TreeModel::Row row = *clist_store->append();
    for (int i = 0; i < 5; i++)
        row.set_value(clist_columns.text[i], qvwin_utf8(texts[i]));
    return QV_RC_OK;
}

// Rewrites the cells of client idx's row; a row not yet appended is left alone.
qv_rc qvwin_status_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    if (clist == nullptr)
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
    snprintf(buf, sizeof buf, "%d", c->units_done);
    clist_set_cell(row, 3, buf);
    snprintf(buf, sizeof buf, "%.2f%%", static_cast<double>(c->completed));
    clist_set_cell(row, 4, buf);
    return QV_RC_OK;
}

// Appends one message to the log pane in its level's colour.
void add_text_to_log(int level, const char *text, unsigned serial)
{
    if (text == nullptr) {
        fputs("Null text sent to log window.\n", stdout);
        fflush(stdout);
        return;
    }
    if (log_window == nullptr) {
        fputs(text, stdout);
        return;
    }
    qvlog_add(level, serial, text);
    auto buffer = log_window->get_buffer();
    buffer->insert_with_tag(buffer->end(), qvwin_utf8(text), log_tags[log_tag_slot(level)]);
    log_trim(buffer);
}

// Counts one finished work unit for this run.
qv_rc qvwin_increment_session_work()
{
    session_complete++;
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
    int cell_x = 0, cell_y = 0;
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
            dbg(QV_LVL_WARN, "%s is already expanded.\n", c->hostname ? c->hostname : "");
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
bool delete_event(GdkEventAny *)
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

// The 5-second timer: nothing to do, keeps itself registered.
gboolean idle_check(gpointer)
{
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
    vbox->pack_start(*build_log_frame(), true, true, 0);
    // The buttons keep their height when the window grows; the panes take the rest.
    vbox->pack_start(*build_button_box(), false, true, 0);
    build_popup_menu();
    clist_connect_handlers();
    main_window->show_all();

    for (int i = 0; i <= qv_client_idx; i++)
        qvwin_client_add(qv_client_get(i));
    return QV_RC_OK;
}
