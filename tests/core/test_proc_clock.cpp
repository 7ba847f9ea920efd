// Durations and deadlines on the boot clock, which the tests drive apart from
// the wall clock: setting the wall clock back or forth moves no restart and
// no countdown, and time that passed while the computer slept (the boot
// clock going on while no timer of the main loop ran) counts as time passed.
// A record that crosses to a process on another computer, whose boot clock
// and wall clock are its own, counts down the same.
#include "proc_fixture.h"

using namespace procfix;

namespace
{

time_t fake_wall = 1799000000;
time_t wall_clock(time_t *out)
{
    if (out != nullptr)
        *out = fake_wall;
    return fake_wall;
}

gint64 fake_mono = 0;
gint64 mono_clock()
{
    return fake_mono;
}

class ClockTest : public ProcTest
{
  protected:
    void SetUp() override
    {
        ProcTest::SetUp();
        qvproc_check_ms = 20;
        qvproc_queue_gap_ms = 1;
        fake_wall = 1799000000;
        qvproc_wall_clock = wall_clock;
    }
    void TearDown() override
    {
        qvfacts_clock = qv_boot_clock_us;
        ProcTest::TearDown();
    }

    // A client that crashes at once, crashed now; restarted `delay` s later.
    int crashed_client(int delay = 600)
    {
        const std::string cmd = std::string(QV_STANDIN) + " --exit-after 0 --exit-status 3";
        const int idx = add_client("crashy", cmd.c_str(), delay);
        qvproc_user_start(idx);
        const qv_client_t *c = &qv_client_list[idx];
        EXPECT_TRUE(run_until([c] {
            return c->pid == -1 && c->state == QV_STATE_CRASHED && c->start_phase == QV_START_IDLE;
        }));
        EXPECT_EQ(c->died, fake_now);
        return idx;
    }

