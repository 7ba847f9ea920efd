// The details window's Process section: why and when, for one client. The
// texts come from the core (qvfacts); this file only shows them, and the
// window's tick keeps the ones that count time current while they can be
// seen.
#include <ctime>

#include "window/computers.h"
#include "window/details.h"

namespace
{

// A Process value wider than this (ssh's longest lines) wraps.
constexpr int PROCESS_VALUE_CHARS = 48;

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

} // namespace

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
    // Where the client runs, once there is more than one computer to tell.
    if (qvwin_fleet_count() > 0)
        w->proc_computer = process_pair(*grid, 7, _("Computer:"));
}

void qvwin_details_process_refresh(int idx, qv_expanded_widgets_t *w)
{
    if (w == nullptr || w->proc_pid == nullptr)
        return;
    qvfacts_process_t p;
    if (qvfacts_process_texts(idx, &p) != QV_RC_OK)
        return;
    qvwin_label_set(w->proc_pid, p.pid);
    qvwin_label_set(w->proc_started, p.started);
    qvwin_label_set(w->proc_running, p.running);
    qvwin_label_set(w->proc_restarts, p.restarts);
    qvwin_label_set(w->proc_last_exit, p.last_exit);
    qvwin_label_set(w->proc_next_restart, p.next_restart);
    qvwin_label_set(w->proc_last_output, p.last_output);
    if (w->proc_computer != nullptr) {
        const int computer = qvwin_client_computer(idx);
        std::string where = qvwin_fleet_label(computer);
        if (qvwin_fleet_stale(computer)) // what the section shows is its last known state
            where += " · " +
                     qvwin_fleet_lost_note(qvwin_fleet_get(computer), qvproc_wall_clock(nullptr));
        qvwin_label_set(w->proc_computer, qvwin_utf8(where.c_str()).c_str());
    }
}

void qvwin_details_tick()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_expanded_widgets_t *w = qvwin_expanded(i);
        if (w != nullptr && qvwin_window_shown(w->toplevel))
            qvwin_details_process_refresh(i, w);
    }
}
