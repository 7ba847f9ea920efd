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

// ---------------------------------------------------------------- qvlog
// The log's entries: the newest QVLOG_MAX messages reported to the log pane,
// each with its time, level and the client it concerns. The pane shows a
// filtered view of them; filters never change what is kept.

#define QVLOG_MAX 50000

typedef struct qvlog_entry {
    guint64 seq;     // running number from 1, never reused
    time_t time;     // wall-clock time it was recorded
    int level;       // the level it was reported at
    unsigned serial; // the client it concerns, 0 for none
    char *text;      // the message as reported, owned by the store
    int earlier;     // 1 for an entry of the last run, read back from the log file
} qvlog_entry_t;

// Level filters: every message, warnings and errors, errors only.
enum {
    QVLOG_LEVELS_ALL = -1,
    QVLOG_LEVELS_WARNINGS = QV_LVL_WARN | QV_LVL_ERROR | QV_LVL_FATAL,
    QVLOG_LEVELS_ERRORS = QV_LVL_ERROR | QV_LVL_FATAL,
};

// Keeps one message (dropping the oldest beyond QVLOG_MAX); returns the new entry.
const qvlog_entry_t *qvlog_add(int level, unsigned serial, const char *text);
// Keeps one message and announces it (QV_EV_LOG); returns the new entry.
const qvlog_entry_t *qvlog_report(int level, unsigned serial, const char *text);
// Keeps one message of the last run (read back from the log file) with its
// own time, marked `earlier`; announced like any other.
const qvlog_entry_t *qvlog_add_earlier(time_t when, int level, unsigned serial, const char *text);
// Keeps one message with its own time and mark (a window attached to an
// engine keeps the engine's entries so) and announces it.
const qvlog_entry_t *qvlog_report_at(time_t when, int level, unsigned serial, const char *text,
                                     int earlier);
// Entries kept, and entry i of them (0 the oldest), or null past the end.
int qvlog_count();
const qvlog_entry_t *qvlog_at(int i);
// The sequence number of the oldest entry kept (the next one's when empty).
guint64 qvlog_first_seq();
// Whether a filter shows an entry: levels is one of QVLOG_LEVELS_*, serial
// the one client shown or 0 for every client and the messages about none.
int qvlog_shows(const qvlog_entry_t *e, int levels, unsigned serial);
// One entry as a line of a saved log: date, time, level name, text.
char *qvlog_format_entry(const qvlog_entry_t *e);
// A saved log could not be written.
enum { QV_RC_LOG_SAVE = 70 };
// Writes the entries a filter shows to path, atomically: 0, or 70 (reported,
// with the reason in *error when error is not null) when it cannot be written;
// a failed save leaves an existing file as it was.
qv_rc qvlog_save(const char *path, int levels, unsigned serial, GError **error);

// ---------------------------------------------------------------- qvlogfile
// The log file: every entry of the log store also appended, one line each, to
// $XDG_STATE_HOME/quorvane/quorvane.log by a thread of its own (the main loop
// never waits on the disk). Each line is tab-separated: local time with its
// offset (ISO 8601), level name, client index at the time (or -), host
// label, text (backslash, tab, CR and LF escaped). "#start" and "#end" lines
// mark each run. Past QVLOGFILE_ROTATE_BYTES the file becomes quorvane.log.1
// (the older ones moving up to .QVLOGFILE_KEEP, the oldest dropped): at most
// 5 MiB in all.

#define QVLOGFILE_NAME "quorvane.log"
enum {
    QVLOGFILE_ROTATE_BYTES = 1024 * 1024,
    QVLOGFILE_KEEP = 4,
    QVLOGFILE_QUEUE_MAX = 20000, // lines waiting for the disk; beyond, counted and dropped
    QVLOGFILE_LAST_RUN = 200,    // entries of the last run shown at a start
};
// The log file could not be opened.
enum { QV_RC_LOG_FILE = 74 };

// One line of the file, read back.
enum { QVLOGFILE_MARK_START = 1, QVLOGFILE_MARK_END = 2 };
struct qvlogfile_record {
    int mark = 0; // QVLOGFILE_MARK_* for a run's mark, 0 for an entry
    time_t time = 0;
    int level = 0;
    int index = -1; // the client's index when it was written, -1 for none
    std::string host;
    std::string text; // without its line end
};

// $XDG_STATE_HOME/quorvane, and the file in `dir` (null: that folder).
std::string qvlogfile_default_dir();
std::string qvlogfile_path(const char *dir);
// One entry as a line of the file, with its line end.
std::string qvlogfile_format(time_t when, int level, int index, const char *host, const char *text);
// Reads one line of the file: 1, or 0 for a line that is neither an entry nor a mark.
int qvlogfile_parse(const char *line, qvlogfile_record *out);
// Starts appending this run's entries to the file in `dir` (null: the
// default; made 0700 when missing): 0, or 74 (said at level 4) when it cannot
// be opened, and the run goes on without it.
qv_rc qvlogfile_open(const char *dir);
// Waits until every entry so far is written (tests, and before a rotation is checked).
void qvlogfile_flush();
// Writes what waits and the run's end mark, and stops the thread.
void qvlogfile_close();
// 1 while entries are being written to the file.
int qvlogfile_active();
// The last run's final entries in the file of `dir` (at most max, oldest first).
int qvlogfile_read_last_run(const char *dir, int max, std::vector<qvlogfile_record> &out);
// Puts the last run's final entries into the log store, marked earlier,
// between a heading and "This run begins here.": how many (0: nothing added).
// Each goes to the client of this run with the same host label, if any.
int qvlogfile_load_previous(const char *dir, int max);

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

