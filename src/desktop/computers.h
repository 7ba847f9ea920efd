// The other computers a window shows, and the route to each: part of the
// fleet's header (desktop/fleet.h includes it; include that one).
#ifndef QV_DESKTOP_COMPUTERS_H
#define QV_DESKTOP_COMPUTERS_H

#include <gio/gio.h>

#include "core/core.h"

#include <functional>
#include <string>
#include <vector>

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
// destination too). False when it is neither, or names a computer whose
// destination is not valid.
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
// ssh_pid is the child's process id (0 when none was started, or it ended
// at once; on failure the child has ended, or been killed when it would not).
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

#endif // QV_DESKTOP_COMPUTERS_H
