// Stop always stops, and ends never stall the loop: a client that ignores
// SIGINT, the hang-up and SIGTERM gets SIGKILL (its whole process group) once
// its kill grace is over, at a Stop and at the program's end alike; an ended
// client's last output is read without waiting, even when a grandchild still
// holds its terminal; and a client inherits no descriptor but its terminal.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "proc_fixture.h"

using namespace procfix;

namespace
{

class StopTest : public ProcTest
{
  protected:
    std::string dir;
    void SetUp() override
    {
        ProcTest::SetUp();
        char tmpl[] = "/tmp/qvstop.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        qvsettings_set_int("stop", "kill-after-seconds", 2);
    }
    void TearDown() override
    {
        ProcTest::TearDown();
        std::filesystem::remove_all(dir);
    }

    // A shell script in the test's folder, run as a client's command.
    std::string script(const char *name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << text;
        chmod(path.c_str(), 0700);
        return path;
    }

    // A client that ignores everything but SIGKILL, with a grandchild as
    // stubborn in its process group; both pids once it runs.
    std::pair<pid_t, pid_t> start_stubborn(int idx)
    {
        qvproc_user_start(idx);
        EXPECT_TRUE(run_until_started());
        const std::string file = dir + "/grandchild";
        pid_t grandchild = 0;
        EXPECT_TRUE(run_until([&] {
            std::ifstream f(file);
            return static_cast<bool>(f >> grandchild) && grandchild > 0;
        }));
        return {qv_client_list[idx].pid, grandchild};
    }

