// Shared by the two halves of process control: qvproc.cpp (spawning, the
// start and stop sequences, the start queue, the restart check) and
// qvproc_exit.cpp (signals and the reaping of ended children). Nothing else
// includes it.
#ifndef QVPROC_INTERNAL_H
#define QVPROC_INTERNAL_H

#include <sys/types.h>

#include "core/core.h"

namespace qvproc_internal
{

// How long a stopped client's pair stays open after its SIGINT. A client
// that handles SIGINT (to save its work, say) finishes first; one that
// ignores it is hung up then. Closing at once would send SIGHUP, the lower
// signal, along with SIGINT, and a pending SIGHUP is delivered first.
constexpr int HANGUP_GRACE_MS = 1000;

// qvproc.cpp

// Removes the client's input watch, if any.
void remove_watch(qv_client_t *c);
// Reads the child's exec report without waiting: 1 once it is settled, 0
// while the child has not got that far.
int read_exec_report(qv_client_t *c);
// Closes the client's exec report pipe, if it still has one.
void close_exec_report(unsigned serial);
// Ends the client's first-second check, if it has one; true (and its caller
// in *who) when there was one.
bool end_check(qv_client_t *c, qvproc_caller *who);
// The process p has ended: its parked pair, if any, is closed now.
void release_parked(pid_t p);

// qvproc_exit.cpp

// The line for a child that was reaped within its first second.
void report_already_exited(int idx, qvproc_caller who);
// Reaps every ended child until none is left.
void handle_child_exit();

} // namespace qvproc_internal

#endif // QVPROC_INTERNAL_H
