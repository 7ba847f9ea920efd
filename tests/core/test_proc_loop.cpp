// Crash loops and Restart, with real children on a clock the test drives: a
// client that crashes again and again is restarted after its delay until its
// crashes make a loop, then after waits that double up to the cap; a run
// long enough without a crash, or a start by the user, ends the loop; and
// Restart stops a client and starts it once its process has ended.
#include "proc_fixture.h"

using namespace procfix;

namespace
{

class LoopTest : public ProcTest
{
  protected:
    void SetUp() override
    {
        ProcTest::SetUp();
        qvproc_check_ms = 20;
        qvproc_queue_gap_ms = 1;
        qvsettings_set_int("restart", "loop-crashes", 3);
        qvsettings_set_int("restart", "loop-minutes", 10);
        qvsettings_set_int("restart", "max-wait-minutes", 5);
    }

    // Runs the main loop until client idx's process, started by now, has
    // crashed and the crash is handled.
    static void until_crashed(int idx)
    {
        const qv_client_t *c = &qv_client_list[idx];
        ASSERT_TRUE(run_until([c] {
            return c->pid == -1 && c->state == QV_STATE_CRASHED && c->start_phase == QV_START_IDLE;
        }));
    }

    // The restart check at `wait` seconds after the death leaves the client
    // be, the one a second later takes it; it then crashes again.
    static void restarted_after(int idx, long long wait)
    {
        qv_client_t *c = &qv_client_list[idx];
        const time_t died = c->died;
        ASSERT_NE(died, 0);
        fake_now = died + wait;
        qvproc_restart_check(nullptr);
        EXPECT_EQ(c->start_phase, QV_START_IDLE) << "restarted after only " << wait << " s";
        fake_now = died + wait + 1;
        qvproc_restart_check(nullptr);
        EXPECT_NE(c->start_phase, QV_START_IDLE) << "not restarted after " << wait + 1 << " s";
        until_crashed(idx);
    }

    static std::string note(int idx)
    {
        char buf[512];
        qv_client_note(idx, buf, sizeof buf);
        return buf;
    }

