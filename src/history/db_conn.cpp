// The history's connection to its database and its statements: each
// prepared once and kept on the connection, a failure noted on it (see
// db.cpp for who looks at it).
#include <sqlite3.h>

#include <string>
#include <utility>

#include "history/db.h"

using namespace qvhist_internal;

namespace
{

bool bind_all(sqlite3_stmt *s, std::initializer_list<hist_val> vals)
{
    int n = 1;
    for (const hist_val &v : vals) {
        int rc = SQLITE_OK;
        switch (v.kind) {
        case hist_val::NUL: rc = sqlite3_bind_null(s, n); break;
        case hist_val::INT: rc = sqlite3_bind_int64(s, n, v.i); break;
        case hist_val::REAL: rc = sqlite3_bind_double(s, n, v.d); break;
        // SQLite takes its own copy of the text, because a hist_val only points at the caller's
        // string, which may be a temporary gone before the first step.
        case hist_val::TEXT: rc = sqlite3_bind_text(s, n, v.t, -1, SQLITE_TRANSIENT); break;
        }
        if (rc != SQLITE_OK)
            return false;
        n++;
    }
    return true;
}

} // namespace

namespace qvhist_internal
{

bool is_lock(int rc)
{
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY.
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_PROTOCOL;
}

conn::conn(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}

conn::~conn()
{
    for (auto &[sql, s] : idle_)
        sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

void conn::note(int rc)
{
    if (fail_ || rc == SQLITE_OK)
        return;
    fail_.rc = rc;
    // sqlite3_errmsg describes the connection's latest error, so it is used only while that is
    // still rc; otherwise the general text for rc is taken.
    fail_.message = db_ != nullptr && sqlite3_extended_errcode(db_) == rc ? sqlite3_errmsg(db_)
                                                                          : sqlite3_errstr(rc);
}

bool conn::exec(const char *sql)
{
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return true;
    note(sqlite3_extended_errcode(db_));
    return false;
}

sqlite3_stmt *conn::take(const char *sql)
{
    // Found by the pointer, not the text: callers pass SQL that stays at one address, such as a
    // literal or a constant.
    auto it = idle_.find(sql);
    if (it != idle_.end()) {
        sqlite3_stmt *s = it->second;
        // Out of the map while in use, so a nested stmt with the same SQL prepares its own instead
        // of resetting this one.
        idle_.erase(it);
        return s;
    }
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
        note(sqlite3_extended_errcode(db_));
        sqlite3_finalize(s);
        return nullptr;
    }
    return s;
}

void conn::give_back(const char *sql, sqlite3_stmt *s)
{
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (!idle_.emplace(sql, s).second)
        sqlite3_finalize(s); // one of the same SQL was in use at once: keep one
}

stmt::stmt(conn_ptr c, const char *sql, std::initializer_list<hist_val> vals)
    : c_(std::move(c)), sql_(sql)
{
    if (!c_)
        return;
    s_ = c_->take(sql);
    if (s_ != nullptr && !bind_all(s_, vals)) {
        c_->note(sqlite3_extended_errcode(c_->raw()));
        over_ = true;
    }
}

stmt::~stmt()
{
    if (s_ != nullptr)
        c_->give_back(sql_, s_);
}

bool stmt::row()
{
    if (s_ == nullptr || over_)
        return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW)
        return true;
    // Another sqlite3_step after the end would start the statement again, repeating a write; over_
    // prevents that.
    over_ = true;
    if (rc != SQLITE_DONE)
        c_->note(sqlite3_extended_errcode(c_->raw()));
    return false;
}

bool stmt::run()
{
    while (row()) {
    }
    // The failure belongs to the connection, so one noted earlier also makes this false; run_write
    // and run_together clear it before they begin.
    return s_ != nullptr && !c_->failed();
}

} // namespace qvhist_internal
