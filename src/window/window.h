// The window (gtkmm): the main window, the list, the log pane, the dialogs,
// the details and Statistics windows, the keys. It reads the client table,
// listens to the core's events and changes clients through the actions.
#ifndef QV_WINDOW_H
#define QV_WINDOW_H

#include <gtkmm.h>

#include "core/core.h"
#include "desktop/desktop.h"
#include "history/history.h"

// ---------------------------------------------------------------- qvwin
// The window's listener functions: what it does when the core announces a
// change (qvwin_listener, registered by qvwin_init, calls them).

// 1 once qvwin_init has built the main window: the window code draws only then.
extern int gtk_initialized;

// The window's listener on the event stream.
void qvwin_listener(const qv_event_t &ev, void *data);
// Client idx's row, and its details window, show a changed record.
qv_rc qvwin_status_change(int idx);
qv_rc qvwin_details_change(int idx);
// A log entry was kept: the pane shows it when its filters do.
void qvwin_log_entry(const qvlog_entry_t *e);
// Keeps a message in the log and announces it, as dbg does; serial names the
// client it concerns (0: none).
void add_text_to_log(int level, const char *text, unsigned serial = 0);
// The widgets of one open details window, defined below.
typedef struct qv_expanded_widgets qv_expanded_widgets_t;
// The details window of client idx, null while it has none; a slot that
// follows the client by its serial (a bad index gives a slot that stays null).
qv_expanded_widgets_t *&qvwin_expanded(int idx);
// The client of this serial was removed: its details window is closed.
void qvwin_details_gone(unsigned serial);
// Destroys a client's details window and frees its record.
void qvwin_details_destroy(qv_expanded_widgets_t *expanded);
// Trouble with the client of this serial: the window asks for attention
// (urgency hint) until the user looks at it.
void qvwin_attention(unsigned serial);
// Shows a desktop notification; clicking it shows the client of this serial.
void qvwin_notify(const char *id, const char *title, const char *body, unsigned serial);

// Builds the main window and registers the window's listener.
qv_rc qvwin_init();
// Appends the list row of a client (the highest index so far); row i is client i.
qv_rc qvwin_client_add(qv_client_t *client);

// The client list's model: one text per column of the list, Host to
// Complete and Note, and the serial of the client a row shows. The list
// writes the first QVWIN_LIST_TEXTS from the client's record. Beside the
// texts, what the sort and the filter compare, written with them: a sort key
// for each column that sorts as text, the state's place in the State sort
// and the state filter's choice it falls under, and the numbers.
enum {
    QVWIN_COL_HOST = 0,
    QVWIN_COL_ACCOUNT = 1,
    QVWIN_COL_STATE = 2,
    QVWIN_COL_UNITS = 3,
    QVWIN_COL_COMPLETE = 4,
    QVWIN_COL_NOTE = 5,
    QVWIN_COLUMNS = 6
};
constexpr int QVWIN_LIST_TEXTS = 5;
struct qvwin_columns : public Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> text[QVWIN_COLUMNS];
    Gtk::TreeModelColumn<unsigned> serial;
    // The text's casefolded collation key, empty for an empty text.
    Gtk::TreeModelColumn<std::string> host_key;
    Gtk::TreeModelColumn<std::string> account_key;
    Gtk::TreeModelColumn<std::string> note_key;
    Gtk::TreeModelColumn<int> state_rank;  // trouble first; a state outside the table last
    Gtk::TreeModelColumn<int> state_group; // QVWIN_SHOW_WORKING, _TROUBLE, or _ALL for neither
    Gtk::TreeModelColumn<int> units;       // units done
    // The percentage complete as its cell shows it, in hundredths (so rows
    // that show the same text are equal); NaN for one that is no number.
    Gtk::TreeModelColumn<double> complete;
    qvwin_columns()
    {
        for (auto &c : text)
            add(c);
        add(serial);
        add(host_key);
        add(account_key);
        add(note_key);
        add(state_rank);
        add(state_group);
        add(units);
        add(complete);
    }
};

extern Gtk::Window *main_window;
extern Gtk::TreeView *clist; // null until qvwin_init builds the list
// The list's rows in the run-control file's order: row i shows client i.
// The view shows them through a filter and a sort (list.cpp, list_view.cpp).
extern Glib::RefPtr<Gtk::ListStore> clist_store;
extern qvwin_columns clist_columns;
extern int clist_selected;
extern Gtk::Menu *clist_popup_menu;
extern Gtk::TreeView *log_window; // the log pane's rows

// A copy of outside text that GTK can show: invalid UTF-8 replaced, never markup.
Glib::ustring qvwin_utf8(const char *text);

