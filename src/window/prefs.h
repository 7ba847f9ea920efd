// The preferences room: the Preferences window, made from the table of
// settings, and the controls elsewhere in the window that show a setting,
// kept in step with it.
#ifndef QV_WINDOW_PREFS_H
#define QV_WINDOW_PREFS_H

#include "window/floor.h"

// Opens the Preferences window (or brings it forward).
void qvwin_prefs_show();
// The Preferences window once it was opened, else null (tests).
Gtk::Window *qvwin_prefs_window();
// A setting was set: the controls that show it (in the main window, in the
// Preferences window) follow it.
void qvwin_prefs_setting_changed(const char *group, const char *key);

#endif // QV_WINDOW_PREFS_H
