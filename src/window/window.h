// The window (gtkmm): the main window, the list, the log pane, the dialogs,
// the details and Statistics windows, the keys. It reads the client table,
// listens to the core's events and changes clients through the actions.
//
// This is the layer's header for start-up: what builds and runs the window.
// The rooms of the window each declare what they offer in a header of their
// own (floor.h below them all; list.h, logpane.h, dialog.h, details.h,
// stats.h, prefs.h, keys.h, notify.h); window.cpp builds them and hands each
// the events it shows.
#ifndef QV_WINDOW_H
#define QV_WINDOW_H

#include "window/floor.h"
#include "window/notify.h"

// Builds the main window and registers the window's listener.
qv_rc qvwin_init();

// The window's listener on the event stream, and what it does when the core
// announces a change.
void qvwin_listener(const qv_event_t &ev, void *data);
// Appends the list row of a client (the highest index so far); row i is client i.
qv_rc qvwin_client_add(qv_client_t *client);
// Client idx's row, and its details window's Process section, show a changed
// record.
qv_rc qvwin_status_change(int idx);
// " Exit " (the button, Ctrl+Q, the window manager's close of a standalone
// window): stops every client and ends; a view asks first.
void qvwin_exit();
// A view's engine has ended or is there again: the title says so, and what
// needs the engine is greyed or offered again.
void qvwin_engine_changed();
// Refreshes every note and open Process section now (the once-a-second
// tick's work: countdowns, durations).
void qvwin_facts_tick_now();

#endif // QV_WINDOW_H