// ---- window.cpp: the main window's handlers.
// Action numbers of the pop-up menu's items.
enum {
    QVWIN_POPUP_EXPAND = 1,
    QVWIN_POPUP_START = 2,
    QVWIN_POPUP_STOP = 3,
    QVWIN_POPUP_REMOVE = 4,
    QVWIN_POPUP_EDIT = 5,
    QVWIN_POPUP_RESTART = 6,
    QVWIN_POPUP_SUSPEND = 7,
    QVWIN_POPUP_RESUME = 8,
};

// A press on the list's rows; always stops the list's own press handling.
bool clist_click_callback(GdkEventButton *event);
// One pop-up menu action (QVWIN_POPUP_*) on the client whose row opened it.
void popup_handler(int action);
// " Start all " (true) and " Stop all " (false).
void mass_startstop_callback(bool start);
// The window manager's close of the main window.
bool delete_event(GdkEventAny *event);
// " Exit ".
void exit_callback();

// Runs one pop-up menu action on client idx, as if its row had opened the
// menu: the keyboard's way to the same actions.
void qvwin_client_action(int idx, int action);
// Opens client idx's details window, or brings it forward when it is open.
void qvwin_details_show(int idx);

// ---- attach.cpp: the window as a view of an engine.

// The bar that says the engine has gone and offers to start one (hidden
// while the engine is there); registers what the view tells the window.
Gtk::Widget *qvwin_attach_bar_build();
// The bar's text while it is shown, else empty.
Glib::ustring qvwin_attach_bar_text();
// " Exit " in a view: asks whether to stop every client and end the engine,
// or only to close this window.
void qvwin_view_exit_question();

// ---- list.cpp, list_view.cpp: the client list, its filter, sort and row updates.

// The "Clients" frame: the filter bar, the undo bar and the list itself.
Gtk::Frame *qvwin_list_build();
// Appends the row of a new client (texts cut as a new row's are).
void qvwin_list_append(const qv_client_t *client);
// Inserts the row of client idx at row idx, as the table has it.
void qvwin_list_insert(int idx);
// Removes row idx (after the table removed client idx).
void qvwin_list_remove(int idx);
// Writes a note into a row of the list, with its sort key and the row's
// group for the state filter (trouble comes and goes with the note), in one
// change.
void qvwin_list_set_note(const Gtk::TreeModel::iterator &row, const Glib::ustring &text);
// Notes that client idx's row must be rewritten; done once per frame.
void qvwin_list_mark(int idx);
// Rewrites every noted row now.
void qvwin_list_flush();
// The client index of a row of the view (a path of the sorted model), or -1.
int qvwin_list_client_at(const Gtk::TreeModel::Path &view_path);
// The client index of the selected row, or -1 when none is selected.
int qvwin_list_selected();
// Selects client idx's row (when the filter shows it) and puts the cursor on it.
void qvwin_list_select(int idx);
// Makes every column of the list sort by its text when its title is clicked
// (view column i shows text i), and puts the sort remembered from the last
// run in force. Called once every column is in the list.
void qvwin_list_titles_sortable();
// Sorts the list by column `column` (0 to QVWIN_COLUMNS - 1), or by the
// file's order for -1, and remembers the choice in the settings.
void qvwin_list_sort(int column, bool descending);
// The sort in force: the column, or -1 for the file's order.
int qvwin_list_sort_column();
bool qvwin_list_sort_descending();
// The state filter's choices.
enum { QVWIN_SHOW_ALL = 0, QVWIN_SHOW_WORKING = 1, QVWIN_SHOW_TROUBLE = 2 };
// Narrows the list to rows whose host, account or state contains `text`
// (any case) and whose state is in the chosen group.
void qvwin_list_filter(const Glib::ustring &text, int states);
// The filter entry, to give it the focus.
Gtk::Widget *qvwin_list_filter_entry();
// The frame's title: "Clients", or "Clients (N of M)" while rows are hidden.
Glib::ustring qvwin_list_title();

// ---- undo.cpp: Remove and its undo bar.

// Removes client idx from the table, the list and the file, and offers to
// put it back.
void qvwin_remove_client(int idx);
// The undo bar, built hidden; placed above the list.
Gtk::Widget *qvwin_undo_build();
// Puts the most recently removed client back; false when there is none.
bool qvwin_undo_remove();
// The bar's text ("Removed <host>."), empty while it is hidden.
Glib::ustring qvwin_undo_text();
// Forgets every removal that could still be undone and hides the bar.
void qvwin_undo_forget();

// ---- keys.cpp: keyboard shortcuts and the shortcuts window.

// The window's actions and their shortcuts, on the main window.
void qvwin_keys_install(Gtk::Window *window);
// Runs an action by its name ("add", "edit", ...); false when it has none.
bool qvwin_keys_activate(const char *name);
// Opens the shortcuts window.
void qvwin_keys_show_help();

