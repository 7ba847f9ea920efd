// The history's database: the state of the history (on, waiting for a lock,
// off), the queue of writes, and opening and closing the file (its
// connection and statements are in db_conn.cpp).
//
// A failure never closes anything under a caller's feet: statements only
// note it on their connection. The queue (for writes) and the readers' ends
// (for reads) look at it once every statement is done, and only they decide:
// a lock is waited out with the events kept in memory; a lasting failure
// (unwritable, damaged, full) turns recording off for the rest of the run,
// said once with what to do; a failed read is said once and shown as
// "history unavailable" until a read succeeds again.
//
// The writes of the events heard while the main loop dispatches are gathered
// and committed together in one transaction as soon as that dispatch is over,
// before the loop waits again: a commit costs about as much as the writes it
// carries, so the events of one iteration (a unit's end and its totals line,
// the units of several clients) share one. An event heard outside a dispatch
// (at the start, at the end, in a program without a loop) is committed at
// once. Either way, what an iteration heard is in the file before the
// program waits for anything else, as it was with a transaction per event.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "history/db.h"
#include "history/history.h"

gint64 (*qvhist_wall_clock)() = g_get_real_time;
gint64 (*qvhist_mono_clock)() = qv_boot_clock_us;

using namespace qvhist_internal;

namespace
{

// A lock is retried for this long within one statement: long enough for
// another writer's short transaction, short enough not to freeze the window.
const int busy_timeout_ms = 20;
// At the program's end what waits for a lock is given this long.
const int closing_busy_timeout_ms = 1000;
const guint retry_seconds = 1;

enum class hist_state { closed, setting_up, on, off };

hist_state state = hist_state::closed;
std::string db_path;
std::string off_reason;
bool off_said = false;
std::string unavailable_reason;
bool unavailable_said = false;

std::deque<write_fn> waiting_writes;
bool lock_said = false; // "waits for a lock" said, "resumed" not yet
long lost_writes = 0;   // events dropped while the queue was full
guint retry_source = 0;
bool gathered = false;              // writes wait for the end of the loop's dispatch
GSource *end_of_dispatch = nullptr; // commits them then

const char *const sql_begin = "BEGIN IMMEDIATE";
const char *const sql_commit = "COMMIT";

// Runs one statement kept prepared on the connection (BEGIN, COMMIT).
bool step(const conn_ptr &c, const char *sql)
{
    stmt s(c, sql);
    return s.run();
}

// What to do about a lasting failure, for the log.
std::string advice(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_FULL:
        return _("the disk is full: free some space, then restart quorvane to record again");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return _("the file is damaged: move it aside (quorvane makes a new one at its next "
                 "start) or repair it with sqlite3's .recover");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: return _("make the file and its folder writable, then restart quorvane");
    case SQLITE_IOERR: return _("check the disk it is on, then restart quorvane to record again");
    default: return _("restart quorvane to record again");
    }
}

// Turns recording off for the rest of the run and says why, once. Only the
// queue and opening call it, with no statement in use.
void history_off(const std::string &why)
{
    prune_stop();
    if (retry_source != 0)
        g_source_remove(retry_source);
    retry_source = 0;
    waiting_writes.clear();
    gathered = false;
    hdb.reset();
    state = hist_state::off;
    off_reason = why;
    if (!off_said)
        dbg(QV_LVL_WARN, _("Work-unit history is off: %s\n"), why.c_str());
    off_said = true;
    lock_said = false;
    generation++;
}

enum class doing { open, use, write };

void lasting_failure(doing what, const failure &f)
{
    const char *file = db_path.c_str();
    const char *error = f.message.c_str();
    const std::string then = advice(f.rc);
    switch (what) {
    case doing::open:
        history_off(text_printf(_("cannot open %s: %s; %s"), file, error, then.c_str()));
        break;
    case doing::use:
        history_off(text_printf(_("cannot use %s: %s; %s"), file, error, then.c_str()));
        break;
    case doing::write:
        history_off(text_printf(_("cannot write %s: %s; %s"), file, error, then.c_str()));
        break;
    }
}

