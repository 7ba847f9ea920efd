// The core: the client table, the run-control file, the settings, the
// pseudo-terminals, process control, the output reader and parser, the facts
// of each client, the log store, the event stream and the actions. GLib only;
// it names nothing of the layers above it (history, desktop, window): they
// listen to its events and change the clients through its actions.
#ifndef QV_CORE_H
#define QV_CORE_H

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Result code of the program's own functions: 0 is success. Each code means
// one thing: the core's are below and beside their modules (60 signals, 70
// saving the log); 71 and up belong to the layers above (71 the history, 72
// the session bus).
typedef unsigned int qv_rc;

enum {
    QV_RC_OK = 0,
    QV_RC_BAD_INDEX = 1,
    QV_RC_NO_MEMORY = 2,
    QV_RC_NO_PTY = 4,
    QV_RC_NO_COMMAND = 20,
    QV_RC_RC_FILE = 30,
    QV_RC_NOT_EXPANDED = 50,
};

// Diagnostic levels: one bit per message.
enum {
    QV_LVL_CUTE = 1,
    QV_LVL_INFO = 2,
    QV_LVL_WARN = 4,
    QV_LVL_ERROR = 8,
    QV_LVL_FATAL = 16,
    QV_LVL_DIAG = 32,
    QV_LVL_DUMP = 64,
};

// Client states, indexes into qv_state_list.
enum {
    QV_STATE_STOPPED = 0,
    QV_STATE_WORKING = 1,
    QV_STATE_TRANSFERRING = 2,
    QV_STATE_CRASHED = 3,
    QV_STATE_NOT_RESPONDING = 4,
    QV_STATE_WAITING = 5,
    QV_STATE_SUSPENDED = 6, // its process (group) is stopped (SIGSTOP) until resumed
};
// How many states there are: qv_state_list's length.
#define QV_STATE_COUNT 7

// Where a client stands in being started by process control.
enum {
    QV_START_IDLE = 0,     // not being started
    QV_START_QUEUED = 1,   // waiting its turn in the start queue
    QV_START_CHECKING = 2, // forked, in the first second that decides Working or Crashed
};

#define QV_MAX_CLIENTS 256
// Longest line handed to parse_line, not counting the terminator.
#define QV_LINE_MAX 160

// What is known of a client's process and progress beyond its state, kept
// once, by qvfacts (from the events of process control and the parser); all
// zero in a fresh record.
typedef struct qv_client_facts {
    time_t started_at;   // qvproc_clock() at the current or last spawn; 0: never
    gint64 started_mono; // qvfacts_clock() at the same moment; 0: never
    int restarts;        // automatic restarts since quorvane started
    int exited;          // 1 once a process of this client was reaped
    time_t ended_at;     // qvproc_clock() when the last one was reaped
    int exit_status;     // its raw status word, as waitpid gave it
    int exec_errno;      // why it could not run its command (an errno); 0: it could
    gint64 output_mono;  // qvfacts_clock() at the last output read; 0: none yet
    gint64 heard_work;   // the client's work clock at its last output, or its start
    int unit_open;       // 1 once progress was reported in the current work unit
    float reported;      // the percentage last reported in the unit
    gint64 mark_mono;    // the unit's last progress mark (its start or a report), on the
                         // client's work clock (qvsuspend_work_clock); 0: none
    gint64 pace;         // longest gap between two marks of the unit (us of work); 0: not
                         // known yet
} qv_client_facts_t;

// Why a client is suspended: one bit per reason, the user's own and those of
// the computing preferences (which act on local clients only).
enum {
    QV_SUSPEND_USER = 1,    // "suspended by you"
    QV_SUSPEND_BATTERY = 2, // "on battery"
    QV_SUSPEND_IN_USE = 4,  // "computer in use"
    QV_SUSPEND_HOURS = 8,   // outside the hours it may run
    QV_SUSPEND_POLICY = QV_SUSPEND_BATTERY | QV_SUSPEND_IN_USE | QV_SUSPEND_HOURS,
};

