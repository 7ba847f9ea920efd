// The fault-injecting VFS itself, on a plain database of one table: each kind
// of failure reaches an ordinary statement as the error SQLite gives for it,
// nothing is half-written, and once the rules are reset the same connection
// works again (after a short read, a new one: the first keeps the zeros it
// read until the file changes). Then the rules' counting, the suffix filter, the lock that
// another process seems to hold, and the VFS as the default.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_vfs.h"

namespace
{

using fault_vfs::how;
using fault_vfs::op;
using fault_vfs::plan;

const int initial_rows = 300; // some 20 pages: reads and writes of several

// Prepares and steps sql to its end: SQLITE_OK, or the first error's
// extended code (from preparing or from a step).
int run(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        return sqlite3_extended_errcode(db);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The first column of the first row of sql, as text; "" when there is none
// or the statement fails.
std::string value(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(s, 0);
        out = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    }
    sqlite3_finalize(s);
    return out;
}

const char *const count_sql = "SELECT count(*) FROM t";

class FaultVfs : public ::testing::Test
{
  protected:
    std::string dir;
    std::string path;
    sqlite3 *keeper = nullptr; // WAL: a plain connection that keeps frames in the WAL
    std::vector<sqlite3 *> opened;

    void SetUp() override
    {
        ASSERT_STREQ(fault_vfs::install(), fault_vfs::name);
        fault_vfs::reset();
        char tmpl[] = "/tmp/faultvfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/plain.db";
    }

    void TearDown() override
    {
        fault_vfs::reset();
        for (sqlite3 *db : opened)
            sqlite3_close_v2(db);
        sqlite3_close_v2(keeper);
        std::filesystem::remove_all(dir);
    }

    // Makes the database through the unix VFS: table t of initial_rows rows
    // in the journal mode given. In WAL mode the rows stay in the WAL (no
    // checkpoint, the keeper connection stays open), so that reading them
    // reads the WAL.
    void make_database(const char *journal_mode)
    {
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &keeper, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  "unix"),
                  SQLITE_OK);
        std::string setup = std::string("PRAGMA journal_mode=") + journal_mode +
                            ";PRAGMA wal_autocheckpoint=0;"
                            "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                            " WHERE i < " +
                            std::to_string(initial_rows) +
                            ") INSERT INTO t(v) SELECT printf('%0200d', i) FROM n;";
        ASSERT_EQ(sqlite3_exec(keeper, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(keeper);
        if (std::string(journal_mode) != "wal") {
            sqlite3_close_v2(keeper);
            keeper = nullptr;
        }
    }

    sqlite3 *open_db(const char *vfs)
    {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs);
        opened.push_back(db);
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
        sqlite3_extended_result_codes(db, 1);
        return db;
    }

    // What a plain connection finds in the file: the integrity check's
    // verdict and the number of rows.
    std::pair<std::string, std::string> check_file()
    {
        sqlite3 *db = open_db("unix");
        auto out = std::make_pair(value(db, "PRAGMA integrity_check"), value(db, count_sql));
        return out;
    }
};

// ---- each failure on an ordinary statement

struct failure_case {
    const char *name;
    const char *journal_mode;
    op what;
    plan rule;
    const char *setup;    // run on the connection before the rule is armed, or null
    const char *sql;      // the statement that meets the failure
    int expected;         // its extended error code
    const char *still_ok; // a statement that works while the rule is armed, or null
    // The connection keeps what it read in its page cache while the file does
    // not change: after the reset it fails the same way, and a new one works.
    bool keeps_damage = false;
};

plan every(how mode = how::error, const char *suffix = "")
{
    plan p;
    p.mode = mode;
    p.suffix = suffix;
    return p;
}

plan once(const char *suffix = "")
{
    plan p = every(how::error, suffix);
    p.times = 1;
    return p;
}

plan locks_from(int level)
{
    plan p;
    p.lock_level = level;
    return p;
}

const char *const insert_sql = "INSERT INTO t(v) VALUES('one more')";
const char *const read_all_sql = "SELECT sum(length(v)) FROM t";

