// The statistics room: the work-unit history as the window shows it, in a
// client's details window (stats.cpp) and in the Statistics window
// (statswin.cpp), kept current by one timer.
#ifndef QV_WINDOW_STATS_H
#define QV_WINDOW_STATS_H

#include "window/floor.h"

// The history section of one details window.
struct qvwin_history;

// Builds the history section of client c's details window: the frame to
// pack, its record in *out.
Gtk::Widget *qvwin_history_build(qvwin_history **out, const qv_client_t *c);
// Shows client idx's time left, and its figures when they may have changed.
void qvwin_history_refresh(qvwin_history *h, int idx);
// Forgets a section whose window is going.
void qvwin_history_free(qvwin_history *h);
// Makes sure the timer that keeps every open view of the history current
// runs (every 2 s; it stops once none is open).
void qvwin_history_timer_start();
// What a view of the history says about its state after a read that gave
// `read`: off for the run, waiting for a lock, unavailable for the moment;
// "" when all is well.
Glib::ustring qvwin_history_state_text(qv_rc read);

// " Statistics ": opens the Statistics window (or brings it forward).
void stats_button_callback();
// Rereads the Statistics window's rows (force: even when nothing changed).
void qvwin_stats_refresh(bool force);
// What "Export CSV…" does once a file is chosen: starts writing it (0; the
// window shows its progress and says how it ended), or 1 when no file can be
// made there (said in the window).
qv_rc qvwin_stats_export(const char *path);
// The open Statistics window's widgets; all null while it is closed.
struct qvwin_stats_view {
    Gtk::Window *window;
    Gtk::TreeView *view;
    Gtk::Label *status;                // how the last export went, or why history is unavailable
    Gtk::Label *size;                  // the history file and its size
    Gtk::ProgressBar *export_progress; // shown while an export runs
    Gtk::Button *export_cancel;        // beside it
    unsigned export_job;               // the export under way, 0 for none
};
const qvwin_stats_view *qvwin_stats_current();

// ---- other computers' figures (stats_fleet.cpp)

// A computer's figures as its engine last gave them.
struct qvwin_remote_figures {
    bool have = false;   // an answer has come...
    time_t at = 0;       // ...at this time (wall clock)
    bool asking = false; // a call is under way...
    gint64 asked_at = 0; // ...or was last made then (monotonic clock)
    std::string failed;  // why the last call failed; "" when it did not
    qvctl_figures figures;
};
// Computer N's (N >= 1) figures as last known; asks its engine again,
// without waiting, when they are older than 30 s and it is connected (the
// Statistics window is refreshed when the answer comes).
const qvwin_remote_figures &qvwin_remote_figures_of(int computer);
// The figures of copy idx, found among its computer's clients by host label
// and command: false while they are not known.
bool qvwin_remote_client_figures(int idx, qvhist_stats_t *s);
// How computer N's figures stand, for people: "" when they are current.
Glib::ustring qvwin_remote_state_text(int computer);

#endif // QV_WINDOW_STATS_H
