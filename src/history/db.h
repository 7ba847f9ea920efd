// Shared by the files of the history: db.cpp (the connection, its statements,
// the state of the history and the queue of writes), schema.cpp (the schema
// and its migrations), record.cpp (what the core's events write),
// figures.cpp (time left and per-client figures), export.cpp (the CSV file,
// written off the main loop), listing.cpp (the units for the command line)
// and prune.cpp (retention). Nothing else includes it, except tests.
#ifndef QVHIST_DB_H
#define QVHIST_DB_H

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "history/history.h"

namespace qvhist_internal
{

const gint64 usec = 1000000;
const gint64 day_s = 86400;
const double min_covered = 1.0; // percent of a unit below which no rate is read

// One value to bind: a text (null for SQL NULL), an integer or a real.
struct hist_val {
    enum { NUL, INT, REAL, TEXT } kind;
    sqlite3_int64 i = 0;
    double d = 0;
    const char *t = nullptr;
    hist_val(std::nullptr_t) : kind(NUL) {}
    hist_val(const char *text) : kind(text ? TEXT : NUL), t(text) {}
    hist_val(const std::string &text) : kind(TEXT), t(text.c_str()) {}
    hist_val(gint64 v) : kind(INT), i(v) {}
    hist_val(int v) : kind(INT), i(v) {}
    hist_val(long long v) : kind(INT), i(v) {}
    hist_val(double v) : kind(REAL), d(v) {}
};

// The first failure met on a connection since it was last cleared.
struct failure {
    int rc = SQLITE_OK;
    std::string message;
    explicit operator bool() const
    {
        return rc != SQLITE_OK;
    }
};

// A lock held by another connection or process: waited out, never fatal.
bool is_lock(int rc);

// One SQLite connection and its prepared statements. A failed step never
// closes it: the failure is noted, and whoever started the operation (the
// queue of writes, a public reader) decides what follows once every
// statement it used is done. Statements keep their connection alive (they
// hold a shared pointer to it), so nothing a caller holds is ever freed
// under it.
class conn
{
  public:
    conn(sqlite3 *db, std::string path);
    ~conn();
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    conn(conn &&) = delete;
    conn &operator=(conn &&) = delete;

    sqlite3 *raw() const
    {
        return db_;
    }
    const std::string &path() const
    {
        return path_;
    }
    const failure &failed() const
    {
        return fail_;
    }
    void clear()
    {
        fail_ = failure{};
    }
    // Keeps rc as the failure when it is the first one.
    void note(int rc);
    // Runs SQL that returns nothing (may be several statements).
    bool exec(const char *sql);
    sqlite3_int64 last_rowid() const
    {
        return sqlite3_last_insert_rowid(db_);
    }

  private:
    friend class stmt;
    // A prepared statement for sql that nobody uses; given back after use.
    sqlite3_stmt *take(const char *sql);
    void give_back(const char *sql, sqlite3_stmt *s);

    sqlite3 *db_;
    std::string path_;
    std::unordered_map<const char *, sqlite3_stmt *> idle_; // by the SQL's address
    failure fail_;
};
using conn_ptr = std::shared_ptr<conn>;

// A statement in use: prepared (or taken from the connection's cache) and
// bound when made, reset and given back when it goes. A failure to prepare,
// bind or step is noted on the connection; row() and run() then say false.
class stmt
{
  public:
    stmt(conn_ptr c, const char *sql, std::initializer_list<hist_val> vals = {});
    ~stmt();
    stmt(const stmt &) = delete;
    stmt &operator=(const stmt &) = delete;
    stmt(stmt &&) = delete;
    stmt &operator=(stmt &&) = delete;

    // The next row: true; false at the end or on a failure.
    bool row();
    // Runs the statement to its end: true without a failure.
    bool run();
    sqlite3_int64 i64(int col) const
    {
        return sqlite3_column_int64(s_, col);
    }
    double real(int col) const
    {
        return sqlite3_column_double(s_, col);
    }
    const char *text(int col) const
    {
        return reinterpret_cast<const char *>(sqlite3_column_text(s_, col));
    }
    bool null(int col) const
    {
        return sqlite3_column_type(s_, col) == SQLITE_NULL;
    }