    static std::string note(int idx)
    {
        char buf[512];
        qv_client_note(idx, buf, sizeof buf);
        return buf;
    }
};

// The wall clock set back an hour, forward an hour, or left alone while the
// computer sleeps an hour: only the sleep brings the restart nearer.
TEST_F(ClockTest, RestartsAndCountdownsFollowTheBootClockAlone)
{
    const struct {
        const char *what;
        time_t wall_jump;  // the wall clock set so far back or forth
        time_t boot_sleep; // boot time that passes without a tick of the loop
        long long left;    // the countdown then
    } cases[] = {
        {"wall clock set back an hour", -3600, 0, 610},
        {"wall clock set forward an hour", 3600, 0, 610},
        {"an hour of sleep", 0, 3600, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const int idx = crashed_client();
        qv_client_t *c = &qv_client_list[idx];
        qvproc_restart_check(nullptr); // the check ticks now, and every 10 s from now
        EXPECT_EQ(qvfacts_restart_in(c), 610);
        EXPECT_EQ(note(idx).rfind("restart in 10:10", 0), 0U) << note(idx);

        fake_wall += k.wall_jump;
        fake_now += k.boot_sleep;
        EXPECT_EQ(qvfacts_restart_in(c), k.left);
        if (k.boot_sleep == 0) {
            EXPECT_EQ(note(idx).rfind("restart in 10:10", 0), 0U) << note(idx);
            fake_now += 600; // on the boot clock, 600 s after the death: not yet
            qvproc_restart_check(nullptr);
            EXPECT_EQ(c->start_phase, QV_START_IDLE);
            EXPECT_EQ(c->pid, -1);
            fake_now += 1;
        }
        qvproc_restart_check(nullptr);
        EXPECT_NE(c->start_phase, QV_START_IDLE) << "not restarted";
        ASSERT_TRUE(run_until([c] { return c->pid == -1 && c->start_phase == QV_START_IDLE; }));
        qvproc_user_stop(idx); // no more restarts
        ASSERT_EQ(qv_client_del(idx), QV_RC_OK);
    }
}

// A crash loop's window counts on the boot clock too: crashes an hour apart
// by the wall clock's jumps, half a minute apart in fact, make a loop.
TEST_F(ClockTest, ACrashLoopIsNotUndoneByTheWallClock)
{
    qvsettings_set_int("restart", "loop-crashes", 3);
    qvsettings_set_int("restart", "loop-minutes", 10);
    const int idx = crashed_client(30);
    qv_client_t *c = &qv_client_list[idx];
    for (int n = 0; n < 2; n++) {
        fake_wall += 3600;
        fake_now += 31;
        qvproc_restart_check(nullptr);
        ASSERT_TRUE(run_until([c] {
            return c->pid == -1 && c->state == QV_STATE_CRASHED && c->start_phase == QV_START_IDLE;
        }));
    }
    EXPECT_EQ(c->loop.in_loop, 1);
    EXPECT_EQ(c->loop.loop_last - c->loop.loop_first, 2 * 31);
}

// The SIGKILL of a stop under way is due after its seconds on the boot clock:
// the note counts them down whatever the wall clock does, and a sleep longer
// than they are brings the SIGKILL at the next look.
TEST_F(ClockTest, TheKillAfterAStopCountsOnTheBootClock)
{
    fake_mono = qv_boot_clock_us();
    qvfacts_clock = mono_clock;
    qvsettings_set_int("stop", "kill-after-seconds", 30);
    const std::string cmd = std::string(QV_STANDIN) + " --stubborn --speed 0.05";
    const int idx = add_client("mule", cmd.c_str());
    qv_client_t *c = &qv_client_list[idx];
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until([c] { return c->state == QV_STATE_WORKING; }));
    const pid_t p = c->pid;
    qvproc_user_stop(idx);
    EXPECT_EQ(c->state, QV_STATE_STOPPING);
    EXPECT_EQ(note(idx), "stopping \xc2\xb7 killed in 0:30");
    fake_wall -= 3600;
    fake_now += 7;
    EXPECT_EQ(note(idx), "stopping \xc2\xb7 killed in 0:23");
    run_until([] { return false; }, 1); // the hang-up's grace: it ignores that too
    EXPECT_EQ(c->pid, p);

    fake_mono += gint64{60} * G_USEC_PER_SEC; // a minute of sleep
    fake_now += 60;
    EXPECT_EQ(note(idx), "stopping \xc2\xb7 killed in 0:00");
    ASSERT_TRUE(run_until([c] { return c->pid == -1; }, 5));
    EXPECT_EQ(c->state, QV_STATE_STOPPED);
    EXPECT_EQ(note(idx), "");
}

// A record mirrored by a process whose clocks are nothing like the engine's
// (another computer: a boot clock of its own, a wall clock 7 s off) counts
// the same restart and the same SIGKILL down, and keeps a crash loop's span.
TEST_F(ClockTest, AMirrorOnAnotherComputerCountsDownTheSame)
{
    const int engine = add_client("alpha", "run alpha", 600);
    const int view = add_client("alpha", "run alpha", 600);
    qv_client_t *e = &qv_client_list[engine];
    e->state = QV_STATE_CRASHED;
    e->pid = -1;
    e->autores = 1;
    e->died = static_cast<int>(fake_now - 100);
    e->kill_at = fake_now + 8;
    e->loop = qv_client_loop_t{1, 6, fake_now - 500, fake_now - 100, 240, 0};
    qvproc_restart_check(nullptr);
    const long long restart_in = qvfacts_restart_in(e);
    const long long kill_in = qvproc_kill_in(e);
    const long long tick_in = qvproc_next_restart_check() - fake_now;
    GVariant *values = g_variant_ref_sink(qv_client_values(engine, QV_WIRE_ALL));

    fake_now = 77; // the other computer, just booted
    fake_wall += 7;
    qvproc_follow_restart_check(fake_now + tick_in); // as a batch tells it
    qv_client_apply_values(view, values);
    g_variant_unref(values);
    const qv_client_t *v = &qv_client_list[view];
    EXPECT_EQ(qvfacts_restart_in(v), restart_in);
    EXPECT_EQ(qvproc_kill_in(v), kill_in);
    EXPECT_EQ(v->loop.loop_last - v->loop.loop_first, 400);
}

} // namespace
