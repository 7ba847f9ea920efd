// The log pane: the kept entries shown through a filter by level and client,
// each line with its time, coloured by level for the theme in use and marked
// by a symbol of its level (their look is in logpane_look.cpp, with the row of
// the pane's controls). Its find is in logfind.cpp, Copy and Save log… in
// logcopy.cpp.
//
// The entry store (qvlog) is what is kept; the view is a list of rows of one
// fixed height, a row per line of each entry the filter shows. Its model holds
// nothing but a row number: a row's text, colour and highlights are made when
// the row is drawn. So the view never lays out more than the rows on screen,
// and a filter change over a full store costs a walk of the store, not a
// layout of every line shown.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "window/logpane_internal.h"

namespace logpane_internal
{

qvwin_log_widgets log_widgets;
Gtk::TreeView *log_window = nullptr;

// The rows the view shows (see shown_row).
std::deque<shown_row> shown;
gulong first_row = 0;
gulong next_row = 0;

// True while the log view shows its last line: new messages then scroll it.
bool log_follow = true;

Gtk::TreeViewColumn *log_column = nullptr;

// Serial of the client selected in the list, 0 when none.
unsigned selected_serial = 0;

const char *const level_filter_keys[3] = {"all", "warnings", "errors"};

} // namespace logpane_internal

using namespace logpane_internal;

namespace
{

// The level filters in the order of the level combo.
const int level_filters[3] = {QVLOG_LEVELS_ALL, QVLOG_LEVELS_WARNINGS, QVLOG_LEVELS_ERRORS};

// The view's model: each row holds its row id, nothing else.
struct log_row_columns : public Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<gulong> id;
    log_row_columns()
    {
        add(id);
    }
};
log_row_columns log_columns;
Glib::RefPtr<Gtk::ListStore> log_store;

// The log's height and page as last seen, to tell relayout from scrolling.
double log_seen_upper = 0.0;
double log_seen_page = 0.0;

// The longest line shown so far (in bytes) and the widest (in pixels): the
// column is as wide as the widest, so that a long line can be scrolled to.
size_t longest_bytes = 0;
int widest_px = 0;
// Wider than this, a row is cut with an ellipsis (the whole text is still
// copied and saved).
constexpr int log_width_max = 20000;

bool times_shown()
{
    return log_widgets.times == nullptr || log_widgets.times->get_active();
}

// What the filters let through, read from the controls once per use.
struct view_filter {
    int levels;
    bool by_client;
};

view_filter current_filter()
{
    return {level_filter(), client_filter_on()};
}

// Whether the view shows an entry. With "Selected client" and nothing
// selected it shows nothing.
bool entry_shown(const qvlog_entry_t *e, const view_filter &f)
{
    if (f.by_client && selected_serial == 0)
        return false;
    return qvlog_shows(e, f.levels, f.by_client ? selected_serial : 0) != 0;
}

// The kept entry of a sequence number, null once the store has dropped it.
const qvlog_entry_t *entry_of(guint64 seq)
{
    const guint64 first = qvlog_first_seq();
    if (seq < first || seq - first > QVLOG_MAX)
        return nullptr;
    return qvlog_at(static_cast<int>(seq - first));
}

// Calls f with the byte offset of each line of a text; a line end at the
// very end starts no line of its own.
template <typename F>
void for_each_line(const char *text, F f)
{
    size_t from = 0;
    for (;;) {
        f(static_cast<guint32>(from));
        const char *end = strchr(text + from, '\n');
        if (end == nullptr || end[1] == '\0')
            return;
        from = static_cast<size_t>(end + 1 - text);
    }
}

// The length in bytes of the line that starts at `line`.
size_t line_bytes(const char *line)
{
    const char *end = strchr(line, '\n');
    return end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
}

} // namespace

