// The list room: the client list (list.cpp: its rows and their writes;
// list_view.cpp: the filter bar, the filter and the sort; note.cpp: the
// Note column), the pop-up menu of a row and the list's own keys and
// presses (popup.cpp), and Remove with its undo bar (undo.cpp).
#ifndef QV_WINDOW_LIST_H
#define QV_WINDOW_LIST_H

#include "window/floor.h"

// The client list's model: one text per column of the list, Host to
// Complete, Note, and the columns shown only when chosen (Elapsed, CPU %,
// Memory), and the serial of the client a row shows. The list writes the
// first QVWIN_LIST_TEXTS from the client's record. Beside the texts, what
// the sort and the filter compare, written with them: a sort key for each
// column that sorts as text, the state's place in the State sort and the
// state filter's choice it falls under, and the numbers.
enum {
    QVWIN_COL_HOST = 0,
    QVWIN_COL_ACCOUNT = 1,
    QVWIN_COL_STATE = 2,
    QVWIN_COL_UNITS = 3,
    QVWIN_COL_COMPLETE = 4,
    QVWIN_COL_NOTE = 5,
    QVWIN_COL_ELAPSED = 6,  // time worked on the current unit
    QVWIN_COL_CPU = 7,      // CPU use of the client's processes
    QVWIN_COL_MEMORY = 8,   // their resident memory
    QVWIN_COL_COMPUTER = 9, // the computer a client runs on, while computers are listed
    QVWIN_COLUMNS = 10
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
    // Seconds worked on the unit, percent of a CPU, KiB resident: NaN while
    // not known.
    Gtk::TreeModelColumn<double> elapsed;
    Gtk::TreeModelColumn<double> cpu;
    Gtk::TreeModelColumn<double> memory;
    // The computer the client runs on (0: this one), its label's sort key,
    // and whether the row is its client's state now (false: the last known
    // state of a computer not connected, drawn greyed).
    Gtk::TreeModelColumn<int> computer;
    Gtk::TreeModelColumn<std::string> computer_key;
    Gtk::TreeModelColumn<bool> live;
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
        add(elapsed);
        add(cpu);
        add(memory);
        add(computer);
        add(computer_key);
        add(live);
    }
};

// The list's widget, null until the list is built.
Gtk::TreeView *qvwin_list_view();
// The list's rows in the run-control file's order: row i shows client i.
// The view shows them through a filter and a sort.
Glib::RefPtr<Gtk::ListStore> qvwin_list_store();
const qvwin_columns &qvwin_list_columns();

// The "Clients" frame: the filter bar, the undo bar and the list itself.
Gtk::Frame *qvwin_list_build();
// Appends the row of a new client (texts cut as a new row's are).
void qvwin_list_append(const qv_client_t *client);
// Inserts the row of client idx at row idx, as the table has it.
void qvwin_list_insert(int idx);
// Removes row idx (after the table removed client idx).
void qvwin_list_remove(int idx);
// Notes that client idx's row must be rewritten; done once per frame.
void qvwin_list_mark(int idx);
// Rewrites every noted row now.
void qvwin_list_flush();
// Brings the Elapsed column up to the second, while it is shown: the
// window's once-a-second tick.
void qvwin_list_elapsed_tick();
// The client index of a row of the view (a path of the sorted model), or -1.
int qvwin_list_client_at(const Gtk::TreeModel::Path &view_path);
// The client index of the selected row, or -1 when none is selected.
int qvwin_list_selected();
// Selects client idx's row (when the filter shows it) and puts the cursor on it.
void qvwin_list_select(int idx);
// Makes every column of the list sort by its text when its title is clicked,
// and puts the sort remembered from the last run in force. Called once every
// column is in the list.
void qvwin_list_titles_sortable();
// The view's column that shows model column `column` (QVWIN_COL_*), null
// before the list is built.
Gtk::TreeViewColumn *qvwin_list_column(int column);
// Shows or hides a column (Host is always shown) and remembers the choice.
void qvwin_list_show_column(int column, bool shown);
// The pop-up menu of the column titles, null until the list is built.
Gtk::Menu *qvwin_list_columns_menu();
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
// Narrows the list to the clients of one computer (0: this one), or shows
// every computer's again (-1); the filter bar's choice of computers.
void qvwin_list_filter_computer(int computer);
// The computer the list is narrowed to, -1 for every one.
int qvwin_list_computer_filter();
// The computers or one computer's state changed (0 or less: which are
// listed may have): the Computer column and the filter's choice of computers
// are there while computers are listed, and the rows of the computer (every
// row for 0 or less) are written again.
void qvwin_list_fleet_changed(int computer);
// The filter entry, to give it the focus.
Gtk::Widget *qvwin_list_filter_entry();
// The frame's title: "Clients", or "Clients (N of M)" while rows are hidden.
Glib::ustring qvwin_list_title();

// ---- note.cpp: the Note column.

// The tooltip over point (x, y) of the list (widget coordinates; the
// cursor's row for a keyboard tooltip): the whole note of the row's client
// over its Note cell (its path in *path), else empty.
Glib::ustring qvwin_note_tooltip_at(int x, int y, bool keyboard, Gtk::TreeModel::Path *path);
// The note of client idx as its row shows it (valid UTF-8).
Glib::ustring qvwin_note_text(int idx);
// Refreshes every note now, while the main window is on screen (countdowns,
// durations): the window's once-a-second tick.
void qvwin_list_notes_tick();

// ---- popup.cpp: the pop-up menu of a row, and the list's presses and keys.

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

// Builds the pop-up menu and connects the list's press, keyboard pop-up,
// activation and key handlers (once the list is built).
void qvwin_popup_build();
// The pop-up menu, null until it is built.
Gtk::Menu *qvwin_popup_menu();
// The client whose row last opened the menu (or was pressed), -1 when none
// or when it is gone.
int qvwin_popup_client();
// A press on the list's rows; always stops the list's own press handling.
bool clist_click_callback(GdkEventButton *event);
// One pop-up menu action (QVWIN_POPUP_*) on the client whose row opened it.
void popup_handler(int action);
// Runs one pop-up menu action on client idx, as if its row had opened the
// menu: the keyboard's way to the same actions.
void qvwin_client_action(int idx, int action);
// Runs one pop-up menu action on the selected client; a bell when none is
// selected.
void qvwin_list_act_on_selected(int action);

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

#endif // QV_WINDOW_LIST_H
