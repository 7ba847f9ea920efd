// Shared by the files of process control: proc_spawn.cpp (the child's side
// of a spawn, spawning and terminating, the exec reports, the stops under
// way), proc_start.cpp (the start sequence and its first-second check, the
// start queue, the user's and all-client actions, Restart, the restart check),
// proc_loop.cpp (crash loops) and proc_exit.cpp (signals and the reaping of
// ended children). Nothing else includes it.
#ifndef QVPROC_INTERNAL_H
#define QVPROC_INTERNAL_H

#include <sys/types.h>

#include "core/core.h"

namespace qvproc_internal
{

// How long a stopped client's pair stays open after its SIGINT. A client
// that handles SIGINT (to save its work, say) finishes first; one that
// ignores it is hung up then. Closing at once would send SIGHUP, the lower
// signal, along with SIGINT, and a pending SIGHUP is delivered first. One
// that ignores the hang-up too gets SIGKILL once [stop] kill-after-seconds
// have passed since its SIGINT.
constexpr int HANGUP_GRACE_MS = 1000;

// proc_table.cpp

// Whether this program runs client c's current process (a copied record's
// process is never acted on).
bool runs_process(const qv_client_t *c);

// proc_spawn.cpp

// Removes the client's input watch, if any.
void remove_watch(qv_client_t *c);
// Reads the child's exec report without waiting: 1 once it is settled, 0
// while the child has not got that far.
int read_exec_report(qv_client_t *c);
// Closes the client's exec report pipe, if it still has one.
void close_exec_report(unsigned serial);
// The process p has ended: if it was being stopped, its pair (if still
// open) closes and its SIGKILL is called off.
void release_parked(pid_t p);

// proc_start.cpp

// The host label for messages; a client may have none.
const char *host_of(const qv_client_t *c);
// Ends the client's first-second check, if it has one; true (and its caller
// in *who) when there was one.
bool end_check(qv_client_t *c, qvproc_caller *who);
// Takes the client out of the start queue: true when it was waiting there.
bool dequeue_start(qv_client_t *c);

// proc_loop.cpp

// Client c crashed (its death just stamped): counted, and its loop entered
// or its wait doubled. True when this crash made the loop.
bool loop_note_crash(qv_client_t *c);
// Says in the log that client idx entered a crash loop, and announces it.
void loop_entered(int idx);
// A process of client c was forked: its run without a crash begins.
void loop_started(qv_client_t *c);
// The user starts client c: its loop, if any, and its crashes are forgotten.
void loop_user_start(qv_client_t *c);
// Ends client idx's loop once it has run loop-minutes without a crash.
void loop_check(int idx);

// proc_exit.cpp

// The line for a child that was reaped within its first second.
void report_already_exited(int idx, qvproc_caller who);
// Reaps every ended child until none is left.
void handle_child_exit();

} // namespace qvproc_internal

#endif // QVPROC_INTERNAL_H
