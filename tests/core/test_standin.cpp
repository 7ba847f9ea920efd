// The client stand-in, read the way the program reads a client: on a real
// pseudo-terminal, through the input watch, from a GLib main loop. A whole
// work unit must leave the client's record complete, with or without the
// output cut into fragments, and without a line the parser does not know.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace
{

struct run_result {
    std::string stdout_text; // what the program printed meanwhile (reports)
    int status = -1;         // the stand-in's wait status
    int split_reads = 0;     // reads that ended inside a line
};

int split_reads = 0;

// The input watch, counting the reads that left an unfinished line behind.
gboolean counting_callback(gint fd, GIOCondition cond, gpointer data)
{
    gboolean keep = input_callback(fd, cond, data);
    int idx = qv_client_find_serial(GPOINTER_TO_UINT(data));
    if (idx >= 0 && child_of(&qv_client_list[idx]).partial_open)
        split_reads++;
    return keep;
}

struct loop_state {
    GMainLoop *loop;
    int master;
    unsigned serial;
    bool exited;
    int status;
};

// The stand-in has exited: read what is still waiting, then stop the loop.
void child_exited(GPid /*pid*/, gint status, gpointer data)
{
    auto *st = static_cast<loop_state *>(data);
    st->exited = true;
    st->status = status;
    g_main_loop_quit(st->loop);
}

gboolean give_up(gpointer data)
{
    g_main_loop_quit(static_cast<loop_state *>(data)->loop);
    return G_SOURCE_REMOVE;
}

// Opens a pseudo-terminal pair; the master is non-blocking.
bool open_pty(int *master, int *slave)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0)
        return false;
    *slave = open(ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    return *slave >= 0;
}

// Runs the stand-in with `args` on a pseudo-terminal and feeds its output to
// client idx through the input watch until it exits.
run_result run_on_pty(int idx, const std::vector<std::string> &args)
{
    run_result result;
    int master = -1;
    int slave = -1;
    EXPECT_TRUE(open_pty(&master, &slave));
    std::vector<std::string> argv_s = {QV_STANDIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(argv_s.size() + 1);
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, QV_STANDIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The slave stays open here, as the program keeps it: the master then
    // never reports an error when the client ends.
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    loop_state st{loop, master, qv_client_list[idx].serial, false, -1};
    testing::internal::CaptureStdout();
    split_reads = 0;
    guint watch = g_unix_fd_add(master, G_IO_IN, counting_callback, GUINT_TO_POINTER(st.serial));
    g_child_watch_add(pid, child_exited, &st);
    guint timer = g_timeout_add_seconds(60, give_up, &st);
    g_main_loop_run(loop);
    // Whatever the stand-in wrote before it ended is still to be read.
    pollfd waiting{master, POLLIN, 0};
    while (poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN))
        input_callback(master, G_IO_IN, GUINT_TO_POINTER(st.serial));
    result.stdout_text = testing::internal::GetCapturedStdout();
    g_source_remove(watch);
    g_source_remove(timer);
    g_main_loop_unref(loop);
    close(slave);
    close(master);
    EXPECT_TRUE(st.exited);
    result.status = st.status;
    result.split_reads = split_reads;
    return result;
}

class StandinTest : public OutputTest
{
  protected:
    StandinTest() : OutputTest(31) {}
};

std::string text(const char *s)
{
    return s ? s : "<null>";
}

// The record's fields that a work unit fills in, as one comparable text.
std::string record_text(const qv_client_t &c)
{
    return text(c.account) + "|" + text(c.platform) + "|" + text(c.version) + "|" + text(c.coords) +
           "|" + text(c.recdate) + "|" + text(c.source) + "|" + text(c.basefreq) + "|" +
           text(c.task) + "|" + std::to_string(c.state) + "|" + std::to_string(c.completed) + "|" +
           std::to_string(c.dop_shift_rt) + "|" + std::to_string(c.last_shift) + "|" +
           std::to_string(c.fft_len) + "|" + std::to_string(c.units_done) + "|" +
           std::to_string(total_complete) + "|" + std::to_string(total_cpu);
}

TEST_F(StandinTest, WholeWorkUnitFillsTheRecord)
{
    run_result r = run_on_pty(
        idx, {"--speed", "0", "--units", "1", "--seed", "7", "--account", "alice@example.org"});
    EXPECT_EQ(r.stdout_text, ""); // every line recognised
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    const qv_client_t &c = qv_client_list[idx];
    EXPECT_STREQ(c.account, "alice@example.org");
    EXPECT_STREQ(c.platform, "i686-pc-linux-gnu");
    EXPECT_STREQ(c.version, "3.03");
    EXPECT_NE(text(c.coords).find(" RA, "), std::string::npos) << text(c.coords);
    EXPECT_NE(text(c.recdate).find(" ("), std::string::npos) << text(c.recdate);
    EXPECT_STREQ(c.source, "Arecibo Radio Observatory");
    EXPECT_NE(text(c.basefreq).find(" GHz"), std::string::npos) << text(c.basefreq);
    EXPECT_STREQ(c.task, "Sending result - connecting to server.");
    EXPECT_EQ(c.state, QV_STATE_WORKING);
    EXPECT_FLOAT_EQ(c.completed, 100.0F);
    EXPECT_EQ(c.units_done, 1);
    EXPECT_GT(c.fft_len, 0);
    EXPECT_GT(total_complete, 0);
    EXPECT_GT(total_cpu, 0.0F);
    EXPECT_EQ(session_complete, 1);
    // The totals were reported with the account.
    auto log = qvrec_log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].rfind("alice@example.org total units: " + std::to_string(total_complete), 0),
              0U)
        << log[0];
    EXPECT_EQ(log[1], "Total units processed in this quorvane session: 1\n");
}

