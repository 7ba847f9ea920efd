// The core's pseudo-terminals, process control, priorities, suspension and the computing
// preferences: part of the core's header (core/core.h includes it; include that one).
#ifndef QV_CORE_PROC_H
#define QV_CORE_PROC_H

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- process control's own table
// What process control keeps of a client's process beside the record (which
// holds only what may be seen): found by the client's serial, made on first
// use, forgotten when the client is removed. A record copied into another
// table has none, so nothing here ever acts on a copy.
struct qvproc_child {
    int pid = 0;             // the process forked for the client and not reaped yet; 0: none
    int ending = 0;          // the pid that was sent its SIGINT (or SIGKILL) by a stop; 0: none
    FILE *ttyfp = nullptr;   // slave side of the pseudo-terminal, write stream
    FILE *ptyfp = nullptr;   // master side of the pseudo-terminal, read stream
    int iotag = 0;           // the input watch on ptyfp: its descriptor + 1, 0 for none
    int exec_failed = 0;     // the current process's exec report until it is reaped: why it
                             // never ran the command (execvp's errno, or the refusal's); 0: it ran
    int restart_pending = 0; // 1 from a Restart's stop until the start that follows the end
    time_t crashes[QVPROC_LOOP_SLOTS] = {}; // the latest crashes, a ring; 0: none
    int next_crash = 0;                     // the ring's slot for the next crash
    // The unfinished output line, joined to the next chunk: its first 160
    // bytes as they came (a NUL among them ends the line when it is parsed),
    // always terminated.
    char partial[QV_LINE_MAX + 1] = {};
    int partial_len = 0;  // bytes kept in partial
    int partial_full = 0; // 1 once bytes beyond the 160th were dropped
    int partial_open = 0; // 1 while a line has begun and not yet ended
};
// Client `serial`'s entry, made (all zero) when it has none.
qvproc_child &qvproc_child_of(unsigned serial);
// Its entry, or null when it has none.
const qvproc_child *qvproc_child_find(unsigned serial);
// 1 while a Restart of client `serial` waits for its process to end.
int qvproc_restart_pending(unsigned serial);
// The remove action's stop of client idx, before its record goes: its process,
// if this program runs one for it, gets its SIGINT as in any stop (a line in
// the log when no signal reaches it); its state is left as it is.
void qvproc_end_client(int idx);

// ---------------------------------------------------------------- pty

// Opens a free pair into child->ptyfp (master, "r") and child->ttyfp (slave,
// "w"), both close-on-exec; returns ptyfp, or null (reported on standard
// output) with the entry untouched.
FILE *pty_alloc(qvproc_child *child);
// Closes the pair and clears both fields; harmless when there is none.
void pty_close(qvproc_child *child);

// The input watches of the masters (pty_watch.cpp): one epoll set behind a
// single main-loop source, one read (input_callback) per ready master per
// iteration. Watches master fd for client `serial`.
void qvpty_watch(int fd, unsigned serial);
// Ends the watch of master fd, if it reads for client `serial` (0: for any
// client); harmless when there is none. Call it before the master closes.
void qvpty_unwatch(int fd, unsigned serial);
// Masters watched now.
int qvpty_watch_count();

// ---------------------------------------------------------------- qvproc

// The boot clock (CLOCK_BOOTTIME): never set back or forth, and it counts
// the time the computer slept. In microseconds, and in seconds (the form of
// time(), for qvproc_clock).
gint64 qv_boot_clock_us();
time_t qv_boot_clock(time_t *out);
// A moment of qvproc_clock as the wall-clock time it was (0 stays 0), and a
// wall-clock time as a moment of qvproc_clock: how a moment crosses to a
// process that shares no boot clock with this one, which keeps the time
// between two moments whatever either wall clock says.
time_t qvproc_wall_of(time_t moment);
time_t qvproc_moment_of(time_t wall);
// Seconds until the SIGKILL of client c's stop under way (0 when it is due),
// or -1 when none is due.
long long qvproc_kill_in(const qv_client_t *c);

// Why the client start sequence runs: the user started this one client, all
// clients were started at once, or the restart check restarts a crashed one.
// Decides its messages and its steps.
enum qvproc_caller { QVPROC_BY_USER, QVPROC_ALL, QVPROC_RESTART_CHECK };

// qvproc_init could not set up signal handling (no self-pipe).
enum { QV_RC_NO_SIGNALS = 60 };