gboolean retry_tick(gpointer /*data*/)
{
    flush();
    if (state == hist_state::setting_up || !waiting_writes.empty())
        return G_SOURCE_CONTINUE;
    retry_source = 0;
    return G_SOURCE_REMOVE;
}

// Recording waits for a lock: said once, retried every second.
void wait_for_lock()
{
    if (!lock_said)
        dbg(QV_LVL_WARN,
            qv_ngettext("Work-unit history waits for a lock on %s (another program is using the "
                        "file); up to %d event is kept until it is released.\n",
                        "Work-unit history waits for a lock on %s (another program is using the "
                        "file); up to %d events are kept until it is released.\n",
                        QVHIST_MAX_WAITING),
            db_path.c_str(), QVHIST_MAX_WAITING);
    lock_said = true;
    if (retry_source == 0)
        retry_source = g_timeout_add_seconds(retry_seconds, retry_tick, nullptr);
}

void lock_released()
{
    if (!lock_said)
        return;
    lock_said = false;
    if (lost_writes > 0)
        dbg(QV_LVL_WARN,
            qv_ngettext("Work-unit history: the lock on %s was released; recording resumed (%ld "
                        "event could not be kept meanwhile).\n",
                        "Work-unit history: the lock on %s was released; recording resumed (%ld "
                        "events could not be kept meanwhile).\n",
                        static_cast<unsigned long>(lost_writes)),
            db_path.c_str(), lost_writes);
    else
        dbg(QV_LVL_INFO, _("Work-unit history: the lock on %s was released; recording resumed.\n"),
            db_path.c_str());
    lost_writes = 0;
}

// Sets the open connection up; false while it waits for a lock or once
// history is off.
bool try_setup()
{
    std::string why;
    hdb->clear();
    if (setup_schema(hdb, &why)) {
        state = hist_state::on;
        generation++;
        prune_start();
        return true;
    }
    if (!why.empty()) {
        history_off(why);
        return false;
    }
    failure f = hdb->failed();
    if (is_lock(f.rc)) {
        wait_for_lock();
        return false;
    }
    lasting_failure(doing::use, f);
    return false;
}

