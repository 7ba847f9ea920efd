// The history's schema: made in a new file, brought up to date in an older
// one (through user_version, one step per version, each in a transaction of
// its own), and checked, so that a file of something else or of a newer
// quorvane is left as it is.
//
// Version 1: clients, units, exits (one row per exit), totals.
// Version 2: an exit row stands for a run of exits with the same cause
//   (count, first and last time); indexes so that nothing on the start path
//   or behind a window's refresh reads a whole table: the units still open,
//   the clients by label and command, the newest totals and exits of a
//   client. New files keep their free pages apart for the retention setting
//   to give back (auto_vacuum incremental).
#include <sqlite3.h>

#include <string>

#include "history/db.h"

using namespace qvhist_internal;

namespace
{

// The tables of version 1, as the release that made them created them.
const char *const tables_v1 =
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
    " units INTEGER NOT NULL, cpu_hours REAL NOT NULL);";

// From version 1 to 2. An exit row's `at` is the first exit of its run,
// last_at the last one (null while count is 1).
const char *const to_v2 = "ALTER TABLE exits ADD COLUMN count INTEGER NOT NULL DEFAULT 1;"
                          "ALTER TABLE exits ADD COLUMN last_at INTEGER;"
                          "CREATE INDEX clients_by_names ON clients(hostname, seticmd);"
                          "CREATE INDEX clients_by_command ON clients(seticmd);"
                          "CREATE INDEX units_open ON units(ended) WHERE ended IS NULL;"
                          "CREATE INDEX exits_by_client ON exits(client, at);"
                          "CREATE INDEX totals_by_client ON totals(client, at);";

struct migration {
    int to;
    const char *sql;
};
const migration migrations[] = {{2, to_v2}};

int read_int(const conn_ptr &c, const char *sql, bool *ok)
{
    stmt q(c, sql);
    *ok = q.row();
    return *ok ? static_cast<int>(q.i64(0)) : 0;
}

bool in_transaction(conn &c, const std::string &sql)
{
    if (!c.exec("BEGIN IMMEDIATE"))
        return false;
    if (c.exec(sql.c_str()) && c.exec("COMMIT"))
        return true;
    sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

} // namespace

namespace qvhist_internal
{

const int schema_version = 2;

bool setup_schema(const conn_ptr &cp, std::string *why)
{
    conn &c = *cp;
    bool ok = false;
    int version = read_int(cp, "PRAGMA user_version", &ok);
    if (!ok)
        return false;
    // The file quorvane has just made is empty; anything else is someone's.
    int pages = read_int(cp, "PRAGMA page_count", &ok);
    if (!ok)
        return false;
    const bool fresh = version == 0 && pages == 0;
    if (!fresh && (version < 1 || version > schema_version)) {
        *why = text_printf(_("%s has schema version %d, this quorvane knows versions 1 to %d; the "
                             "file is left as it is: use the quorvane that made it, or move it "
                             "aside for a new one"),
                           c.path().c_str(), version, schema_version);
        return false;
    }
    // A reader leaves the file as it finds it: a file its keeper has not set
    // up yet, or one of an older schema, it does not touch (the keeper brings
    // it up to date; reads fail meanwhile and are tried again); and units
    // open now are its keeper's, not left over from a killed run.
    if (elsewhere())
        return true;
    // auto_vacuum only takes before anything is written. WAL lets the windows
    // (and a sqlite3 shell) read while the program writes; a file system
    // without shared memory keeps the old journal.
    if ((fresh && !c.exec("PRAGMA auto_vacuum=INCREMENTAL")) ||
        !c.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                " PRAGMA journal_size_limit=4194304;"))
        return false;
    if (fresh)
        return in_transaction(c, std::string(tables_v1) + to_v2 + "PRAGMA user_version = " +
                                     std::to_string(schema_version) + ";");
    for (const migration &m : migrations) {
        if (version >= m.to)
            continue;
        if (!in_transaction(c, std::string(m.sql) +
                                   "PRAGMA user_version = " + std::to_string(m.to) + ";"))
            return false;
        dbg(QV_LVL_INFO, _("Work-unit history: %s brought to schema version %d.\n"),
            c.path().c_str(), m.to);
        version = m.to;
    }
    // Units an earlier run left open (it was killed): found by their index.
    return c.exec("UPDATE units SET ended = 'unknown' WHERE ended IS NULL");
}

} // namespace qvhist_internal