// ---------------------------------------------------------------- qvsettings
// Settings the run-control file does not hold, in a key file under
// $XDG_CONFIG_HOME/quorvane/settings.ini. Every one of them is a row of the
// table (settings_table.cpp) with its kind, its default, its title and the
// line that explains it; the Preferences dialog is made from that table. The
// one exception is [priority], one key per client (see qvprio), set from the
// Add/Edit dialog.

enum qvsettings_kind {
    QVSET_BOOL,   // true or false
    QVSET_INT,    // a whole number from min to max
    QVSET_CHOICE, // one of the values of `choices`
    QVSET_STRING, // any text
};
struct qvsettings_def {
    const char *group;
    const char *key;
    qvsettings_kind kind;
    const char *fallback;    // the default, as the file writes it ("true", "10", "all")
    int min;                 // QVSET_INT: the smallest value allowed
    int max;                 // QVSET_INT: the largest
    const char *unit;        // QVSET_INT: what it counts ("minutes", N_()); null for nothing
    const char *choices;     // QVSET_CHOICE: "value|Label;value|Label"
    int shown;               // 1: the Preferences dialog offers it
    const char *title;       // its name in the Preferences dialog (N_(), as the next)
    const char *explanation; // one line: what it does
};
// The table: every setting, in the order the Preferences dialog shows them.
const qvsettings_def *qvsettings_table(int *count);
// The row of a setting, or null when the table has none.
const qvsettings_def *qvsettings_find(const char *group, const char *key);

// The value of a setting of the table: the file's when it is there and
// valid, else the table's default. A value that is there but not valid (not
// a number, out of range, not one of the choices) is said once in the log.
int qvsettings_int(const char *group, const char *key);
int qvsettings_bool(const char *group, const char *key);
std::string qvsettings_text(const char *group, const char *key);
// Says once in the log that the value of a setting is not valid (why: in
// the user's language) and that its default is used; for values whose check
// belongs to their user, such as a time of day.
void qvsettings_damaged(const char *group, const char *key, const char *why);

// A setting's value, or `fallback` when it is unset or not of that type (a
// value of the wrong type is said once in the log).
int qvsettings_get_bool(const char *group, const char *key, int fallback);
int qvsettings_get_int(const char *group, const char *key, int fallback);
// A copy of a text setting (g_free it), or null when unset.
char *qvsettings_get_string(const char *group, const char *key);
// Store a value for this run at once and announce it (QV_EV_SETTING); the
// file is written once the changes pause (QVSETTINGS_SAVE_DELAY_MS after the
// first of them), so a burst of changes costs one write. Always 0: a write
// that fails is said then, at level 4, and the values stay for this run.
qv_rc qvsettings_set_bool(const char *group, const char *key, int value);
qv_rc qvsettings_set_int(const char *group, const char *key, int value);
qv_rc qvsettings_set_string(const char *group, const char *key, const char *value);
// Removes a setting (written as a set is, once the changes pause); always 0.
qv_rc qvsettings_remove(const char *group, const char *key);
enum { QVSETTINGS_SAVE_DELAY_MS = 1000 };
// Writes the changes not yet written, now (the program's end): 0, or 30
// (said at level 4) when the file cannot be written.
qv_rc qvsettings_flush();
// How many times the file has been written since the program started.
int qvsettings_writes();
// From now on changes are kept in memory and told, but never written: in a
// window attached to an engine, the engine keeps the file.
void qvsettings_keep_in_memory();

// ---------------------------------------------------------------- pty

// Opens a free pair into child->ptyfp (master, "r") and child->ttyfp (slave,
// "w"), both close-on-exec; returns ptyfp, or null (reported on standard
// output) with the record untouched.
FILE *pty_alloc(qv_client_t *child);
// Closes the client's pair and clears both fields; harmless when it has none.
void pty_close(qv_client_t *child);

// ---------------------------------------------------------------- qvproc

// Who runs the client start sequence; decides its messages and its steps.
enum qvproc_caller { QVPROC_POPUP, QVPROC_MASS, QVPROC_RESTART };

// qvproc_init could not set up signal handling (no self-pipe).
enum { QV_RC_NO_SIGNALS = 60 };

// Installs the handler for SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD and SIGINT and
// the main-loop watch on its self-pipe. Safe to call again.
qv_rc qvproc_init();
// Only records the signal; qvproc_dispatch_signals does the work.
void qvproc_signal_handler(int sig);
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
// the pair from the record; the pair closes, hanging the client up, when its
// process ends or a second later, and a process that still runs
// qvproc_kill_after_s() after the SIGINT gets SIGKILL, to its whole process
// group, with a line in the log. 1 when neither signal could be sent.
qv_rc qvproc_client_terminate(qv_client_t *client);
// Seconds from a Stop's SIGINT to its SIGKILL: [stop] kill-after-seconds.
int qvproc_kill_after_s();
// Empties the start queue and terminates every client that has a process.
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
// 1 when Start would take client c: Stopped or Crashed, and not already on
// its way to starting.
int qv_client_startable(const qv_client_t *c);
// Pop-up Start, Stop, Start all and Stop all, as the window's handlers run them.
void qvproc_popup_start(int idx);
void qvproc_popup_stop(int idx);
void qvproc_mass_start();
void qvproc_mass_stop();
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

// ---------------------------------------------------------------- qvfacts
// Why and when: each client's exit cause, restart countdown, stall notice and
// process facts, in words for the list's Note column, the details window and
// the log. Durations come from qvfacts_clock, times of day and the restart
// check from qvproc_clock.

// Monotonic clock in microseconds; g_get_monotonic_time unless a test drives it.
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

// The facts' listener on the event stream (registered by the core itself):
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