// ---- logpane.cpp, logfind.cpp, logcopy.cpp: the log pane.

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
extern qvwin_log_widgets log_widgets;

// Builds the "Log" frame (controls, search bar, text) and shows what is kept.
Gtk::Frame *qvwin_log_build_frame();
// Makes the client filter follow the list's selection (once the list exists).
void qvwin_log_follow_selection();
// The serial of the client selected in the list, 0 when none.
unsigned qvwin_log_selected_serial();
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

// ---- dialog.cpp: the Add/Edit client dialog.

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

// Opens the dialog; edit 0 means Add mode, anything else Edit mode for the
// client at clist_selected. With a dialog already open, brings that one forward.
void add_button_callback(Gtk::Widget *widget, long edit);
// " OK ": checks the values, then adds or changes the client and saves.
void add_ok_callback(Gtk::Widget *widget, add_info_t *info);
// " Cancel ": closes the dialog and changes nothing.
void add_cancel_callback(Gtk::Widget *widget, Gtk::Window *dialog);
// The record of the open dialog, or null when none is open (for tests).
add_info_t *qvwin_dialog_info();

// ---- details.cpp: the client details window.
struct qvwin_history;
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
    qvwin_history *history; // its history section (stats.cpp)
    // The Process section (process.cpp).
    Gtk::Label *proc_pid;
    Gtk::Label *proc_started;
    Gtk::Label *proc_running;
    Gtk::Label *proc_restarts;
    Gtk::Label *proc_last_exit;
    Gtk::Label *proc_next_restart;
    Gtk::Label *proc_last_output;
};

// Opens the details window of the client at index idx.
void expand_button_callback(Gtk::Widget *widget, int idx);
// Window-manager close of a details window; finds its client by serial.
bool expanded_delete_event(GdkEventAny *event, Gtk::Window *window, unsigned serial);
// The title of a client's details window: "quorvane client: " and at most
// 59 bytes of the host label, cut between characters, valid UTF-8.
Glib::ustring qvwin_details_title(const char *hostname);

// ---- notifications.cpp: notifications and the call for attention.

// Presents the main window with the client of this serial selected.
void qvwin_show_client(unsigned serial);
// The "Desktop notifications" switch, set from the kept setting.
Gtk::Widget *qvwin_build_notify_switch();
// The application's action behind a notification's click, and the focus
// handling that ends the window's call for attention.
void qvwin_notify_setup(const Glib::RefPtr<Gtk::Application> &app);
// Sets the "Desktop notifications" switch to the kept setting.
void qvwin_notify_switch_sync();

// ---- prefs.cpp: the Preferences window.

// Opens the Preferences window (or brings it forward).
void qvwin_prefs_show();
// The Preferences window once it was opened, else null (tests).
Gtk::Window *qvwin_prefs_window();
// A setting was set: the controls that show it (in the main window, in the
// Preferences window) follow it.
void qvwin_prefs_setting_changed(const char *group, const char *key);

// ---- process.cpp: the Note column and the details window's Process section.

// Appends the list's Note column, sized to its texts.
void qvwin_note_add_column();
// The tooltip over point (x, y) of the list (widget coordinates; the
// cursor's row for a keyboard tooltip): the whole note of the row's client
// over its Note cell (its path in *path), else empty.
Glib::ustring qvwin_note_tooltip_at(int x, int y, bool keyboard, Gtk::TreeModel::Path *path);
// The note of client idx as its row shows it (valid UTF-8).
Glib::ustring qvwin_note_text(int idx);
// A row's note changed: the column is fitted to its texts again, once, from
// the main loop (however many changed meanwhile).
void qvwin_note_width_changed();
// Starts the once-a-second refresh of the notes and the Process sections
// (countdowns, durations) while they are visible.
void qvwin_facts_start_ticks();
// Refreshes every note and open Process section now (the tick's work).
void qvwin_facts_tick_now();
// Builds the Process section of a details window into box.
void qvwin_details_build_process(Gtk::Box &box, qv_expanded_widgets_t *w);
// Writes client idx's Process texts into its open details window.
void qvwin_details_process_refresh(int idx, qv_expanded_widgets_t *w);

// Hides a window of the dialog or the details module at once and deletes it
// from the main loop, once the signal being handled has finished with it.
void qvwin_window_dispose(Gtk::Window *window);

// ---- stats.cpp and statswin.cpp: the work-unit history, in the details
// window and in the Statistics window.

// Builds the history section of a details window into w->history.
Gtk::Widget *qvwin_history_build(qv_expanded_widgets_t *w, const qv_client_t *c);
// Shows client idx's time left, and its figures when they may have changed.
void qvwin_history_refresh(qv_expanded_widgets_t *w, int idx);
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

#endif // QV_WINDOW_H
