// The dialog room: the Add/Edit client dialog. It changes clients through
// the actions only; what it changes reaches the list through the events.
#ifndef QV_WINDOW_DIALOG_H
#define QV_WINDOW_DIALOG_H

#include "window/floor.h"

// The state of the one open dialog. Every widget pointer is null while no
// dialog is open, so a stale " OK " can never read a destroyed widget.
typedef struct add_info {
    Gtk::Entry *hostname = nullptr;
    Gtk::Entry *seticmd = nullptr;
    Gtk::Entry *delay = nullptr;
    Gtk::CheckButton *autores = nullptr;
    Gtk::CheckButton *remove_work = nullptr;
    Gtk::ComboBoxText *priority = nullptr; // "Run at:", its rows in QV_PRIORITY_* order
    Gtk::Window *dialog = nullptr;
    int new_ = 0;        // 1 in Add mode, 0 in Edit mode ("new" is a C++ keyword)
    unsigned serial = 0; // Edit mode: the client being edited, found again by serial
    // What the dialog opened with: a field still showing it is not written
    // back, so that a value the dialog could not show whole stays intact.
    Glib::ustring shown_hostname, shown_seticmd, shown_delay;
    bool shown_autores = false;
    bool shown_remove_work = false;
    int shown_priority = 0;
    Gtk::Label *hostname_note = nullptr; // says why a field is read-only; null when it is not
    Gtk::Label *seticmd_note = nullptr;
} add_info_t;

// Opens the dialog in Add mode. With a dialog already open, brings that one
// forward.
void qvwin_dialog_add();
// Opens the dialog in Edit mode for client idx (a bad index is reported and
// opens nothing). With a dialog already open, brings that one forward.
void qvwin_dialog_edit(int idx);
// " OK ": checks the values, then adds or changes the client and saves.
void add_ok_callback(Gtk::Widget *widget, add_info_t *info);
// " Cancel ": closes the dialog and changes nothing.
void add_cancel_callback(Gtk::Widget *widget, Gtk::Window *dialog);
// The record of the open dialog, or null when none is open (for tests).
add_info_t *qvwin_dialog_info();

#endif // QV_WINDOW_DIALOG_H