namespace logpane_internal
{

// The level filter chosen in the combo.
int level_filter()
{
    const int row = log_widgets.level ? log_widgets.level->get_active_row_number() : 0;
    return level_filters[row >= 0 && row < 3 ? row : 0];
}

bool client_filter_on()
{
    return log_widgets.client && log_widgets.client->get_active_row_number() == 1;
}

// The text a row shows: the entry's time before its first line, then the
// line, as valid UTF-8.
std::string row_text(const shown_row &r)
{
    const qvlog_entry_t *e = entry_of(r.seq);
    if (e == nullptr)
        return {};
    std::string text;
    if (r.from == 0 && times_shown()) {
        text = qv_text_time_of_day(e->time);
        text += ' ';
    }
    if (r.from == 0 && e->computer != 0 && qvlog_origin_of != nullptr)
        text += qvlog_origin_of(e->computer); // the computer it came from
    const char *line = e->text + r.from;
    size_t bytes = line_bytes(line);
    if (bytes > 0 && line[bytes - 1] == '\r')
        bytes--; // a client's CR LF line end
    text += qvwin_utf8(std::string(line, bytes).c_str()).raw();
    return text;
}

// The shown row of a row id, null when the view no longer has it.
const shown_row *row_of(gulong id)
{
    if (id < first_row || id - first_row >= shown.size())
        return nullptr;
    return &shown[id - first_row];
}

Gtk::TreeModel::Path path_of(gulong id)
{
    Gtk::TreeModel::Path path;
    path.push_back(static_cast<int>(id - first_row));
    return path;
}

// The id of the row at the top of the view: the first one at least half
// shown (the one above may show a sliver).
gulong view_top_row()
{
    Gtk::TreeModel::Path start;
    Gtk::TreeModel::Path end;
    if (!log_window->get_visible_range(start, end) || start.empty())
        return first_row;
    Gdk::Rectangle area;
    log_window->get_background_area(start, *log_column, area);
    const gulong top = first_row + static_cast<gulong>(start[0]);
    if (area.get_y() + area.get_height() / 2 < 0 && top + 1 < next_row)
        return top + 1;
    return top;
}

} // namespace logpane_internal

