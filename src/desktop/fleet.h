// Many computers in one window: the computers the window lists (the group
// [computers] of its settings), the route to each one's engine (ssh and the
// engine's session bus), and the fleet: one connection per computer, each
// engine's clients mirrored into the one client table beside this
// computer's, and the actions on a copy carried to its own engine.
#ifndef QV_DESKTOP_FLEET_H
#define QV_DESKTOP_FLEET_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

// The computers listed and the route to them.
#include "desktop/computers.h" // IWYU pragma: export

// ---------------------------------------------------------------- qvfleet
// One connection per computer listed, each engine's clients copied into the
// client table (their records' `computer` says whose), and the actions on a
// copy carried to its engine (fleet*.cpp). "This computer", 0, is the local
// engine or the standalone program itself, and is not counted.

enum class qvfleet_state {
    connecting,    // the route is being made, or the engine attached
    connected,     // attached: its clients are in the table
    lost,          // the connection dropped: its rows are kept, retried later
    no_engine,     // the route works, but no engine owns the name on that bus
    wrong_version, // its engine speaks another version of the link
    failed,        // the route could not be made (ssh's words in `why`)
};

struct qvfleet_computer_view {
    std::string label, dest;
    qvfleet_state state = qvfleet_state::connecting;
    std::string why;       // what went wrong, in ssh's or the engine's words; empty: nothing
    time_t lost_since = 0; // the wall clock when the connection was lost; 0: not lost
    int retry_in_s = -1;   // seconds until the next try; -1: none planned
    int clients = 0;       // its clients in the table
};

// The computers listed ("this computer" not counted).
int qvfleet_count();
// Computer 1 to qvfleet_count() as it stands (0: this computer, always
// connected).
qvfleet_computer_view qvfleet_get(int computer);
// Its label; 0: "this computer", in the user's language.
std::string qvfleet_label(int computer);
// The label of the computer whose engine made a log entry (the entry's
// `computer`), as it was listed then; empty: unknown.
std::string qvfleet_origin_label(int origin);
// Reads [computers] again (after it changed): new ones are connected, those
// gone are dropped with their rows, the others kept as they are.
void qvfleet_reload();
// Tries computer N again now, without waiting for its back-off.
void qvfleet_retry_now(int computer);
// Starts computer N's engine (its user unit, or `quorvane --headless` where
// the unit is not installed), then connects again.
void qvfleet_start_engine(int computer, std::function<void(bool ok, std::string why)> done);
// Lets computer N's engine run from boot, without a login (the unit enabled,
// the user lingering).
void qvfleet_enable_at_boot(int computer, std::function<void(bool ok, std::string why)> done);
// `changed` is called with a computer's number when its state changes.
void qvfleet_on_change(std::function<void(int computer)> changed);
// How many computers are connected ("this computer" not counted).
int qvfleet_connected();
// Adds a client to computer N's engine (0: this computer's actions), at the
// window's slot `at` (-1: after its last): as the actions' add does, the
// serial or QVVIEW_PENDING, whose client qvview_when_added names. What
// Undo of a remote client's removal puts back.
unsigned qvfleet_add(int computer, const qv_client_settings &settings, int at);
// Computer N's bus connection to its engine while connected, for calls of
// its control object (its history and figures); null otherwise. The fleet
// owns it: a caller takes a reference for a call it makes without waiting.
GDBusConnection *qvfleet_connection(int computer);
// Start all's reach: the clients it would start, of this computer and every
// connected one, and on how many computers (this one counted when it has
// clients).
void qvfleet_reach(int *clients, int *computers);
// With computers listed: connects each and puts the dispatcher in front of
// the actions in use (an action on a copy goes to its engine). Once, after
// the mode is set (the standalone program's engine built, or a view
// attached). Nothing without computers listed.
void qvfleet_start();
// The window closes: every connection is dropped, no remote client stopped.
void qvfleet_close();

#endif // QV_DESKTOP_FLEET_H
