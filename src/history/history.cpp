// Work-unit history: every unit each client works on, every process exit and
// every totals line, kept in an SQLite database across runs, and the figures
// drawn from it (units per day, time per unit, time left for the current unit).
//
// Writing happens on events only (a unit begins, its data is complete, it
// ends; a process exits; a totals line), one short transaction each. A
// progress line only updates the client's in-memory progress points. If the
// database cannot be opened or written, history is off for the rest of the
// run: said once, and nothing else changes.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "history/history.h"

gint64 (*qvhist_wall_clock)() = g_get_real_time;
gint64 (*qvhist_mono_clock)() = g_get_monotonic_time;

namespace
{

const int schema_version = 1;
const int busy_timeout_ms = 20; // a locked file means no history, not a frozen window
const gint64 usec = 1000000;
const gint64 day_s = 86400;
const double min_covered = 1.0; // percent of a unit below which no rate is read

const char *const schema_sql =
    "CREATE TABLE clients(id INTEGER PRIMARY KEY, hostname TEXT NOT NULL,"
    " seticmd TEXT NOT NULL);"
    "CREATE TABLE units(id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id), account TEXT,"
    " started INTEGER NOT NULL, finished INTEGER, wall REAL,"
    " pct_start REAL, pct_end REAL,"
    " source TEXT, recdate TEXT, coords TEXT, basefreq TEXT,"
    " ended TEXT CHECK(ended IN ('done','crashed','stopped','unknown')));"
    "CREATE INDEX units_by_client ON units(client, finished, ended);"
    "CREATE TABLE exits(id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id), at INTEGER NOT NULL,"
    " cause TEXT NOT NULL);"
    "CREATE TABLE totals(id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id), at INTEGER NOT NULL,"
    " units INTEGER NOT NULL, cpu_hours REAL NOT NULL);"
    "PRAGMA user_version = 1;";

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

std::unique_ptr<hist_db> hdb;
std::string db_path;
std::string off_reason;
bool off_said = false;
unsigned generation = 1;
std::unordered_map<unsigned, hist_client> hclients;

gint64 wall_s()
{
    return qvhist_wall_clock() / usec;
}

// Turns history off for the rest of the run and says why, once.
void history_off(const std::string &why)
{
    hdb.reset();
    off_reason = why;
    if (!off_said)
        dbg(QV_LVL_WARN, "Work-unit history is off: %s\n", why.c_str());
    off_said = true;
    generation++;
}

// Binds values to the parameters 1..n of s.
bool bind_all(sqlite3_stmt *s, std::initializer_list<hist_val> vals)
{
    int n = 1;
    for (const hist_val &v : vals) {
        int rc = SQLITE_OK;
        switch (v.kind) {
        case hist_val::NUL: rc = sqlite3_bind_null(s, n); break;
        case hist_val::INT: rc = sqlite3_bind_int64(s, n, v.i); break;
        case hist_val::REAL: rc = sqlite3_bind_double(s, n, v.d); break;
        case hist_val::TEXT: rc = sqlite3_bind_text(s, n, v.t, -1, SQLITE_TRANSIENT); break;
        }
        if (rc != SQLITE_OK)
            return false;
        n++;
    }
    return true;
}

// Runs one writing statement to its end; false (history off) on error.
bool run(const char *sql, std::initializer_list<hist_val> vals)
{
    if (!hdb)
        return false;
    sqlite3_stmt *s = hdb->prepare(sql);
    if (s == nullptr || !bind_all(s, vals) || sqlite3_step(s) != SQLITE_DONE) {
        history_off(std::string("cannot write ") + db_path + ": " + hdb->error());
        return false;
    }
    sqlite3_reset(s);
    return true;
}

// One transaction for one event: begun here, committed by commit(), rolled
// back if the event's writing failed part way.
struct hist_tx {
    bool ok;
    hist_tx() : ok(run("BEGIN IMMEDIATE", {})) {}
    hist_tx(const hist_tx &) = delete;
    hist_tx &operator=(const hist_tx &) = delete;
    hist_tx(hist_tx &&) = delete;
    hist_tx &operator=(hist_tx &&) = delete;
    bool commit()
    {
        if (ok && hdb)
            ok = run("COMMIT", {});
        return ok;
    }
    ~hist_tx()
    {
        if (hdb && sqlite3_get_autocommit(hdb->db.get()) == 0)
            sqlite3_exec(hdb->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// Steps a reading statement to its next row: true for a row; false at the
// end or on error (then history is off).
bool next_row(sqlite3_stmt *s)
{
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE && hdb)
        history_off(std::string("cannot read ") + db_path + ": " + hdb->error());
    return false;
}

// A prepared reading statement with its values bound, or null (history off).
sqlite3_stmt *query(const char *sql, std::initializer_list<hist_val> vals)
{
    if (!hdb)
        return nullptr;
    sqlite3_stmt *s = hdb->prepare(sql);
    if (s == nullptr || !bind_all(s, vals)) {
        history_off(std::string("cannot read ") + db_path + ": " + hdb->error());
        return nullptr;
    }
    return s;
}

const char *text_or_empty(const char *t)
{
    return t != nullptr ? t : "";
}

// ---- clients: a client's row is found by label and command together, else
// by its command alone (it was renamed), else by its label alone (its command
// was edited); a match another client of the table has a better claim to is
// not taken.

// True when another client in the table than `self` has this label (by_host)
// or this command.
bool claimed_by_other(const qv_client_t *self, const char *text, bool by_host)
{
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *o = &qv_client_list[i];
        if (o == self)
            continue;
        if (strcmp(text_or_empty(by_host ? o->hostname : o->seticmd), text) == 0)
            return true;
    }
    return false;
}

const char *const sql_client_exact =
    "SELECT id FROM clients WHERE hostname = ?1 AND seticmd = ?2 ORDER BY id DESC LIMIT 1";
const char *const sql_client_by_cmd =
    "SELECT id FROM clients WHERE seticmd = ?1 ORDER BY id DESC LIMIT 1";
const char *const sql_client_by_host =
    "SELECT id FROM clients WHERE hostname = ?1 ORDER BY id DESC LIMIT 1";

sqlite3_int64 first_id(const char *sql, std::initializer_list<hist_val> vals)
{
    sqlite3_stmt *s = query(sql, vals);
    sqlite3_int64 id = 0;
    if (s != nullptr && next_row(s))
        id = sqlite3_column_int64(s, 0);
    if (s != nullptr)
        sqlite3_reset(s);
    return id;
}

// The row of client c without changing anything; *exact tells whether label
// and command both matched. 0 when it has none.
sqlite3_int64 find_client(const qv_client_t *c, bool *exact)
{
    const char *host = text_or_empty(c->hostname);
    const char *cmd = text_or_empty(c->seticmd);
    *exact = true;
    sqlite3_int64 id = first_id(sql_client_exact, {host, cmd});
    if (id != 0 || !hdb)
        return id;
    *exact = false;
    if (!claimed_by_other(c, cmd, false))
        id = first_id(sql_client_by_cmd, {cmd});
    if (id == 0 && hdb && !claimed_by_other(c, host, true))
        id = first_id(sql_client_by_host, {host});
    return id;
}

const char *const sql_past =
    "SELECT total(wall), total(pct_end - pct_start) FROM units WHERE client = ?1"
    " AND finished >= ?2 AND wall IS NOT NULL AND pct_end - pct_start >= ?3";

// Loads the time spent on this client's recent units, for its rate.
void load_past(hist_client &h)
{
    h.past_wall = 0;
    h.past_pct = 0;
    sqlite3_stmt *s = query(sql_past, {h.id, wall_s() - 30 * day_s, min_covered});
    if (s != nullptr && next_row(s)) {
        h.past_wall = sqlite3_column_double(s, 0);
        h.past_pct = sqlite3_column_double(s, 1);
    }
    if (s != nullptr)
        sqlite3_reset(s);
}

// Makes sure h has its clients row for c as c is now named, creating or
// renaming the row as needed. False when history is off.
bool resolve(hist_client &h, const qv_client_t *c)
{
    if (!hdb)
        return false;
    const char *host = text_or_empty(c->hostname);
    const char *cmd = text_or_empty(c->seticmd);
    if (h.id != 0 && h.host == host && h.cmd == cmd)
        return true;
    bool exact = false;
    sqlite3_int64 id = find_client(c, &exact);
    if (!hdb)
        return false;
    if (id == 0) {
        if (!run("INSERT INTO clients(hostname, seticmd) VALUES(?1, ?2)", {host, cmd}))
            return false;
        id = sqlite3_last_insert_rowid(hdb->db.get());
    } else if (!exact && !run("UPDATE clients SET hostname = ?1, seticmd = ?2 WHERE id = ?3",
                              {host, cmd, static_cast<gint64>(id)})) {
        return false;
    }
    bool fresh = h.id != id;
    h.id = id;
    h.host = host;
    h.cmd = cmd;
    if (fresh)
        load_past(h);
    return hdb != nullptr;
}

hist_client &hclient(const qv_client_t *c)
{
    return hclients[c->serial];
}

// ---- units

const char *const sql_unit_insert =
    "INSERT INTO units(client, account, started, pct_start, source, recdate, coords, basefreq)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
const char *const sql_unit_data =
    "UPDATE units SET account = ?2, source = ?3, recdate = ?4, coords = ?5, basefreq = ?6"
    " WHERE id = ?1";
const char *const sql_unit_end =
    "UPDATE units SET account = ?2, source = ?3, recdate = ?4, coords = ?5, basefreq = ?6,"
    " finished = ?7, wall = ?8, pct_start = ?9, pct_end = ?10, ended = ?11 WHERE id = ?1";

hist_val pct_or_null(double pct)
{
    return pct >= 0 ? hist_val(pct) : hist_val(nullptr);
}

// Writes the row of a unit that has just begun (with_data: the client's data
// fields are this unit's already, as when a unit is resumed).
void write_unit_begin(hist_client &h, const qv_client_t *c, bool with_data)
{
    hist_unit &u = h.unit;
    hist_tx tx;
    if (!tx.ok || !resolve(h, c))
        return;
    const char *none = nullptr;
    if (!run(sql_unit_insert, {h.id, c->account, u.started, pct_or_null(u.pct_first),
                               with_data ? c->source : none, with_data ? c->recdate : none,
                               with_data ? c->coords : none, with_data ? c->basefreq : none}))
        return;
    sqlite3_int64 row = sqlite3_last_insert_rowid(hdb->db.get());
    if (tx.commit()) {
        u.row = row;
        generation++;
    }
}

// Writes the data lines seen since the unit's row was last written.
void write_unit_data(hist_client &h, const qv_client_t *c)
{
    hist_unit &u = h.unit;
    u.data_dirty = false;
    if (u.row == 0)
        return;
    hist_tx tx;
    if (tx.ok && run(sql_unit_data, {static_cast<gint64>(u.row), c->account, c->source, c->recdate,
                                     c->coords, c->basefreq}))
        tx.commit();
}

// The part of a unit covered by the progress seen in this run, in percent.
double covered(const hist_unit &u, double pct_end)
{
    if (u.pct_first < 0 || pct_end < u.pct_first)
        return 0;
    return pct_end - u.pct_first;
}

// Ends the client's open unit with `how` ("done", "crashed", "stopped",
// "unknown"); the caller's transaction, if any, holds the write.
void end_unit(hist_client &h, const qv_client_t *c, const char *how)
{
    hist_unit &u = h.unit;
    if (!u.open)
        return;
    double pct_end = strcmp(how, "done") == 0 ? 100.0 : u.pct_last;
    double wall = static_cast<double>(qvhist_mono_clock() - u.started_mono) / usec;
    double cov = covered(u, pct_end);
    if (cov >= min_covered) {
        h.past_wall += wall;
        h.past_pct += cov;
    }
    if (u.row != 0 && hdb)
        run(sql_unit_end,
            {static_cast<gint64>(u.row), c->account, c->source, c->recdate, c->coords, c->basefreq,
             wall_s(), wall, pct_or_null(u.pct_first), pct_or_null(pct_end), how});
    h.unit = hist_unit{};
    generation++;
}

// Ends the open unit in a transaction of its own.
void end_unit_tx(hist_client &h, const qv_client_t *c, const char *how)
{
    if (!h.unit.open)
        return;
    if (!hdb || h.unit.row == 0) {
        end_unit(h, c, how);
        return;
    }
    hist_tx tx;
    end_unit(h, c, how);
    tx.commit();
}

// A new unit begins for c: one open before it ends as "unknown" (its end was
// never seen). pct is its progress at the start, < 0 when not known yet.
void begin_unit(hist_client &h, const qv_client_t *c, double pct, bool with_data)
{
    end_unit_tx(h, c, "unknown");
    hist_unit &u = h.unit;
    u.open = true;
    u.started = wall_s();
    u.started_mono = qvhist_mono_clock();
    if (pct >= 0) {
        u.pct_first = u.pct_last = pct;
        u.mono_first = u.mono_last = u.started_mono;
    }
    if (hdb)
        write_unit_begin(h, c, with_data);
}

// Records one progress point of the open unit.
void progress_point(hist_unit &u, double pct)
{
    gint64 now = qvhist_mono_clock();
    if (u.pct_first < 0 || pct < u.pct_last - 0.5) {
        // The first point, or progress went back (the client resumed from an
        // earlier checkpoint): measure from here.
        u.pct_first = pct;
        u.mono_first = now;
    }
    u.pct_last = pct;
    u.mono_last = now;
}

// The client's rate in seconds per percent of a unit, or < 0 when not known:
// from this unit's own progress, leaning on the past units while this one has
// covered little.
double rate_of(const hist_client &h)
{
    const hist_unit &u = h.unit;
    double cov = covered(u, u.pct_last);
    double cur = -1;
    if (cov > 0 && u.mono_last > u.mono_first)
        cur = static_cast<double>(u.mono_last - u.mono_first) / usec / cov;
    double past = h.past_pct >= min_covered ? h.past_wall / h.past_pct : -1;
    if (past < 0)
        return cov >= min_covered ? cur : -1;
    if (cur < 0)
        return past;
    double w = std::min(1.0, cov / 10.0); // this unit's own rate counts fully after 10%
    return w * cur + (1 - w) * past;
}

// Says which client a report concerns.
const qv_client_t *client_at(int idx)
{
    if (idx < 0 || idx > qv_client_idx)
        return nullptr;
    return &qv_client_list[idx];
}

// Creates the database file (0600: it holds the clients' commands) when it
// does not exist, so that SQLite never makes it with wider permissions.
bool create_file(const std::string &path, std::string *why)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// Sets up the open connection: WAL, the schema (made when the file is new,
// checked otherwise), units left open by an earlier run marked unknown.
bool prepare_schema(std::string *why)
{
    sqlite3 *db = hdb->db.get();
    sqlite3_busy_timeout(db, busy_timeout_ms);
    char *err = nullptr;
    auto fail = [&](const char *what) {
        *why = std::string(what) + " " + db_path + ": " + (err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        return false;
    };
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     &err) != SQLITE_OK)
        return fail("cannot use");
    sqlite3_stmt *s = query("PRAGMA user_version", {});
    if (s == nullptr || !next_row(s))
        return fail("cannot read");
    int version = sqlite3_column_int(s, 0);
    sqlite3_reset(s);
    s = query("SELECT count(*) FROM sqlite_schema", {});
    if (s == nullptr || !next_row(s))
        return fail("cannot read");
    int objects = sqlite3_column_int(s, 0);
    sqlite3_reset(s);
    if (version == 0 && objects == 0) {
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &err) != SQLITE_OK ||
            sqlite3_exec(db, schema_sql, nullptr, nullptr, &err) != SQLITE_OK ||
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return fail("cannot set up");
        }
        return true;
    }
    if (version != schema_version) {
        *why = db_path + " has schema version " + std::to_string(version) +
               ", this quorvane knows version " + std::to_string(schema_version) +
               "; the file is left as it is";
        return false;
    }
    if (sqlite3_exec(db, "UPDATE units SET ended = 'unknown' WHERE ended IS NULL", nullptr, nullptr,
                     &err) != SQLITE_OK)
        return fail("cannot write");
    return true;
}

} // namespace

