// The log pane: the kept entries shown through a filter by level and client,
// each line with its time, coloured by level; find with every match
// highlighted; Save log….
//
// The entry store (qvlog) is what is kept; the view is a list of rows of one
// fixed height, a row per line of each entry the filter shows. Its model holds
// nothing but a row number: a row's text, colour and highlights are made when
// the row is drawn. So the view never lays out more than the rows on screen,
// and a filter change over a full store costs a walk of the store, not a
// layout of every line shown.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "window/window.h"

qvwin_log_widgets log_widgets;

namespace
{

// 16-bit colour components of a level's text.
struct log_colour {
    int level;
    const char *name;
    gushort red, green, blue;
};

// Cute, info, warn, error, fatal, and one for every other value.
const log_colour log_colours[6] = {
    {QV_LVL_CUTE, "cute", 0x0000, 0x0000, 0xFFFF},
    {QV_LVL_INFO, "info", 0x0000, 0x0000, 0x0000},
    {QV_LVL_WARN, "warn", 0x0000, 0x3333, 0xAAAA},
    {QV_LVL_ERROR, "error", 0xCCCC, 0x7777, 0x0000},
    {QV_LVL_FATAL, "fatal", 0xFFFF, 0x0000, 0x0000},
    {0, "other", 0x0000, 0xAAAA, 0x0000},
};
Gdk::RGBA log_rgba[6]; // the same, made once

// The level filters in the order of the level combo.
const int level_filters[3] = {QVLOG_LEVELS_ALL, QVLOG_LEVELS_WARNINGS, QVLOG_LEVELS_ERRORS};
const char *const level_filter_keys[3] = {"all", "warnings", "errors"};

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
Gtk::TreeViewColumn *log_column = nullptr;
Gtk::Menu *log_menu = nullptr;
Gtk::MenuItem *log_menu_copy = nullptr;

// True while the log view shows its last line: new messages then scroll it.
bool log_follow = true;
// The log's height and page as last seen, to tell relayout from scrolling.
double log_seen_upper = 0.0;
double log_seen_page = 0.0;

// What the view shows: per row, the entry and the byte offset of the row's
// line in the entry's text. Row ids count the rows put into the current
// model; the row at the top of the model has id first_row, so that ids
// survive the dropping of the oldest rows: model row = id - first_row.
struct shown_row {
    guint64 seq;
    guint32 from;
};
std::deque<shown_row> shown;
gulong first_row = 0;
gulong next_row = 0;

// The longest line shown so far (in bytes) and the widest (in pixels): the
// column is as wide as the widest, so that a long line can be scrolled to.
size_t longest_bytes = 0;
int widest_px = 0;
// Wider than this, a row is cut with an ellipsis (the whole text is still
// copied and saved).
constexpr int log_width_max = 20000;

// The find: the needle, every match in the view (row id, byte offset in the
// row's text, in the order of the view), the current one.
struct match_at {
    gulong row;
    guint32 byte;
};
std::string find_needle; // empty while the find is closed or has no text
std::deque<match_at> matches;
long current_match = -1;

// Serial of the client selected in the list, 0 when none.
unsigned selected_serial = 0;

// The slot in log_colours of a level: the five named levels, else "other".
int log_colour_slot(int level)
{
    for (int i = 0; i < 5; i++)
        if (log_colours[i].level == level)
            return i;
    return 5;
}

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

// Scrolls the view at once so that a row stands at `align` of its height
// (0 top, 0.5 middle, 1 bottom). The list's own scrolling waits for a
// pending relayout (the search bar sliding open is one) and glides there;
// with rows of one height the place is known now.
void scroll_to(gulong id, double align)
{
    const Gtk::TreeModel::Path path = path_of(id);
    Gdk::Rectangle area;
    log_window->get_background_area(path, *log_column, area);
    if (area.get_height() <= 0) { // no row measured yet
        log_window->scroll_to_row(path, static_cast<float>(align));
        return;
    }
    int tree_x = 0;
    int tree_y = 0;
    log_window->convert_bin_window_to_tree_coords(0, area.get_y(), tree_x, tree_y);
    auto adj = log_window->get_vadjustment();
    const double page = adj->get_page_size();
    const double value = tree_y - (page - area.get_height()) * align;
    adj->set_value(
        std::clamp(value, adj->get_lower(), std::max(adj->get_lower(), adj->get_upper() - page)));
}

// ---- find

// Case-insensitive (ASCII) byte search; the text and the needle are UTF-8.
const char *find_in(const char *hay, const char *needle, size_t needle_len)
{
    for (const char *p = hay; *p != '\0'; p++)
        if (g_ascii_strncasecmp(p, needle, needle_len) == 0)
            return p;
    return nullptr;
}

// Records the matches in one row's text.
void find_in_row(gulong id, const std::string &text)
{
    const char *hay = text.c_str();
    const size_t n = find_needle.size();
    for (const char *hit = find_in(hay, find_needle.c_str(), n); hit != nullptr;
         hit = find_in(hit + n, find_needle.c_str(), n))
        matches.push_back({id, static_cast<guint32>(hit - hay)});
}

// "3 of 41", "No matches", or nothing while there is nothing to find.
void find_show_count()
{
    if (log_widgets.count == nullptr)
        return;
    if (find_needle.empty())
        log_widgets.count->set_text("");
    else if (matches.empty())
        log_widgets.count->set_text("No matches");
    else
        log_widgets.count->set_text(Glib::ustring::compose(
            "%1 of %2", current_match < 0 ? 0 : current_match + 1, matches.size()));
}

// Makes match n the current one: drawn apart, and scrolled into the middle
// of the view.
void find_go(long n)
{
    current_match = matches.empty() ? -1 : n;
    if (current_match >= 0) {
        // The view stays on the match: new messages no longer scroll it
        // away, until the user scrolls back to the end.
        log_follow = false;
        scroll_to(matches[current_match].row, 0.5);
    }
    log_window->queue_draw();
    find_show_count();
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

// Finds every match of the entry's text in the view, and goes to the first
// one at or below the top of the view (else the first one).
void find_all()
{
    matches.clear();
    current_match = -1;
    const bool open = log_widgets.bar && log_widgets.bar->get_search_mode();
    find_needle = open ? std::string(log_widgets.entry->get_text()) : std::string();
    if (!find_needle.empty())
        for (size_t i = 0; i < shown.size(); i++)
            find_in_row(first_row + i, row_text(shown[i]));
    log_window->queue_draw();
    if (matches.empty()) {
        find_show_count();
        return;
    }
    const gulong top = view_top_row();
    const auto first = std::lower_bound(matches.begin(), matches.end(), top,
                                        [](const match_at &m, gulong row) { return m.row < row; });
    find_go(first == matches.end() ? 0 : static_cast<long>(first - matches.begin()));
}

// The next (+1) or previous (-1) match, going round at either end.
void find_step(int direction)
{
    if (matches.empty())
        return;
    const long n = static_cast<long>(matches.size());
    find_go(((current_match < 0 ? (direction > 0 ? -1 : 0) : current_match) + direction + n) % n);
}

// ---- drawing a row

// Pango's attributes for the matches in a row: every match on a yellow
// ground, the current one white on orange.
Pango::AttrList match_attributes(gulong id)
{
    Pango::AttrList attrs;
    auto it = std::lower_bound(matches.begin(), matches.end(), id,
                               [](const match_at &m, gulong row) { return m.row < row; });
    for (; it != matches.end() && it->row == id; ++it) {
        const bool current = current_match >= 0 && it - matches.begin() == current_match;
        Pango::Attribute ground =
            current ? Pango::Attribute::create_attr_background(0xf5f5, 0x7979, 0)
                    : Pango::Attribute::create_attr_background(0xfcfc, 0xe9e9, 0x4f4f);
        ground.set_start_index(it->byte);
        ground.set_end_index(it->byte + static_cast<guint>(find_needle.size()));
        attrs.insert(ground);
        if (current) {
            Pango::Attribute ink = Pango::Attribute::create_attr_foreground(0xffff, 0xffff, 0xffff);
            ink.set_start_index(it->byte);
            ink.set_end_index(it->byte + static_cast<guint>(find_needle.size()));
            attrs.insert(ink);
        }
    }
    return attrs;
}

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
        text_cell->property_text() = "";
        text_cell->property_attributes() = Pango::AttrList();
        return;
    }
    text_cell->property_text() = row_text(*r);
    text_cell->property_foreground_rgba() = log_rgba[log_colour_slot(e->level)];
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
    log_column->set_fixed_width(std::min(widest_px + widest_px / 10 + 8, log_width_max));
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
        if (!find_needle.empty()) {
            const size_t before = matches.size();
            find_in_row(id, row_text(shown.back()));
            if (matches.size() != before)
                find_show_count();
        }
    });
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
    long gone = 0;
    while (!matches.empty() && matches.front().row < first_row) {
        matches.pop_front();
        gone++;
    }
    if (gone > 0) {
        current_match = current_match - gone < 0 ? -1 : current_match - gone;
        find_show_count();
    }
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
    log_store = Gtk::ListStore::create(log_columns);
    shown.clear();
    first_row = next_row = 0;
    matches.clear();
    current_match = -1;
    find_needle.clear();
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

