// Long-run hygiene: many start and stop cycles leave no descriptor, no
// watch and no zombie behind.
#include "proc_fixture.h"

using namespace procfix;

namespace
{

bool all_reaped()
{
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_client_list[i].pid > 0)
            return false;
    return true;
}

// Every pass runs one way of starting and stopping over three clients:
// children that live until stopped or crash at once, through the pop-up or
// through Start all / Stop all, stopped in their first second or after it.
void one_cycle(int n)
{
    const bool long_lived = n % 2 == 0;
    const bool settle = n % 8 < 4; // let the first-second checks end first
    for (int i = 0; i <= qv_client_idx; i++)
        qv_client_set_seticmd(i, long_lived ? "sleep 30" : "true");
    if (n % 4 < 2) {
        for (int i = 0; i <= qv_client_idx; i++)
            qvproc_user_start(i);
        if (settle)
            ProcTest::run_until_started();
        for (int i = 0; i <= qv_client_idx; i++)
            qvproc_user_stop(i);
        return;
    }
    qvproc_start_all();
    if (settle)
        ProcTest::run_until_started();
    qvproc_stop_all();
    for (int i = 0; i <= qv_client_idx; i++)
        qvproc_user_stop(i); // the ones that crashed are Crashed until then
}

TEST_F(ProcTest, ManyStartStopCyclesLeaveNothingBehind)
{
    add_client("a", "true");
    add_client("b", "true");
    add_client("c", "true");
    qvproc_check_ms = 20;
    qvproc_queue_gap_ms = 2;
    qvrec_on = false;
    const int fds = count_open_fds();

    for (int n = 0; n < 200; n++) {
        one_cycle(n);
        ASSERT_TRUE(run_until(all_reaped)) << "cycle " << n;
    }
    // Strays and clients alike are reaped once their signals are handled.
    ASSERT_TRUE(run_until([] { return count_zombie_children() == 0; }));
    qvrec_on = true;

    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = &qv_client_list[i];
        EXPECT_EQ(c->state, QV_STATE_STOPPED);
        EXPECT_EQ(child_of(c).iotag, 0);
        qvproc_client_terminate(c); // a client that crashed keeps its pair until then
    }
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_zombie_children(), 0);
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1); // no child left at all
}

} // namespace