namespace
{

// The note's words for the time left of client idx's unit.
int time_left_text(int idx, char *buf, size_t len)
{
    double seconds = 0;
    if (!qvhist_time_left(idx, &seconds))
        return 0;
    qvhist_format_left(seconds, buf, len);
    return 1;
}

} // namespace

void qvhist_listener(const qv_event_t &ev, void * /*data*/)
{
    switch (ev.kind) {
    case QV_EV_CLIENT_CHANGED:
        if (ev.fields & QV_FIELDS_UNIT_DATA)
            qvhist_unit_data(ev.idx);
        if (ev.fields & QV_F_COMPLETED)
            qvhist_progress(ev.idx);
        break;
    case QV_EV_UNIT_FINISHED: qvhist_unit_done(ev.idx); break;
    case QV_EV_TOTALS: qvhist_totals(ev.idx); break;
    case QV_EV_PROC_EXITED: qvhist_process_exit(ev.idx, ev.status); break;
    case QV_EV_CLIENT_REMOVING: qvhist_client_removed(ev.idx); break;
    default: break;
    }
}

// Opens the history database (creating folder, file and schema when missing).
// From then on the history listens to the core's events, also when the
// database cannot be kept (the time per unit of this run is still known).
void qvhist_attach()
{
    qv_listen(QV_STAGE_RECORD, qvhist_listener, nullptr);
    qvfacts_time_left_text = time_left_text;
}