const failure_case failure_cases[] = {
    {"ReadError", "delete", op::read, once(), nullptr, read_all_sql, SQLITE_IOERR_READ, nullptr},
    {"ReadErrorDespiteMemoryMapping", "delete", op::read, once(), "PRAGMA mmap_size=268435456",
     read_all_sql, SQLITE_IOERR_READ, nullptr},
    {"ShortReadOfEveryPage", "delete", op::read, every(how::short_read), nullptr, read_all_sql,
     SQLITE_CORRUPT, nullptr, true},
    {"ReadErrorInTheWal", "wal", op::read, once("-wal"), nullptr, read_all_sql, SQLITE_IOERR_READ,
     nullptr},
    {"WriteError", "delete", op::write, once(), nullptr, insert_sql, SQLITE_IOERR_WRITE, nullptr},
    {"DiskFull", "delete", op::write, every(how::disk_full), nullptr, insert_sql, SQLITE_FULL,
     read_all_sql},
    {"WriteErrorInTheJournalOnly", "delete", op::write, every(how::error, "-journal"), nullptr,
     insert_sql, SQLITE_IOERR_WRITE, read_all_sql},
    {"WriteErrorInTheWal", "wal", op::write, every(how::error, "-wal"), nullptr, insert_sql,
     SQLITE_IOERR_WRITE, read_all_sql},
    {"SyncError", "delete", op::sync, once(), nullptr, insert_sql, SQLITE_IOERR_FSYNC,
     read_all_sql},
    {"SyncErrorOfTheWal", "wal", op::sync, every(how::error, "-wal"), "PRAGMA synchronous=FULL",
     insert_sql, SQLITE_IOERR_FSYNC, read_all_sql},
    {"LockHeldElsewhere", "delete", op::lock, every(), nullptr, read_all_sql, SQLITE_BUSY, nullptr},
    {"WriteLockHeldElsewhere", "delete", op::lock, locks_from(SQLITE_LOCK_RESERVED), nullptr,
     insert_sql, SQLITE_BUSY, read_all_sql},
    {"WalWriterElsewhere", "wal", op::shm_lock, every(how::error, "-shm"), nullptr, insert_sql,
     SQLITE_BUSY, read_all_sql},
    {"JournalCannotBeOpened", "delete", op::open, every(how::error, "-journal"), nullptr,
     insert_sql, SQLITE_CANTOPEN, read_all_sql},
    {"WalCannotBeOpened", "wal", op::open, every(how::error, "-wal"), nullptr, read_all_sql,
     SQLITE_CANTOPEN, nullptr},
};

// gtest prints a case by its name, not its bytes.
void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class FailureCase : public FaultVfs, public ::testing::WithParamInterface<failure_case>
{
};