TEST_F(StandinTest, FragmentedOutputGivesTheSameRecord)
{
    std::vector<std::string> args = {"--speed", "0.001", "--units", "2",
                                     "--steps", "4",     "--seed",  "11"};
    run_result whole = run_on_pty(idx, args);
    EXPECT_EQ(whole.stdout_text, "");
    std::string expected = record_text(qv_client_list[idx]);
    EXPECT_NE(expected.find("|2|"), std::string::npos) << expected; // two units done

    SetUp();
    args.push_back("--fragments");
    run_result fragments = run_on_pty(idx, args);
    EXPECT_EQ(fragments.stdout_text, "");
    EXPECT_GT(fragments.split_reads, 0); // lines did arrive in pieces
    EXPECT_EQ(record_text(qv_client_list[idx]), expected);
}

TEST_F(StandinTest, BadOutputIsSurvived)
{
    run_result r = run_on_pty(idx, {"--speed", "0", "--units", "1", "--seed", "3", "--bad-output"});
    // The over-long line is the one report: cut at 160 characters.
    EXPECT_EQ(r.stdout_text.find("input: got weird string: `Overlong line:"), 0U) << r.stdout_text;
    size_t end = r.stdout_text.find("'\n");
    EXPECT_EQ(end, strlen("input: got weird string: `") + 160);
    EXPECT_EQ(r.stdout_text.find("weird", end), std::string::npos);
    EXPECT_STREQ(qv_client_list[idx].source, "Arecibo \xff\xfe Radio \xc3 Observatory");
    EXPECT_EQ(qv_client_list[idx].units_done, 1);
}

// The stand-in's switches that other tests rely on, read from a pipe.
std::string run_piped(const std::string &args, int *status)
{
    std::string cmd = std::string(QV_STANDIN) + " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

size_t count_lines(const std::string &s)
{
    size_t n = 0;
    for (char ch : s)
        n += ch == '\n';
    return n;
}

TEST(StandinSwitches, ExitAndMessageSwitches)
{
    int status = -1;
    std::string out = run_piped("--speed 0 --lines 25 --seed 5", &status);
    EXPECT_EQ(count_lines(out), 25U);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(run_piped("--speed 0 --lines 25 --seed 5 --fragments", &status), out);

    out = run_piped("--speed 0 --another-instance", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("\nAnother instance of SETI@home is running in this directory\n"),
              std::string::npos);

    out = run_piped("--speed 0.001 --exit-after 1 --exit-status 3", &status);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_GT(count_lines(out), 0U);

    out = run_piped("--speed 0 --server-down --exit-after 1",
                    &status); // time to say it, loaded or not
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("\nServer is down; will retry in an hour.\n"), std::string::npos);

    run_piped("--speed nonsense", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2);

    // Silent: nothing at all, until it exits.
    out = run_piped("--speed 0 --silent --exit-after 0.3 --exit-status 4", &status);
    EXPECT_EQ(out, "");
    EXPECT_EQ(WEXITSTATUS(status), 4);

    // At a wall-clock time: now plus a little, and a time already past.
    const std::string soon = std::to_string(static_cast<double>(time(nullptr)) + 1.0);
    out = run_piped("--speed 0.01 --exit-status 5 --exit-at " + soon, &status);
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_GT(count_lines(out), 0U);
    run_piped("--speed 0 --exit-at 1000", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Stubborn: SIGINT, SIGHUP and SIGTERM change nothing, nor does a reader
// that went away; only SIGKILL ends it.
TEST(StandinSwitches, StubbornIgnoresEverythingButSigkill)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(QV_STANDIN, QV_STANDIN, "--speed", "0.01", "--stubborn",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buf[256];
    ASSERT_GT(read(out[0], buf, sizeof buf), 0); // it runs
    close(out[0]);                               // its writes fail from now on
    for (int sig : {SIGINT, SIGHUP, SIGTERM})
        ASSERT_EQ(kill(pid, sig), 0);
    usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "it ended";
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(StandinSwitches, ReplayPrintsATranscript)
{
    int status = -1;
    std::string path = std::string(QV_SOURCE_DIR) + "/tests/data/resume.txt";
    std::string out = run_piped("--speed 0 --replay " + path, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string file;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        file.append(buf, n);
    (void)fclose(f);
    EXPECT_EQ(out, file);
}

} // namespace
