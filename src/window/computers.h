// The computers room: what the window shows of the other computers whose
// engines it mirrors (fleet_rows.cpp: their states in words, the marks of
// their rows, the question before Start all and Stop all, the computer a
// log entry came from) and the Computers dialog that lists, adds, renames
// and removes them (computers.cpp).
#ifndef QV_WINDOW_COMPUTERS_H
#define QV_WINDOW_COMPUTERS_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "desktop/fleet.h"
#include "window/floor.h"

// ---- fleet_rows.cpp

// Where the window reads the computers: the fleet's own functions, unless
// another source is set (the tests' stand-in computers). Each member as the
// fleet's function of the same name.
struct qvwin_fleet_source {
    int (*count)();
    qvfleet_computer_view (*get)(int computer);
    int (*connected)();
    // The computer a log entry names (its `computer`), as it was listed when
    // the entry was made; null: the computer listed at that number now.
    std::string (*origin_label)(int origin);
};
// Sets the source read from here on; null: the fleet's own again.
void qvwin_fleet_set_source(const qvwin_fleet_source *source);

// Computers listed ("this computer" not counted), computer N (1..count) and
// how many are connected, from the source in use.
int qvwin_fleet_count();
qvfleet_computer_view qvwin_fleet_get(int computer);
int qvwin_fleet_connected();
// A computer's label: "this computer" for 0; empty for none listed.
std::string qvwin_fleet_label(int computer);
// The computer client idx runs on (0: this one, also for a bad index).
int qvwin_client_computer(int idx);
// Whether the rows of a computer show its last known state only: one of the
// other computers that is not connected now.
bool qvwin_fleet_stale(int computer);

// A computer's state in words, as the Computers dialog shows it:
// "connecting…", "connected", "connection lost 2 min ago · retrying in
// 0:30", "no engine", "wrong version", or ssh's own words.
std::string qvwin_fleet_state_text(const qvfleet_computer_view &view, time_t now);
// The Note of a row whose computer is not connected: "connection lost 2 min
// ago · retrying in 0:30" (what is known of it), at `now`.
std::string qvwin_fleet_lost_note(const qvfleet_computer_view &view, time_t now);

// Follows the fleet's changes from here on (once, as the window is built):
// `changed` is called with the computer whose state changed (0 or less: the
// list of computers may have), and the dialog follows too.
void qvwin_fleet_watch(std::function<void(int computer)> changed);
// A computer's state changed (0 or less: which are listed may have): what
// follows the fleet is told, as for the fleet's own changes.
void qvwin_fleet_changed(int computer);

// " Start all " (start true) and " Stop all ": with more than one computer
// connected, first a question naming how many clients on how many
// computers; else at once.
void qvwin_fleet_start_stop_all(bool start);
// The question's text, empty when none is asked.
std::string qvwin_fleet_mass_question(bool start);
// The open question, null when none is (tests).
Gtk::MessageDialog *qvwin_fleet_question();

// The computer a log entry came from, and ": " ("" for this computer):
// what the log pane, its copy and a saved log put before the entry's text.
std::string qvwin_fleet_log_origin(int computer);

// ---- computers.cpp: the Computers dialog.

// Opens the dialog, or brings it forward.
void qvwin_computers_show();
// Shows the fleet's states anew, while the dialog is open.
void qvwin_computers_refresh();
// The open dialog, null when it is closed.
Gtk::Dialog *qvwin_computers_dialog();
// What the dialog's list shows, a row per computer ("this computer" first):
// label, destination, state, joined by '|' (tests).
std::vector<std::string> qvwin_computers_rows();
// The dialog's line for what was refused or done (tests read it).
Glib::ustring qvwin_computers_message();
// Fills the dialog's name and destination and presses a button of it, as a
// person would: "add", "rename", "remove", "start", "boot"; the row `row`
// of the list selected first (-1: none). False when the button is greyed.
bool qvwin_computers_press(const char *button, int row, const std::string &name,
                           const std::string &dest);

#endif // QV_WINDOW_COMPUTERS_H