// A client's suspension, kept by process control (suspend.cpp); all zero in
// a fresh record. Times are qvfacts_clock()'s.
typedef struct qv_client_suspend {
    int by_user;      // 1 while the user wants it suspended (until Resume, or its end)
    int stopped;      // 1 while its process group is stopped
    int reasons;      // QV_SUSPEND_* bits that stopped it, while stopped
    int resume_state; // the state it takes again when continued
    gint64 since;     // when the current suspension began
    gint64 total;     // suspended time so far (us) of every process of this client, closed
                      // suspensions only: the client's work clock leaves it out
} qv_client_suspend_t;
// Crashes that make a crash loop are remembered up to this many.
#define QVPROC_LOOP_SLOTS 64

// A client's crashes and its crash loop, kept by process control
// (proc_loop.cpp); all zero in a fresh record. Times are qvproc_clock()'s.
typedef struct qv_client_loop {
    time_t crashes[QVPROC_LOOP_SLOTS]; // the latest crashes, a ring; 0: none
    int next;                          // the ring's slot for the next crash
    int in_loop;                       // 1 while the client is in a crash loop
    int loop_crashes;                  // crashes in the loop, those that made it included
    time_t loop_first;                 // the first of them
    time_t loop_last;                  // the latest
    int wait;                          // in a loop: seconds its next restart waits
    time_t run_since;                  // when its current process started; 0: none runs
} qv_client_loop_t;

// One managed client. Text fields are owned copies: null means absent,
// which is not the same as an empty text.
typedef struct qv_client {
    int index; // always equal to its slot in qv_client_list
    char *hostname;
    char *seticmd;
    char *account;
    char *version;
    char *platform;
    char *coords;
    char *recdate;
    char *source;
    char *basefreq;
    int autores;
    int delay;
    int died;
    int user_stopped;
    int state;
    float completed;
    float dop_shift_rt;
    float last_shift;
    int fft_len;
    int units_done;
    int total_units; // the client's own count of units processed, from its last totals line
    float cpu_time;
    int remove_work;
    int pid;
    FILE *ttyfp; // slave side of the pseudo-terminal, write stream
    FILE *ptyfp; // master side of the pseudo-terminal, read stream
    int iotag;   // GLib source id of the input watch on ptyfp, 0 for none

    // Process control's own state of the client's process. All zero in a
    // fresh record; how and when it started and ended is in `facts`.
    int start_phase;     // QV_START_IDLE, QV_START_QUEUED or QV_START_CHECKING
    int exec_failed;     // the current process's exec report until it is reaped: why it never
                         // ran the command (execvp's errno, or the refusal's); 0: it ran
    int restart_pending; // 1 from a Restart's stop until the start that follows the end
    char *task;
    qv_client_facts_t facts;
    qv_client_suspend_t suspend;
    int priority; // QV_PRIORITY_*: how its processes are scheduled from their next start
    qv_client_loop_t loop;

    // Stable identity: never reused, never changed, follows the record when
    // a removal moves it down. Callbacks that outlive a removal (input watch,
    // details window, Edit dialog) hold this, never an index or a pointer.
    unsigned serial;

    // The client's unfinished output line, joined to its next chunk: its
    // first 160 bytes as they came (a NUL among them ends the line when it
    // is parsed), always terminated.
    char partial[QV_LINE_MAX + 1];
    int partial_len;  // bytes kept in partial
    int partial_full; // 1 once bytes beyond the 160th were dropped
    int partial_open; // 1 while a line has begun and not yet ended

    // The client's last complete output line that is not empty once cut at
    // its first CR, so cut; empty until there is one and again after each
    // spawn. Says why a client ended (ssh's refusal, a crash message).
    char last_line[QV_LINE_MAX + 1];
} qv_client_t;

#include "core/events.h" // IWYU pragma: export
#include "core/text.h"   // IWYU pragma: export