// Undoes the transaction a write left open, after a failure.
void undo(const conn_ptr &c)
{
    if (sqlite3_get_autocommit(c->raw()) == 0)
        sqlite3_exec(c->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    forget_resolutions();
}

// Runs one write in its own transaction.
bool run_write(const write_fn &fn)
{
    conn_ptr c = hdb;
    c->clear();
    bool ok = step(c, sql_begin) && fn(c) && step(c, sql_commit);
    if (!ok)
        undo(c);
    return ok;
}

enum class together { written, locked, one_by_one };

// Runs every waiting write in one transaction. When one of them fails (or
// the commit does) all are undone: a lock is waited out as for one write;
// anything else is left to the writes one by one, which find the write at
// fault and do with it what they do (each write may run more than once).
together run_together()
{
    conn_ptr c = hdb;
    c->clear();
    bool ok = step(c, sql_begin);
    for (auto it = waiting_writes.begin(); ok && it != waiting_writes.end(); ++it)
        ok = (*it)(c);
    if (ok && step(c, sql_commit)) {
        waiting_writes.clear();
        generation++;
        return together::written;
    }
    undo(c);
    const bool locked = is_lock(c->failed().rc);
    if (!locked)
        c->clear();
    return locked ? together::locked : together::one_by_one;
}

// True while this thread runs the default main loop's dispatch: the writes
// heard now can wait for its end.
bool in_dispatch()
{
    return g_main_depth() > 0 && g_main_context_is_owner(g_main_context_default()) != 0;
}

// The end of a dispatch: prepared before every other source at the start of
// each iteration, it commits what the last dispatch gathered, then lets the
// loop wait. It is never ready itself.
gboolean end_of_dispatch_prepare(GSource * /*source*/, gint *timeout)
{
    *timeout = -1;
    if (gathered)
        flush();
    return FALSE;
}
gboolean end_of_dispatch_check(GSource * /*source*/)
{
    return FALSE;
}
gboolean end_of_dispatch_dispatch(GSource * /*source*/, GSourceFunc /*func*/, gpointer /*data*/)
{
    return G_SOURCE_CONTINUE;
}
GSourceFuncs end_of_dispatch_funcs = {end_of_dispatch_prepare,
                                      end_of_dispatch_check,
                                      end_of_dispatch_dispatch,
                                      nullptr,
                                      nullptr,
                                      nullptr};

// Keeps the writes heard in this dispatch for its end.
void gather()
{
    gathered = true;
    if (end_of_dispatch != nullptr)
        return;
    end_of_dispatch = g_source_new(&end_of_dispatch_funcs, sizeof(GSource));
    g_source_set_priority(end_of_dispatch, G_MININT);
    g_source_set_name(end_of_dispatch, "history: end of dispatch");
    g_source_attach(end_of_dispatch, nullptr);
}

void stop_gathering()
{
    gathered = false;
    if (end_of_dispatch == nullptr)
        return;
    g_source_destroy(end_of_dispatch);
    g_source_unref(end_of_dispatch);
    end_of_dispatch = nullptr;
}

// Creates the database file (0600: it holds the clients' commands) when it
// does not exist, so that SQLite never makes it with wider permissions.
bool create_file(const std::string &path, std::string *why)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = text_printf(_("cannot create %s: %s; %s"), path.c_str(), strerror(errno),
                           advice(SQLITE_CANTOPEN).c_str());
        return false;
    }
    close(fd);
    return true;
}

} // namespace

namespace qvhist_internal
{

conn_ptr hdb;
unsigned generation = 1;

gint64 wall_s()
{
    return qvhist_wall_clock() / usec;
}

gint64 work_us(const qv_client_t *c)
{
    return qvsuspend_work_at(c, qvhist_mono_clock());
}

void submit(write_fn fn)
{
    if (state != hist_state::on && state != hist_state::setting_up)
        return;
    if (waiting_writes.size() >= QVHIST_MAX_WAITING) {
        lost_writes++;
        return;
    }
    waiting_writes.push_back(std::move(fn));
    if (state != hist_state::on || lock_said)
        return; // the retry timer writes it
    if (in_dispatch())
        gather();
    else
        flush();
}

void flush()
{
    gathered = false;
    if (state == hist_state::setting_up && !try_setup())
        return;
    if (state == hist_state::on && waiting_writes.size() > 1) {
        switch (run_together()) {
        case together::written: lock_released(); return;
        case together::locked: wait_for_lock(); return;
        case together::one_by_one: break;
        }
    }
    while (state == hist_state::on && !waiting_writes.empty()) {
        if (run_write(waiting_writes.front())) {
            waiting_writes.pop_front();
            generation++;
            continue;
        }
        failure f = hdb->failed();
        if (!f) { // undone without a failure of SQLite's: nothing to retry
            waiting_writes.pop_front();
            continue;
        }
        if (is_lock(f.rc)) {
            wait_for_lock();
            return;
        }
        lasting_failure(doing::write, f);
        return;
    }
    if (state == hist_state::on)
        lock_released();
}

conn_ptr reader()
{
    if (gathered)
        flush(); // a read sees every event heard before it
    if (state != hist_state::on || !hdb)
        return nullptr;
    hdb->clear();
    return hdb;
}

std::string text_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    std::string out = text;
    g_free(text);
    return out;
}