namespace
{

// ---- drawing a row

// Gives the cell a row's text, its level's colour and its matches' highlights.
void render_row(Gtk::CellRenderer *cell, const Gtk::TreeModel::iterator &iter)
{
    auto *text_cell = dynamic_cast<Gtk::CellRendererText *>(cell);
    if (text_cell == nullptr)
        return;
    const gulong id = (*iter)[log_columns.id];
    const shown_row *r = row_of(id);
    const qvlog_entry_t *e = r != nullptr ? entry_of(r->seq) : nullptr;
    if (e == nullptr) {
        if (auto *cell_with_symbol = dynamic_cast<level_text_cell *>(cell))
            cell_with_symbol->symbol = "";
        text_cell->property_text() = "";
        text_cell->property_attributes() = Pango::AttrList();
        return;
    }
    text_cell->property_text() = row_text(*r);
    const int slot = log_colour_slot(e->level);
    text_cell->property_foreground_rgba() = log_rgba[slot];
    if (auto *cell_with_symbol = dynamic_cast<level_text_cell *>(cell)) {
        cell_with_symbol->symbol = log_looks[slot].symbol;
        cell_with_symbol->symbol_rgba = log_rgba[slot];
    }
    // The last run's entries, read back from the log file, are set apart.
    text_cell->property_style() = e->earlier != 0 ? Pango::STYLE_ITALIC : Pango::STYLE_NORMAL;
    // A selected row takes the theme's colours, which read well on its ground.
    text_cell->property_foreground_set() = !log_window->get_selection()->is_selected(iter);
    text_cell->property_attributes() = match_attributes(id);
}

// ---- the view

// Appends a row to a store with one signal (an append and a set would emit two).
void store_append(const Glib::RefPtr<Gtk::ListStore> &store, gulong id)
{
    gtk_list_store_insert_with_values(store->gobj(), nullptr, -1, 0, id, -1);
}

// Keeps the column as wide as the widest row. Only a line longer in bytes
// than every one before it is measured, so a walk of the whole store lays
// out a handful of lines, not each one; a rare shorter but wider line is cut
// with an ellipsis.
void note_width(const shown_row &r)
{
    const qvlog_entry_t *e = entry_of(r.seq);
    const size_t bytes = line_bytes(e->text + r.from);
    if (bytes <= longest_bytes)
        return;
    longest_bytes = bytes;
    int width = 0;
    int height = 0;
    log_window->create_pango_layout(row_text(r))->get_pixel_size(width, height);
    if (width <= widest_px)
        return;
    widest_px = width;
    log_column->set_fixed_width(
        std::min(level_cell_px + widest_px + widest_px / 10 + 8, log_width_max));
}

// Adds an entry's rows at the end of the view's model; with the find open,
// finds in them too.
void show_entry(const qvlog_entry_t *e)
{
    for_each_line(e->text, [e](guint32 from) {
        shown.push_back({e->seq, from});
        const gulong id = next_row++;
        note_width(shown.back());
        store_append(log_store, id);
        find_row_added(id, shown.back());
    });
}

// ---- once per frame

// The entries kept since the view was last brought up to date, in the order
// they came: shown together before the next frame is drawn, however many
// arrived meanwhile.
std::vector<guint64> arrived;
constexpr size_t arrived_max = 512;
guint arrived_tick = 0;            // the view's tick callback while one is pending
sigc::connection arrived_fallback; // shows them should no frame come

// No frame is waited for any more.
void arrived_tick_done()
{
    if (arrived_tick != 0 && log_window != nullptr)
        log_window->remove_tick_callback(arrived_tick);
    arrived_tick = 0;
    arrived_fallback.disconnect();
}

bool arrived_on_tick(const Glib::RefPtr<Gdk::FrameClock> & /*clock*/)
{
    arrived_tick = 0; // returning false removes it
    qvwin_log_flush();
    return false;
}

bool arrived_on_timeout()
{
    qvwin_log_flush();
    return false;
}

// Asks for the arrived entries to be shown before the next frame. A pane not
// on the screen draws no frames (nor does one whose frame clock is held
// back): a timer stands in.
void arrived_schedule()
{
    if (arrived_fallback.connected() || log_window == nullptr)
        return;
    if (log_window->get_mapped())
        arrived_tick = log_window->add_tick_callback(sigc::ptr_fun(arrived_on_tick));
    arrived_fallback = Glib::signal_timeout().connect(sigc::ptr_fun(arrived_on_timeout), 250);
}

// Drops from the view the rows of entries the store no longer keeps.
void drop_gone_entries()
{
    const guint64 first = qvlog_first_seq();
    while (!shown.empty() && shown.front().seq < first) {
        shown.pop_front();
        first_row++;
        log_store->erase(log_store->children().begin());
    }
    find_rows_dropped();
}

// The sequence number of the entry at the top of the view, 0 when none.
guint64 view_top_seq()
{
    const shown_row *r = row_of(view_top_row());
    return r != nullptr ? r->seq : 0;
}

// Builds the view anew from the store, into a fresh model that the view
// takes once it is filled. A view that followed the end still does; one
// scrolled up keeps the entry at its top, or the next one shown.
void rebuild_view()
{
    const guint64 top_seq = log_follow ? 0 : view_top_seq();
    // The walk of the store below shows the entries that arrived since the
    // last frame too.
    arrived.clear();
    arrived_tick_done();
    log_store = Gtk::ListStore::create(log_columns);
    shown.clear();
    first_row = next_row = 0;
    find_forget();
    longest_bytes = 0;
    widest_px = 0;
    log_column->set_fixed_width(1);
    const view_filter filter = current_filter();
    for (int i = 0; i < qvlog_count(); i++) {
        const qvlog_entry_t *e = qvlog_at(i);
        if (entry_shown(e, filter))
            show_entry(e);
    }
    log_window->set_model(log_store);
    if (top_seq != 0) {
        auto it = std::lower_bound(shown.begin(), shown.end(), top_seq,
                                   [](const shown_row &s, guint64 seq) { return s.seq < seq; });
        if (it != shown.end())
            log_window->scroll_to_row(path_of(first_row + (it - shown.begin())), 0.0);
    } else if (!shown.empty()) {
        log_window->scroll_to_row(path_of(next_row - 1), 1.0);
    }
    find_all();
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

// ---- handlers

void level_changed()
{
    const int row = log_widgets.level->get_active_row_number();
    if (row >= 0 && row < 3)
        qvsettings_set_string("log", "level", level_filter_keys[row]);
    rebuild_view();
}

void client_changed()
{
    rebuild_view();
}

void times_toggled()
{
    qvsettings_set_bool("log", "show-times", log_widgets.times->get_active());
    rebuild_view();
}

// ---- building the pane

// The list of the log's rows: one column without a title, rows of one
// height, drawn by render_row; several rows can be selected, as lines of
// text are, and copied.
Gtk::TreeView *build_log_view()
{
    log_store = Gtk::ListStore::create(log_columns);
    auto *view = Gtk::make_managed<Gtk::TreeView>(log_store);
    view->set_headers_visible(false);
    view->set_enable_search(false); // Ctrl+F opens the pane's own find
    view->get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
    view->set_rubber_banding(true);
    auto *cell = log_cell = Gtk::make_managed<level_text_cell>();
    cell->property_ellipsize() = Pango::ELLIPSIZE_END;
    cell->property_single_paragraph_mode() = true;
    cell->property_ypad() = 0;
    log_column = Gtk::make_managed<Gtk::TreeViewColumn>();
    log_column->pack_start(*cell, true);
    log_column->set_cell_data_func(*cell, sigc::ptr_fun(render_row));
    log_column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    log_column->set_expand(true);
    view->append_column(*log_column);
    view->set_fixed_height_mode(true);
    qvwin_name_widget(view, _("Log"), nullptr);
    return view;
}

// The log's rows in a viewport of their own, whose scrollbar is beside it.
Gtk::Grid *build_log_text()
{
    log_window = build_log_view();
    build_log_menu();
    log_style_updated();
    log_window->signal_style_updated().connect(sigc::ptr_fun(log_style_updated));

    // The viewport keeps the pane at a few lines at least; its vertical
    // scrollbar is the one beside it, a long line scrolls sideways.
    auto *viewport = Gtk::make_managed<Gtk::ScrolledWindow>();
    viewport->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_EXTERNAL);
    viewport->set_size_request(-1, 100);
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
    return grid;
}

void log_connect_handlers()
{
    log_widgets.level->signal_changed().connect(sigc::ptr_fun(level_changed));
    log_widgets.client->signal_changed().connect(sigc::ptr_fun(client_changed));
    log_widgets.times->signal_toggled().connect(sigc::ptr_fun(times_toggled));
    find_connect_handlers();
    copy_connect_handlers();
}

} // namespace