// ---------------------------------------------------------------- qvmain
// Program-wide globals (defined in globals.cpp) and the entry point.

extern int setdbgflags;
// 1 once something shows the log (the window, once it is up): dbg then keeps
// its messages in the log store and announces them; before, it prints them on
// standard output.
extern int qvlog_attached;
extern int total_complete;
extern float total_cpu;
extern int session_complete;
extern int clist_host_width;
extern int clist_account_width;
extern int clist_state_width;
extern int clist_units_width;
extern int clist_complete_width;
extern int main_window_width;
extern int main_window_height;
extern const char *const qv_state_list[QV_STATE_COUNT];

// Gives the width and size globals their start-up defaults.
void qvmain_default_globals();

// What this process is, said once by its start-up (mode.cpp): the switches
// that differ between the three are set from it alone.
enum qv_role {
    QV_ROLE_ALONE,  // the engine and its window in one process
    QV_ROLE_ENGINE, // the engine without a window (--headless)
    QV_ROLE_VIEW,   // a window on an engine of another process
};
struct qv_mode {
    qv_role role = QV_ROLE_ALONE;
    // The actions the window and the control object use; null: the core's own.
    qv_actions *actions = nullptr;
    // What ends the main loop once Exit has told every client to stop.
    void (*quit)() = nullptr;
};
// Sets what the mode decides in the core: the actions in use, what Exit's
// end runs, whose settings this process writes (all, the engine's, or a
// view's window's own); in a view, no facts worked out here (the engine's
// arrive with its clients).
void qv_mode_set(const qv_mode &mode);
// From here on the log store keeps every message (something shows or keeps
// the log): qvlog_attached.
void qv_mode_keep_log();
// Prints the usage text on standard output.
void print_usage();

// ---------------------------------------------------------------- diagnostics (diag.cpp)

// Reports a message at one level (one bit); see QV_LVL_*.
void dbg(int level, const char *msg, ...) __attribute__((format(printf, 2, 3)));
// Reports a message about client idx: the log keeps which client it concerns
// (none when idx is not a client's index).
void dbgc(int idx, int level, const char *msg, ...) __attribute__((format(printf, 3, 4)));
// The name of a level, or "UNKNOWN".
const char *levelstr(int level);

// ---------------------------------------------------------------- qvclients

extern qv_client_t qv_client_list[QV_MAX_CLIENTS];
extern int qv_client_idx;

// Claims the next slot: 0 and its index, or 1 and -1 when the table is full.
qv_rc qv_client_new(int *index);
// Claims slot `at` (0 to qv_client_idx + 1) for a new client; the records
// from `at` on move up one slot. 1 and -1 when the table is full or `at` is
// out of range.
qv_rc qv_client_new_at(int at, int *index);
// Gives a freshly claimed record its starting values and a new serial.
qv_rc qv_client_init(qv_client_t *newbie);
// Removes client idx (stopping its process, closing its details window);
// every later record moves down one slot, serial and all.
qv_rc qv_client_del(int idx);
// The record in slot idx, or null (reported at level 8) for a bad index.
qv_client_t *qv_client_get(int idx);
// The current index of the client with this serial, or -1 when it is gone.
int qv_client_find_serial(unsigned serial);

