// The work-unit history: kept in SQLite across runs, one row per unit, per
// process exit and per totals line, written on those events only (never per
// output line). It listens to the core's events.
#ifndef QV_HISTORY_H
#define QV_HISTORY_H

#include "core/core.h"

// ---------------------------------------------------------------- qvhist
// Work-unit history, kept in SQLite across runs: one row per unit, per process
// exit and per totals line, written on those events only (never per line).

// History could not be opened; the program goes on without it.
enum { QV_RC_NO_HISTORY = 71 };
#define QVHIST_DAYS 30

// Opens the database at `path` (null: $XDG_DATA_HOME/quorvane/history.db),
// creating folder, file and schema when missing: 0, or 70 when history is off
// (said once at level 4 with the reason).
qv_rc qvhist_open(const char *path);
// Ends the units still open as stopped and closes the database.
void qvhist_close();
// 1 while history is recorded.
int qvhist_active();
// Why history is off, "" when it is not.
const char *qvhist_off_reason();
// The database's path as last opened.
const char *qvhist_path();
// Moves whenever something was recorded: what shows history redraws then.
unsigned qvhist_generation();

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
// Fills *s for client idx: 0, 1 for a bad index, 70 when history is off
// (the time per unit of this run is still given).
qv_rc qvhist_client_stats(int idx, qvhist_stats_t *s);
// Writes every client's figures and every recorded unit as CSV to path,
// atomically: 0, or 1 with *error (g_free it).
qv_rc qvhist_export_csv(const char *path, char **error);

// qvhist: wall time for the times recorded and shown, monotonic time for
// durations, both in microseconds (g_get_real_time, g_get_monotonic_time).
extern gint64 (*qvhist_wall_clock)();
extern gint64 (*qvhist_mono_clock)();

#endif // QV_HISTORY_H