qv_rc qvhist_open(const char *path)
{
    qvhist_attach();
    qvhist_close();
    off_said = false;
    off_reason.clear();
    if (path != nullptr) {
        db_path = path;
    } else {
        gchar *p = g_build_filename(g_get_user_data_dir(), "quorvane", "history.db", nullptr);
        db_path = p;
        g_free(p);
    }
    std::string why;
    gchar *dir = g_path_get_dirname(db_path.c_str());
    bool dir_ok = g_mkdir_with_parents(dir, 0700) == 0;
    if (!dir_ok)
        why = std::string("cannot create the folder ") + dir + ": " + strerror(errno);
    g_free(dir);
    if (!dir_ok || !create_file(db_path, &why)) {
        history_off(why);
        return QV_RC_NO_HISTORY;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    hdb = std::make_unique<hist_db>();
    hdb->db.reset(db); // closed with the wrapper, also after a failed open
    if (rc != SQLITE_OK) {
        history_off("cannot open " + db_path + ": " + sqlite3_errstr(rc));
        return QV_RC_NO_HISTORY;
    }
    if (!prepare_schema(&why)) {
        history_off(why);
        return QV_RC_NO_HISTORY;
    }
    generation++;
    return QV_RC_OK;
}

// Ends the units still open (their clients were stopped with the program)
// and closes the database.
void qvhist_close()
{
    for (auto &[serial, h] : hclients) {
        int idx = qv_client_find_serial(serial);
        if (idx >= 0)
            end_unit_tx(h, &qv_client_list[idx], "stopped");
    }
    hclients.clear();
    hdb.reset();
    generation++;
}

int qvhist_active()
{
    return hdb != nullptr;
}

const char *qvhist_off_reason()
{
    return off_reason.c_str();
}

const char *qvhist_path()
{
    return db_path.c_str();
}

unsigned qvhist_generation()
{
    return generation;
}

// A data line of the current unit: a unit not yet open was resumed.
void qvhist_unit_data(int idx)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return;
    hist_client &h = hclient(c);
    if (!h.unit.open)
        begin_unit(h, c, -1, true);
    else
        h.unit.data_dirty = true;
}