// ---- copying

// Puts the selected rows on the clipboard, a line each, as shown.
void copy_selection()
{
    std::string text;
    for (const Gtk::TreeModel::Path &path : log_window->get_selection()->get_selected_rows()) {
        if (const shown_row *r = row_of(first_row + static_cast<gulong>(path[0]))) {
            text += row_text(*r);
            text += '\n';
        }
    }
    if (!text.empty())
        Gtk::Clipboard::get()->set_text(text);
}

// The log's own menu: Copy (with rows selected) and Select All.
void log_menu_popup(const GdkEvent *event)
{
    log_menu_copy->set_sensitive(log_window->get_selection()->count_selected_rows() > 0);
    if (event != nullptr)
        log_menu->popup_at_pointer(event);
    else
        log_menu->popup_at_widget(log_window, Gdk::GRAVITY_CENTER, Gdk::GRAVITY_CENTER, nullptr);
}

// A right click selects the row under the pointer (unless it is selected
// already, with others) and opens the log's menu.
bool log_view_button(GdkEventButton *event)
{
    if (event->type != GDK_BUTTON_PRESS || event->button != 3)
        return false;
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn *column = nullptr;
    int cell_x = 0;
    int cell_y = 0;
    auto selection = log_window->get_selection();
    if (log_window->get_path_at_pos(static_cast<int>(event->x), static_cast<int>(event->y), path,
                                    column, cell_x, cell_y) &&
        !selection->is_selected(path)) {
        selection->unselect_all();
        selection->select(path);
    }
    log_menu_popup(reinterpret_cast<const GdkEvent *>(event));
    return true;
}

