// Recording: the history's listener on the core's events, and what it keeps
// of each client, in memory and in the database (its clients row, its units,
// its process exits and its totals lines).
//
// Writing happens on events only (a unit begins, its data is complete, it
// ends; a process exits; a totals line), one short transaction each, through
// the queue of writes (db.cpp), which holds them while the file is locked. A
// write therefore carries copies of what it writes, taken when the event
// happened. A progress line only updates the client's in-memory progress.
//
// Growth stays bounded where a client repeats itself: a run of exits with
// the same cause is one row with a count and its first and last time, and a
// unit resumed after a restart gets its row only once it makes progress (or
// is done), so a client that dies again before that adds no unit rows.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

namespace
{

// Moves whenever a write was undone: a client row resolved before it may
// have been inserted by that write, and is looked up again.
unsigned long resolution_epoch = 1;

// A text of the client's record as it was: absent (SQL NULL) or a copy.
struct text_copy {
    bool has = false;
    std::string s;
    text_copy() = default;
    explicit text_copy(const char *t) : has(t != nullptr), s(text_or_empty(t)) {}
    hist_val val() const
    {
        return has ? hist_val(s) : hist_val(nullptr);
    }
};

// The client's names and its unit's data lines as they were at the event.
struct snapshot {
    unsigned serial;
    std::string host, cmd;
    text_copy account, source, recdate, coords, basefreq;
    explicit snapshot(const qv_client_t *c)
        : serial(c->serial), host(text_or_empty(c->hostname)), cmd(text_or_empty(c->seticmd)),
          account(c->account), source(c->source), recdate(c->recdate), coords(c->coords),
          basefreq(c->basefreq)
    {
    }
};

// True when another client in the table than the one with serial `self` has
// this label (by_host) or this command.
bool claimed_by_other(unsigned self, const std::string &text, bool by_host)
{
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *o = &qv_client_list[i];
        if (o->computer == 0 && o->serial != self &&
            text == text_or_empty(by_host ? o->hostname : o->seticmd))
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

sqlite3_int64 first_id(const conn_ptr &c, const char *sql, std::initializer_list<hist_val> vals)
{
    stmt q(c, sql, vals);
    return q.row() ? q.i64(0) : 0;
}

const char *const sql_past =
    "SELECT total(wall), total(pct_end - pct_start) FROM units WHERE client = ?1"
    " AND finished >= ?2 AND wall IS NOT NULL AND pct_end - pct_start >= ?3";

// Makes sure ref names the clients row of the client as it was named at the
// event, creating or renaming the row as needed. Runs inside a write.
bool resolve(const conn_ptr &c, client_ref &ref, const snapshot &s)
{
    if (ref.id != 0 && ref.epoch == resolution_epoch && ref.host == s.host && ref.cmd == s.cmd)
        return true;
    bool exact = false;
    sqlite3_int64 id = find_client(c, s.serial, s.host, s.cmd, &exact);
    if (c->failed())
        return false;
    if (id == 0) {
        stmt ins(c, "INSERT INTO clients(hostname, seticmd) VALUES(?1, ?2)", {s.host, s.cmd});
        if (!ins.run())
            return false;
        id = c->last_rowid();
    } else if (!exact) {
        stmt up(c, "UPDATE clients SET hostname = ?1, seticmd = ?2 WHERE id = ?3",
                {s.host, s.cmd, static_cast<gint64>(id)});
        if (!up.run())
            return false;
    }
    bool fresh = ref.id != id;
    ref.id = id;
    ref.host = s.host;
    ref.cmd = s.cmd;
    ref.epoch = resolution_epoch;
    if (fresh)
        load_past(c, id, &ref.past_wall, &ref.past_pct);
    return !c->failed();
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
const char *const sql_unit_whole =
    "INSERT INTO units(client, account, source, recdate, coords, basefreq, finished, wall,"
    " pct_start, pct_end, ended, started) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12)";

hist_val pct_or_null(double pct)
{
    return pct >= 0 ? hist_val(pct) : hist_val(nullptr);
}

// Writes the row of the client's open unit (with_data: the client's data
// fields are this unit's already, as when a unit is resumed).
void write_unit_begin(hist_client &h, const qv_client_t *c, bool with_data)
{
    hist_unit &u = h.unit;
    u.row_asked = true;
    u.data_dirty = false;
    snapshot s(c);
    if (!with_data)
        s.source = s.recdate = s.coords = s.basefreq = text_copy();
    submit(
        [ref = h.ref, row = u.row, s, started = u.started, pct = u.pct_first](const conn_ptr &db) {
            if (!resolve(db, *ref, s))
                return false;
            stmt ins(db, sql_unit_insert,
                     {ref->id, s.account.val(), started, pct_or_null(pct), s.source.val(),
                      s.recdate.val(), s.coords.val(), s.basefreq.val()});
            if (!ins.run())
                return false;
            *row = db->last_rowid();
            return true;
        });
}

// Writes the data lines seen since the unit's row was last written.
void write_unit_data(hist_client &h, const qv_client_t *c)
{
    hist_unit &u = h.unit;
    u.data_dirty = false;
    submit([row = u.row, s = snapshot(c)](const conn_ptr &db) {
        if (*row == 0)
            return true; // its row could not be written
        stmt up(db, sql_unit_data,
                {static_cast<gint64>(*row), s.account.val(), s.source.val(), s.recdate.val(),
                 s.coords.val(), s.basefreq.val()});
        return up.run();
    });
}

// Ends the client's open unit with `how` ("done", "crashed", "stopped",
// "unknown"). A unit resumed in this run that ends before any progress was
// seen leaves no row, unless it was done.
void end_unit(hist_client &h, const qv_client_t *c, const char *how)
{
    hist_unit &u = h.unit;
    if (!u.open)
        return;
    bool done = strcmp(how, "done") == 0;
    double pct_end = done ? 100.0 : u.pct_last;
    // Its time worked: a suspension is left out.
    double wall = static_cast<double>(work_us(c) - u.started_mono) / usec;
    double cov = covered(u.pct_first, pct_end);
    // Never before its start, should the wall clock have been set back since.
    const gint64 finished = std::max(wall_s(), u.started);
    if (cov >= min_covered) {
        h.ref->past_wall += wall;
        h.ref->past_pct += cov;
    }
    if (u.row_asked || done) {
        submit([ref = h.ref, row = u.row, asked = u.row_asked, s = snapshot(c), finished, wall,
                first = u.pct_first, pct_end, how, started = u.started](const conn_ptr &db) {
            if (!asked) { // its whole row at once
                if (!resolve(db, *ref, s))
                    return false;
                stmt ins(db, sql_unit_whole,
                         {ref->id, s.account.val(), s.source.val(), s.recdate.val(), s.coords.val(),
                          s.basefreq.val(), finished, wall, pct_or_null(first),
                          pct_or_null(pct_end), how, started});
                return ins.run();
            }
            if (*row == 0)
                return true; // its row could not be written
            stmt up(db, sql_unit_end,
                    {static_cast<gint64>(*row), s.account.val(), s.source.val(), s.recdate.val(),
                     s.coords.val(), s.basefreq.val(), finished, wall, pct_or_null(first),
                     pct_or_null(pct_end), how});
            return up.run();
        });
    }
    h.unit = hist_unit{};
    generation++;
}

// A new unit begins for c: one open before it ends as "unknown" (its end was
// never seen). pct is its progress at the start, < 0 when not known yet. A
// unit that begins with its download is written at once; one resumed from
// its checkpoint (with_data) once it makes progress.
void begin_unit(hist_client &h, const qv_client_t *c, double pct, bool with_data)
{
    end_unit(h, c, "unknown");
    hist_unit &u = h.unit;
    u.open = true;
    u.row = std::make_shared<sqlite3_int64>(0);
    u.started = wall_s();
    u.started_mono = work_us(c);
    if (pct >= 0) {
        u.pct_first = u.pct_last = pct;
        u.mono_first = u.mono_last = u.started_mono;
    }
    if (!with_data)
        write_unit_begin(h, c, false);
}

// Records one progress point of the open unit, at `now` on its work clock.
void progress_point(hist_unit &u, double pct, gint64 now)
{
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

const char *const sql_last_exit = "SELECT id, cause FROM exits WHERE client = ?1"
                                  " ORDER BY at DESC, id DESC LIMIT 1";

} // namespace

namespace qvhist_internal
{

std::unordered_map<unsigned, hist_client> hclients;

sqlite3_int64 find_client(const conn_ptr &c, unsigned self, const std::string &host,
                          const std::string &cmd, bool *exact)
{
    *exact = true;
    sqlite3_int64 id = first_id(c, sql_client_exact, {host, cmd});
    if (id != 0 || c->failed())
        return id;
    *exact = false;
    if (!claimed_by_other(self, cmd, false))
        id = first_id(c, sql_client_by_cmd, {cmd});
    if (id == 0 && !c->failed() && !claimed_by_other(self, host, true))
        id = first_id(c, sql_client_by_host, {host});
    return id;
}

void load_past(const conn_ptr &c, sqlite3_int64 id, double *wall, double *pct)
{
    stmt q(c, sql_past, {static_cast<gint64>(id), wall_s() - 30 * day_s, min_covered});
    bool got = q.row();
    *wall = got ? q.real(0) : 0;
    *pct = got ? q.real(1) : 0;
}

const qv_client_t *client_at(int idx)
{
    if (idx < 0 || idx > qv_client_idx)
        return nullptr;
    return &qv_client_list[idx];
}

void end_all_units()
{
    for (auto &[serial, h] : hclients) {
        int idx = qv_client_find_serial(serial);
        if (idx >= 0)
            end_unit(h, &qv_client_list[idx], "stopped");
    }
    hclients.clear();
}

void forget_resolutions()
{
    resolution_epoch++;
}

} // namespace qvhist_internal

void qvhist_listener(const qv_event_t &ev, void * /*data*/)
{
    if (qv_client_is_copy(ev.idx))
        return; // another computer's unit is recorded by its own engine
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
    case QV_EV_ENDING: qvhist_close(); break;
    case QV_EV_SETTING:
        if (strcmp(ev.group, "history") == 0 && strcmp(ev.key, "keep-days") == 0)
            qvhist_keep_days_changed();
        break;
    default: break;
    }
}

void qvhist_attach()
{
    if (!elsewhere()) // a reader records nothing
        qv_listen(QV_STAGE_RECORD, qvhist_listener, nullptr);
    qvfacts_time_left_text = time_left_text;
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
    progress_point(h.unit, pct, work_us(c));
    if (!h.unit.row_asked)
        write_unit_begin(h, c, true);
    else if (h.unit.data_dirty)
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
    end_unit(h, c, "done");
}

// The client's totals line: its own count of units (each client's, even when
// two clients' totals lines come interleaved) and its CPU time.
void qvhist_totals(int idx)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return;
    hist_client &h = hclient(c);
    submit([ref = h.ref, s = snapshot(c), at = wall_s(), units = c->total_units,
            cpu = static_cast<double>(c->cpu_time)](const conn_ptr &db) {
        if (!resolve(db, *ref, s))
            return false;
        stmt ins(db, "INSERT INTO totals(client, at, units, cpu_hours) VALUES(?1, ?2, ?3, ?4)",
                 {ref->id, at, units, cpu});
        return ins.run();
    });
}

// The client's process ended: its exit is recorded (a run of exits with the
// same cause as one row); its open unit ends stopped (the user stopped it)
// or crashed.
void qvhist_process_exit(int idx, int status)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return;
    hist_client &h = hclient(c);
    // The same words as the log's crash line and the Note column, in English
    // whatever the language: the file is read by programs too (the CSV).
    char cause[256];
    qvfacts_exit_cause(cause, sizeof cause, status, c->facts.exec_errno, c->seticmd, c->last_line,
                       0);
    submit([ref = h.ref, s = snapshot(c), at = wall_s(),
            cause = std::string(cause)](const conn_ptr &db) {
        if (!resolve(db, *ref, s))
            return false;
        sqlite3_int64 same = 0; // the client's last exit row, when it has this cause
        {
            stmt last(db, sql_last_exit, {ref->id});
            if (last.row() && cause == text_or_empty(last.text(1)))
                same = last.i64(0);
        }
        if (db->failed())
            return false;
        if (same != 0) {
            stmt up(db, "UPDATE exits SET count = count + 1, last_at = ?2 WHERE id = ?1",
                    {static_cast<gint64>(same), at});
            return up.run();
        }
        stmt ins(db, "INSERT INTO exits(client, at, cause) VALUES(?1, ?2, ?3)",
                 {ref->id, at, cause});
        return ins.run();
    });
    end_unit(h, c, c->user_stopped ? "stopped" : "crashed");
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
    end_unit(it->second, c, "stopped");
    hclients.erase(it);
}