  private:
    conn_ptr c_;
    const char *sql_;
    sqlite3_stmt *s_ = nullptr;
    bool over_ = false;
};

inline const char *text_or_empty(const char *t)
{
    return t != nullptr ? t : "";
}

// ---- db.cpp: the state of the history

// The connection while history is on (recording, or waiting for a lock).
extern conn_ptr hdb;
// Moves whenever something was recorded (qvhist_generation).
extern unsigned generation;

// The wall clock in seconds.
gint64 wall_s();
// Client c's work clock in microseconds: the monotonic clock less the time
// the client has spent suspended, so that a unit's time, its rate and the
// time since its last progress count only time it could work.
gint64 work_us(const qv_client_t *c);

// One write of one event, run in a transaction with the other writes of its
// main-loop iteration (or of its own): false on a failure (noted on the
// connection). It may run later than the event (while the file is locked),
// so it carries copies of everything it writes, and may run more than once
// (a lock at its commit, or another write's failure, undoes it).
using write_fn = std::function<bool(const conn_ptr &)>;
// Queues a write and runs what waits, unless the file is locked: at once,
// or, while the main loop dispatches, together with the other writes of the
// dispatch as soon as it is over.
void submit(write_fn fn);
// Runs the writes that wait: the retry timer's work (qvhist_flush).
void flush();

// The connection for a reader in the windows, cleared of old failures; null
// while history is off or not yet set up.
conn_ptr reader();
// Ends a read: 0, or QV_RC_HISTORY_UNAVAILABLE when it failed (said once
// until a read succeeds again).
qv_rc finish_read(const conn_ptr &c);

// A text for people made with a printf format (one marked for translation):
// the sentences the history says in the log and on the command line.
std::string text_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- schema.cpp

// Sets the open connection up: WAL, the schema made (new file) or brought
// to this version, units left open by an earlier run marked unknown. False
// with the failure noted on c, or with *why set (a file that is not ours).
// A reader (elsewhere()) changes nothing: the file is its keeper's to make,
// bring up to date and mend; a schema its keeper has not made yet is read
// as it is (the reads fail for the moment and are tried again).
bool setup_schema(const conn_ptr &c, std::string *why);
extern const int schema_version;

// ---- record.cpp

// What the writes know of a client's row in the clients table, shared by the
// writes of its events (which may run after the client is gone).
struct client_ref {
    sqlite3_int64 id = 0;    // its row, 0 while not resolved
    std::string host, cmd;   // the label and command the row was resolved for
    unsigned long epoch = 0; // resolved while no write had failed since: see record.cpp
    double past_wall = 0;    // seconds worked on past units (last 30 days)...
    double past_pct = 0;     // ...for this many percent of units
};

// Where one client's current unit stands, in memory.
struct hist_unit {
    bool open = false;
    // Its row, 0 while not written; filled by the write that inserts it.
    std::shared_ptr<sqlite3_int64> row;
    bool row_asked = false;  // that write was submitted
    gint64 started = 0;      // wall clock, seconds
    gint64 started_mono = 0; // the client's work clock (work_us), microseconds
    double pct_first = -1;   // first progress point of this unit in this run
    gint64 mono_first = 0;
    double pct_last = -1; // latest progress point
    gint64 mono_last = 0;
    bool data_dirty = false; // data lines seen since the row was last written
};

// What the history keeps in memory about one client (by serial).
struct hist_client {
    std::shared_ptr<client_ref> ref = std::make_shared<client_ref>();
    hist_unit unit;
};

// What is kept in memory about each client, by serial.
extern std::unordered_map<unsigned, hist_client> hclients;

// Which client a report concerns: null for a bad index.
const qv_client_t *client_at(int idx);
// The row of the client named host and cmd (whose serial is `self`) without
// changing anything; *exact tells whether label and command both matched.
// 0 when it has none.
sqlite3_int64 find_client(const conn_ptr &c, unsigned self, const std::string &host,
                          const std::string &cmd, bool *exact);
// The time spent on this client's recent units, for its rate.
void load_past(const conn_ptr &c, sqlite3_int64 id, double *wall, double *pct);
// Ends every open unit as stopped (the program ends) and forgets the clients.
void end_all_units();
// A write failed and was undone: rows it resolved may not exist.
void forget_resolutions();

// ---- figures.cpp

// The part of a unit covered by the progress seen in this run, in percent.
double covered(double pct_first, double pct_end);

// ---- export.cpp: shared with the command line's listing

// Local times for machines ("2026-12-16 03:40:00"), the same as
// qv_text_date_time gives, with the time zone's offset worked out once per
// stretch of time in which it does not change rather than per timestamp.
class local_times
{
  public:
    void append(std::string &out, gint64 t);

  private:
    gint64 lo_ = 1, hi_ = 0; // [lo_, hi_): the offset is offset_ all through
    long offset_ = 0;
};

// The units' CSV heading and one unit of sql_units (the columns in order).
extern const char *const sql_units;
void csv_units_heading(std::string &out);
void csv_unit(std::string &out, const stmt &q, local_times &times);
void csv_unit(std::string &out, const qvhist_unit_row &u, local_times &times);
// One CSV field from outside text, quoted when it needs it.
void csv_text(std::string &out, const char *text);
// Stops the exports under way and waits for their threads (the history closes).
void stop_exports();

// ---- prune.cpp

// Starts removing what is older than the retention setting keeps, a little
// at a time from the main loop (nothing when everything is kept).
void prune_start();
void prune_stop();
// True while another process keeps this history (the engine a view shows):
// this one reads only.
bool elsewhere();

} // namespace qvhist_internal

#endif // QVHIST_DB_H