// The Menu key (or Shift+F10) opens the log's menu.
bool log_view_popup_menu()
{
    log_menu_popup(nullptr);
    return true;
}

// Ctrl+C (and Ctrl+Insert) in the log copies the selected rows; Ctrl+F
// opens the find before the list's own search binding can take it.
bool log_view_key(GdkEventKey *event)
{
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods != GDK_CONTROL_MASK)
        return false;
    switch (event->keyval) {
    case GDK_KEY_c:
    case GDK_KEY_C:
    case GDK_KEY_Insert: copy_selection(); return true;
    case GDK_KEY_f:
    case GDK_KEY_F: qvwin_log_find_open(); return true;
    default: return false;
    }
}

void select_all_rows()
{
    log_window->get_selection()->select_all();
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

// The list's selection moved: with "Selected client" the view follows it.
void selection_changed()
{
    const unsigned before = selected_serial;
    selected_serial = qvwin_log_selected_serial();
    if (client_filter_on() && selected_serial != before)
        rebuild_view();
}

// The search bar opened or closed: closing it clears the highlights and
// gives the keyboard back to the log.
void search_mode_changed()
{
    const bool open = log_widgets.bar->get_search_mode();
    if (log_widgets.find->get_active() != open)
        log_widgets.find->set_active(open);
    find_all();
    if (!open && log_widgets.entry->has_focus())
        log_window->grab_focus();
}

void find_toggled()
{
    if (log_widgets.find->get_active())
        qvwin_log_find_open();
    else
        log_widgets.bar->set_search_mode(false);
}

// Enter goes to the next match and Shift+Enter to the previous one.
bool find_entry_key(GdkEventKey *event)
{
    const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                       event->keyval == GDK_KEY_ISO_Enter;
    if (!enter)
        return false;
    find_step((event->state & GDK_SHIFT_MASK) != 0 ? -1 : 1);
    return true;
}

// Ctrl+F anywhere in the log pane opens the find.
bool log_pane_key(GdkEventKey *event)
{
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_f || event->keyval == GDK_KEY_F)) {
        qvwin_log_find_open();
        return true;
    }
    return false;
}