// The "Log" frame: controls, search bar, and the rows with their scrollbar.
Gtk::Frame *qvwin_log_build_frame()
{
    auto *grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(2);
    auto *controls = build_log_controls();
    controls->set_margin_start(4);
    controls->set_margin_end(4);
    controls->set_margin_top(2);
    grid->attach(*controls, 0, 0, 1, 1);
    grid->attach(*build_search_bar(), 0, 1, 1, 1);
    grid->attach(*build_log_text(), 0, 2, 1, 1);
    log_connect_handlers();

    auto *frame = Gtk::make_managed<Gtk::Frame>(_("Log"));
    frame->add(*grid);
    frame->signal_key_press_event().connect(sigc::ptr_fun(log_pane_key), false);
    log_widgets.frame = frame;
    rebuild_view();
    return frame;
}

// The list's selection moved: with "Selected client" the view follows it.
void qvwin_log_select_client(unsigned serial)
{
    const unsigned before = selected_serial;
    selected_serial = serial;
    if (client_filter_on() && selected_serial != before)
        rebuild_view();
}

// True while the keyboard is in the log pane (its text, controls or find).
bool qvwin_log_has_focus()
{
    if (qvwin_main_window() == nullptr || log_widgets.frame == nullptr)
        return false;
    const Gtk::Widget *focus = qvwin_main_window()->get_focus();
    return focus != nullptr && focus->is_ancestor(*log_widgets.frame);
}

// Forgets every entry and empties the view (tests).
void qvwin_log_clear()
{
    qvlog_clear();
    log_follow = true;
    rebuild_view();
}

// Keeps one message in the store and shows it when the filter lets it through.
void add_text_to_log(int level, const char *text, unsigned serial)
{
    if (text == nullptr) {
        (void)fputs(_("Null text sent to log window.\n"), stdout);
        (void)fflush(stdout);
        return;
    }
    if (!qvwin_drawing()) {
        (void)fputs(text, stdout);
        return;
    }
    qvlog_report(level, serial, text);
}

void qvwin_log_entry(const qvlog_entry_t *e)
{
    if (!qvwin_drawing() || e == nullptr)
        return;
    arrived.push_back(e->seq);
    // Entries that come faster than frames (a flood, a main loop too busy to
    // draw) are shown a few hundred at a time: the wait for a frame never
    // gathers more than one short burst of work.
    if (arrived.size() >= arrived_max)
        qvwin_log_flush();
    else
        arrived_schedule();
}

void qvwin_log_flush()
{
    arrived_tick_done();
    if (arrived.empty())
        return;
    const view_filter filter = current_filter();
    for (const guint64 seq : arrived) {
        // An entry the store has dropped since (a burst longer than it keeps)
        // is left out, as it would have been dropped from the view.
        const qvlog_entry_t *e = entry_of(seq);
        if (e != nullptr && entry_shown(e, filter))
            show_entry(e);
    }
    arrived.clear();
    drop_gone_entries();
}

const qvwin_log_widgets &qvwin_log_controls()
{
    return log_widgets;
}

Gtk::TreeView *qvwin_log_view()
{
    return log_window;
}
