// Recording: the history's listener on the core's events, and what it keeps
// of each client, in memory and in the database (its clients row, its units,
// its process exits and its totals lines).
//
// Writing happens on events only (a unit begins, its data is complete, it
// ends; a process exits; a totals line), one short transaction each. A
// progress line only updates the client's in-memory progress points.
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

// ---- clients: a client's row is found by label and command together, else
// by its command alone (it was renamed), else by its label alone (its command
// was edited); a match another client of the table has a better claim to is
// not taken.

namespace
{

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

const char *const sql_past =
    "SELECT total(wall), total(pct_end - pct_start) FROM units WHERE client = ?1"
    " AND finished >= ?2 AND wall IS NOT NULL AND pct_end - pct_start >= ?3";

} // namespace

namespace qvhist_internal
{

std::unordered_map<unsigned, hist_client> hclients;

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

const qv_client_t *client_at(int idx)
{
    if (idx < 0 || idx > qv_client_idx)
        return nullptr;
    return &qv_client_list[idx];
}

} // namespace qvhist_internal

namespace
{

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

// The note's words for the time left of client idx's unit.
int time_left_text(int idx, char *buf, size_t len)
{
    double seconds = 0;
    if (!qvhist_time_left(idx, &seconds))
        return 0;
    (void)g_strlcpy(buf, qv_text_time_left(seconds).c_str(), len);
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

void qvhist_attach()
{
    qv_listen(QV_STAGE_RECORD, qvhist_listener, nullptr);
    qvfacts_time_left_text = time_left_text;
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