// The error dialog of a failed save, while it is open.
Gtk::MessageDialog *save_error_dialog = nullptr;

void save_error_response(int /*response*/)
{
    qvwin_window_dispose(save_error_dialog);
    save_error_dialog = nullptr;
}

// Tells the user, in a dialog of its own, why the log was not saved.
void show_save_error(const char *path, const char *why)
{
    if (save_error_dialog != nullptr)
        save_error_response(0);
    save_error_dialog = new Gtk::MessageDialog(*main_window, "The log was not saved", false,
                                               Gtk::MESSAGE_ERROR, Gtk::BUTTONS_CLOSE, false);
    save_error_dialog->set_secondary_text(
        Glib::ustring::compose("Couldn't save the log to %1: %2", qvwin_utf8(path), why));
    save_error_dialog->signal_response().connect(sigc::ptr_fun(save_error_response));
    save_error_dialog->show();
}

Gtk::FileChooserDialog *save_chooser = nullptr;

void save_chooser_response(int response)
{
    std::string path;
    if (response == Gtk::RESPONSE_ACCEPT)
        path = save_chooser->get_filename();
    qvwin_window_dispose(save_chooser);
    save_chooser = nullptr;
    if (!path.empty())
        qvwin_log_save_to(path.c_str());
}

// "Save log…": the usual file chooser, asking before it replaces a file.
void save_clicked()
{
    if (save_chooser != nullptr) {
        save_chooser->present();
        return;
    }
    save_chooser =
        new Gtk::FileChooserDialog(*main_window, "Save Log", Gtk::FILE_CHOOSER_ACTION_SAVE);
    save_chooser->add_button("_Cancel", Gtk::RESPONSE_CANCEL);
    save_chooser->add_button("_Save", Gtk::RESPONSE_ACCEPT);
    save_chooser->set_default_response(Gtk::RESPONSE_ACCEPT);
    save_chooser->set_do_overwrite_confirmation(true);
    save_chooser->set_current_name("quorvane.log");
    save_chooser->signal_response().connect(sigc::ptr_fun(save_chooser_response));
    save_chooser->show();
}

// ---- building the pane
// ---- building the pane

// Names a widget for a screen reader and for its tooltip.
void name_widget(Gtk::Widget *w, const char *name, const char *tip)
{
    w->get_accessible()->set_name(name);
    if (tip != nullptr)
        w->set_tooltip_text(tip);
}

// A button that shows a symbolic icon only.
template <typename B>
B *icon_button(const char *icon, const char *name, const char *tip)
{
    auto *b = Gtk::make_managed<B>();
    b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    name_widget(b, name, tip);
    return b;
}

// Makes the levels' colours, once.
void log_make_colours()
{
    for (int i = 0; i < 6; i++)
        log_rgba[i].set_rgba_u(log_colours[i].red, log_colours[i].green, log_colours[i].blue);
}

// The level combo with the remembered choice.
Gtk::ComboBoxText *build_level_combo()
{
    auto *combo = Gtk::make_managed<Gtk::ComboBoxText>();
    combo->append("All messages");
    combo->append("Warnings and errors");
    combo->append("Errors only");
    int active = 0;
    if (char *key = qvsettings_get_string("log", "level")) {
        for (int i = 0; i < 3; i++)
            if (strcmp(key, level_filter_keys[i]) == 0)
                active = i;
        g_free(key);
    }
    combo->set_active(active);
    name_widget(combo, "Levels shown", "Which messages the log shows");
    return combo;
}

