// The core: the client table, the run-control file, the settings, the
// pseudo-terminals, process control, the output reader and parser, the facts
// of each client, the log store, the event stream and the actions. GLib only;
// it names nothing of the layers above it (history, desktop, window): they
// listen to its events and change the clients through its actions.
#ifndef QV_CORE_H
#define QV_CORE_H

#include <glib.h>

#include <cstdarg>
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
    QV_STATE_STOPPING = 7,  // stopped by the user, its process not ended yet
};
// How many states there are: qv_state_list's length.
#define QV_STATE_COUNT 8

// Where a client stands in being started by process control.
enum {
    QV_START_IDLE = 0,     // not being started
    QV_START_QUEUED = 1,   // waiting its turn in the start queue
    QV_START_CHECKING = 2, // forked, in the first second that decides Working or Crashed
};

// Longest host label and command a client takes from the dialog or a
// window's Add and Edit, in characters (at most four bytes each, well within
// a line of the run-control file).
#define QV_CLIENT_TEXT_MAX 255
// Longest line handed to parse_line, not counting the terminator.
#define QV_LINE_MAX 160

// What is known of a client's process and progress beyond its state, kept
// once, by qvfacts (from the events of process control and the parser); all
// zero in a fresh record.
typedef struct qv_client_facts {
    time_t started_at;   // qvproc_wall_clock() at the current or last spawn, for showing; 0: never
    gint64 started_mono; // qvfacts_clock() at the same moment; 0: never
    int restarts;        // automatic restarts since quorvane started
    int exited;          // 1 once a process of this client was reaped
    time_t ended_at;     // qvproc_wall_clock() when the last one was reaped, for showing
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

// A client's crash loop, kept by process control (proc_loop.cpp); all zero
// in a fresh record. Times are qvproc_clock()'s (the boot clock, in seconds;
// another process receives them as wall-clock times). The crashes behind it are
// process control's own.
typedef struct qv_client_loop {
    int in_loop;       // 1 while the client is in a crash loop
    int loop_crashes;  // crashes in the loop, those that made it included
    time_t loop_first; // the first of them
    time_t loop_last;  // the latest
    int wait;          // in a loop: seconds its next restart waits
    time_t run_since;  // when its current process started; 0: none runs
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
    // When its last process crashed, on qvproc_clock (the boot clock, in
    // seconds), which its restart counts from; 0 while no restart is owed.
    // Another process receives it as a wall-clock time and an age.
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
    // The client's process id: above 0 while one runs, -1 once it ended or
    // could not be forked, 0 before any. Only shown here: the process itself
    // (its terminal, watch, reader and stop) is process control's own, found
    // by the serial, so a copy of this record never acts on it.
    int pid;
    int start_phase; // QV_START_IDLE, QV_START_QUEUED or QV_START_CHECKING
    // While a stop is under way (Stopping): when its process group gets
    // SIGKILL, on qvproc_clock; 0: no SIGKILL is due. Another process
    // receives it as the seconds left.
    time_t kill_at;
    char *task;
    qv_client_facts_t facts;
    qv_client_suspend_t suspend;
    int priority; // QV_PRIORITY_*: how its processes are scheduled from their next start
    // What its process group costs, sampled from /proc for a local client
    // while it runs: percent of one CPU over the last sample, resident memory
    // in KiB; -1: not known (not running, or run through ssh).
    float cpu_pct;
    int mem_kb;
    // While it waits for its server: when it said it tries again, a time of
    // day to show (qvproc_wall_clock()); 0: it named no time.
    int retry_at;
    qv_client_loop_t loop;

    // Stable identity: never reused, never changed, follows the record when
    // a removal moves it down. Callbacks that outlive a removal (input watch,
    // details window, Edit dialog) and process control's own table hold
    // this, never an index or a pointer.
    unsigned serial;

    // Which computer runs it: 0 this one; N > 0 the N-th computer the window
    // lists, whose engine the record is a copy of. Nothing of this process
    // acts on a copy (saves, starts, samples, records or logs it to the
    // file): its own engine does. Set when the copy is made, never changed.
    int computer;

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
extern const char *const qv_state_list[QV_STATE_COUNT];

// Gives the run-control file's layout lines their start-up values.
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
// (none when idx is not a client's index). Kept with the client table, which
// knows the client's serial.
void dbgc(int idx, int level, const char *msg, ...) __attribute__((format(printf, 3, 4)));
// What both do: reports a message at one level about the client with this
// serial (0: none).
void dbg_route(int level, unsigned serial, const char *msg, va_list args);
// The name of a level, or "UNKNOWN".
const char *levelstr(int level);
// A message said before anything kept the log (on standard output only).
struct qvdiag_unkept {
    time_t time;
    int level;
    unsigned serial;
    std::string text;
};
// Such messages, the last 256 at most, given once (the log file takes them
// as it opens); while the sink is set, each goes to it at once instead.
std::vector<qvdiag_unkept> qvdiag_take_unkept();
extern void (*qvdiag_unkept_sink)(int level, unsigned serial, const char *text);

// ---------------------------------------------------------------- qvclients

// The client table's slots, 0 to qv_client_idx in use. It grows as clients
// are added and has no fixed size. A slot never moves: a pointer to one
// stays good while the table grows, and records move between slots only
// when one is added in the middle or removed, as they always did. Slots are
// made on first use and kept for the run, so none is freed while anything
// (even the program's end) may still look at it.
class qv_client_table
{
  public:
    qv_client_t &operator[](int idx) const
    {
        return *slot_[idx];
    }
    // Makes sure slots 0 to idx exist (fresh ones zeroed); false when memory
    // is short, with the table as it was.
    bool reach(int idx);
    // How many slots exist (in use or not).
    int slots() const
    {
        return count_;
    }

  private:
    qv_client_t **slot_ = nullptr;
    int count_ = 0;
    int capacity_ = 0;
};

extern qv_client_table qv_client_list;
extern int qv_client_idx;

// Claims the next slot: 0 and its index, or 1 and -1 when no memory is left
// for it.
qv_rc qv_client_new(int *index);
// Claims slot `at` (0 to qv_client_idx + 1) for a new client; the records
// from `at` on move up one slot. 1 and -1 when `at` is out of range or no
// memory is left.
qv_rc qv_client_new_at(int at, int *index);
// Gives a freshly claimed record its starting values and a new serial.
qv_rc qv_client_init(qv_client_t *newbie);
// Removes client idx and announces it (before and after); every later record
// moves down one slot, serial and all. Only the record goes: process control
// hears the removal and ends what it runs for the client.
qv_rc qv_client_del(int idx);
// The record in slot idx, or null (reported at level 8) for a bad index.
qv_client_t *qv_client_get(int idx);
// The current index of the client with this serial, or -1 when it is gone.
int qv_client_find_serial(unsigned serial);
// Whether slot idx holds a copy of another computer's client (its `computer`
// above 0): what keeps, runs or records this computer's clients leaves it.
bool qv_client_is_copy(int idx);
// Why a client may not take the host label and command of these settings,
// in the user's language, or "" when it may: a new client has a host label,
// and each text given is neither empty nor longer than QV_CLIENT_TEXT_MAX
// characters. (A client may lack a command, as one read from the run-control
// file may; the dialog asks for both.) The dialog's entries keep to the same
// limit; a window's Add and Edit are held to the rule.
std::string qv_client_settings_refusal(const qv_client_settings &s, bool add);

// Setters: check the index (1 and a level-8 message when bad), store the
// value (texts as private copies; null leaves the field absent) and ask for
// the redraws of what shows the field.
#define QV_SETTER_PLAIN_TEXT(NAME, name) qv_rc qv_client_set_##name(int idx, const char *value);
#define QV_SETTER_PLAIN_INT(NAME, name) qv_rc qv_client_set_##name(int idx, int value);
#define QV_SETTER_PLAIN_FLOAT(NAME, name) qv_rc qv_client_set_##name(int idx, float value);
#define QV_SETTER_OWN_INT(NAME, name)
#define QV_SETTER_OWN_FLOAT(NAME, name)
#define QV_SETTER_NONE_PART(NAME, name)
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_SETTER_##setter##_##type(NAME, name)
#include "core/fields.def"
#undef QV_SETTER_PLAIN_TEXT
#undef QV_SETTER_PLAIN_INT
#undef QV_SETTER_PLAIN_FLOAT
#undef QV_SETTER_OWN_INT
#undef QV_SETTER_OWN_FLOAT
#undef QV_SETTER_NONE_PART
// Those that do more than store. A suspended client keeps Suspended until it
// is continued: a state its output gives meanwhile is the one it takes then.
qv_rc qv_client_set_state(int idx, int state);
// The length truncated toward zero, held within int's range (0 for NaN).
qv_rc qv_client_set_fft_len(int idx, float len);
// The client's CPU time from its totals line, announced with its totals.
qv_rc qv_client_set_cpu_time(int idx, float cpu);
// The suspension block (a part the suspend module keeps) and the state it
// leaves the client in, stored together and announced as one change of both:
// the module's stop, continue and change of reasons.
qv_rc qv_client_set_suspend(int idx, const qv_client_suspend_t &suspend, int state);
// One more unit finished by the client and for the session (announced as one).
qv_rc qv_client_increment_work(int idx);

// ---------------------------------------------------------------- the record on the wire
// (wire.cpp) A record as another process (a window attached to an engine) receives it: an a{sv} of
// the fields a mask names, under their keys in the table of fields. Beside the fields,
// QV_WIRE_FACTS carries the process facts, the process id, its exec report and last line, which the
// events of process control change; the suspension and the crash loop go with them.
enum : unsigned {
    QV_WIRE_FACTS = 1U << 30,
    QV_WIRE_ALL = QV_FIELDS_ALL | QV_WIRE_FACTS,
};
// The fields of client idx that `mask` names (an empty a{sv} for a bad index).
GVariant *qv_client_values(int idx, unsigned mask);
// The same entries added to an a{sv} being built.
void qv_client_values_into(GVariantBuilder *builder, int idx, unsigned mask);
// Writes such values into client idx's record as they are, without
// announcing them (a copy's owner tells its listeners what changed): the
// fields written, its texts copied, its moments taken to this machine's clock.
unsigned qv_client_apply_values(int idx, GVariant *values);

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
// The file's lines that lay out the window (its size, its column widths), kept
// for the window layer as numbers under their keys ("window_width",
// "hostname_column_width", ...): the core reads and writes them in their
// places and gives them no meaning. A key the file has no line for reads 0
// and is not kept.
int qvrc_layout(const char *key);
void qvrc_set_layout(const char *key, int value);
// Gives them the values they have before the file is read.
void qvrc_layout_defaults();
// The text after the first `token` in `string`, or null.
char *getval(char *string, int token);

#include "core/facts.h"    // IWYU pragma: export
#include "core/log.h"      // IWYU pragma: export
#include "core/proc.h"     // IWYU pragma: export
#include "core/saves.h"    // IWYU pragma: export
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

// qvproc: the clock of durations and deadlines (crash times, restart due
// times, the restart check, crash loops, the SIGKILL after a stop: the boot
// clock, qv_boot_clock) and the wall clock of the times shown (`time`); how
// long a new process must live before its client is Working (1000 ms), and
// the gap between two starts taken from the start queue (100 ms).
extern time_t (*qvproc_clock)(time_t *);
extern time_t (*qvproc_wall_clock)(time_t *);
extern int qvproc_check_ms;
extern int qvproc_queue_gap_ms;
// qvproc: the folder of the clients' process-group records (null: quorvane
// in the user's runtime folder).
extern const char *qvproc_groups_dir;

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
