// The log pane's find: the search bar over the rows the view shows, every
// match highlighted and the current one apart, the count, next and previous
// going round at either end.
#include <algorithm>
#include <deque>
#include <string>

#include "window/logpane_internal.h"

using namespace logpane_internal;

namespace
{

// The find: the needle, every match in the view (row id, byte offset in the
// row's text, in the order of the view), the current one.
struct match_at {
    gulong row;
    guint32 byte;
};
std::string find_needle; // empty while the find is closed or has no text
std::deque<match_at> matches;
long current_match = -1;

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
        log_widgets.count->set_text(_("No matches"));
    else
        log_widgets.count->set_text(Glib::ustring::compose(
            _("%1 of %2"), current_match < 0 ? 0 : current_match + 1, matches.size()));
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

// The next (+1) or previous (-1) match, going round at either end.
void find_step(int direction)
{
    if (matches.empty())
        return;
    const long n = static_cast<long>(matches.size());
    find_go(((current_match < 0 ? (direction > 0 ? -1 : 0) : current_match) + direction + n) % n);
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

} // namespace

namespace logpane_internal
{

// Finds every match of the entry's text in the view, and goes to the first
// one at or below the top of the view (else the first one).
void find_all()
{
    qvwin_log_flush(); // the entries that arrived since the last frame are searched too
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

// A row put at the end of the view: with the find open, its matches too.
void find_row_added(gulong id, const shown_row &r)
{
    if (!find_needle.empty()) {
        const size_t before = matches.size();
        find_in_row(id, row_text(r));
        if (matches.size() != before)
            find_show_count();
    }
}

// Rows before first_row have left the view: their matches go with them.
void find_rows_dropped()
{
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

// The view is being built anew: no match is left, and no needle until
// find_all reads the entry again.
void find_forget()
{
    matches.clear();
    current_match = -1;
    find_needle.clear();
}

// Pango's attributes for the matches in a row: every match black on a
// yellow ground, the current one white on orange, each of them as readable in
// a dark theme as in a light one.
Pango::AttrList match_attributes(gulong id)
{
    Pango::AttrList attrs;
    auto it = std::lower_bound(matches.begin(), matches.end(), id,
                               [](const match_at &m, gulong row) { return m.row < row; });
    for (; it != matches.end() && it->row == id; ++it) {
        const bool current = current_match >= 0 && it - matches.begin() == current_match;
        const guint from = it->byte;
        const guint to = it->byte + static_cast<guint>(find_needle.size());
        Pango::Attribute ground =
            current ? Pango::Attribute::create_attr_background(0xc2c2, 0x5454, 0)
                    : Pango::Attribute::create_attr_background(0xfcfc, 0xe9e9, 0x4f4f);
        ground.set_start_index(from);
        ground.set_end_index(to);
        attrs.insert(ground);
        const gushort ink_level = current ? 0xffff : 0;
        Pango::Attribute ink =
            Pango::Attribute::create_attr_foreground(ink_level, ink_level, ink_level);
        ink.set_start_index(from);
        ink.set_end_index(to);
        attrs.insert(ink);
    }
    return attrs;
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

// The search bar: entry, previous and next, and the count of matches.
Gtk::SearchBar *build_search_bar()
{
    log_widgets.bar = Gtk::make_managed<Gtk::SearchBar>();
    log_widgets.entry = Gtk::make_managed<Gtk::SearchEntry>();
    log_widgets.entry->set_width_chars(30);
    qvwin_name_widget(log_widgets.entry, _("Find in log"), nullptr);
    log_widgets.prev = icon_button<Gtk::Button>("go-up-symbolic", _("Previous match"),
                                                _("Previous match (Shift+Enter)"));
    log_widgets.next =
        icon_button<Gtk::Button>("go-down-symbolic", _("Next match"), _("Next match (Enter)"));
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

// The search bar's handlers, and the toggle button's that opens it.
void find_connect_handlers()
{
    log_widgets.find->signal_toggled().connect(sigc::ptr_fun(find_toggled));
    log_widgets.bar->property_search_mode_enabled().signal_changed().connect(
        sigc::ptr_fun(search_mode_changed));
    log_widgets.entry->signal_search_changed().connect(sigc::ptr_fun(find_all));
    log_widgets.entry->signal_key_press_event().connect(sigc::ptr_fun(find_entry_key), false);
    log_widgets.entry->signal_next_match().connect(sigc::bind(sigc::ptr_fun(find_step), 1));
    log_widgets.entry->signal_previous_match().connect(sigc::bind(sigc::ptr_fun(find_step), -1));
    log_widgets.prev->signal_clicked().connect(sigc::bind(sigc::ptr_fun(find_step), -1));
    log_widgets.next->signal_clicked().connect(sigc::bind(sigc::ptr_fun(find_step), 1));
}

} // namespace logpane_internal

// Opens the search bar with the keyboard in its entry, the old text selected.
void qvwin_log_find_open()
{
    if (log_widgets.bar == nullptr)
        return;
    log_widgets.bar->set_search_mode(true);
    log_widgets.entry->grab_focus();
    log_widgets.entry->select_region(0, -1);
}