TEST_P(FailureCase, SurfacesOnTheStatementAndIsGoneAfterReset)
{
    const failure_case &c = GetParam();
    make_database(c.journal_mode);
    sqlite3 *db = open_db(fault_vfs::name);
    if (c.setup != nullptr) {
        ASSERT_EQ(run(db, c.setup), SQLITE_OK);
    }
    bool writes = std::string(c.sql) == insert_sql;

    fault_vfs::arm(c.what, c.rule);
    EXPECT_EQ(run(db, c.sql), c.expected) << sqlite3_errmsg(db);
    EXPECT_GE(fault_vfs::failures(c.what), 1);
    if (c.still_ok != nullptr) {
        EXPECT_EQ(run(db, c.still_ok), SQLITE_OK) << sqlite3_errmsg(db);
    }

    fault_vfs::reset();
    if (c.keeps_damage) {
        EXPECT_EQ(run(db, c.sql), c.expected);
        db = open_db(fault_vfs::name);
    }
    EXPECT_EQ(run(db, c.sql), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(value(db, count_sql), std::to_string(initial_rows + (writes ? 1 : 0)));
    EXPECT_EQ(fault_vfs::failures(c.what), 0);
    // Nothing of the failed statement reached the file, and nothing is damaged.
    EXPECT_EQ(check_file(),
              std::make_pair(std::string("ok"), std::to_string(initial_rows + (writes ? 1 : 0))));
}

INSTANTIATE_TEST_SUITE_P(Each, FailureCase, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the rules' counting, on opens (one xOpen per sqlite3_open_v2)

struct counting_case {
    const char *name;
    void (*arm)(const std::atomic<bool> &flag);
    const char *flag;     // the flag before each open, '1' set
    const char *expected; // each open: 'o' opened, 'x' failed
};

const counting_case counting_cases[] = {
    {"FailNext", [](const std::atomic<bool> &) { fault_vfs::fail_next(op::open, 2); }, "00000",
     "xxooo"},
    {"FailAfter", [](const std::atomic<bool> &) { fault_vfs::fail_after(op::open, 2); }, "00000",
     "ooxxx"},
    {"AfterThenTimes",
     [](const std::atomic<bool> &) {
         plan p;
         p.after = 1;
         p.times = 2;
         fault_vfs::arm(op::open, p);
     },
     "00000", "oxxoo"},
    {"WhileFlagIsSet", [](const std::atomic<bool> &f) { fault_vfs::fail_while(op::open, f); },
     "01101", "oxxox"},
    {"SuffixOfAnotherFile",
     [](const std::atomic<bool> &) { fault_vfs::fail_after(op::open, 0, "-wal"); }, "00000",
     "ooooo"},
    {"SuffixOfThisFile",
     [](const std::atomic<bool> &) { fault_vfs::fail_next(op::open, 1, "/plain.db"); }, "00000",
     "xoooo"},
};

void PrintTo(const counting_case &c, std::ostream *os)
{
    *os << c.name;
}

class CountingCase : public FaultVfs, public ::testing::WithParamInterface<counting_case>
{
};

TEST_P(CountingCase, FailsTheCallsItNames)
{
    const counting_case &c = GetParam();
    make_database("delete");
    std::atomic<bool> flag{false};
    c.arm(flag);
    std::string got;
    long failed = 0;
    for (size_t i = 0; c.flag[i] != '\0'; i++) {
        flag = c.flag[i] == '1';
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, fault_vfs::name);
        sqlite3_close_v2(db);
        EXPECT_TRUE(rc == SQLITE_OK || rc == SQLITE_CANTOPEN) << rc;
        got += rc == SQLITE_OK ? 'o' : 'x';
        failed += rc != SQLITE_OK;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fault_vfs::calls(op::open), static_cast<long>(got.size()));
    EXPECT_EQ(fault_vfs::failures(op::open), failed);

    fault_vfs::reset();
    EXPECT_EQ(fault_vfs::calls(op::open), 0);
    sqlite3 *db = open_db(fault_vfs::name);
    EXPECT_EQ(value(db, count_sql), std::to_string(initial_rows));
}

INSTANTIATE_TEST_SUITE_P(Each, CountingCase, ::testing::ValuesIn(counting_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- locks

// While a lock rule would fail a writer, the file looks reserved by another
// process (what SQLite asks before it takes a journal for hot); asking does
// not use up a failure.
TEST_F(FaultVfs, ReservedLockIsReportedWhileWritersWouldFail)
{
    make_database("delete");
    sqlite3 *db = open_db(fault_vfs::name);
    ASSERT_EQ(run(db, read_all_sql), SQLITE_OK);
    sqlite3_file *file = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
    auto reserved = [&] {
        int r = -1;
        EXPECT_EQ(file->pMethods->xCheckReservedLock(file, &r), SQLITE_OK);
        return r;
    };
    EXPECT_EQ(reserved(), 0);

    fault_vfs::fail_next(op::lock, 1);
    EXPECT_EQ(reserved(), 1);
    EXPECT_EQ(reserved(), 1);
    EXPECT_EQ(run(db, insert_sql), SQLITE_BUSY); // the one failure
    EXPECT_EQ(reserved(), 0);
    EXPECT_EQ(run(db, insert_sql), SQLITE_OK);

    std::atomic<bool> held{true};
    plan writers = locks_from(SQLITE_LOCK_PENDING);
    writers.while_set = &held;
    fault_vfs::arm(op::lock, writers);
    EXPECT_EQ(reserved(), 0); // a reader elsewhere does not reserve the file
    writers.lock_level = SQLITE_LOCK_RESERVED;
    fault_vfs::arm(op::lock, writers);
    EXPECT_EQ(reserved(), 1);
    held = false;
    EXPECT_EQ(reserved(), 0);
}

struct waited_lock_case {
    const char *name;
    const char *journal_mode;
    op what;
};

const waited_lock_case waited_lock_cases[] = {
    {"FileLock", "delete", op::lock},
    {"WalWriteLock", "wal", op::shm_lock},
};

void PrintTo(const waited_lock_case &c, std::ostream *os)
{
    *os << c.name;
}

class WaitedLock : public FaultVfs, public ::testing::WithParamInterface<waited_lock_case>
{
};

// A lock is what a busy handler waits out: a few failures pass unnoticed
// under a busy timeout, and a lock held until another thread lets it go is
// waited for; one held for longer than the timeout ends the statement busy.
TEST_P(WaitedLock, BusyHandlerWaitsItOut)
{
    const waited_lock_case &c = GetParam();
    make_database(c.journal_mode);
    sqlite3 *db = open_db(fault_vfs::name);
    ASSERT_EQ(run(db, read_all_sql), SQLITE_OK);

    sqlite3_busy_timeout(db, 10000);
    fault_vfs::fail_next(c.what, 3);
    EXPECT_EQ(run(db, insert_sql), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(fault_vfs::failures(c.what), 3);

    std::atomic<bool> held{true};
    fault_vfs::fail_while(c.what, held);
    std::thread release([&] {
        while (fault_vfs::failures(c.what) < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held = false;
    });
    EXPECT_EQ(run(db, insert_sql), SQLITE_OK) << sqlite3_errmsg(db);
    release.join();

    held = true;
    sqlite3_busy_timeout(db, 50);
    EXPECT_EQ(run(db, insert_sql), SQLITE_BUSY);
    fault_vfs::reset();
    EXPECT_EQ(value(db, count_sql), std::to_string(initial_rows + 2));
}

INSTANTIATE_TEST_SUITE_P(Each, WaitedLock, ::testing::ValuesIn(waited_lock_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- as the default VFS

TEST_F(FaultVfs, AsTheDefaultItServesConnectionsThatNameNoVfs)
{
    make_database("delete");
    sqlite3_vfs *before = sqlite3_vfs_find(nullptr);
    ASSERT_STREQ(fault_vfs::install(true), fault_vfs::name);
    EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, fault_vfs::name);
    sqlite3 *db = open_db(nullptr);
    fault_vfs::fail_next(op::read, 1);
    EXPECT_EQ(run(db, read_all_sql), SQLITE_IOERR_READ);
    EXPECT_EQ(run(db, read_all_sql), SQLITE_OK);
    EXPECT_EQ(fault_vfs::calls(op::open), 1);
    sqlite3_close_v2(db);
    opened.clear();

    fault_vfs::uninstall();
    EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
    EXPECT_EQ(sqlite3_vfs_find(fault_vfs::name), nullptr);
}

} // namespace
