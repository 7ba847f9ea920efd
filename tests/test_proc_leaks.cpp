// Long-run hygiene: many start and stop cycles leave no descriptor, no
// watch and no zombie behind.
#include "proc_fixture.h"

using namespace procfix;

namespace
{

// A child of the test that ends a moment later. Its SIGCHLD ends the spawn's
// one-second wait early, so spawning a long-running client stays quick.
void stray_ending_in(int ms)
{
    if (fork() == 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        _exit(0);
    }
}

bool all_reaped()
{
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_client_list[i].pid > 0)
            return false;
    return true;
}

// Every pass runs one way of starting and stopping over three clients:
// children that live until stopped or die at once, through the pop-up or
// through Start all / Stop all.
void one_cycle(int n)
{
    const bool long_lived = n % 2 == 0;
    for (int i = 0; i <= qv_client_idx; i++)
        qv_client_set_seticmd(i, long_lived ? "sleep 30" : "true");
    if (n % 4 < 2) {
        for (int i = 0; i <= qv_client_idx; i++) {
            if (long_lived)
                stray_ending_in(20);
            qvproc_popup_start(i);
        }
        for (int i = 0; i <= qv_client_idx; i++)
            qvproc_popup_stop(i);
        return;
    }
    if (long_lived)
        for (int i = 0; i <= qv_client_idx; i++)
            stray_ending_in(20 * (i + 1)); // one for each spawn's wait
    qvproc_mass_start();
    qvproc_mass_stop();
    for (int i = 0; i <= qv_client_idx; i++)
        qvproc_popup_stop(i); // the ones that died at once are Crashed
}

TEST_F(ProcTest, ManyStartStopCyclesLeaveNothingBehind)
{
    add_client("a", "true");
    add_client("b", "true");
    add_client("c", "true");
    qvwin_recording = false;
    const int fds = count_open_fds();

    for (int n = 0; n < 200; n++) {
        one_cycle(n);
        ASSERT_TRUE(run_until(all_reaped)) << "cycle " << n;
    }
    // Strays and clients alike are reaped once their signals are handled.
    ASSERT_TRUE(run_until([] { return count_zombie_children() == 0; }));
    qvwin_recording = true;

    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = &qv_client_list[i];
        EXPECT_EQ(c->state, QV_STATE_STOPPED);
        EXPECT_EQ(c->iotag, 0);
        qvproc_client_terminate(c); // a client that crashed keeps its pair until then
    }
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_zombie_children(), 0);
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1); // no child left at all
}

} // namespace