// Setters: check the index (1 and a level-8 message when bad), store the
// value (texts as private copies; null leaves the field absent) and ask for
// the redraws of what shows the field.
qv_rc qv_client_set_hostname(int idx, const char *hostname);
qv_rc qv_client_set_seticmd(int idx, const char *seticmd);
qv_rc qv_client_set_account(int idx, const char *account);
qv_rc qv_client_set_platform(int idx, const char *platform);
qv_rc qv_client_set_version(int idx, const char *version);
qv_rc qv_client_set_coords(int idx, const char *coords);
qv_rc qv_client_set_recdate(int idx, const char *recdate);
qv_rc qv_client_set_source(int idx, const char *source);
qv_rc qv_client_set_basefreq(int idx, const char *basefreq);
qv_rc qv_client_set_completed(int idx, float percent);
qv_rc qv_client_increment_work(int idx);
qv_rc qv_client_set_autores(int idx, int flag);
qv_rc qv_client_set_delay(int idx, int value);
qv_rc qv_client_set_remove_work(int idx, int flag);
qv_rc qv_client_set_died(int idx, int flag);
qv_rc qv_client_set_user_stopped(int idx, int flag);
qv_rc qv_client_set_state(int idx, int state);
qv_rc qv_client_set_dop_shift_rt(int idx, float rt);
qv_rc qv_client_set_last_shift(int idx, float last);
qv_rc qv_client_set_fft_len(int idx, float len);
qv_rc qv_client_set_units_done(int idx, int units);
qv_rc qv_client_set_total_units(int idx, int units);
qv_rc qv_client_set_cpu_time(int idx, float cpu);
qv_rc qv_client_set_task(int idx, const char *task);

// ---------------------------------------------------------------- qvrc

// Forgets the file's path, so that the next open settles it again.
qv_rc qvrc_init();
// Loads the file (the default ~/.quorvanerc when none is given): 0, or 30
// when it cannot be opened.
qv_rc qvrc_read(const char *alternatefile);
// Settles the path if needed, creates the file (0600) when it is missing and
// opens it for reading ("r") or for writing from an empty file ("w").
FILE *qvrc_open(const char *alternatefile, const char *mode);
// Applies every line of `in` to the table and the globals; closes `in`.
qv_rc qvrc_parse(FILE *in);
// Rewrites the whole file from the table and the globals, atomically: 0, also
// when no path was ever settled (nothing written), or 30 on failure, which
// leaves the old file as it was.
qv_rc qvrc_save();
// The text after the first `token` in `string`, or null.
char *getval(char *string, int token);

#include "core/facts.h"    // IWYU pragma: export
#include "core/log.h"      // IWYU pragma: export
#include "core/proc.h"     // IWYU pragma: export
#include "core/settings.h" // IWYU pragma: export

// ---------------------------------------------------------------- test hooks
// What the tests drive or reset. The program sets none of these and calls
// none of these functions; each keeps its everyday value or does nothing
// unless a test changes it.

// diag: forgets the mask taken at the first dbg call.
void qvutil_reset_mask();

// qvlogfile: the size past which the file is rotated (QVLOGFILE_ROTATE_BYTES).
extern long qvlogfile_rotate_bytes;

// qvlog: the wall clock of the entries (`time`), and dropping every entry
// (numbering goes on).
extern time_t (*qvlog_clock)(time_t *);
void qvlog_clear();

// qvclients: removes every client without stopping anything.
void qv_client_reset_table();

// qvsettings: writes what is pending, then reads and writes `path` from now
// on (null: the default file) and forgets what was loaded.
void qvsettings_use_file(const char *path);

// pty: the folder searched for BSD-style devices ("/dev"); and whether a
// search that finds no pair takes one from the system's pseudo-terminal
// multiplexer (1; tests set 0 to see the search alone).
extern const char *pty_dev_dir;
extern int pty_system_fallback;

// qvproc: the clock of crash times, start times and the restart check
// (`time`); how long a new process must live before its client is Working
// (1000 ms), and the gap between two starts taken from the start queue
// (100 ms).
extern time_t (*qvproc_clock)(time_t *);
extern int qvproc_check_ms;
extern int qvproc_queue_gap_ms;

// qvpolicy: the wall clock of the hours (`time`), and forgetting what the
// watchers told and the timer (the clock back to `time`).
extern time_t (*qvpolicy_clock)(time_t *);
void qvpolicy_reset();

// qvparse: the message that decides `line`, without acting on it: its place
// (1 to 31) in the order in which messages are tried, 0 for a line that
// parse_line would report as unrecognised, -1 for a line that is empty once
// cut at its first CR.
int parse_row(const char *line);

#endif // QV_CORE_H
