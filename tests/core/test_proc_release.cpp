// What a client holds is given back: a removal in any state returns every
// descriptor and every main-loop source, a Stop all during Start all leaves
// nothing started behind, and the start queue takes clients in table order.
#include "proc_fixture.h"

using namespace procfix;

namespace
{

bool reaped(const qv_client_t *c)
{
    return c->pid <= 0;
}

struct RemovalCase {
    const char *state;
    // Puts one or more clients into the state and removes them all.
    std::function<void(ProcTest &)> run;
};

TEST_F(ProcTest, RemovalInEveryStateGivesBackEverything)
{
    qvproc_check_ms = 300;
    auto add = [this](const char *host, const char *cmd) { return add_client(host, cmd); };
    const RemovalCase cases[] = {
        {"never started",
         [&](ProcTest &) {
             int i = add("idle", "sleep 30");
             ASSERT_EQ(qv_client_del(i), QV_RC_OK);
         }},
        {"running",
         [&](ProcTest &) {
             int i = add("run", "sleep 30");
             qvproc_user_start(i);
             ASSERT_TRUE(run_until_started());
             ASSERT_EQ(qv_client_list[i].state, QV_STATE_WORKING);
             ASSERT_NE(child_of(&qv_client_list[i]).iotag, 0);
             ASSERT_EQ(qv_client_del(i), QV_RC_OK);
         }},
        {"crashed",
         [&](ProcTest &) {
             int i = add("crash", "sh -c exit\t3");
             qvproc_user_start(i);
             ASSERT_TRUE(run_until_started());
             ASSERT_EQ(qv_client_list[i].state, QV_STATE_CRASHED);
             ASSERT_NE(child_of(&qv_client_list[i]).ptyfp, nullptr); // kept for the next start
             ASSERT_EQ(qv_client_del(i), QV_RC_OK);
         }},
        {"stopped",
         [&](ProcTest &) {
             int i = add("stop", "sleep 30");
             qvproc_user_start(i);
             ASSERT_TRUE(run_until_started());
             qvproc_user_stop(i);
             ASSERT_TRUE(run_until([&] { return reaped(&qv_client_list[i]); }));
             ASSERT_EQ(qv_client_del(i), QV_RC_OK);
         }},
        {"in its first second",
         [&](ProcTest &) {
             int i = add("young", "sleep 30");
             qvproc_user_start(i);
             ASSERT_EQ(qv_client_list[i].start_phase, QV_START_CHECKING);
             ASSERT_EQ(qv_client_del(i), QV_RC_OK);
         }},
        {"queued",
         [&](ProcTest &) {
             qvproc_queue_gap_ms = 60000;
             add("first", "sleep 30");
             int i = add("waiting", "sleep 30");
             qvproc_start_all();
             ASSERT_EQ(qv_client_list[i].start_phase, QV_START_QUEUED);
             ASSERT_EQ(qv_client_del(i), QV_RC_OK);
             EXPECT_EQ(qvproc_queue_length(), 0);
             ASSERT_EQ(qv_client_del(0), QV_RC_OK);
             qvproc_queue_gap_ms = 100;
         }},
    };
    for (const RemovalCase &c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_TRUE(run_until([] { return no_child_left(); }));
        const int fds = count_open_fds();
        const int sources = count_live_sources();
        c.run(*this);
        EXPECT_EQ(qv_client_idx, -1);
        // Every process ends (and is reaped), and with it everything it held.
        EXPECT_TRUE(run_until([&] {
            return no_child_left() && count_open_fds() == fds && count_live_sources() == sources;
        })) << "descriptors "
            << count_open_fds() << " (were " << fds << "), sources " << count_live_sources()
            << " (were " << sources << ")";
    }
}

// Removing a record only removes it and says so; process control hears the
// removal and ends the child, gives back its pair and watch and forgets what
// it kept of the client. The remove action stops the client first, quietly.
TEST_F(ProcTest, ProcessControlEndsTheChildOfARemovedRecord)
{
    qvproc_check_ms = 300;
    for (bool by_action : {false, true}) {
        SCOPED_TRACE(by_action ? "remove action" : "removal of the record");
        ASSERT_TRUE(run_until([] { return no_child_left(); }));
        const int fds = count_open_fds();
        const int sources = count_live_sources();
        const int i = add_client("run", "sleep 30");
        qvproc_user_start(i);
        ASSERT_TRUE(run_until_started());
        const unsigned serial = qv_client_list[i].serial;
        const pid_t p = qv_client_list[i].pid;
        ASSERT_GT(p, 0);
        qvrec_reset();
        if (by_action)
            ASSERT_TRUE(qv_actions_get().remove(serial));
        else
            ASSERT_EQ(qv_client_del(i), QV_RC_OK);
        EXPECT_EQ(qv_client_idx, -1);
        EXPECT_EQ(qvproc_child_find(serial), nullptr);
        std::vector<std::string> kinds;
        kinds.reserve(qvrec_events.size());
        for (const qvrec_event &e : qvrec_events)
            kinds.push_back(e.what);
        EXPECT_EQ(kinds, std::vector<std::string>{"removed"});
        EXPECT_TRUE(run_until([&] {
            return no_child_left() && count_open_fds() == fds && count_live_sources() == sources;
        })) << "descriptors "
            << count_open_fds() << " (were " << fds << "), sources " << count_live_sources()
            << " (were " << sources << ")";
        EXPECT_TRUE(log_has("Child " + std::to_string(p) +
                            " exited with rc=" + std::to_string(SIGINT) + ".\n"));
    }
}

// A record copied from another table (a window attached to an engine keeps
// such copies) names a process this program never started: neither its
// removal nor the end's cleanup signals it.
TEST_F(ProcTest, ACopiedRecordNeverSignalsItsProcess)
{
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    const int a = add_client("copy", "sleep 30");
    const int b = add_client("copy too", "sleep 30");
    for (int i : {a, b}) {
        qv_client_list[i].pid = other;
        qv_client_list[i].state = QV_STATE_WORKING;
        qv_client_list[i].user_stopped = 0;
    }
    cleanup();
    ASSERT_EQ(qv_client_del(a), QV_RC_OK);
    EXPECT_TRUE(log_at(QV_LVL_ERROR).empty());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    run_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process was signalled";
    qv_client_list[0].pid = 0;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// Start all forks the first client and queues the rest, in table order; Stop all in the middle
// takes the waiting ones out of the queue and stops the started ones: every client ends Stopped, no
// process is left, and nothing starts afterwards.
TEST_F(ProcTest, StopAllDuringStartAllLeavesEveryClientStopped)
{
    const int n = 6;
    qvproc_queue_gap_ms = 400; // longer than a start takes on a loaded machine
    qvproc_check_ms = 300;
    for (int i = 0; i < n; i++)
        add_client(("c" + std::to_string(i)).c_str(), "sleep 30");
    qv_client_list[3].state = QV_STATE_CRASHED; // crashed earlier: started too
    qv_client_list[3].pid = -1;
    qvproc_start_all();
    // The first starts at once (or a gap after the last start of an earlier
    // Start all), the others wait.
    ASSERT_TRUE(run_until([] { return qv_client_list[0].start_phase == QV_START_CHECKING; }));
    for (int i = 1; i < n; i++)
        EXPECT_EQ(qv_client_list[i].start_phase, QV_START_QUEUED) << i;
    EXPECT_EQ(qvproc_queue_length(), n - 1);

    std::vector<int> order;
    ASSERT_TRUE(run_until([&] {
        for (int i = 0; i < n; i++)
            if (qv_client_list[i].pid > 0 &&
                std::find(order.begin(), order.end(), i) == order.end())
                order.push_back(i);
        return order.size() >= 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    qvproc_stop_all();
    EXPECT_EQ(qvproc_queue_length(), 0);
    ASSERT_TRUE(run_until([] { return no_child_left(); }));
    // Well past the gap and the first second: nothing starts late.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    run_until([&] { return std::chrono::steady_clock::now() > until; });
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        const qv_client_t *c = &qv_client_list[i];
        EXPECT_EQ(c->state, QV_STATE_STOPPED);
        EXPECT_EQ(c->user_stopped, 1);
        EXPECT_EQ(c->start_phase, QV_START_IDLE);
        EXPECT_LE(c->pid, 0);
        EXPECT_EQ(child_of(c).iotag, 0);
        EXPECT_EQ(child_of(c).ptyfp, nullptr);
    }
    EXPECT_TRUE(no_child_left());
}

// Exit's cleanup while clients wait in the queue: none of them starts.
TEST_F(ProcTest, CleanupEmptiesTheQueue)
{
    // A gap no start takes, even on a loaded machine: the second client
    // waits in the queue rather than starting at once after a slow first.
    qvproc_queue_gap_ms = 1000;
    add_client("a", "sleep 30");
    add_client("b", "sleep 30");
    add_client("c", "sleep 30");
    qvproc_start_all();
    ASSERT_EQ(qvproc_queue_length(), 2);
    cleanup();
    EXPECT_EQ(qvproc_queue_length(), 0);
    EXPECT_EQ(qv_client_list[1].start_phase, QV_START_IDLE);
    // Past the gap: a pacing timer left behind would have started one by now.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    run_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(qv_client_list[1].pid, 0);
    EXPECT_EQ(qv_client_list[2].pid, 0);
    ASSERT_TRUE(run_until([] { return no_child_left(); }));
}

} // namespace
