// Shared by the files of the history: db.cpp (the connection, its statements
// and transactions, turning history off, opening), record.cpp (what the
// core's events write), figures.cpp (time left and per-client figures) and
// export.cpp (the CSV file). Nothing else includes it.
#ifndef QVHIST_DB_H
#define QVHIST_DB_H

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "history/history.h"

namespace qvhist_internal
{

const gint64 usec = 1000000;
const gint64 day_s = 86400;
const double min_covered = 1.0; // percent of a unit below which no rate is read

struct stmt_finalizer {
    void operator()(sqlite3_stmt *s) const
    {
        sqlite3_finalize(s);
    }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

struct db_closer {
    void operator()(sqlite3 *d) const
    {
        sqlite3_close_v2(d);
    }
};

// The connection and its prepared statements, released together (the
// statements first). Prepared once, then reset and bound for each use.
struct hist_db {
    std::unique_ptr<sqlite3, db_closer> db;
    std::unordered_map<const char *, stmt_ptr> stmts; // keyed by the SQL's address

    // The statement for `sql`, reset and unbound; null on error.
    sqlite3_stmt *prepare(const char *sql)
    {
        auto it = stmts.find(sql);
        if (it != stmts.end()) {
            sqlite3_reset(it->second.get());
            sqlite3_clear_bindings(it->second.get());
            return it->second.get();
        }
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
            SQLITE_OK)
            return nullptr;
        stmts.emplace(sql, stmt_ptr(s));
        return s;
    }

    std::string error() const
    {
        return sqlite3_errmsg(db.get());
    }
};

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

// Where one client's current unit stands, in memory.
struct hist_unit {
    bool open = false;
    sqlite3_int64 row = 0;   // its row, 0 while not written
    gint64 started = 0;      // wall clock, seconds
    gint64 started_mono = 0; // monotonic, microseconds
    double pct_first = -1;   // first progress point of this unit in this run
    gint64 mono_first = 0;
    double pct_last = -1; // latest progress point
    gint64 mono_last = 0;
    bool data_dirty = false; // data lines seen since the row was last written
};

// What the history keeps in memory about one client (by serial).
struct hist_client {
    sqlite3_int64 id = 0;  // its clients row, 0 while not resolved
    std::string host, cmd; // the label and command the row was resolved for
    hist_unit unit;
    double past_wall = 0; // seconds worked on past units (last 30 days)...
    double past_pct = 0;  // ...for this many percent of units
};

inline const char *text_or_empty(const char *t)
{
    return t != nullptr ? t : "";
}

// db.cpp

// The open database, null while history is off.
extern std::unique_ptr<hist_db> hdb;
// Moves whenever something was recorded (qvhist_generation).
extern unsigned generation;

// The wall clock in seconds.
gint64 wall_s();
// Runs one writing statement to its end; false (history off) on error.
bool run(const char *sql, std::initializer_list<hist_val> vals);
// Steps a reading statement to its next row: true for a row; false at the
// end or on error (then history is off).
bool next_row(sqlite3_stmt *s);
// A prepared reading statement with its values bound, or null (history off).
sqlite3_stmt *query(const char *sql, std::initializer_list<hist_val> vals);

// One transaction for one event: begun here, committed by commit(), rolled
// back if the event's writing failed part way.
struct hist_tx {
    bool ok;
    hist_tx();
    hist_tx(const hist_tx &) = delete;
    hist_tx &operator=(const hist_tx &) = delete;
    hist_tx(hist_tx &&) = delete;
    hist_tx &operator=(hist_tx &&) = delete;
    bool commit();
    ~hist_tx();
};

// record.cpp

// What is kept in memory about each client, by serial.
extern std::unordered_map<unsigned, hist_client> hclients;

// Says which client a report concerns: null for a bad index.
const qv_client_t *client_at(int idx);
// The row of client c without changing anything; *exact tells whether label
// and command both matched. 0 when it has none.
sqlite3_int64 find_client(const qv_client_t *c, bool *exact);
// Loads the time spent on this client's recent units, for its rate.
void load_past(hist_client &h);

// figures.cpp

// The part of a unit covered by the progress seen in this run, in percent.
double covered(const hist_unit &u, double pct_end);

} // namespace qvhist_internal

#endif // QVHIST_DB_H
