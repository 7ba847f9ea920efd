// The keys room: the main window's keyboard shortcuts, one table of actions
// that reach every other room, and the shortcuts window that lists them.
#ifndef QV_WINDOW_KEYS_H
#define QV_WINDOW_KEYS_H

#include "window/floor.h"

// The window's actions and their shortcuts, on the main window.
void qvwin_keys_install(Gtk::Window *window);
// Runs an action by its name ("add", "edit", ...); false when it has none.
bool qvwin_keys_activate(const char *name);
// Opens the shortcuts window.
void qvwin_keys_show_help();

#endif // QV_WINDOW_KEYS_H
