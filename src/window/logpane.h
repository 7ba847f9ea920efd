// The log pane room: the kept entries shown through a filter by level and
// client (logpane.cpp), its find (logfind.cpp), Copy and Save log…
// (logcopy.cpp).
#ifndef QV_WINDOW_LOGPANE_H
#define QV_WINDOW_LOGPANE_H

#include "window/floor.h"

// The pane's controls, for the window's keyboard handling and for tests.
struct qvwin_log_widgets {
    Gtk::Frame *frame;
    Gtk::ComboBoxText *level;  // All messages / Warnings and errors / Errors only
    Gtk::ComboBoxText *client; // All clients / Selected client
    Gtk::CheckButton *times;
    Gtk::ToggleButton *find;
    Gtk::Button *save;
    Gtk::SearchBar *bar;
    Gtk::SearchEntry *entry;
    Gtk::Button *prev;
    Gtk::Button *next;
    Gtk::Label *count; // "3 of 41"
};
// The controls once the pane is built (every pointer null before).
const qvwin_log_widgets &qvwin_log_controls();
// The pane's rows, null until the pane is built.
Gtk::TreeView *qvwin_log_view();

// Builds the "Log" frame (controls, search bar, text) and shows what is kept.
Gtk::Frame *qvwin_log_build_frame();
// The client selected in the list is now the one of this serial (0: none):
// with "Selected client" the pane follows it.
void qvwin_log_select_client(unsigned serial);
// A log entry was kept: the pane shows it when its filters do, with every
// other entry that arrives before the next frame.
void qvwin_log_entry(const qvlog_entry_t *e);
// Shows now the entries kept since the last frame.
void qvwin_log_flush();
// Keeps a message in the log and announces it, as dbg does; serial names the
// client it concerns (0: none).
void add_text_to_log(int level, const char *text, unsigned serial = 0);
// Opens the log's search bar and puts the keyboard in it (Ctrl+F in the log).
void qvwin_log_find_open();
// True while the keyboard is somewhere in the log pane.
bool qvwin_log_has_focus();
// Save log…: the file chooser for saving the entries shown (Ctrl+S).
void qvwin_log_save_dialog();
// Saves the entries shown to path; a failure is said in a dialog and in the log.
qv_rc qvwin_log_save_to(const char *path);
// Forgets every entry and empties the view (tests).
void qvwin_log_clear();
// The error dialog of the last failed save while it is open, else null.
Gtk::MessageDialog *qvwin_log_save_error_dialog();

#endif // QV_WINDOW_LOGPANE_H