qv_rc finish_read(const conn_ptr &c)
{
    if (!c || !c->failed()) {
        if (c) {
            unavailable_reason.clear();
            unavailable_said = false;
        }
        return QV_RC_OK;
    }
    const failure &f = c->failed();
    unavailable_reason = text_printf(_("cannot read %s: %s"), c->path().c_str(), f.message.c_str());
    if (!unavailable_said)
        dbg(QV_LVL_WARN,
            _("Work-unit history unavailable for the moment: %s (tried again later)\n"),
            unavailable_reason.c_str());
    unavailable_said = true;
    c->clear();
    return QV_RC_HISTORY_UNAVAILABLE;
}

} // namespace qvhist_internal

std::string qvhist_default_path()
{
    gchar *p = g_build_filename(g_get_user_data_dir(), "quorvane", "history.db", nullptr);
    std::string path = p;
    g_free(p);
    return path;
}

// Opens the history database (creating folder, file and schema when missing).
// From then on the history listens to the core's events, also when the
// database cannot be kept (the time per unit of this run is still known).
qv_rc qvhist_open(const char *path)
{
    qvhist_attach();
    qvhist_close();
    off_said = false;
    off_reason.clear();
    unavailable_reason.clear();
    unavailable_said = false;
    lost_writes = 0;
    db_path = path != nullptr ? path : qvhist_default_path();
    std::string why;
    gchar *dir = g_path_get_dirname(db_path.c_str());
    bool dir_ok = g_mkdir_with_parents(dir, 0700) == 0;
    if (!dir_ok)
        why = text_printf(_("cannot create the folder %s: %s; %s"), dir, strerror(errno),
                          advice(SQLITE_CANTOPEN).c_str());
    g_free(dir);
    if (!dir_ok || !create_file(db_path, &why)) {
        history_off(why);
        return QV_RC_NO_HISTORY;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    hdb = std::make_shared<conn>(db, db_path); // closed with it, also after a failed open
    if (rc != SQLITE_OK) {
        failure f;
        f.rc = rc;
        f.message = sqlite3_errstr(rc);
        lasting_failure(doing::open, f);
        return QV_RC_NO_HISTORY;
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    state = hist_state::setting_up;
    if (!try_setup() && state == hist_state::off)
        return QV_RC_NO_HISTORY;
    return QV_RC_OK;
}

// Ends the units still open (their clients were stopped with the program),
// writes what waits and closes the database.
void qvhist_close()
{
    end_all_units();
    stop_exports();
    prune_stop();
    if (hdb && !waiting_writes.empty()) {
        sqlite3_busy_timeout(hdb->raw(), closing_busy_timeout_ms);
        flush();
        if (!waiting_writes.empty())
            dbg(QV_LVL_WARN,
                qv_ngettext("Work-unit history: %zu event could not be written (%s is still "
                            "locked).\n",
                            "Work-unit history: %zu events could not be written (%s is still "
                            "locked).\n",
                            waiting_writes.size()),
                waiting_writes.size(), db_path.c_str());
    }
    waiting_writes.clear();
    stop_gathering();
    if (retry_source != 0)
        g_source_remove(retry_source);
    retry_source = 0;
    lock_said = false;
    hdb.reset();
    if (state != hist_state::off)
        state = hist_state::closed;
    generation++;
}

int qvhist_active()
{
    return state == hist_state::on || state == hist_state::setting_up ? 1 : 0;
}

int qvhist_waiting()
{
    return qvhist_active() != 0 && lock_said ? 1 : 0;
}

int qvhist_flush()
{
    flush();
    return static_cast<int>(waiting_writes.size());
}

const char *qvhist_off_reason()
{
    return off_reason.c_str();
}

const char *qvhist_unavailable_reason()
{
    return unavailable_reason.c_str();
}

const char *qvhist_path()
{
    return db_path.c_str();
}

gint64 qvhist_file_size()
{
    struct stat st {
    };
    if (db_path.empty() || stat(db_path.c_str(), &st) != 0)
        return -1;
    gint64 size = st.st_size;
    if (stat((db_path + "-wal").c_str(), &st) == 0)
        size += st.st_size;
    return size;
}

unsigned qvhist_generation()
{
    return generation;
}

void qvhist_recorded_elsewhere()
{
    generation++;
}
