// Shared by the files of process control: proc_exec.cpp (the child's side
// of a spawn), proc_spawn.cpp (spawning and terminating, the exec reports,
// the stops under way), proc_table.cpp (process control's own table),
// proc_start.cpp (the start sequence and its first-second check, the start
// queue, the user's and all-client actions, Restart, the restart check),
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

// proc_exec.cpp

// 255 words and the null entry that ends them.
constexpr int ARGV_SLOTS = 256;

// What the child runs, prepared before the fork so that the child itself only
// makes async-signal-safe calls.
struct exec_plan {
    char *argv[ARGV_SLOTS];
    const char *refusal; // a line written instead of running anything, or null
    int refusal_errno;   // the number the failure lines then show
    int nice;            // the nice value the command runs at (0: as the program)
    bool idle_class;     // whether it asks for the idle scheduling class too
    int fd_limit;        // descriptors to close by hand where close_range is missing
    pid_t parent;        // the program's own pid: the child ends if it is gone already
};
// Splits the command `copy` (which the words then point into) at spaces
// (runs of spaces are one separator, leading and trailing ones give no word).
// A command without a space is the program name as it stands, even when
// empty. More than 255 words, or none at all, is refused rather than run cut
// short or without a name.
void plan_exec(exec_plan *plan, char *copy);
// Makes a read on the client's terminal (its slave) find nothing at once.
void answer_nothing(int slave);
// The child between fork and exec: never returns.
[[noreturn]] void run_child(const exec_plan *plan, int slave, int report);

// proc_table.cpp

// Whether this program runs client c's current process (a copied record's
// process is never acted on).
bool runs_process(const qv_client_t *c);

// proc_groups.cpp

// Client process group `pgid` (its leader, just forked) is recorded in a
// small file of its own, so that a run of the program that follows one
// killed outright ends what that one left running.
void group_record(pid_t pgid);
// The group's leader was reaped, or is no longer ours: its record goes.
void group_forget(pid_t pgid);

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
