// The work-unit history: kept in SQLite across runs, one row per unit, per
// process exit and per totals line, written on those events only (never per
// output line). It listens to the core's events.
#ifndef QV_HISTORY_H
#define QV_HISTORY_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"

// ---------------------------------------------------------------- qvhist
// Work-unit history, kept in SQLite across runs: one row per unit, per process
// exit and per totals line, written on those events only (never per line).

// History could not be opened; the program goes on without it.
enum { QV_RC_NO_HISTORY = 71 };
// A read of the history failed for the moment (a lock, an I/O error): what
// shows it says so and tries again later.
enum { QV_RC_HISTORY_UNAVAILABLE = 73 };
#define QVHIST_DAYS 30

// The database's default path: $XDG_DATA_HOME/quorvane/history.db.
std::string qvhist_default_path();
// Opens the database at `path` (null: the default), creating folder, file and
// schema when missing, and bringing an older schema up to date: 0, or 71
// when history is off (said once at level 4 with the reason and what to do).
// A file locked by another program is waited for: recording starts once the
// lock clears (0 then, and qvhist_waiting() says 1 meanwhile).
qv_rc qvhist_open(const char *path);
// Ends the units still open as stopped, writes what waits (giving a lock a
// moment), stops any export and closes the database.
void qvhist_close();
// 1 while history is on: recording, or waiting for a lock.
int qvhist_active();
// 1 while recording waits for a lock on the file; the events meanwhile are
// kept in memory, at most QVHIST_MAX_WAITING of them (later ones are lost,
// and counted in the log when recording resumes).
int qvhist_waiting();
#define QVHIST_MAX_WAITING 10000
// Writes the events that wait for a lock now (the retry timer does this every
// second): how many still wait.
int qvhist_flush();
// Why history is off, "" when it is not.
const char *qvhist_off_reason();
// Why the last read failed, "" when it did not.
const char *qvhist_unavailable_reason();
// The database's path as last opened.
const char *qvhist_path();
// The database's size on disk (with its write-ahead log) in bytes; -1 when
// unknown.
gint64 qvhist_file_size();
// Moves whenever something was recorded: what shows history redraws then.
unsigned qvhist_generation();
// Another process recorded in the same file (the engine a view shows): moves
// the generation as a record of this one's would.
void qvhist_recorded_elsewhere();
// This process shows a history another process keeps (a window attached
// to an engine): it records nothing and removes nothing, it only reads.
// Off again (tests) it removes by keep-days once more; recording is
// qvhist_attach's.
void qvhist_follow_elsewhere(int on);

// The retention setting, [history] keep-days in settings.ini (a row of the
// settings table, so also in Preferences): units (and exits and totals lines)
// older than this many days are removed, a little at a time; 0, the default,
// keeps everything. A value that is not valid is said once and taken as 0.
int qvhist_keep_days();
// The retention setting was changed: a pass begins now under the new value
// (when the history is open).
void qvhist_keep_days_changed();
// Removes one batch of what the retention setting no longer keeps: 1 while
// more remains (the program runs it from a timer; tests call it).
int qvhist_prune_step();

// Listens to the core's events and gives the notes their time left, without
// a database yet (qvhist_open does this first). Safe to call again.
void qvhist_attach();
// The history's listener on the event stream.
void qvhist_listener(const qv_event_t &ev, void *data);
// What the listener records of client idx's events.
void qvhist_unit_data(int idx);
void qvhist_progress(int idx);
void qvhist_unit_done(int idx);
void qvhist_totals(int idx);
void qvhist_process_exit(int idx, int status);
void qvhist_client_removed(int idx);

// Seconds left for client idx's current unit: 1, or 0 when unknown.
int qvhist_time_left(int idx, double *seconds);
// "41% · about 4 h 20 min left"; "" when no unit is in progress.
void qvhist_progress_text(int idx, char *buf, size_t size);
// Seconds client idx has worked on its current unit (suspensions left out):
// 1, or 0 when none is open (in a view: as its engine last said, grown since).
int qvhist_unit_elapsed(int idx, double *seconds);
// Client idx's current unit as the two above see it: 1 with its progress
// (< 0 not known yet) and its seconds left (< 0 unknown), or 0 with none open.
int qvhist_unit_now(int idx, double *pct, double *left);
// The same of a client whose history another process keeps (the engine a
// view shows), as that process said it just now: from then on the two above
// answer from it, the time left going down as time passes.
void qvhist_follow_unit(unsigned serial, int open, double pct, double left, double elapsed);

// The figures of one client. Unknown numbers are negative, unknown times 0.
typedef struct qvhist_stats {
    int units_24h, units_7d, units_30d; // units finished in the last 24 h, 7 and 30 days
    double units_per_day;               // over the last 7 days
    double mean_unit;                   // seconds per unit
    gint64 last_finished;               // seconds since the epoch
    int totals_known;                   // the client's own last totals line:
    int total_units;
    double cpu_hours;
    gint64 totals_at;
    int per_day[QVHIST_DAYS]; // units finished per local day, oldest first, today last
} qvhist_stats_t;
// Fills *s for client idx: 0, 1 for a bad index, 71 when history is off, 73
// when the read failed (the time per unit of this run is still given). A
// copy of another computer's client has nothing here: 0, all unknown.
qv_rc qvhist_client_stats(int idx, qvhist_stats_t *s);
// The figures of several clients together (a computer's, or every
// computer's): the counts, units per day and CPU hours added up (those
// known), the time per unit weighted by each one's units in 7 days (equally
// when none has any), the latest last unit and totals line.
qvhist_stats_t qvhist_stats_sum(const std::vector<qvhist_stats_t> &each);

