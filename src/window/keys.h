// The keys room: the main window's keyboard shortcuts, one table of actions
// that reach every other room, and the shortcuts window that lists them.
#ifndef QV_WINDOW_KEYS_H
#define QV_WINDOW_KEYS_H

#include "window/floor.h"

// The window's actions and their shortcuts, on the main window; `quit` is
// what Ctrl+Q runs (" Exit ").
void qvwin_keys_install(Gtk::Window *window, void (*quit)());
// Runs an action by its name ("add", "edit", ...); false when it has none.
bool qvwin_keys_activate(const char *name);
// Opens the shortcuts window.
void qvwin_keys_show_help();
// Shows beside each item of a menu the first key of the action its
// QVWIN_KEY_ACTION data names ("start", ...), as the shortcuts window does.
void qvwin_keys_label_menu(Gtk::Menu *menu);
// A view's engine has ended (present false) or is there again: the actions
// that need it are greyed or offered again.
void qvwin_keys_engine(bool present);

#endif // QV_WINDOW_KEYS_H