// The row of the pane's controls: level and client filters, the times
// switch, the find button and Save log….
Gtk::Box *build_log_controls()
{
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto *show = Gtk::make_managed<Gtk::Label>("Sho_w:", true);
    log_widgets.level = build_level_combo();
    show->set_mnemonic_widget(*log_widgets.level);
    log_widgets.client = Gtk::make_managed<Gtk::ComboBoxText>();
    log_widgets.client->append("All clients");
    log_widgets.client->append("Selected client");
    log_widgets.client->set_active(0);
    name_widget(log_widgets.client, "Clients shown",
                "Messages about every client, or about the client selected in the list only");
    log_widgets.times = Gtk::make_managed<Gtk::CheckButton>("_Times", true);
    log_widgets.times->set_active(qvsettings_get_bool("log", "show-times", 1) != 0);
    name_widget(log_widgets.times, "Times", "Show the time of each message");
    log_widgets.find =
        icon_button<Gtk::ToggleButton>("edit-find-symbolic", "Find", "Find in the log (Ctrl+F)");
    log_widgets.save = Gtk::make_managed<Gtk::Button>("Save _log…", true);
    name_widget(log_widgets.save, "Save log…", "Save the messages shown to a file");

    box->pack_start(*show, false, false, 0);
    box->pack_start(*log_widgets.level, false, false, 0);
    box->pack_start(*log_widgets.client, false, false, 0);
    box->pack_start(*log_widgets.times, false, false, 0);
    box->pack_end(*log_widgets.save, false, false, 0);
    box->pack_end(*log_widgets.find, false, false, 0);
    return box;
}

// The search bar: entry, previous and next, and the count of matches.
Gtk::SearchBar *build_search_bar()
{
    log_widgets.bar = Gtk::make_managed<Gtk::SearchBar>();
    log_widgets.entry = Gtk::make_managed<Gtk::SearchEntry>();
    log_widgets.entry->set_width_chars(30);
    name_widget(log_widgets.entry, "Find in log", nullptr);
    log_widgets.prev = icon_button<Gtk::Button>("go-up-symbolic", "Previous match",
                                                "Previous match (Shift+Enter)");
    log_widgets.next =
        icon_button<Gtk::Button>("go-down-symbolic", "Next match", "Next match (Enter)");
    log_widgets.count = Gtk::make_managed<Gtk::Label>("");
    log_widgets.count->set_width_chars(12);
    auto *box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    box->get_style_context()->add_class("linked");
    box->pack_start(*log_widgets.entry, false, false, 0);
    box->pack_start(*log_widgets.prev, false, false, 0);
    box->pack_start(*log_widgets.next, false, false, 0);
    auto *row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    row->pack_start(*box, false, false, 0);
    row->pack_start(*log_widgets.count, false, false, 0);
    log_widgets.bar->add(*row);
    log_widgets.bar->connect_entry(*log_widgets.entry);
    log_widgets.bar->set_show_close_button(true);
    return log_widgets.bar;
}

// The read-only text in a viewport of its own, whose scrollbar is beside it.
// The log's menu, made once: Copy and Select All.
void build_log_menu()
{
    log_menu = Gtk::make_managed<Gtk::Menu>();
    log_menu_copy = Gtk::make_managed<Gtk::MenuItem>("_Copy", true);
    log_menu_copy->signal_activate().connect(sigc::ptr_fun(copy_selection));
    auto *all = Gtk::make_managed<Gtk::MenuItem>("Select _All", true);
    all->signal_activate().connect(sigc::ptr_fun(select_all_rows));
    log_menu->append(*log_menu_copy);
    log_menu->append(*all);
    log_menu->show_all();
    log_menu->attach_to_widget(*log_window);
}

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
    auto *cell = Gtk::make_managed<Gtk::CellRendererText>();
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
    name_widget(view, "Log", nullptr);
    return view;
}

// The log's rows in a viewport of their own, whose scrollbar is beside it.
Gtk::Grid *build_log_text()
{
    log_window = build_log_view();
    build_log_menu();

    // The viewport keeps the pane at its own 70 pixels; its vertical
    // scrollbar is the one beside it, a long line scrolls sideways.
    auto *viewport = Gtk::make_managed<Gtk::ScrolledWindow>();
    viewport->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_EXTERNAL);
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
    return grid;
}

