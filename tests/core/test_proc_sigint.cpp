// SIGINT ends the program: every client gets SIGINT, the exit status is 1.
// The program is a forked copy of this test that runs the main loop; the
// test becomes the subreaper of its clients to see how they ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "recorder.h"

namespace
{

gboolean give_up(gpointer /*data*/)
{
    _exit(99);
}

// The program's side: two stand-ins started with Start all (the second then
// suspended when `suspend_second`), their pids reported through `report`,
// then the main loop until a signal ends it.
[[noreturn]] void run_program(int report, bool suspend_second)
{
    if (qvproc_init() != QV_RC_OK)
        _exit(97);
    const std::string cmd = std::string(QV_STANDIN) + " --speed 0.05";
    for (const char *host : {"one", "two"}) {
        int idx = -1;
        qv_client_new(&idx);
        qv_client_set_hostname(idx, host);
        qv_client_set_seticmd(idx, cmd.c_str());
    }
    qvproc_start_all();
    while (qvproc_queue_length() > 0 || qv_client_list[1].start_phase != QV_START_IDLE)
        g_main_context_iteration(nullptr, TRUE); // the second waits its turn, then its second
    if (suspend_second && qvsuspend_by_user(1, 1) != QV_RC_OK)
        _exit(95);
    int pids[2] = {qv_client_list[0].pid, qv_client_list[1].pid};
    if (write(report, pids, sizeof pids) != static_cast<ssize_t>(sizeof pids))
        _exit(96);
    g_timeout_add(20000, give_up, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    _exit(98);
}

// Waits for a child (or an orphan we reap) without hanging the test forever.
bool wait_for(pid_t p, int *status)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = waitpid(p, status, WNOHANG);
        if (r == p)
            return true;
        if (r < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string read_all(int fd)
{
    std::string out;
    char buf[1024];
    for (ssize_t n = 0; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    return out;
}

// SIGINT stops every client, a suspended one too (continued, it meets its
// SIGINT rather than the later hang-up), and ends the program with status 1.
void sigint_ends_all(bool suspend_second)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    int output[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    (void)fflush(nullptr);
    pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        dup2(output[1], STDOUT_FILENO);
        run_program(report[1], suspend_second);
    }
    close(report[1]);
    close(output[1]);

    int pids[2] = {0, 0};
    ASSERT_EQ(read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);

    kill(program, SIGINT);
    const std::string out = read_all(output[0]);
    int status = 0;
    ASSERT_TRUE(wait_for(program, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("DBG(info): Got SIGINT - terminating..\n"), std::string::npos) << out;

    for (int p : pids) {
        int st = 0;
        ASSERT_TRUE(wait_for(p, &st)) << "client " << p;
        EXPECT_TRUE(WIFSIGNALED(st)) << "client " << p << " status " << st;
        EXPECT_EQ(WTERMSIG(st), SIGINT);
    }
    close(report[0]);
    close(output[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Sigint, StopsEveryClientAndExitsWithOne)
{
    sigint_ends_all(false);
}

TEST(Sigint, StopsASuspendedClientToo)
{
    sigint_ends_all(true);
}

} // namespace
