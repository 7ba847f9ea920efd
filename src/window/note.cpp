// The list's Note column: why and when, for each client, in a few words. The
// texts come from the core (qvfacts); this file only shows them, keeps the
// column as wide as its texts and shows a whole note as the tooltip of its
// cell.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "window/computers.h"
#include "window/list_internal.h"

using namespace qvwin_list_internal;

namespace
{

Gtk::TreeViewColumn *note_column = nullptr;
// Measures note texts for the column's width; never drawn.
Gtk::CellRendererText *note_probe = nullptr;
// Room the list keeps around a cell's text, beyond the text's own width.
constexpr int NOTE_SLACK = 12;

// What the texts and the title measured, kept until the theme or the font
// changes: a refit after a few notes changed then measures only texts not
// seen before (most notes come back: a countdown's few forms, a state's
// words). Texts that are all different make it forget, not grow without end.
std::unordered_map<std::string, int> text_widths;
constexpr size_t TEXT_WIDTHS_MAX = 4096;
int title_widths[2] = {-1, -1}; // without and with the sort's arrow

void forget_widths()
{
    text_widths.clear();
    title_widths[0] = title_widths[1] = -1;
}

// The natural width of a note's text in the list.
int note_text_width(const Glib::ustring &text)
{
    const auto known = text_widths.find(text.raw());
    if (known != text_widths.end())
        return known->second;
    note_probe->property_text() = text;
    int min = 0;
    int nat = 0;
    note_probe->get_preferred_width(*clist, min, nat);
    if (text_widths.size() >= TEXT_WIDTHS_MAX)
        text_widths.clear();
    text_widths.emplace(text.raw(), nat);
    return nat;
}

// The natural width of the column's title as it is now.
int note_title_width()
{
    Gtk::Widget *title = note_column->get_button();
    if (title == nullptr)
        return 0;
    int &known = title_widths[note_column->get_sort_indicator() ? 1 : 0];
    if (known >= 0)
        return known;
    int min = 0;
    int width = 0;
    title->get_preferred_width(min, width);
    if (clist->get_realized()) // before, its style may not be the one drawn yet
        known = width;
    return width;
}

// Sizes the Note column to its title and its widest text. The column stays
// of fixed width (the list can then skip measuring rows); only this changes it.
void note_fit_width()
{
    int want = note_title_width();
    for (const Gtk::TreeModel::Row &row : clist_store->children()) {
        const Glib::ustring text = row.get_value(clist_columns.text[QVWIN_COL_NOTE]);
        if (!text.empty())
            want = std::max(want, note_text_width(text) + NOTE_SLACK);
    }
    if (want > 0 && want != note_column->get_fixed_width())
        note_column->set_fixed_width(want);
}

// Writes the note of client idx into its row; true when the text changed.
bool note_write(int idx, const Gtk::TreeModel::iterator &row)
{
    const Glib::ustring text = qvwin_note_text(idx);
    if ((*row).get_value(clist_columns.text[QVWIN_COL_NOTE]) == text)
        return false;
    set_note(row, text);
    return true;
}

// The note of a client whose computer is not connected: since when, and
// the next try, instead of its last known note; empty for any other.
Glib::ustring lost_note(int idx)
{
    const int computer = qvwin_client_computer(idx);
    if (!qvwin_fleet_stale(computer))
        return "";
    return qvwin_utf8(
        qvwin_fleet_lost_note(qvwin_fleet_get(computer), qvproc_wall_clock(nullptr)).c_str());
}

bool fit_pending = false; // a refit of the column waits for the main loop

// Fits the Note column to its texts, once for every note changed since the
// refit was asked for.
void fit_later()
{
    fit_pending = false;
    if (note_column != nullptr && clist_store)
        note_fit_width();
}

// The tooltip of a Note cell: the whole note, ssh's whole sentence and all,
// which the cell shows cut short. Elsewhere the list's own tooltip.
bool note_tooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip> &tooltip)
{
    Gtk::TreeModel::Path path;
    const Glib::ustring text = qvwin_note_tooltip_at(x, y, keyboard, &path);
    if (text.empty())
        return false;
    tooltip->set_text(text);
    clist->set_tooltip_cell(tooltip, &path, note_column, nullptr);
    return true;
}

// Refreshes every row's note; the column is refitted once if any changed.
void notes_refresh()
{
    bool changed = false;
    int idx = 0;
    for (auto row = clist_store->children().begin(); row && idx <= qv_client_idx; ++row, ++idx)
        changed = note_write(idx, row) || changed;
    if (changed)
        note_fit_width();
}

} // namespace

void qvwin_list_internal::note_add_column()
{
    auto *renderer = Gtk::make_managed<Gtk::CellRendererText>();
    note_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Note"), *renderer);
    note_column->add_attribute(renderer->property_text(), clist_columns.text[QVWIN_COL_NOTE]);
    note_column->add_attribute(renderer->property_sensitive(), clist_columns.live);
    note_column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    note_column->set_resizable(false);        // it follows its texts
    note_probe = new Gtk::CellRendererText(); // lives as long as the list
    clist->append_column(*note_column);
    clist->signal_style_updated().connect(sigc::ptr_fun(forget_widths));
    note_fit_width();
    // Before the list's own tooltip, which the other cells keep.
    clist->signal_query_tooltip().connect(sigc::ptr_fun(note_tooltip), false);
}

Glib::ustring qvwin_note_tooltip_at(int x, int y, bool keyboard, Gtk::TreeModel::Path *path)
{
    Gtk::TreeModel::iterator row;
    int bx = x;
    int by = y;
    if (clist == nullptr || !clist->get_tooltip_context_iter(bx, by, keyboard, row) || !row)
        return "";
    if (!keyboard) {
        Gtk::TreeModel::Path at;
        Gtk::TreeViewColumn *column = nullptr;
        int cx = 0;
        int cy = 0;
        if (!clist->get_path_at_pos(bx, by, at, column, cx, cy) || column != note_column)
            return "";
    }
    const int idx = qv_client_find_serial((*row).get_value(clist_columns.serial));
    if (idx < 0)
        return "";
    Glib::ustring text = lost_note(idx);
    char buf[1024];
    if (text.empty() && qv_client_note(idx, buf, sizeof buf, 1) == QV_RC_OK)
        text = qvwin_utf8(buf);
    if (!text.empty() && path != nullptr)
        *path = clist->get_model()->get_path(row);
    return text;
}

Glib::ustring qvwin_note_text(int idx)
{
    Glib::ustring lost = lost_note(idx);
    if (!lost.empty())
        return lost;
    char buf[512];
    qv_client_note(idx, buf, sizeof buf);
    return qvwin_utf8(buf);
}

// Many notes change at once when many clients end together: the column is
// measured over every row once for all of them, not once for each.
void qvwin_list_internal::note_width_changed()
{
    if (fit_pending || note_column == nullptr)
        return;
    fit_pending = true;
    Glib::signal_idle().connect_once(sigc::ptr_fun(fit_later), Glib::PRIORITY_HIGH_IDLE);
}

void qvwin_list_notes_tick()
{
    if (clist_store && note_column != nullptr && qvwin_window_shown(qvwin_main_window()))
        notes_refresh();
}