    std::string stubborn_cmd()
    {
        const std::string standin = std::string(QV_STANDIN) + " --stubborn --speed 0.05";
        return script("stubborn",
                      standin + " &\necho $! > " + dir + "/grandchild\nexec " + standin + "\n");
    }
};

const std::string kill_line_end = " still ran 2 s after SIGINT and the hang-up: sent SIGKILL to "
                                  "its process group.\n";

// Stop: SIGINT, the hang-up a second later, SIGKILL to the process group
// after the kill grace, said in the log; the client ends Stopped.
TEST_F(StopTest, StopKillsWhatIgnoresSigintAndTheHangUp)
{
    const int idx = add_client("mule", stubborn_cmd().c_str());
    qv_client_t *rec = qv_client_get(idx);
    const std::pair<pid_t, pid_t> pids = start_stubborn(idx);
    const pid_t p = pids.first;
    const pid_t grandchild = pids.second; // a lambda below takes it (not a binding)
    ASSERT_GT(p, 0);
    qvrec_reset();
    qvproc_user_stop(idx);
    EXPECT_EQ(rec->state, QV_STATE_STOPPING);
    ASSERT_TRUE(run_until([&] { return rec->pid == -1; }));
    EXPECT_TRUE(log_has("Child " + std::to_string(p) +
                        " exited with rc=" + std::to_string(SIGKILL) + ".\n"));
    EXPECT_EQ(
        log_at(QV_LVL_WARN),
        std::vector<std::string>{"Client mule (pid " + std::to_string(p) + ")" + kill_line_end});
    EXPECT_EQ(rec->state, QV_STATE_STOPPED);
    EXPECT_TRUE(run_until([&] { return !alive(grandchild); })) << "the group was spared";
}

// A Stop is true: the stubborn client shows Stopping, with the time to its
// SIGKILL in its note, until its process has ended; Start (twice) and Start
// all meanwhile wait for that end and then start it once: one new process
// group, none of the old one left.
TEST_F(StopTest, StartDuringAStopWaitsForTheEndAndStartsOnce)
{
    const int idx = add_client("mule", stubborn_cmd().c_str());
    qv_client_t *rec = qv_client_get(idx);
    const std::pair<pid_t, pid_t> pids = start_stubborn(idx);
    const pid_t p = pids.first;
    const pid_t grandchild = pids.second;
    ASSERT_GT(p, 0);
    qvproc_user_stop(idx);
    EXPECT_EQ(rec->state, QV_STATE_STOPPING);
    char note[256];
    qv_client_note(idx, note, sizeof note);
    EXPECT_STREQ(note, "stopping \xc2\xb7 killed in 0:02");
    qvrec_reset();
    qvproc_user_start(idx);
    qvproc_user_start(idx);
    qvproc_start_all();
    EXPECT_EQ(rec->pid, p);
    EXPECT_EQ(rec->state, QV_STATE_STOPPING);
    EXPECT_EQ(rec->start_phase, QV_START_IDLE);
    EXPECT_EQ(qvproc_queue_length(), 0);
    EXPECT_EQ(log_count("Client 0 (mule) starts once its process has ended.\n"), 1);

    ASSERT_TRUE(run_until([&] { return rec->pid > 0 && rec->pid != p; }));
    const pid_t second = rec->pid;
    EXPECT_FALSE(alive(p));
    EXPECT_TRUE(run_until([&] { return !alive(grandchild); })) << "the old group was spared";
    ASSERT_TRUE(run_until([&] { return rec->state == QV_STATE_WORKING; }));
    run_until([] { return false; }, 1); // nothing more starts
    EXPECT_EQ(rec->pid, second);
    EXPECT_EQ(rec->user_stopped, 0);
    EXPECT_EQ(log_count("Child " + std::to_string(p) +
                        " exited with rc=" + std::to_string(SIGKILL) + ".\n"),
              1);
    // Stopped again, a Stop drops the Start that waited for the end.
    qvproc_user_stop(idx);
    qvproc_user_start(idx);
    qvproc_user_stop(idx);
    ASSERT_TRUE(run_until([&] { return rec->pid == -1; }));
    run_until([] { return false; }, 1);
    EXPECT_EQ(rec->pid, -1);
    EXPECT_EQ(rec->state, QV_STATE_STOPPED);
}

// A client that ends on its SIGINT, or one that is removed while it is being
// stopped and ends on the hang-up, is never sent SIGKILL: nothing is left
// waiting to send it.
TEST_F(StopTest, NoKillForWhatEnds)
{
    const std::string polite = std::string(QV_STANDIN) + " --speed 0.05";
    const std::string deaf = std::string(QV_STANDIN) + " --ignore-sigint --speed 0.05";
    add_client("polite", polite.c_str());
    add_client("deaf", deaf.c_str());
    qvproc_start_all();
    ASSERT_TRUE(run_until_started());
    const int sources = count_live_sources();
    const pid_t polite_pid = qv_client_list[0].pid;
    const pid_t deaf_pid = qv_client_list[1].pid;
    qvproc_user_stop(0);
    qvproc_user_stop(1);
    ASSERT_EQ(qv_client_del(1), QV_RC_OK);
    ASSERT_TRUE(run_until([&] { return qv_client_list[0].pid == -1 && !alive(deaf_pid); }));
    ASSERT_TRUE(run_until([&] { return count_zombie_children() == 0; }));
    EXPECT_TRUE(log_has("Child " + std::to_string(polite_pid) + " exited with rc=2.\n"));
    EXPECT_TRUE(log_has("Child " + std::to_string(deaf_pid) + " exited with rc=1.\n") ||
                log_has("Child " + std::to_string(deaf_pid) + " exited with rc=256.\n") ||
                log_has("Child " + std::to_string(deaf_pid) +
                        " exited with rc=" + std::to_string(SIGHUP) + ".\n"));
    EXPECT_TRUE(log_at(QV_LVL_WARN).empty());
    EXPECT_EQ(qvpty_watch_count(), 0);
    EXPECT_LE(count_live_sources(), sources - 1); // the watches' set gone, no timer left
}

// The program's end (Exit, SIGINT) takes its stopped clients through the
// same sequence, waited for since the loop is over.
TEST_F(StopTest, TheProgramsEndKillsWhatIgnoresEverything)
{
    const int idx = add_client("mule", stubborn_cmd().c_str());
    const std::pair<pid_t, pid_t> pids = start_stubborn(idx);
    const pid_t p = pids.first;
    const pid_t grandchild = pids.second; // a lambda below takes it (not a binding)
    ASSERT_GT(p, 0);
    qvrec_reset();
    cleanup();
    qvproc_finish_stops(1000);
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(log_has("Client mule (pid " + std::to_string(p) + ")" + kill_line_end));
    EXPECT_TRUE(run_until([&] { return !alive(grandchild); }));
    qv_client_list[idx].pid = -1; // reaped here, not by the program
}

// What a client writes in a burst just before it ends is read whole, and
// its last line says why it ended; a grandchild that keeps the terminal open
// neither holds the reaping up nor loses what came before it.
TEST_F(StopTest, LastOutputIsReadWithoutWaiting)
{
    const int burst = add_client(
        "burst", script("burst", "i=0\nwhile [ $i -lt 400 ]; do echo \"line $i\"; i=$((i+1)); "
                                 "done\necho 'final words'\nexit 3\n")
                     .c_str());
    const int held = add_client("held", script("held", "trap '' HUP\nsleep 30 &\necho $! > " + dir +
                                                           "/sleeper\necho bye\nexit 2\n")
                                            .c_str());
    qvproc_check_ms = 5000;             // both end within their first second
    testing::internal::CaptureStdout(); // the parser's reports of unknown lines
    qvproc_user_start(burst);
    qvproc_user_start(held);
    const bool ended = run_until(
        [&] { return qv_client_list[burst].pid == -1 && qv_client_list[held].pid == -1; });
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    const std::string out = parsed_output(burst, 0);
    EXPECT_EQ(lines_of(out).size(), 401U);
    EXPECT_NE(out.find("line 399\r\nfinal words\r\n"), std::string::npos);
    EXPECT_STREQ(qv_client_list[burst].last_line, "final words");
    EXPECT_STREQ(qv_client_list[held].last_line, "bye");
    pid_t sleeper = 0;
    std::ifstream(dir + "/sleeper") >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(alive(sleeper)); // it still holds the terminal
    kill(sleeper, SIGKILL);
}

// Whatever the program was given without close-on-exec stays with it: a
// client's descriptors are its terminal's three.
TEST_F(StopTest, ClientInheritsOnlyItsTerminal)
{
    int leak[2];
    ASSERT_EQ(pipe(leak), 0); // not close-on-exec, as a launcher might leave it
    const int high = fcntl(leak[0], F_DUPFD, 200);
    ASSERT_GE(high, 200);
    const std::string cmd = std::string(QV_STANDIN) + " --speed 0.05";
    const int idx = add_client("clean", cmd.c_str());
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until_started());
    const pid_t p = qv_client_list[idx].pid;
    ASSERT_GT(p, 0);
    std::vector<std::string> fds;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd"))
        fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    close(leak[0]);
    close(leak[1]);
    close(high);
}

} // namespace
