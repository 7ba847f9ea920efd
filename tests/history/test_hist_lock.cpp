// A lock on the history file is waited out: while another program holds
// it, recording pauses with the events kept in memory (up to a bound), the
// log says so once, and once it is released everything is written and the
// log says that once too. Readers go on reading meanwhile.
#include <gtest/gtest.h>

#include "hist_case.h"

using namespace hist_test;

namespace
{

// Another program's connection to the file that holds a write lock.
class locker
{
  public:
    explicit locker(const std::string &path, const char *sql = "BEGIN IMMEDIATE")
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
    }
    ~locker()
    {
        release();
    }
    locker(const locker &) = delete;
    locker &operator=(const locker &) = delete;
    locker(locker &&) = delete;
    locker &operator=(locker &&) = delete;
    void release()
    {
        if (db_ == nullptr)
            return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3 *db_ = nullptr;
};

std::vector<std::string> waits_said()
{
    return said("Work-unit history waits for a lock");
}

// The "resumed" message, said at level 3 when nothing was lost.
std::vector<std::string> resumed_said()
{
    std::vector<std::string> out;
    for (const auto &c : qvrec_events)
        if (c.what == "log" && c.text.find("recording resumed") != std::string::npos)
            out.push_back(c.text);
    return out;
}

TEST_F(HistTest, HeldLockIsWaitedOutAndEverythingWrittenAfter)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 1);
    {
        locker lock(path);
        whole_unit(a, 2);
        feed(b, unit_start());
        feed(b, progress(0, 30, 3));
        qvhist_process_exit(b, SIGSEGV);
        whole_unit(a, 3);
        EXPECT_TRUE(qvhist_active());
        EXPECT_TRUE(qvhist_waiting());
        EXPECT_GT(qvhist_flush(), 0); // still locked
        EXPECT_EQ(waits_said().size(), 1U);
        EXPECT_TRUE(off_messages().empty());
        // Nothing of it is in the file yet; what was is still read.
        EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], "1");
        qvhist_stats_t s;
        EXPECT_EQ(qvhist_client_stats(a, &s), QV_RC_OK);
        EXPECT_EQ(s.units_24h, 1);
    }
    EXPECT_EQ(qvhist_flush(), 0);
    EXPECT_FALSE(qvhist_waiting());
    EXPECT_EQ(resumed_said().size(), 1U);
    EXPECT_EQ(rows("SELECT c.hostname, u.ended FROM units u JOIN clients c ON c.id = u.client"
                   " ORDER BY u.id"),
              (std::vector<std::vector<std::string>>{
                  {"alpha", "done"}, {"alpha", "done"}, {"beta", "crashed"}, {"alpha", "done"}}));
    EXPECT_EQ(rows("SELECT count(*) FROM exits")[0][0], "1");
    EXPECT_EQ(rows("SELECT units FROM totals ORDER BY id DESC LIMIT 1")[0][0], "3");
    // Units after it are recorded as ever; a second lock is said again.
    whole_unit(a, 4);
    EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], "5");
    {
        locker lock(path);
        whole_unit(a, 5);
    }
    EXPECT_EQ(qvhist_flush(), 0);
    EXPECT_EQ(waits_said().size(), 2U);
    EXPECT_EQ(rows("SELECT count(*) FROM units")[0][0], "6");
}

// A file locked when the program starts: the history waits to set it up,
// and records from then on.
TEST_F(HistTest, FileLockedAtTheStartIsSetUpOnceReleased)
{
    ASSERT_EQ(g_mkdir_with_parents((dir + "/data/quorvane").c_str(), 0700), 0);
    {
        locker lock(path, "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE x(y); BEGIN EXCLUSIVE;"
                          " INSERT INTO x VALUES(1);");
        EXPECT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
        EXPECT_TRUE(qvhist_waiting());
        whole_unit(a, 1);
        qvhist_stats_t s;
        EXPECT_EQ(qvhist_client_stats(a, &s), QV_RC_HISTORY_UNAVAILABLE);
        EXPECT_GT(qvhist_flush(), 0);
    }
    // The lock is gone, but the file now holds another program's table.
    EXPECT_EQ(qvhist_flush(), 0);
    EXPECT_FALSE(qvhist_active());
    ASSERT_EQ(off_messages().size(), 1U);
    EXPECT_NE(off_messages()[0].find("schema version 0"), std::string::npos);

    // The same with a file of ours.
    qvhist_close();
    remove_tree(dir);
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 1);
    qvhist_close();
    qvrec_reset();
    {
        locker lock(path, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                          " UPDATE clients SET hostname = hostname;");
        EXPECT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
        EXPECT_TRUE(qvhist_waiting());
        whole_unit(a, 2);
    }
    EXPECT_EQ(qvhist_flush(), 0);
    EXPECT_TRUE(off_messages().empty());
    EXPECT_EQ(rows("SELECT units FROM totals ORDER BY id")[1][0], "2");
    EXPECT_EQ(stats(a).units_24h, 2);
}

// While locked, at most QVHIST_MAX_WAITING events are kept; those beyond
// are lost and counted when recording resumes.
TEST_F(HistTest, EventsKeptWhileLockedAreBounded)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    qvhist_process_exit(a, SIGSEGV); // the client's row exists
    {
        locker lock(path);
        for (int i = 0; i < QVHIST_MAX_WAITING + 25; i++)
            qvhist_process_exit(a, SIGSEGV);
        EXPECT_EQ(qvhist_flush(), QVHIST_MAX_WAITING);
    }
    EXPECT_EQ(qvhist_flush(), 0);
    auto resumed = resumed_said();
    ASSERT_EQ(resumed.size(), 1U);
    EXPECT_NE(resumed[0].find("25 events could not be kept"), std::string::npos) << resumed[0];
    EXPECT_EQ(rows("SELECT count FROM exits")[0][0], std::to_string(QVHIST_MAX_WAITING + 1));
}

// At the program's end, what waits is given a moment: a lock released
// within it loses nothing.
TEST_F(HistTest, CloseWritesWhatWaits)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    auto *lock = new locker(path);
    feed(a, unit_start());
    feed(a, progress(0, 10, 1));
    EXPECT_TRUE(qvhist_waiting());
    lock->release();
    delete lock;
    qvhist_close();
    EXPECT_EQ(rows("SELECT ended FROM units"),
              (std::vector<std::vector<std::string>>{{"stopped"}}));
}

} // namespace
