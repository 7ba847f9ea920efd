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

#include "core/core.h"

// ---------------------------------------------------------------- qvcomputers
// The [computers] group of settings.ini: one key per computer, its label, and
// as value an ssh destination as ssh takes it (an alias of ~/.ssh/config,
// user@host, ssh://user@host:port). It is each window's own: never sent to an
// engine, and a window writes only the keys it changed, keeping those another
// process wrote (computers.cpp).

struct qvcomputer {
    std::string key;  // the label
    std::string dest; // the ssh destination
};
// The computers in the file's order (a computer's place in it, from 1, is
// the number its clients are marked with). A key whose destination is not
// valid is left out (said once in the log).
std::vector<qvcomputer> qvcomputers_list();
// Whether `label` can name a computer: any text but no =, [, ], control
// character, leading # or leading or trailing space. False with why.
bool qvcomputers_check_label(const std::string &label, std::string *why);
// Whether `dest` can be given to ssh as its destination: not empty, not
// beginning with - (ssh would take it for an option), no space and no control
// character. False with why in the user's language.
bool qvcomputers_check_destination(const std::string &dest, std::string *why);
// Adds a computer at the end; false with why when the label or destination is
// not valid or the label is taken.
bool qvcomputers_add(const std::string &label, const std::string &dest, std::string *why);
// Renames a computer, which then comes last in the file's order; false with why when there is none
// of that name, the new name is not valid or is another's.
bool qvcomputers_rename(const std::string &old_label, const std::string &new_label,
                        std::string *why);
// Removes a computer; false when there is none of that label.
bool qvcomputers_remove(const std::string &label);
// The computer `name` names: one of [computers] by its label, else `name`
// itself taken as a destination when it is a valid one (its key is then the
// destination too). False when it is neither.
bool qvcomputers_find(const std::string &name, qvcomputer *out);

// ---------------------------------------------------------------- qvrsh
// The route to another computer's engine: ssh (or QUORVANE_RSH) running
// `quorvane --bridge` there, and a bus connection over its pipes (rsh.cpp).

// The command that runs remote_cmd on dest: QUORVANE_RSH split at spaces (a
// command and its options, never a shell), else ssh; then -T -o BatchMode=yes
// -o ServerAliveInterval=15 -o ServerAliveCountMax=3, dest and remote_cmd.
std::vector<std::string> qvrsh_argv(const std::string &dest,
                                    const std::vector<std::string> &remote_cmd);
// Called once when a connection is made (conn, owned by the callee: unref it
// when done) or has failed (conn null, why: ssh's own last words, or ours).
// ssh_pid is the child's process id (0 when none was started; on failure
// the child has ended, or been killed when it would not).
typedef std::function<void(GDBusConnection *conn, const std::string &why, GPid ssh_pid)>
    qvrsh_connect_fn;
// Starts `ssh ... dest quorvane --bridge` and makes a message-bus client
// connection over its standard output and input, asynchronously. The child is
// reaped when it ends, and killed when its connection is closed or the
// attempt cancelled (done then says so, conn null). A destination that is not
// valid fails at once (still through done, from the main loop).
void qvrsh_connect(const std::string &dest, GCancellable *cancel, qvrsh_connect_fn done);
// What the child of a connection qvrsh_connect made said last on its
// standard error ("Connection reset by peer"), for the why of a connection
// lost; empty when it said nothing.
std::string qvrsh_last_words(GDBusConnection *conn);
// Called once a remote command ended: its exit status (128 + the signal
// when killed by one; -1 when it could not be started) and what it printed, standard error
// after standard output (or why it could not be started).
typedef std::function<void(int status, const std::string &output)> qvrsh_run_fn;
// Runs remote_cmd on dest through the route (systemctl --user start
// quorvane and the like), asynchronously.
void qvrsh_run(const std::string &dest, const std::vector<std::string> &remote_cmd,
               qvrsh_run_fn done);

// The same, waited for (the command line, off any main loop of its own): the
// connection, or null with why (given up after a minute).
GDBusConnection *qvrsh_connect_sync(const std::string &dest, std::string *why);

// ---------------------------------------------------------------- qvbridge
// `quorvane --bridge` (bridge.cpp): standard input and output joined to this
// user's session bus, the remote end of the route. 1 when asked for.
int qvbridge_wanted(int argc, char **argv);
// Runs systemd-stdio-bridge on the session bus in place of this process;
// returns only when that cannot be done (said on standard error): 3 no
// session bus, 1 no bridge, 2 other arguments.
int qvbridge_main(int argc, char **argv);
// `quorvane --computer NAME --log ...` and the like (remote_cli.cpp): runs
// `quorvane WORDS` on dest through the route, its output this process's;
// its exit status, or 3 when dest could not be reached (ssh said why).
int qvcli_remote_run(const std::string &dest, const std::vector<std::string> &words);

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
    std::string why;     // what went wrong, in ssh's or the engine's words; empty: nothing
    time_t lost_since;   // the wall clock when the connection was lost; 0: not lost
    int retry_in_s = -1; // seconds until the next try; -1: none planned
    int clients = 0;     // its clients in the table
};

// The computers listed ("this computer" not counted).
int qvfleet_count();
// Computer 1 to qvfleet_count() as it stands (0: this computer, always
// connected).
qvfleet_computer_view qvfleet_get(int computer);
// Its label; 0: "this computer", in the user's language.
std::string qvfleet_label(int computer);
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