// Installs the handler for SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD and SIGINT and
// the main-loop watch on its self-pipe. Safe to call again.
qv_rc qvproc_init();
// Ends, with a line in the log, what an earlier run that was killed outright
// left running of its clients (their process groups, as recorded in the
// user's runtime folder): before the first client starts.
void qvproc_end_leftovers();
// Only records the signal; qvproc_dispatch_signals does the work.
void qvproc_signal_handler(int sig);
// A child of this process that someone else reaps (GLib, for a GSubprocess):
// the child-exit handling leaves it alone, so that its exit status goes to
// its owner, until qvproc_child_reaped says its owner has it.
void qvproc_child_not_ours(pid_t pid);
void qvproc_child_reaped(pid_t pid);
// How often the restart check runs (seconds); the countdowns count to its ticks.
enum { QVPROC_RESTART_PERIOD_S = 10 };
// Timer callback: queues the restart of crashed clients whose delay has
// passed; always 1.
int qvproc_restart_check(void *data);
// Registers the 10-second restart check in the main loop.
void qvproc_restart_timer_start();
// When the restart check next runs, on qvproc_clock; 0 before it is registered.
time_t qvproc_next_restart_check();
// A window attached to an engine: when the engine's restart check next runs
// (0: not known), for the countdowns it shows.
void qvproc_follow_restart_check(time_t when);
// Runs child->seticmd on a new pty pair, in a session of its own with the pty
// as its controlling terminal, whose reads never wait (nobody types there: a
// read finds end of file); returns once forked, without waiting: 0, or
// 2 (no memory), 4 (no pty pair), 20 (no command).
qv_rc qvproc_client_spawn(qv_client_t *child);
// Removes the watch, sends SIGINT (SIGKILL if that cannot be sent) and takes
// the pair from the client's entry; the pair closes, hanging the client up, when its
// process ends or a second later, and a process that still runs
// qvproc_kill_after_s() after the SIGINT gets SIGKILL, to its whole process
// group, with a line in the log. 1 when neither signal could be sent.
qv_rc qvproc_client_terminate(qv_client_t *client);
// Seconds from a Stop's SIGINT to its SIGKILL: [stop] kill-after-seconds.
int qvproc_kill_after_s();
// Empties the start queue and terminates every client that has a process
// this program runs.
void cleanup();
// At the program's end: the same sequence for the clients that cleanup
// stopped, waited for: up to hangup_ms for them to end, then the hang-up of
// those still running, then SIGKILL for those that outlive the kill grace.
void qvproc_finish_stops(int hangup_ms);
// Gives back everything the client holds besides its texts: its place in the
// start queue, its first-second check, its input watch and its pty pair.
void qvproc_client_release(qv_client_t *client);

// The client start sequence for client idx, in the form of its caller: the
// spawn, then, one second later (or at the child's death, if sooner),
// Working or the caller's "already exited" line.
void qvproc_start_sequence(int idx, qvproc_caller who);
// Clients waiting in the start queue.
int qvproc_queue_length();
// 1 when Start would take client c: Stopped, Crashed or Stopping (its start
// then waits for the end of its process, as a Restart does), and not already
// on its way to starting.
int qv_client_startable(const qv_client_t *c);
// The user's Start and Stop of one client, and Start all and Stop all.
void qvproc_user_start(int idx);
void qvproc_user_stop(int idx);
void qvproc_start_all();
void qvproc_stop_all();
// Runs the work of signals that arrived since the last call (main loop).
void qvproc_dispatch_signals();
// Restart: a client with a process (or on its way to one) is stopped and
// started again once its process has ended; one without is started.
void qvproc_restart(int idx);
// Seconds that must pass after client c's death before the restart check
// takes it: its delay, or in a crash loop the loop's wait.
long long qvproc_restart_wait(const qv_client_t *c);
// "crash loop: 6 crashes in 9 min" while client c is in a crash loop, else empty.
std::string qvproc_loop_text(const qv_client_t *c);

// ---------------------------------------------------------------- qvprio
// Each client's priority (priority.cpp): "Run at: normal / low / idle
// priority". The run-control file does not hold it: it is kept in the
// settings file, by the client's host label and command (what identifies a
// client from one run to the next), under [priority]. A client read from the
// run-control file without one runs at normal priority; a client added from
// now on defaults to idle priority. It applies from the client's next start.

enum {
    QV_PRIORITY_NORMAL = 0, // as quorvane itself
    QV_PRIORITY_LOW = 1,    // nice 10
    QV_PRIORITY_IDLE = 2,   // nice 19, and the idle scheduling class where allowed
};
// The nice value of a priority.
int qvprio_nice(int priority);
// The settings file's word for a priority ("normal", "low", "idle"), and the
// priority a word names (-1 for none).
const char *qvprio_word(int priority);
int qvprio_from_word(const char *word);
// The settings file's key of client idx: a digest of its host label and
// command, with the number of earlier clients that share both.
std::string qvprio_key(int idx);
// Gives every client its kept priority (normal where none is kept); after
// the run-control file was read.
void qvprio_load_all();
// Sets client idx's priority and keeps it: 0, or 1 for a bad index or value.
qv_rc qvprio_set(int idx, int priority);
// Forgets what is kept under `key` (a client removed, or renamed).
void qvprio_forget(const std::string &key);
// Every client's key, with its serial, in the table's order.
using qvprio_keys_t = std::vector<std::pair<unsigned, std::string>>;
qvprio_keys_t qvprio_keys();
// After clients were added, removed, moved or changed (keys taken before
// with qvprio_keys): each client whose key changed keeps its own priority
// under its new key, and a key that no client has now is forgotten. A
// client's priority follows the client, not its place among its twins.
void qvprio_rekey(const qvprio_keys_t &before);