// The client's progress changed. While it transfers, the progress is the
// download's; its reset to 0 there is the new unit's first line.
void qvhist_progress(int idx)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return;
    double pct = c->completed;
    if (!(pct >= 0 && pct <= 100))
        return;
    hist_client &h = hclient(c);
    if (c->state == QV_STATE_TRANSFERRING) {
        if (pct == 0)
            begin_unit(h, c, 0, false);
        return;
    }
    if (!h.unit.open) {
        if (pct >= 100)
            return; // the done line follows, and opens what it needs
        begin_unit(h, c, -1, true);
    }
    progress_point(h.unit, pct);
    if (h.unit.data_dirty)
        write_unit_data(h, c);
}

// The client finished its unit.
void qvhist_unit_done(int idx)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return;
    hist_client &h = hclient(c);
    if (!h.unit.open)
        begin_unit(h, c, -1, true); // its start was not seen: a row all the same
    end_unit_tx(h, c, "done");
}

// The client's totals line: units as last reported (total_complete) and its
// CPU time.
void qvhist_totals(int idx)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr || !hdb)
        return;
    hist_client &h = hclient(c);
    hist_tx tx;
    if (tx.ok && resolve(h, c) &&
        run("INSERT INTO totals(client, at, units, cpu_hours) VALUES(?1, ?2, ?3, ?4)",
            {h.id, wall_s(), total_complete, static_cast<double>(c->cpu_time)}) &&
        tx.commit())
        generation++;
}