    static int loop_events(const char *what)
    {
        return static_cast<int>(
            std::count(qvrec_events.begin(), qvrec_events.end(), qvrec_event{"loop", 0, what}));
    }
};

// Delay 0: the first crashes are restarted at once; the third within ten
// minutes makes a loop, said once; then each wait doubles from a minute up
// to the cap of five.
TEST_F(LoopTest, CrashesMakeALoopWhoseWaitsDouble)
{
    const int idx = add_client("flaky", "false", 0);
    qv_client_t *c = qv_client_get(idx);
    qvproc_user_start(idx);
    until_crashed(idx);
    restarted_after(idx, 0);
    EXPECT_EQ(c->loop.in_loop, 0);
    EXPECT_EQ(loop_events("1"), 0);
    fake_now += 100; // the crashes need not come at once
    qvproc_restart_check(nullptr);
    until_crashed(idx);
    EXPECT_EQ(c->loop.in_loop, 1);
    EXPECT_EQ(loop_events("1"), 1);
    EXPECT_TRUE(log_has("Client 0 (flaky) is in a crash loop: 3 crashes in 1 min; each restart "
                        "now waits twice as long as the last, from 1:00 up to 5 min.\n"))
        << ::testing::PrintToString(qvrec_log());
    const std::string n = note(idx);
    EXPECT_EQ(n.rfind("crash loop: 3 crashes in ", 0), 0U) << n;
    EXPECT_NE(n.find(" \xc2\xb7 restart in 1:"), std::string::npos) << n;
    EXPECT_NE(n.find(" \xc2\xb7 exit 1"), std::string::npos) << n;

    for (long long wait : {60, 120, 240, 300, 300})
        restarted_after(idx, wait);
    EXPECT_EQ(c->loop.loop_crashes, 8);
    EXPECT_EQ(loop_events("1"), 1); // entered once, not once per crash

    qvfacts_process_t p;
    qvfacts_process_texts(idx, &p);
    EXPECT_NE(std::string(p.next_restart).find(" (crash loop: 8 crashes in "), std::string::npos)
        << p.next_restart;
}

// A longer delay than a minute is where the waits start; crashes further
// apart than the loop's minutes make none; a client whose automatic restart
// is off never enters one.
TEST_F(LoopTest, WhatMakesNoLoopAndWhereItStarts)
{
    // Each client alone: the restart check would take the others too.
    const int slow = add_client("slow", "false", 200);
    qvproc_user_start(slow);
    until_crashed(slow);
    // Its delay, twice; the loop's first wait is its delay, the next 400 s
    // capped at five minutes.
    for (long long wait : {200, 200, 200, 300})
        restarted_after(slow, wait);
    EXPECT_EQ(qv_client_list[slow].loop.in_loop, 1);
    EXPECT_EQ(qv_client_list[slow].loop.wait, 300);
    qvproc_user_stop(slow);

    const int apart = add_client("apart", "false", 300);
    qvproc_user_start(apart);
    until_crashed(apart);
    for (int round = 0; round < 4; round++) // three crashes span more than ten minutes
        restarted_after(apart, 300);
    EXPECT_EQ(qv_client_list[apart].loop.in_loop, 0);
    qvproc_user_stop(apart);

    const int manual = add_client("manual", "false", 0);
    qv_client_set_autores(manual, 0);
    for (int round = 0; round < 4; round++) {
        qvproc_user_start(manual);
        until_crashed(manual);
    }
    EXPECT_EQ(qv_client_list[manual].loop.in_loop, 0);
    EXPECT_EQ(qvfacts_restart_in(qv_client_get(manual)), -1);
}

// A run of the loop's minutes without a crash ends the loop, said in the
// log; so does a start by the user. Crashes before either count no more.
TEST_F(LoopTest, ARunWithoutACrashOrAStartEndsTheLoop)
{
    const int idx = add_client("flaky", "false", 0);
    qv_client_t *c = qv_client_get(idx);
    qvproc_user_start(idx);
    until_crashed(idx);
    restarted_after(idx, 0);
    restarted_after(idx, 0);
    ASSERT_EQ(c->loop.in_loop, 1);

    // It is fixed: the next process runs.
    qv_client_set_seticmd(idx, "sleep 30");
    fake_now = c->died + 61;
    qvproc_restart_check(nullptr);
    ASSERT_TRUE(run_until([c] { return c->state == QV_STATE_WORKING; }));
    EXPECT_EQ(note(idx).rfind("crash loop: 3 crashes", 0), 0U) << note(idx); // still in it
    fake_now += 9 * 60 + 59;
    qvproc_restart_check(nullptr);
    EXPECT_EQ(c->loop.in_loop, 1);
    fake_now += 1;
    qvproc_restart_check(nullptr);
    EXPECT_EQ(c->loop.in_loop, 0);
    EXPECT_EQ(loop_events("2"), 1);
    EXPECT_TRUE(log_has("Client 0 (flaky) left its crash loop: it ran 10 min without a crash.\n"));
    EXPECT_EQ(note(idx), "");

    // A crash now is the first of a new count: restarted after its delay.
    kill(c->pid, SIGKILL);
    until_crashed(idx);
    EXPECT_EQ(c->loop.in_loop, 0);
    EXPECT_EQ(qvproc_restart_wait(c), 0);

    // In a loop again, the user's Start ends it.
    qv_client_set_seticmd(idx, "false");
    restarted_after(idx, 0);
    restarted_after(idx, 0);
    ASSERT_EQ(c->loop.in_loop, 1);
    qvproc_user_start(idx);
    EXPECT_EQ(c->loop.in_loop, 0);
    EXPECT_EQ(loop_events("3"), 1);
    EXPECT_TRUE(log_has("Client 0 (flaky) left its crash loop: started by the user.\n"));
    until_crashed(idx);
    EXPECT_EQ(c->loop.in_loop, 0);
}

// Restart: a running client is stopped and started again once its process
// has ended, a Stopped one started, a stubborn one once its SIGKILL ended it;
// a Stop meanwhile calls the start off.
TEST_F(LoopTest, RestartStartsAgainOnceTheProcessHasEnded)
{
    const std::string polite = std::string(QV_STANDIN) + " --speed 0.05";
    const std::string mule = std::string(QV_STANDIN) + " --stubborn --speed 0.05";
    qvsettings_set_int("stop", "kill-after-seconds", 2);
    const int a = add_client("polite", polite.c_str());
    const int b = add_client("mule", mule.c_str());
    const int d = add_client("idle", polite.c_str());
    const gint64 started = qvfacts_clock();
    for (int i : {a, b})
        qvproc_user_start(i);
    ASSERT_TRUE(run_until_started());
    // The mule ignores SIGINT only once it runs its own code (see below).
    ASSERT_TRUE(run_until([&] { return qv_client_list[b].facts.output_mono > started; }));
    const pid_t pa = qv_client_list[a].pid;
    const pid_t pb = qv_client_list[b].pid;
    qvrec_reset();
    for (int i : {a, b, d})
        qvproc_restart(i);
    EXPECT_EQ(qv_client_list[a].pid, pa); // not yet: its old process is still there
    EXPECT_EQ(qv_client_list[b].pid, pb);
    EXPECT_GT(qv_client_list[d].pid, 0); // nothing ran: started at once
    EXPECT_TRUE(log_has("Restarting client 0 (polite).\n"));
    ASSERT_TRUE(run_until([&] {
        return qv_client_list[a].pid > 0 && qv_client_list[a].pid != pa &&
               qv_client_list[b].pid > 0 && qv_client_list[b].pid != pb;
    }));
    EXPECT_TRUE(log_has("Child " + std::to_string(pa) + " exited with rc=2.\n"));
    EXPECT_TRUE(log_has("Child " + std::to_string(pb) + " exited with rc=9.\n"));
    ASSERT_TRUE(run_until_started());
    for (int i : {a, b, d}) {
        EXPECT_EQ(qv_client_list[i].state, QV_STATE_WORKING) << i;
        EXPECT_EQ(qv_client_list[i].user_stopped, 0) << i;
    }

    // A Stop while the restart waits for the end: it stays stopped. The mule
    // ignores SIGINT only once it runs its own code: wait for its first line,
    // or a loaded machine may deliver the Stop before that.
    const pid_t again = qv_client_list[b].pid;
    const gint64 since = qvfacts_clock();
    ASSERT_TRUE(run_until([&] { return qv_client_list[b].facts.output_mono > since; }));
    qvproc_restart(b);
    qvproc_user_stop(b);
    ASSERT_TRUE(run_until([&] { return qv_client_list[b].pid == -1; }));
    EXPECT_TRUE(log_has("Child " + std::to_string(again) + " exited with rc=9.\n"));
    EXPECT_EQ(qv_client_list[b].state, QV_STATE_STOPPED);
    EXPECT_EQ(child_of(&qv_client_list[b]).restart_pending, 0);
}

} // namespace
