// The details room: a client's details window (details.cpp) with its
// Process section (process.cpp) and its history section (the statistics
// room's). A window follows its client by serial.
#ifndef QV_WINDOW_DETAILS_H
#define QV_WINDOW_DETAILS_H

#include "window/floor.h"
#include "window/stats.h"

// The widgets of one open details window.
struct qv_expanded_widgets {
    Gtk::Window *toplevel;
    Gtk::Label *hostname;
    Gtk::Label *task;
    Gtk::Label *version;
    Gtk::Label *platform;
    Gtk::Label *coords;
    Gtk::Label *recdate;
    Gtk::Label *source;
    Gtk::Label *basefreq;
    Gtk::ProgressBar *progress;
    Gtk::Label *dop_shift_rt;
    Gtk::Label *last_shift;
    Gtk::Label *fft_len;
    unsigned serial;        // the client this window belongs to
    qvwin_history *history; // its history section
    // The Process section (process.cpp).
    Gtk::Label *proc_pid;
    Gtk::Label *proc_started;
    Gtk::Label *proc_running;
    Gtk::Label *proc_restarts;
    Gtk::Label *proc_last_exit;
    Gtk::Label *proc_next_restart;
    Gtk::Label *proc_last_output;
    Gtk::Label *proc_computer; // null while no other computer is listed
};
typedef struct qv_expanded_widgets qv_expanded_widgets_t;

// The details window of client idx, null while it has none; a slot that
// follows the client by its serial (a bad index gives a slot that stays null).
qv_expanded_widgets_t *&qvwin_expanded(int idx);

// Opens the details window of the client at index idx.
void expand_button_callback(Gtk::Widget *widget, int idx);
// Opens client idx's details window, or brings it forward when it is open.
void qvwin_details_show(int idx);
// The menu's Expand: opens client idx's details window; one that is open
// already only says so in the log.
void qvwin_details_expand(int idx);
// Client idx's details window shows its changed record.
qv_rc qvwin_details_change(int idx);
// Client idx's state changed: its open Process section shows it.
void qvwin_details_state_change(int idx);
// The client of this serial was removed: its details window is closed.
void qvwin_details_gone(unsigned serial);
// Destroys a client's details window and frees its record.
void qvwin_details_destroy(qv_expanded_widgets_t *expanded);
// Window-manager close of a details window; finds its client by serial.
bool expanded_delete_event(GdkEventAny *event, Gtk::Window *window, unsigned serial);
// The title of a client's details window: "quorvane client: " and at most
// 59 bytes of the host label, cut between characters, valid UTF-8.
Glib::ustring qvwin_details_title(const char *hostname);

// process.cpp: the Process section.
// Builds the Process section of a details window into box.
void qvwin_details_build_process(Gtk::Box &box, qv_expanded_widgets_t *w);
// Writes client idx's Process texts into its open details window.
void qvwin_details_process_refresh(int idx, qv_expanded_widgets_t *w);
// Refreshes every open Process section on screen (its durations and
// countdowns): the window's once-a-second tick.
void qvwin_details_tick();

#endif // QV_WINDOW_DETAILS_H