// The client's process ended: one exit row; its open unit ends stopped (the
// user stopped it) or crashed.
void qvhist_process_exit(int idx, int status)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return;
    hist_client &h = hclient(c);
    const char *how = c->user_stopped ? "stopped" : "crashed";
    if (!hdb) {
        end_unit(h, c, how);
        return;
    }
    // The same words as the log's crash line and the Note column.
    char cause[256];
    qvfacts_exit_cause(cause, sizeof cause, status, c->facts.exec_errno, c->seticmd, c->last_line);
    hist_tx tx;
    if (tx.ok && resolve(h, c))
        run("INSERT INTO exits(client, at, cause) VALUES(?1, ?2, ?3)", {h.id, wall_s(), cause});
    end_unit(h, c, how);
    if (tx.commit())
        generation++;
}

// The client is being removed: its open unit ends stopped, and what is kept
// in memory about it goes.
void qvhist_client_removed(int idx)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return;
    auto it = hclients.find(c->serial);
    if (it == hclients.end())
        return;
    end_unit_tx(it->second, c, "stopped");
    hclients.erase(it);
}

// Seconds left for the client's current unit: 1 and *seconds, or 0 when no
// unit is open or nothing is known to estimate from.
int qvhist_time_left(int idx, double *seconds)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return 0;
    auto it = hclients.find(c->serial);
    if (it == hclients.end() || !it->second.unit.open)
        return 0;
    const hist_client &h = it->second;
    double rate = rate_of(h);
    if (rate < 0)
        return 0;
    double pct = std::max(0.0, h.unit.pct_last);
    double since = static_cast<double>(qvhist_mono_clock() - h.unit.mono_last) / usec;
    if (h.unit.pct_last < 0)
        since = static_cast<double>(qvhist_mono_clock() - h.unit.started_mono) / usec;
    *seconds = std::max(0.0, (100.0 - pct) * rate - since);
    return 1;
}