// ---------------------------------------------------------------- qvsuspend
// Suspending clients (suspend.cpp): a local client's whole process group is
// stopped (SIGSTOP) and later continued (SIGCONT), which keeps its work where
// a Stop would lose what it did since its last checkpoint. A client is
// suspended while the user wants it so, or while a computing preference
// wants every local client so. A suspended client shows Suspended, is neither
// stalled nor silent, is never restarted, and is continued before it is
// stopped or ended. A client run through ssh is never suspended: stopping the
// local ssh would leave the remote client running.

// Why the user cannot suspend (suspend 1) or resume (0) client c now, in
// English words marked with N_() (shown through _()); null when it can.
const char *qvsuspend_refusal(const qv_client_t *c, int suspend);
// 1 when client c can be suspended at all: its command does not run ssh.
int qvsuspend_possible(const qv_client_t *c);
// The user suspends (on 1) or resumes (on 0) client idx: 0, or 1 when that is
// refused (said in the log with the reason). A resumed client stays stopped
// while a computing preference holds it.
qv_rc qvsuspend_by_user(int idx, int on);
// The computing preferences' reasons in force now (QV_SUSPEND_POLICY bits);
// every client follows at once.
void qvsuspend_set_policy(int reasons);
int qvsuspend_policy();
// The reasons that want client c suspended now (0: none), whether or not it
// has a process to suspend.
int qvsuspend_reasons(const qv_client_t *c);
// Stops or continues client idx's process group as its reasons say; a client
// without a confirmed running process is left alone.
void qvsuspend_apply(int idx);
// Client c's process is about to be stopped or ended: its group is continued
// (after the signal that ends it, so that it meets that signal first) and its
// suspension ends. Harmless when it is not suspended.
void qvsuspend_release(qv_client_t *c);
// Client c's process was reaped: its suspension, if any, is over.
void qvsuspend_reaped(qv_client_t *c);
// Client c's work clock (microseconds): qvfacts_clock() less every moment it
// has spent suspended, so that the time between two readings is time it
// could work. Never goes back.
gint64 qvsuspend_work_clock(const qv_client_t *c);
// The same at the moment `now` of qvfacts_clock.
gint64 qvsuspend_work_at(const qv_client_t *c, gint64 now);
// The note's words for client c's suspension, in the user's language
// ("suspended by you", "on
// battery", "computer in use", "outside 18:00–08:00, resumes at 18:00"),
// or for a client that a preference would suspend but cannot be ("not
// suspended: runs through ssh"); empty when there is nothing to say.
std::string qvsuspend_note(const qv_client_t *c);

// ---------------------------------------------------------------- qvpolicy
// The computing preferences (policy.cpp), in settings.ini's [computing]:
// suspend-in-use and idle-minutes, suspend-on-battery, hours-only with
// hours-from and hours-to ("HH:MM", local time; the window may cross
// midnight). Each is off by default. Watchers above the core tell what the
// computer is doing; the core decides, every two seconds, at each news and
// at each change of a preference, which reasons hold, and the suspension
// acts on them.

struct qvpolicy_prefs {
    bool in_use = false;  // suspend while the computer is in use
    int idle_minutes = 3; // ... until it has been idle this long
    bool battery = false; // suspend while on battery
    bool hours = false;   // run only between `from` and `to`
    int from = 18 * 60;   // minutes since midnight
    int to = 8 * 60;
};
// The preferences as the settings hold them (defaults for what is missing
// or damaged).
qvpolicy_prefs qvpolicy_read();
// "18:30" as minutes since midnight, or -1 when it is not such a time.
int qvpolicy_parse_time(const char *text);
// The reasons (QV_SUSPEND_POLICY bits) that hold at wall-clock time `now`,
// with the power source (`battery` 1 on battery, 0 on mains, -1 not known)
// and the time since the last input (`idle` in us, -1 not known): nothing
// holds for what is not known.
int qvpolicy_reasons(const qvpolicy_prefs &p, time_t now, int battery, gint64 idle);
// The note's words while the hours hold a client, in the user's language:
// "outside 18:00–08:00, resumes at 18:00".
std::string qvpolicy_hours_note(const qvpolicy_prefs &p);
// What the watchers tell: the power source (1 battery, 0 mains, -1 not
// known), and the time since the last input (us; -1 not known). Each
// decides anew at once.
void qvpolicy_set_on_battery(int on);
void qvpolicy_set_idle(gint64 us);
// 1 while "suspend while in use" is on: the idle watcher need not ask otherwise.
int qvpolicy_wants_idle();
// Decides now and hands the reasons to the suspension.
void qvpolicy_update();
// Decides now and every two seconds from the main loop.
void qvpolicy_start();

#endif // QV_CORE_PROC_H
