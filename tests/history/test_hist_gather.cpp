// The writes of one main-loop iteration go into the file together, once the
// loop's dispatch is over and before it waits again: a program killed then
// has lost nothing it heard, a read in the same dispatch sees what was heard
// before it, and a lock met by the gathered writes is waited out as for one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "hist_case.h"

using namespace hist_test;

namespace
{

using table = std::vector<std::vector<std::string>>;

// A unit ended and its totals line heard in one dispatch, then the program
// killed at the first moment after that dispatch: both are in the file.
TEST_F(HistTest, WhatADispatchHeardSurvivesAKillRightAfterIt)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) { // the program, with the file its own
        alarm(20);    // should the kill never come
        if (qvhist_open(path.c_str()) != QV_RC_OK)
            _exit(1);
        int clients[2] = {a, b};
        g_idle_add(
            [](gpointer data) -> gboolean {
                const int *clients = static_cast<const int *>(data);
                whole_unit(clients[0], 7);
                feed(clients[1], unit_start());
                feed(clients[1], progress(0, 40, 4));
                // Dispatched in a later iteration than this one: the first
                // moment after the dispatch that heard the events.
                g_idle_add_full(
                    G_PRIORITY_DEFAULT_IDLE,
                    [](gpointer) -> gboolean {
                        (void)raise(SIGKILL);
                        return G_SOURCE_REMOVE;
                    },
                    nullptr, nullptr);
                return G_SOURCE_REMOVE;
            },
            clients);
        for (;;)
            g_main_context_iteration(nullptr, TRUE);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(rows("SELECT c.hostname, u.ended, u.pct_end FROM units u"
                   " JOIN clients c ON c.id = u.client ORDER BY u.id"),
              (table{{"alpha", "done", "100.0"}, {"beta", "NULL", "NULL"}}));
    EXPECT_EQ(rows("SELECT units FROM totals"), (table{{"7"}}));
}

// Inside the dispatch the events wait, unseen by other programs; a read of
// this program's own sees them; the end of the dispatch writes them.
TEST_F(HistTest, GatheredWritesAreReadByThisProgramAndWrittenAtTheDispatchEnd)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    whole_unit(a, 1); // outside a dispatch: at once
    EXPECT_EQ(rows("SELECT count(*) FROM units"), (table{{"1"}}));
    run_in_dispatch([&] {
        whole_unit(a, 2);
        whole_unit(b, 1);
        EXPECT_EQ(rows("SELECT count(*) FROM units"), (table{{"1"}}));
        qvhist_stats_t s;
        ASSERT_EQ(qvhist_client_stats(a, &s), QV_RC_OK);
        EXPECT_EQ(s.units_24h, 2);
        whole_unit(a, 3); // heard after the read: written at the end
    });
    EXPECT_EQ(rows("SELECT c.hostname, u.ended FROM units u JOIN clients c ON c.id = u.client"
                   " ORDER BY u.id"),
              (table{{"alpha", "done"}, {"alpha", "done"}, {"beta", "done"}, {"alpha", "done"}}));
    EXPECT_EQ(rows("SELECT c.hostname, t.units FROM totals t JOIN clients c ON c.id = t.client"
                   " ORDER BY t.id"),
              (table{{"alpha", "1"}, {"alpha", "2"}, {"beta", "1"}, {"alpha", "3"}}));
    EXPECT_EQ(qvhist_flush(), 0);
}

// The gathered writes meet a lock: they wait, said once, and are all written
// once it is released, in their order.
TEST_F(HistTest, GatheredWritesWaitOutALock)
{
    ASSERT_EQ(qvhist_open(path.c_str()), QV_RC_OK);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    run_in_dispatch([&] {
        whole_unit(a, 1);
        feed(b, unit_start());
        feed(b, progress(0, 30, 3));
        qvhist_process_exit(b, SIGSEGV);
    });
    EXPECT_TRUE(qvhist_waiting());
    EXPECT_EQ(said("Work-unit history waits for a lock").size(), 1U);
    EXPECT_EQ(rows("SELECT count(*) FROM units"), (table{{"0"}}));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(qvhist_flush(), 0);
    EXPECT_FALSE(qvhist_waiting());
    EXPECT_EQ(rows("SELECT c.hostname, u.ended FROM units u JOIN clients c ON c.id = u.client"
                   " ORDER BY u.id"),
              (table{{"alpha", "done"}, {"beta", "crashed"}}));
    EXPECT_EQ(rows("SELECT count(*) FROM exits"), (table{{"1"}}));
    EXPECT_TRUE(off_messages().empty());
}

} // namespace