// "less than a minute left", "about 25 min left", "about 4 h 20 min left".
void qvhist_format_left(double seconds, char *buf, size_t size)
{
    if (seconds < 60) {
        (void)snprintf(buf, size, "less than a minute left");
        return;
    }
    long minutes = std::lround(seconds / 60);
    if (minutes < 60) {
        (void)snprintf(buf, size, "about %ld min left", minutes);
        return;
    }
    minutes = (minutes + 5) / 10 * 10; // beyond an hour, to ten minutes
    if (minutes % 60 == 0)
        (void)snprintf(buf, size, "about %ld h left", minutes / 60);
    else
        (void)snprintf(buf, size, "about %ld h %ld min left", minutes / 60, minutes % 60);
}

// "41% · about 4 h 20 min left" for a unit in progress, "41% · time left not
// known yet" before there is anything to go on, "" with no unit open.
void qvhist_progress_text(int idx, char *buf, size_t size)
{
    const qv_client_t *c = client_at(idx);
    buf[0] = '\0';
    if (c == nullptr)
        return;
    auto it = hclients.find(c->serial);
    if (it == hclients.end() || !it->second.unit.open)
        return;
    double pct = std::max(0.0, it->second.unit.pct_last);
    char left[64];
    double seconds = 0;
    if (qvhist_time_left(idx, &seconds))
        qvhist_format_left(seconds, left, sizeof left);
    else
        (void)snprintf(left, sizeof left, "time left not known yet");
    (void)snprintf(buf, size, "%.0f%% \u00b7 %s", std::floor(pct), left);
}

// ---- figures

