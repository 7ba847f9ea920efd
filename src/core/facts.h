// The core's the facts of each client, and the output reader and parser: part of the core's header
// (core/core.h includes it; include that one).
#ifndef QV_CORE_FACTS_H
#define QV_CORE_FACTS_H

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------- qvfacts
// Why and when: each client's exit cause, restart countdown, stall notice and
// process facts, in words for the list's Note column, the details window and
// the log. Durations come from qvfacts_clock, times of day and the restart
// check from qvproc_clock.

// The clock of durations in microseconds: the boot clock (qv_boot_clock_us),
// unless a test drives it.
extern gint64 (*qvfacts_clock)();

// The stall rule, on the client's work clock (its suspended time left out):
// a client that has reported progress in its current work
// unit is stalled once no report came for QVFACTS_STALL_FACTOR times the
// longest gap between its reports in that unit, and never sooner than
// QVFACTS_STALL_FLOOR_S; while that gap is not known yet (one report so far,
// and the unit's start not seen), after QVFACTS_STALL_UNKNOWN_S.
enum {
    QVFACTS_STALL_FACTOR = 4,
    QVFACTS_STALL_FLOOR_S = 300,
    QVFACTS_STALL_UNKNOWN_S = 1800,
};
// Separator between the parts of a note.
#define QVFACTS_NOTE_SEP " \xc2\xb7 "

// The facts' listener on the event stream (registering itself as the program
// starts):
// spawns, exits, output and progress.
void qvfacts_listener(const qv_event_t &ev, void *data);
// A new process was forked for client c; `automatic` when the restart check
// started it.
void qvfacts_spawned(qv_client_t *c, int automatic);
// Client idx's process was reaped with this status word (exec_errno not 0
// when it could not run its command): notes how and when.
void qvfacts_reaped(int idx, int wait_status, int exec_errno);
// After the exit line of client idx's process: a crash (an end the user did
// not ask for) is reported with its cause and when the client restarts.
void qvfacts_report_exit(int idx);
// Client idx's output arrived.
void qvfacts_output(int idx);
// Client idx reports `percent` done (called by its setter before it stores it).
void qvfacts_completed(int idx, float percent);

// The cause of an ended process in a few words: "exit 3", "killed by
// SIGSEGV", "ssh failed: <ssh's last line>", "could not run: <reason>".
// exec_errno is not 0 when the command could not be run; cmd is the command
// line, last_line the process's last output line (either may be null).
// for_people: in the user's language (0: the English words, as the history
// keeps them).
void qvfacts_exit_cause(char *buf, size_t len, int wait_status, int exec_errno, const char *cmd,
                        const char *last_line, int for_people = 1);
// Seconds until the restart check starts client c again (0 when it is due),
// or -1 when no restart is pending.
long long qvfacts_restart_in(const qv_client_t *c);
// 1 when the command runs ssh (its first word names a program called ssh).
int qvfacts_runs_ssh(const char *cmd);
// 1 when a process of this command that ended so failed in ssh itself (it
// could not connect, or was refused), not in the client it runs.
int qvfacts_ssh_failed(int wait_status, int exec_errno, const char *cmd);
// Seconds since client c's last progress report when it is stalled, else -1.
long long qvfacts_stalled_for(const qv_client_t *c);
// The note's words for a stalled client c ("no progress for 12 min") and 1;
// an empty text and 0 when it is not stalled.
int qvfacts_stall_text(const qv_client_t *c, char *buf, size_t len);
// Who estimates the time left for a client's unit (the history registers
// itself when it opens): the note's words for it and 1, or 0 when unknown.
// Null: nobody, and the note says nothing of it.
extern int (*qvfacts_time_left_text)(int idx, char *buf, size_t len);
// Seconds since client c's last output (or its start) when it has been
// silent for [watch] silence-minutes while running, else -1; on its work
// clock, so that its suspended time is no silence.
long long qvfacts_silent_for(const qv_client_t *c);
// The note's words for a silent client c ("no output for 45 min") and 1; an
// empty text and 0 when it is not silent.
int qvfacts_silence_text(const qv_client_t *c, char *buf, size_t len);
// 1 when client c needs the user's eye: Crashed, Not responding or Waiting,
// or (unless the user stopped it) in a crash loop, stalled or silent.
int qvfacts_trouble(const qv_client_t *c);
// What the user should know about client idx, parts joined by " · ", what
// comes next first: its crash loop, "starting…" (queued, or in its first
// second) or its restart countdown, then why it ended (ssh's reason alone,
// and cut to the note's room, unless `whole`), then a silence, a stall or
// the time left. Empty while all is well. 1 for a bad index (buf then empty).
qv_rc qv_client_note(int idx, char *buf, size_t len, int whole = 0);

// The texts of the details window's Process section.
typedef struct qvfacts_process {
    char pid[32];          // the process id, or "not running"
    char started[64];      // local date and time of the last start, or "never"
    char running[64];      // how long it has been running, or "not running"
    char restarts[16];     // automatic restarts since quorvane started
    char last_exit[288];   // cause and local time of the last exit, or "none"
    char next_restart[64]; // "in 7:48", or why there is none
    char last_output[64];  // "12 s ago", or "none yet"
} qvfacts_process_t;
// Fills the Process texts of client idx: 0, or 1 for a bad index.
qv_rc qvfacts_process_texts(int idx, qvfacts_process_t *out);

// ---------------------------------------------------------------- qvparse
// Output reader and parser: core code, named after the window module.

// The most one read of a client's output takes.
enum { QVPARSE_READ_MAX = 16384 };
// GLib input watch on a client's pty master; data carries the client serial.
// Returns FALSE (ends the watch) only once the client is gone.
gboolean input_callback(gint fd, GIOCondition condition, gpointer data);
// Splits a chunk of client idx's output into lines for parse_line; an
// unfinished last line is kept in the record and joined to the next chunk.
// Returns 1 when such a line is kept, 0 otherwise.
qv_rc parse_buffer(const char *buf, int len, int idx);
// Parses the kept unfinished line of client idx as a whole line (its output
// has ended).
void parse_flush(int idx);
// Forgets a client's unfinished line: called when its process is spawned.
void parse_reset(qv_client_t *client);
// Turns one line (at most 160 characters, cut at its first CR in place) into
// changes of client idx and the totals.
qv_rc parse_line(char *line, int idx);
// Prints the unrecognised-line report on standard output.
void parse_bail(const char *line);

#endif // QV_CORE_FACTS_H
