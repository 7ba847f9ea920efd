// The log pane: the kept entries shown through a filter by level and client,
// each line with its time, coloured by level; find with every match
// highlighted; Save log….
//
// The entry store (qvlog) is what is kept; the text buffer is only a view of
// the entries the filter shows. A filter change or the times switch rebuilds
// the view from the store.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "qvwin_internal.h"

qvwin_log_widgets log_widgets;

namespace
{

// One text tag per diagnostic level, made once: cute, info, warn, error,
// fatal, and one for every other value. The table is shared by every buffer
// the view is rebuilt into.
Glib::RefPtr<Gtk::TextTagTable> log_tag_table;
Glib::RefPtr<Gtk::TextTag> log_tags[6];
Glib::RefPtr<Gtk::TextTag> log_match_tag;
Glib::RefPtr<Gtk::TextTag> log_current_tag;

// True while the log view shows its last line: new messages then scroll it.
bool log_follow = true;
// The log's height and page as last seen, to tell relayout from scrolling.
double log_seen_upper = 0.0;
double log_seen_page = 0.0;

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

// The level filters in the order of the level combo.
const int level_filters[3] = {QVLOG_LEVELS_ALL, QVLOG_LEVELS_WARNINGS, QVLOG_LEVELS_ERRORS};
const char *const level_filter_keys[3] = {"all", "warnings", "errors"};

// What the view shows. Offsets are counted in characters from the first
// character ever put into the current buffer, so that they survive the
// dropping of the oldest lines: buffer offset = offset - dropped_chars.
struct shown_entry {
    guint64 seq;
    gint64 start;
};
std::deque<shown_entry> shown;
gint64 total_chars = 0;
gint64 dropped_chars = 0;

// The find: the needle, the start of every match in the view, the current one.
std::string find_needle; // empty while the find is closed or has no text
glong find_needle_chars = 0;
std::deque<gint64> matches;
long current_match = -1;

// Serial of the client selected in the list, 0 when none.
unsigned selected_serial = 0;

// The slot in log_tags of a level: the five named levels, else "other".
int log_tag_slot(int level)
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

// Whether the view shows an entry. With "Selected client" and nothing
// selected it shows nothing.
bool entry_shown(const qvlog_entry_t *e)
{
    if (client_filter_on() && selected_serial == 0)
        return false;
    return qvlog_shows(e, level_filter(), client_filter_on() ? selected_serial : 0) != 0;
}

Gtk::TextIter iter_at(gint64 offset)
{
    return log_window->get_buffer()->get_iter_at_offset(static_cast<int>(offset - dropped_chars));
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

// Records and highlights the matches in one line of the view, put at `start`.
void find_in_line(const char *line, gint64 start)
{
    if (find_needle.empty())
        return;
    const char *from = line;
    gint64 chars = start;
    auto buffer = log_window->get_buffer();
    for (const char *hit = find_in(line, find_needle.c_str(), find_needle.size()); hit != nullptr;
         hit = find_in(hit + find_needle.size(), find_needle.c_str(), find_needle.size())) {
        chars += g_utf8_pointer_to_offset(from, hit);
        from = hit;
        matches.push_back(chars);
        buffer->apply_tag(log_match_tag, iter_at(chars), iter_at(chars + find_needle_chars));
    }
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

// Makes match n the current one: marked, and scrolled into the middle of the view.
void find_go(long n)
{
    auto buffer = log_window->get_buffer();
    if (current_match >= 0 && current_match < static_cast<long>(matches.size())) {
        const gint64 at = matches[current_match];
        buffer->remove_tag(log_current_tag, iter_at(at), iter_at(at + find_needle_chars));
    }
    current_match = matches.empty() ? -1 : n;
    if (current_match >= 0) {
        const gint64 at = matches[current_match];
        buffer->apply_tag(log_current_tag, iter_at(at), iter_at(at + find_needle_chars));
        auto mark = buffer->get_mark("find-current");
        if (!mark)
            mark = buffer->create_mark("find-current", iter_at(at), true);
        else
            buffer->move_mark(mark, iter_at(at));
        log_window->scroll_to(mark, 0.0, 0.5, 0.5);
    }
    find_show_count();
}

// The offset of the first character shown at the top of the view.
gint64 view_top_offset()
{
    Gdk::Rectangle visible;
    log_window->get_visible_rect(visible);
    Gtk::TextIter top;
    log_window->get_iter_at_location(top, visible.get_x(), visible.get_y());
    return top.get_offset() + dropped_chars;
}

// Finds every match of the entry's text in the view, and goes to the first
// one at or below the top of the view (else the first one).
void find_all()
{
    auto buffer = log_window->get_buffer();
    buffer->remove_tag(log_match_tag, buffer->begin(), buffer->end());
    buffer->remove_tag(log_current_tag, buffer->begin(), buffer->end());
    matches.clear();
    current_match = -1;
    const bool open = log_widgets.bar && log_widgets.bar->get_search_mode();
    find_needle = open ? std::string(log_widgets.entry->get_text()) : std::string();
    find_needle_chars = g_utf8_strlen(find_needle.c_str(), -1);
    if (!find_needle.empty()) {
        const Glib::ustring text = buffer->get_text(false);
        find_in_line(text.c_str(), dropped_chars);
    }
    if (matches.empty()) {
        find_show_count();
        return;
    }
    const gint64 top = view_top_offset();
    const auto first = std::lower_bound(matches.begin(), matches.end(), top);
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

// ---- the view

// Appends one entry's line (its time, then its text) at the end of buffer in
// its level's colour; returns the number of characters put in. One insert
// per line: every insert costs the view a relayout of the line.
glong put_entry(const Glib::RefPtr<Gtk::TextBuffer> &buffer, const qvlog_entry_t *e,
                std::string &line)
{
    line.clear();
    if (times_shown()) {
        char stamp[16];
        qvlog_time_of_day(e->time, stamp, sizeof stamp);
        line = stamp;
        line += ' ';
    }
    line += qvwin_utf8(e->text).raw();
    if (line.empty() || line.back() != '\n')
        line += '\n'; // every entry on a line of its own
    buffer->insert_with_tag(buffer->end(), line, log_tags[log_tag_slot(e->level)]);
    return g_utf8_strlen(line.c_str(), static_cast<gssize>(line.size()));
}

// Drops from the view the entries the store no longer keeps.
void drop_gone_entries()
{
    const guint64 first = qvlog_first_seq();
    if (shown.empty() || shown.front().seq >= first)
        return;
    while (!shown.empty() && shown.front().seq < first)
        shown.pop_front();
    const gint64 cut = shown.empty() ? total_chars : shown.front().start;
    auto buffer = log_window->get_buffer();
    buffer->erase(buffer->begin(), iter_at(cut));
    dropped_chars = cut;
    long gone = 0;
    while (!matches.empty() && matches.front() < cut) {
        matches.pop_front();
        gone++;
    }
    if (gone > 0 && !find_needle.empty()) {
        current_match = current_match - gone < 0 ? -1 : current_match - gone;
        find_show_count();
    }
}

// Adds one entry at the end of the view.
void show_entry(const qvlog_entry_t *e)
{
    std::string line;
    auto buffer = log_window->get_buffer();
    shown.push_back({e->seq, total_chars});
    const gint64 start = total_chars;
    total_chars += put_entry(buffer, e, line);
    if (!find_needle.empty()) {
        const size_t before = matches.size();
        find_in_line(line.c_str(), start);
        if (matches.size() != before)
            find_show_count();
    }
}

// The sequence number of the entry at the top of the view, 0 when none.
guint64 view_top_seq()
{
    if (shown.empty())
        return 0;
    const gint64 top = view_top_offset();
    auto it = std::upper_bound(shown.begin(), shown.end(), top,
                               [](gint64 off, const shown_entry &s) { return off < s.start; });
    return it == shown.begin() ? shown.front().seq : std::prev(it)->seq;
}

// Builds the view anew from the store: into a fresh buffer, which the view
// takes only once it is filled, so that the view lays out the text once.
// A view that followed the end still does; one scrolled up keeps the entry
// at its top, or the next one shown.
void rebuild_view()
{
    const guint64 top_seq = log_follow ? 0 : view_top_seq();
    auto buffer = Gtk::TextBuffer::create(log_tag_table);
    shown.clear();
    total_chars = 0;
    dropped_chars = 0;
    std::string line;
    for (int i = 0; i < qvlog_count(); i++) {
        const qvlog_entry_t *e = qvlog_at(i);
        if (!entry_shown(e))
            continue;
        shown.push_back({e->seq, total_chars});
        total_chars += put_entry(buffer, e, line);
    }
    log_window->set_buffer(buffer);
    if (top_seq != 0) {
        auto it = std::lower_bound(shown.begin(), shown.end(), top_seq,
                                   [](const shown_entry &s, guint64 seq) { return s.seq < seq; });
        if (it != shown.end())
            log_window->scroll_to(buffer->create_mark(iter_at(it->start), true), 0.0, 0.0, 0.0);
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

// Makes the log's tags: one per level and the find's two.
void log_make_tags()
{
    log_tag_table = Gtk::TextTagTable::create();
    for (int i = 0; i < 6; i++) {
        Gdk::RGBA rgba;
        rgba.set_rgba_u(log_colours[i].red, log_colours[i].green, log_colours[i].blue);
        log_tags[i] = Gtk::TextTag::create(log_colours[i].name);
        log_tags[i]->property_foreground_rgba() = rgba;
        log_tag_table->add(log_tags[i]);
    }
    log_match_tag = Gtk::TextTag::create("match");
    log_match_tag->property_background() = "#fce94f";
    log_tag_table->add(log_match_tag);
    log_current_tag = Gtk::TextTag::create("current-match");
    log_current_tag->property_background() = "#f57900";
    log_current_tag->property_foreground() = "#ffffff";
    log_tag_table->add(log_current_tag);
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
Gtk::Grid *build_log_text()
{
    log_window = Gtk::make_managed<Gtk::TextView>(Gtk::TextBuffer::create(log_tag_table));
    log_window->set_editable(false);
    log_window->set_cursor_visible(false);
    log_window->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    log_window->set_left_margin(2);
    name_widget(log_window, "Log", nullptr);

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
}

} // namespace

// The "Log" frame: controls, search bar, and the text with its scrollbar.
Gtk::Frame *qvwin_log_build_frame()
{
    log_make_tags();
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
    const qvlog_entry_t *e = qvlog_add(level, serial, text);
    if (entry_shown(e))
        show_entry(e);
    drop_gone_entries();
}
