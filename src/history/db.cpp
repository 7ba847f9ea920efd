// The history's database: the connection and its prepared statements, the
// run and read helpers, one transaction per event, turning history off for
// the rest of the run, and opening the file with its schema.
//
// If the database cannot be opened or written, history is off for the rest
// of the run: said once, and nothing else changes.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "history/db.h"
#include "history/history.h"

gint64 (*qvhist_wall_clock)() = g_get_real_time;
gint64 (*qvhist_mono_clock)() = g_get_monotonic_time;

using namespace qvhist_internal;

namespace
{

const int schema_version = 1;
const int busy_timeout_ms = 20; // a locked file means no history, not a frozen window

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

std::string db_path;
std::string off_reason;
bool off_said = false;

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

namespace qvhist_internal
{

std::unique_ptr<hist_db> hdb;
unsigned generation = 1;

gint64 wall_s()
{
    return qvhist_wall_clock() / usec;
}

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

// Out of line, so that BEGIN and COMMIT each have one address: the statement
// cache is keyed by it.
hist_tx::hist_tx() : ok(run("BEGIN IMMEDIATE", {})) {}

bool hist_tx::commit()
{
    if (ok && hdb)
        ok = run("COMMIT", {});
    return ok;
}

hist_tx::~hist_tx()
{
    if (hdb && sqlite3_get_autocommit(hdb->db.get()) == 0)
        sqlite3_exec(hdb->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool next_row(sqlite3_stmt *s)
{
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE && hdb)
        history_off(std::string("cannot read ") + db_path + ": " + hdb->error());
    return false;
}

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

} // namespace qvhist_internal

// Opens the history database (creating folder, file and schema when missing).
// From then on the history listens to the core's events, also when the
// database cannot be kept (the time per unit of this run is still known).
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