void log_connect_handlers()
{
    log_widgets.level->signal_changed().connect(sigc::ptr_fun(level_changed));
    log_widgets.client->signal_changed().connect(sigc::ptr_fun(client_changed));
    log_widgets.times->signal_toggled().connect(sigc::ptr_fun(times_toggled));
    log_widgets.find->signal_toggled().connect(sigc::ptr_fun(find_toggled));
    log_widgets.save->signal_clicked().connect(sigc::ptr_fun(save_clicked));
    log_widgets.bar->property_search_mode_enabled().signal_changed().connect(
        sigc::ptr_fun(search_mode_changed));
    log_widgets.entry->signal_search_changed().connect(sigc::ptr_fun(find_all));
    log_widgets.entry->signal_key_press_event().connect(sigc::ptr_fun(find_entry_key), false);
    log_widgets.entry->signal_next_match().connect(sigc::bind(sigc::ptr_fun(find_step), 1));
    log_widgets.entry->signal_previous_match().connect(sigc::bind(sigc::ptr_fun(find_step), -1));
    log_widgets.prev->signal_clicked().connect(sigc::bind(sigc::ptr_fun(find_step), -1));
    log_widgets.next->signal_clicked().connect(sigc::bind(sigc::ptr_fun(find_step), 1));
    log_window->signal_key_press_event().connect(sigc::ptr_fun(log_view_key), false);
    log_window->signal_button_press_event().connect(sigc::ptr_fun(log_view_button), false);
    log_window->signal_popup_menu().connect(sigc::ptr_fun(log_view_popup_menu), false);
}

} // namespace

// The "Log" frame: controls, search bar, and the rows with their scrollbar.
Gtk::Frame *qvwin_log_build_frame()
{
    log_make_colours();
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

    auto *frame = Gtk::make_managed<Gtk::Frame>("Log");
    frame->add(*grid);
    frame->signal_key_press_event().connect(sigc::ptr_fun(log_pane_key), false);
    log_widgets.frame = frame;
    rebuild_view();
    return frame;
}

// Called once the list exists: the client filter follows its selection.
void qvwin_log_follow_selection()
{
    clist->get_selection()->signal_changed().connect(sigc::ptr_fun(selection_changed));
}

// The serial of the client selected in the list, 0 when none. A list shown
// through a sorting or filtering model is followed down to the client store,
// whose row i is client i.
unsigned qvwin_log_selected_serial()
{
    const int idx = qvwin_list_selected(); // the list may be sorted and filtered
    return idx >= 0 ? qv_client_list[idx].serial : 0;
}

// Opens the search bar with the keyboard in its entry, the old text selected.
void qvwin_log_find_open()
{
    if (log_widgets.bar == nullptr)
        return;
    log_widgets.bar->set_search_mode(true);
    log_widgets.entry->grab_focus();
    log_widgets.entry->select_region(0, -1);
}

// True while the keyboard is in the log pane (its text, controls or find).
bool qvwin_log_has_focus()
{
    if (main_window == nullptr || log_widgets.frame == nullptr)
        return false;
    const Gtk::Widget *focus = main_window->get_focus();
    return focus != nullptr && focus->is_ancestor(*log_widgets.frame);
}

// Writes the entries shown to path; a failure is said in a dialog, and in
// the log by the store.
qv_rc qvwin_log_save_to(const char *path)
{
    GError *err = nullptr;
    const qv_rc rc =
        qvlog_save(path, level_filter(),
                   client_filter_on() ? (selected_serial ? selected_serial : ~0U) : 0, &err);
    if (rc != QV_RC_OK) {
        show_save_error(path, err != nullptr ? err->message : "unknown error");
        if (err != nullptr)
            g_error_free(err);
    }
    return rc;
}

// Forgets every entry and empties the view (tests).
void qvwin_log_clear()
{
    qvlog_clear();
    log_follow = true;
    rebuild_view();
}

// The open error dialog of a failed save, or null (tests).
Gtk::MessageDialog *qvwin_log_save_error_dialog()
{
    return save_error_dialog;
}

// Keeps one message in the store and shows it when the filter lets it through.
void add_text_to_log(int level, const char *text, unsigned serial)
{
    if (text == nullptr) {
        (void)fputs("Null text sent to log window.\n", stdout);
        (void)fflush(stdout);
        return;
    }
    if (!gtk_initialized) {
        (void)fputs(text, stdout);
        return;
    }
    qvlog_report(level, serial, text);
}

void qvwin_log_entry(const qvlog_entry_t *e)
{
    if (!gtk_initialized)
        return;
    if (entry_shown(e, current_filter()))
        show_entry(e);
    drop_gone_entries();
}