namespace
{

// The start (seconds since the epoch) of the local day `back` days before
// the one that holds `now`.
gint64 local_day_start(gint64 now, int back)
{
    GDateTime *t = g_date_time_new_from_unix_local(now);
    GDateTime *midnight = g_date_time_new_local(g_date_time_get_year(t), g_date_time_get_month(t),
                                                g_date_time_get_day_of_month(t), 0, 0, 0);
    GDateTime *day = g_date_time_add_days(midnight, -back);
    gint64 start = g_date_time_to_unix(day);
    g_date_time_unref(day);
    g_date_time_unref(midnight);
    g_date_time_unref(t);
    return start;
}

const char *const sql_done_since =
    "SELECT finished FROM units WHERE client = ?1 AND ended = 'done' AND finished >= ?2";
// Each of these is answered from the index, without reading all of a
// client's units.
const char *const sql_last_done = "SELECT finished FROM units WHERE client = ?1"
                                  " AND ended = 'done' ORDER BY finished DESC LIMIT 1";
const char *const sql_older_than =
    "SELECT EXISTS(SELECT 1 FROM units WHERE client = ?1 AND finished < ?2)";
const char *const sql_first_started = "SELECT min(started) FROM units WHERE client = ?1";
const char *const sql_last_totals =
    "SELECT at, units, cpu_hours FROM totals WHERE client = ?1 ORDER BY id DESC LIMIT 1";

// Counts the done units of the last 30 days into the periods and days of s.
void count_recent(sqlite3_int64 id, gint64 now, qvhist_stats_t *s)
{
    gint64 bounds[QVHIST_DAYS + 1]; // bounds[k] starts day k, oldest first
    for (int k = 0; k < QVHIST_DAYS; k++)
        bounds[k] = local_day_start(now, QVHIST_DAYS - 1 - k);
    bounds[QVHIST_DAYS] = G_MAXINT64;
    sqlite3_stmt *q =
        query(sql_done_since, {static_cast<gint64>(id), std::min(bounds[0], now - 30 * day_s)});
    while (q != nullptr && next_row(q)) {
        gint64 t = sqlite3_column_int64(q, 0);
        s->units_24h += t > now - day_s;
        s->units_7d += t > now - 7 * day_s;
        s->units_30d += t > now - 30 * day_s;
        for (int k = 0; k < QVHIST_DAYS; k++)
            if (t >= bounds[k] && t < bounds[k + 1])
                s->per_day[k]++;
    }
    if (q != nullptr)
        sqlite3_reset(q);
}

// The figures that come from the whole record of one client.
void count_all(sqlite3_int64 id, gint64 now, qvhist_stats_t *s)
{
    sqlite3_stmt *q = query(sql_last_done, {static_cast<gint64>(id)});
    if (q != nullptr && next_row(q))
        s->last_finished = sqlite3_column_int64(q, 0);
    if (q != nullptr)
        sqlite3_reset(q);
    // Units per day over the last week, or over the time recorded when that
    // is shorter (but at least a day: no wild guess from one hour).
    double span = 7.0;
    q = query(sql_older_than, {static_cast<gint64>(id), now - 7 * day_s});
    bool older = q != nullptr && next_row(q) && sqlite3_column_int(q, 0) != 0;
    if (q != nullptr)
        sqlite3_reset(q);
    if (!older) { // all recorded within the week: few rows to look at
        q = query(sql_first_started, {static_cast<gint64>(id)});
        if (q != nullptr && next_row(q) && sqlite3_column_type(q, 0) != SQLITE_NULL)
            span = static_cast<double>(now - sqlite3_column_int64(q, 0)) / day_s;
        else
            span = -1; // nothing recorded
        if (q != nullptr)
            sqlite3_reset(q);
    }
    if (span >= 0)
        s->units_per_day = s->units_7d / std::clamp(span, 1.0, 7.0);
    q = query(sql_last_totals, {static_cast<gint64>(id)});
    if (q != nullptr && next_row(q)) {
        s->totals_known = 1;
        s->totals_at = sqlite3_column_int64(q, 0);
        s->total_units = sqlite3_column_int(q, 1);
        s->cpu_hours = sqlite3_column_double(q, 2);
    }
    if (q != nullptr)
        sqlite3_reset(q);
}

} // namespace

// The figures of client idx from the history (and, for the time per unit,
// from this run's units when history is off).
qv_rc qvhist_client_stats(int idx, qvhist_stats_t *s)
{
    *s = qvhist_stats_t{};
    s->units_per_day = -1;
    s->mean_unit = -1;
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    auto it = hclients.find(c->serial);
    if (it != hclients.end() && it->second.past_pct >= min_covered)
        s->mean_unit = it->second.past_wall / it->second.past_pct * 100;
    if (!hdb)
        return QV_RC_NO_HISTORY;
    bool exact = false;
    sqlite3_int64 id = find_client(c, &exact);
    if (id == 0)
        return hdb ? static_cast<qv_rc>(QV_RC_OK) : static_cast<qv_rc>(QV_RC_NO_HISTORY);
    gint64 now = wall_s();
    count_recent(id, now, s);
    count_all(id, now, s);
    hist_client h; // the recorded past, as the time left uses it from the next unit on
    h.id = id;
    load_past(h);
    s->mean_unit = h.past_pct >= min_covered ? h.past_wall / h.past_pct * 100 : -1;
    return hdb ? static_cast<qv_rc>(QV_RC_OK) : static_cast<qv_rc>(QV_RC_NO_HISTORY);
}

