// The floor of the window: what every part of the window stands on. The
// main window once it is built, whether the window draws yet, text that GTK
// can show, and the few widget helpers every part uses. It calls nothing of
// the parts above it.
#ifndef QV_WINDOW_FLOOR_H
#define QV_WINDOW_FLOOR_H

#include <gtkmm.h>

#include "core/core.h"
#include "desktop/desktop.h"
#include "history/history.h"

// The main window, null until it is built; it lives as long as the program.
Gtk::Window *qvwin_main_window();
void qvwin_set_main_window(Gtk::Window *window);

// True once the main window is up: the parts draw only from then on, and
// messages go to the log pane instead of standard output.
bool qvwin_drawing();
void qvwin_set_drawing(bool drawing);

// A copy of outside text that GTK can show: invalid UTF-8 replaced, never markup.
Glib::ustring qvwin_utf8(const char *text);

// Hides a window at once and deletes it from the main loop, once the signal
// being handled has finished with it.
void qvwin_window_dispose(Gtk::Window *window);

// The data key under which a menu item names the window's action that does
// the same (its key is shown beside it).
#define QVWIN_KEY_ACTION "qv-key-action"

// Escape and Ctrl+W run `close` on a window the main window opened (Details,
// Statistics, Preferences); Ctrl+Q there is the main window's Exit.
void qvwin_close_keys(Gtk::Window *window, const sigc::slot<void> &close);

// Whether a window is on screen: shown, and not minimised.
bool qvwin_window_shown(Gtk::Window *window);

// Gives a grid child the padding a table cell had: x on both sides, y above
// and below.
void qvwin_pad(Gtk::Widget &w, int xpad, int ypad);

// Sets a label's text only when it differs, so that what stands still is not
// redrawn.
void qvwin_label_set(Gtk::Label *label, const char *text);

// Names a widget for a screen reader and for its tooltip (none when tip is
// null).
void qvwin_name_widget(Gtk::Widget *w, const char *name, const char *tip);

#endif // QV_WINDOW_FLOOR_H
