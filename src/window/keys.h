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
// The first key of an action, as the pop-up menu shows it beside its item;
// false when the action has none.
bool qvwin_keys_accel(const char *name, guint *key, GdkModifierType *mods);
// A view's engine has ended (present false) or is there again: the actions
// that need it are greyed or offered again.
void qvwin_keys_engine(bool present);
// Escape and Ctrl+W run `close` on a window the main window opened (Details,
// Statistics, Preferences), Ctrl+Q is " Exit " there too.
void qvwin_keys_closing(Gtk::Window *window, const sigc::slot<void> &close);

#endif // QV_WINDOW_KEYS_H