// ---- CSV export

namespace
{

// One CSV field from outside text: quoted when it needs it, and a text that
// a spreadsheet would take for a formula is led by an apostrophe.
void csv_text(std::string &out, const char *text)
{
    std::string t = text_or_empty(text);
    if (!t.empty() && strchr("=+-@\t\r", t[0]) != nullptr)
        t.insert(0, "'");
    if (t.find_first_of(",\"\r\n") == std::string::npos && t.find('\'') != 0) {
        out += t;
        return;
    }
    out += '"';
    for (char ch : t) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
}

void csv_number(std::string &out, double v, const char *format)
{
    char buf[64];
    (void)snprintf(buf, sizeof buf, format, v);
    out += buf;
}

// A local time as "2026-12-16 03:40:00", or nothing for 0.
void csv_time(std::string &out, gint64 t)
{
    if (t == 0)
        return;
    GDateTime *d = g_date_time_new_from_unix_local(t);
    gchar *s = g_date_time_format(d, "%Y-%m-%d %H:%M:%S");
    out += s;
    g_free(s);
    g_date_time_unref(d);
}

// The statistics, one line per client of the table.
void csv_statistics(std::string &out)
{
    out += "Statistics\r\nhost,command,units in 7 days,units per day,mean time per unit (s),"
           "last unit finished,total units,CPU hours\r\n";
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        qvhist_stats_t s;
        qvhist_client_stats(i, &s);
        csv_text(out, c->hostname);
        out += ',';
        csv_text(out, c->seticmd);
        out += ',' + std::to_string(s.units_7d) + ',';
        if (s.units_per_day >= 0)
            csv_number(out, s.units_per_day, "%.2f");
        out += ',';
        if (s.mean_unit >= 0)
            csv_number(out, s.mean_unit, "%.0f");
        out += ',';
        csv_time(out, s.last_finished);
        out += ',';
        if (s.totals_known) {
            out += std::to_string(s.total_units) + ',';
            csv_number(out, s.cpu_hours, "%.3f");
        } else {
            out += ',';
        }
        out += "\r\n";
    }
}

const char *const sql_all_units =
    "SELECT c.hostname, c.seticmd, u.account, u.started, u.finished, u.wall, u.source,"
    " u.recdate, u.coords, u.basefreq, u.ended FROM units u JOIN clients c ON c.id = u.client"
    " ORDER BY u.id";

// Every recorded unit, oldest first.
void csv_units(std::string &out)
{
    out += "\r\nWork units\r\nhost,command,account,started,finished,wall time (s),source,"
           "recorded on,sky coordinates,base frequency,ended\r\n";
    sqlite3_stmt *q = query(sql_all_units, {});
    while (q != nullptr && next_row(q)) {
        for (int col : {0, 1, 2}) {
            csv_text(out, reinterpret_cast<const char *>(sqlite3_column_text(q, col)));
            out += ',';
        }
        csv_time(out, sqlite3_column_int64(q, 3));
        out += ',';
        csv_time(out, sqlite3_column_int64(q, 4));
        out += ',';
        if (sqlite3_column_type(q, 5) != SQLITE_NULL)
            csv_number(out, sqlite3_column_double(q, 5), "%.0f");
        for (int col : {6, 7, 8, 9, 10}) {
            out += ',';
            csv_text(out, reinterpret_cast<const char *>(sqlite3_column_text(q, col)));
        }
        out += "\r\n";
    }
    if (q != nullptr)
        sqlite3_reset(q);
}

} // namespace

// Writes the statistics of every client and every recorded unit to a CSV
// file, replacing it atomically: 0, or 1 with *error set (g_free it).
qv_rc qvhist_export_csv(const char *path, char **error)
{
    std::string out;
    csv_statistics(out);
    csv_units(out);
    GError *err = nullptr;
    if (!g_file_set_contents_full(path, out.data(), static_cast<gssize>(out.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &err)) {
        *error = g_strdup(err->message);
        g_error_free(err);
        return 1;
    }
    return QV_RC_OK;
}