// ---- the CSV export: every client's figures, every recorded unit and every
// recorded run of exits. The figures are read at once; the units and exits
// are streamed to the file by a thread of their own, so that the window
// answers and memory stays flat however long the history is. The file
// replaces the old one atomically, and only when it is complete.

// With other computers listed, the statistics have a first column that
// says whose each client is: this computer's clients under `here`, then
// the others' figures as their engines gave them. (The units and exits are
// this computer's file's.)
struct qvhist_other_figures {
    std::string computer, host, command;
    qvhist_stats_t stats;
};
struct qvhist_fleet_export {
    std::string here;
    std::vector<qvhist_other_figures> others;
};
// Writes the export at once, in this thread: 0, or 1 with *error (g_free it).
qv_rc qvhist_export_csv(const char *path, char **error, const qvhist_fleet_export *fleet = nullptr);
// How an export ended.
enum { QVHIST_EXPORT_DONE = 0, QVHIST_EXPORT_FAILED = 1, QVHIST_EXPORT_CANCELLED = 2 };
// Called from the main loop once an export has ended: how, and an error
// message (for a failure; "" otherwise).
typedef void (*qvhist_export_done_fn)(int how, const char *error, void *data);
// Starts an export to path: its number, which names it to
// qvhist_export_progress and qvhist_export_cancel until `done` is called; or
// 0 with *error (g_free it) when no file can be made beside path.
unsigned qvhist_export_start(const char *path, qvhist_export_done_fn done, void *data, char **error,
                             const qvhist_fleet_export *fleet = nullptr);
// How far it has come, 0 to 1; -1 for a number no export under way has.
double qvhist_export_progress(unsigned job);
// Stops it; `done` follows with QVHIST_EXPORT_CANCELLED (the old file stays).
void qvhist_export_cancel(unsigned job);

// ---- the command line's listing: `quorvane --history`

struct qvhist_listing {
    std::string path;   // the database; "" for the default
    bool csv = false;   // the export's units section instead of aligned text
    bool json = false;  // a JSON array instead, one object per unit
    gint64 since = 0;   // only units started at or after this (seconds); 0: all
    std::string client; // only the units of clients with this label or command
};
// Prints the recorded units, reading the file without changing it (whether
// or not an instance records into it): 0 done, 1 failed, 2 no such client;
// what went wrong is said on err.
int qvhist_list_units(const qvhist_listing &what, FILE *out, FILE *err);

// One recorded unit as the listing shows it, read from this computer's file
// or from another computer's engine. Texts are the file's bytes.
struct qvhist_unit_row {
    gint64 id = 0; // its row: units are read in pages by id
    std::string host, command, account;
    gint64 started = 0, finished = 0; // seconds since the epoch; 0: none
    bool has_wall = false;            // the time worked is known...
    double wall = 0;                  // ...in seconds
    std::string source, recorded_on, coords, base_freq;
    bool has_ended = false; // false: in progress
    std::string ended;      // "done", "crashed", "stopped" or "unknown"
};
// Reads one page of the units `what` selects (its path, since and client;
// the format is the printer's): those whose id is above `after`, at most
// `limit` (0: all), in the order of their ids. 0, with *more set when others
// follow, and the labels of the selected clients in *hosts (unless null);
// or 1 (the file could not be read) or 2 (no such client) with *why.
int qvhist_read_units(const qvhist_listing &what, gint64 after, int limit,
                      std::vector<qvhist_unit_row> *rows, bool *more,
                      std::vector<std::string> *hosts, std::string *why);
// Prints units as the listing does, as aligned text, CSV or JSON (what.csv,
// what.json): the heading at once, sized for the labels in `hosts`, a line
// per put(), and the end at finish().
class qvhist_unit_printer
{
  public:
    qvhist_unit_printer(const qvhist_listing &what, FILE *out,
                        const std::vector<std::string> &hosts);
    ~qvhist_unit_printer();
    qvhist_unit_printer(const qvhist_unit_printer &) = delete;
    qvhist_unit_printer &operator=(const qvhist_unit_printer &) = delete;
    qvhist_unit_printer(qvhist_unit_printer &&) = delete;
    qvhist_unit_printer &operator=(qvhist_unit_printer &&) = delete;
    // False once the reader has gone away (a pager quit): nothing more to say.
    bool put(const qvhist_unit_row &u);
    // Ends the listing: false when it could not be written out.
    bool finish();

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// qvhist: wall time for the times recorded and shown, monotonic time for
// durations, both in microseconds (g_get_real_time, qv_boot_clock_us).
extern gint64 (*qvhist_wall_clock)();
extern gint64 (*qvhist_mono_clock)();

#endif // QV_HISTORY_H
