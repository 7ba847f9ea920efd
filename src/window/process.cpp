// Why and when, on screen: the list's Note column and the details window's
// Process section. The texts come from the core (qvfacts); this file only
// shows them and keeps the ones that count time current, once a second,
// while they can be seen.
#include "window/window.h"

namespace
{

Gtk::TreeViewColumn *note_column = nullptr;
// Measures note texts for the column's width; never drawn.
Gtk::CellRendererText *note_probe = nullptr;
// Room the list keeps around a cell's text, beyond the text's own width.
constexpr int NOTE_SLACK = 12;
// A Process value wider than this (ssh's longest lines) wraps.
constexpr int PROCESS_VALUE_CHARS = 48;

// Whether a window is on screen: shown, and not minimised.
bool window_shown(Gtk::Window *w)
{
    if (w == nullptr || !w->get_visible())
        return false;
    Glib::RefPtr<Gdk::Window> gw = w->get_window();
    return gw && (gw->get_state() & Gdk::WINDOW_STATE_ICONIFIED) == 0;
}

// The natural width of a note's text in the list.
int note_text_width(const Glib::ustring &text)
{
    note_probe->property_text() = text;
    int min = 0;
    int nat = 0;
    note_probe->get_preferred_width(*clist, min, nat);
    return nat;
}

// Sizes the Note column to its title and its widest text. The column stays
// of fixed width (the list can then skip measuring rows); only this changes it.
void note_fit_width()
{
    int min = 0;
    int want = 0;
    if (Gtk::Widget *title = note_column->get_button())
        title->get_preferred_width(min, want);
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
    qvwin_list_set_note(row, text);
    return true;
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

// The next tick a little after the next whole second of the wall clock, when
// every countdown has just moved on.
void facts_tick();
void facts_schedule_tick()
{
    const gint64 ms_into_second = g_get_real_time() / 1000 % 1000;
    Glib::signal_timeout().connect_once(sigc::ptr_fun(facts_tick),
                                        static_cast<unsigned>(1000 - ms_into_second + 20));
}

void facts_tick()
{
    qvwin_facts_tick_now();
    facts_schedule_tick();
}

// One name and value pair of the Process section; the value is returned.
Gtk::Label *process_pair(Gtk::Grid &grid, int row, const char *name)
{
    auto *label = Gtk::make_managed<Gtk::Label>(name);
    label->set_xalign(1.0);
    label->set_yalign(0.0);
    label->set_margin_start(2);
    label->set_margin_end(2);
    grid.attach(*label, 0, row, 1, 1);
    auto *value = Gtk::make_managed<Gtk::Label>("");
    value->set_xalign(0.0);
    value->set_yalign(0.0);
    value->set_margin_start(5);
    value->set_margin_end(5);
    value->set_line_wrap(true);
    value->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    value->set_max_width_chars(PROCESS_VALUE_CHARS);
    value->set_selectable(true); // a pid or ssh's reason can be copied
    value->set_can_focus(false);
    grid.attach(*value, 1, row, 1, 1);
    return value;
}

// Sets a label's text only when it differs: the tick then redraws nothing
// that stands still.
void label_set(Gtk::Label *label, const char *text)
{
    const Glib::ustring valid = qvwin_utf8(text);
    if (label->get_text() != valid)
        label->set_text(valid);
}

} // namespace

void qvwin_note_add_column()
{
    auto *renderer = Gtk::make_managed<Gtk::CellRendererText>();
    note_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Note"), *renderer);
    note_column->add_attribute(renderer->property_text(), clist_columns.text[QVWIN_COL_NOTE]);
    note_column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    note_column->set_resizable(false);        // it follows its texts
    note_probe = new Gtk::CellRendererText(); // lives as long as the list
    clist->append_column(*note_column);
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
    char buf[1024];
    if (idx < 0 || qv_client_note(idx, buf, sizeof buf, 1) != QV_RC_OK)
        return "";
    if (path != nullptr)
        *path = clist->get_model()->get_path(row);
    return qvwin_utf8(buf);
}

Glib::ustring qvwin_note_text(int idx)
{
    char buf[512];
    qv_client_note(idx, buf, sizeof buf);
    return qvwin_utf8(buf);
}

// Many notes change at once when many clients end together: the column is
// measured over every row once for all of them, not once for each.
void qvwin_note_width_changed()
{
    if (fit_pending || note_column == nullptr)
        return;
    fit_pending = true;
    Glib::signal_idle().connect_once(sigc::ptr_fun(fit_later), Glib::PRIORITY_HIGH_IDLE);
}

void qvwin_facts_start_ticks()
{
    facts_schedule_tick();
}

void qvwin_facts_tick_now()
{
    if (clist_store && note_column != nullptr && window_shown(main_window))
        notes_refresh();
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_expanded_widgets_t *w = qvwin_expanded(i);
        if (w != nullptr && window_shown(w->toplevel))
            qvwin_details_process_refresh(i, w);
    }
}

void qvwin_details_build_process(Gtk::Box &box, qv_expanded_widgets_t *w)
{
    auto *frame = Gtk::make_managed<Gtk::Frame>(_("Process"));
    auto *grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(2);
    grid->set_border_width(4);
    frame->add(*grid);
    box.pack_start(*frame, false, true, 0);
    w->proc_pid = process_pair(*grid, 0, _("Process id:"));
    w->proc_started = process_pair(*grid, 1, _("Started at:"));
    w->proc_running = process_pair(*grid, 2, _("Running for:"));
    w->proc_restarts = process_pair(*grid, 3, _("Restarts:"));
    w->proc_last_exit = process_pair(*grid, 4, _("Last exit:"));
    w->proc_next_restart = process_pair(*grid, 5, _("Next restart:"));
    w->proc_last_output = process_pair(*grid, 6, _("Last output:"));
}

void qvwin_details_process_refresh(int idx, qv_expanded_widgets_t *w)
{
    if (w == nullptr || w->proc_pid == nullptr)
        return;
    qvfacts_process_t p;
    if (qvfacts_process_texts(idx, &p) != QV_RC_OK)
        return;
    label_set(w->proc_pid, p.pid);
    label_set(w->proc_started, p.started);
    label_set(w->proc_running, p.running);
    label_set(w->proc_restarts, p.restarts);
    label_set(w->proc_last_exit, p.last_exit);
    label_set(w->proc_next_restart, p.next_restart);
    label_set(w->proc_last_output, p.last_output);
}
