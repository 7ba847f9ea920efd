// Retention: what is older than [history] keep-days is removed, a client and
// a few hundred rows at a time, each batch a short write of its own through
// the queue (so a lock is waited out like any other), from a timer, so the
// window never waits on it. A client's newest totals line stays, however
// old: it is what the Statistics window shows of it. Freed pages go back to
// the file system in files made with incremental vacuum (new ones are).
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

namespace
{

const int batch_rows = 500;
const guint batch_ms = 200;             // between two batches
const guint pass_seconds = 6 * 60 * 60; // between two passes

guint prune_source = 0;
bool removes_nothing = false; // the history is another process's to keep (a view's engine)

// Where the current pass stands: the client whose rows go next.
sqlite3_int64 pass_client = 0;
bool pass_running = false;

const char *const sql_next_client = "SELECT id FROM clients WHERE id > ?1 ORDER BY id LIMIT 1";
const char *const prune_sql[] = {
    "DELETE FROM units WHERE id IN (SELECT id FROM units WHERE client = ?1 AND finished < ?2"
    " LIMIT ?3)",
    "DELETE FROM units WHERE id IN (SELECT id FROM units WHERE client = ?1 AND finished IS NULL"
    " AND ended IS NOT NULL AND started < ?2 LIMIT ?3)",
    "DELETE FROM totals WHERE id IN (SELECT id FROM totals WHERE client = ?1 AND at < ?2"
    " AND id != (SELECT id FROM totals WHERE client = ?1 ORDER BY at DESC, id DESC LIMIT 1)"
    " LIMIT ?3)",
    "DELETE FROM exits WHERE id IN (SELECT id FROM exits WHERE client = ?1 AND at < ?2"
    " AND coalesce(last_at, at) < ?2 LIMIT ?3)",
};

gboolean prune_tick(gpointer /*data*/);

void schedule(guint ms)
{
    if (prune_source != 0)
        g_source_remove(prune_source);
    prune_source = g_timeout_add(ms, prune_tick, nullptr);
}

gboolean prune_tick(gpointer /*data*/)
{
    prune_source = 0;
    if (qvhist_prune_step() != 0)
        schedule(batch_ms);
    else if (qvhist_active() != 0)
        schedule(pass_seconds * 1000);
    return G_SOURCE_REMOVE;
}

} // namespace

namespace qvhist_internal
{

void prune_start()
{
    pass_client = 0;
    pass_running = false;
    if (qvhist_keep_days() > 0 && !removes_nothing)
        schedule(batch_ms);
}

bool elsewhere()
{
    return removes_nothing;
}

void prune_stop()
{
    if (prune_source != 0)
        g_source_remove(prune_source);
    prune_source = 0;
    pass_running = false;
}

} // namespace qvhist_internal

void qvhist_follow_elsewhere(int on)
{
    removes_nothing = on != 0;
    if (removes_nothing) {
        qv_unlisten(qvhist_listener, nullptr);
        prune_stop();
    }
}

int qvhist_keep_days()
{
    return qvsettings_int("history", "keep-days");
}

void qvhist_keep_days_changed()
{
    if (qvhist_active() != 0)
        prune_start();
}

// One batch: up to batch_rows rows of each kind of the pass's client; the
// pass moves on to the next client once one has nothing more to remove.
int qvhist_prune_step()
{
    const int keep = removes_nothing ? 0 : qvhist_keep_days();
    if (keep > 0 && qvhist_waiting() != 0)
        return 1; // after the lock, with the events first
    conn_ptr db = reader();
    if (keep <= 0 || !db)
        return 0;
    if (!pass_running) {
        pass_running = true;
        pass_client = 0;
    }
    sqlite3_int64 client = 0;
    {
        stmt q(db, sql_next_client, {static_cast<gint64>(pass_client)});
        if (q.row())
            client = q.i64(0);
    }
    if (finish_read(db) != QV_RC_OK)
        return 1; // tried again at the next tick
    if (client == 0) {
        pass_running = false;
        return 0;
    }
    const gint64 before = wall_s() - static_cast<gint64>(keep) * day_s;
    auto removed = std::make_shared<int>(0);
    submit([client, before, removed](const conn_ptr &c) {
        *removed = 0;
        for (const char *sql : prune_sql) {
            stmt del(c, sql, {static_cast<gint64>(client), before, batch_rows});
            if (!del.run())
                return false;
            *removed = std::max(*removed, sqlite3_changes(c->raw()));
        }
        // Gives a few freed pages back; a file without incremental vacuum
        // says nothing to this.
        return c->exec("PRAGMA incremental_vacuum(256)");
    });
    // What it removed decides the next step: written now, not at the end of
    // the loop's dispatch with the events.
    if (qvhist_waiting() == 0)
        flush();
    if (qvhist_waiting() != 0)
        return 1; // the batch waits with the events; this client again after it
    if (*removed < batch_rows)
        pass_client = client; // nothing of this client is left to remove
    return 1;
}
