// Each client runs in a session of its own whose controlling terminal is its
// pty: questions asked on /dev/tty arrive as its output, keys typed in the
// program's own terminal reach the program alone, and when the program ends
// in any way, SIGKILL included, its clients are hung up and end.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <fstream>

#include "proc_fixture.h"

using namespace procfix;

namespace
{

struct proc_stat {
    char state = '?';
    long pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
};

// Fields of /proc/PID/stat; state '?' once the process is gone.
proc_stat stat_of(pid_t p)
{
    proc_stat st;
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return st;
    long ppid = 0;
    if (sscanf(text.c_str() + paren + 2, "%c %ld %ld %ld %ld %ld", &st.state, &ppid, &st.pgrp,
               &st.session, &st.tty_nr, &st.tpgid) != 6)
        st.state = '?';
    return st;
}

// A device number as /proc/PID/stat shows tty_nr.
long proc_tty_nr(dev_t dev)
{
    const unsigned long maj = major(dev);
    const unsigned long min = minor(dev);
    return static_cast<long>((min & 0xff) | (maj << 8) | ((min & ~0xffUL) << 12));
}

std::string write_script(const std::string &dir, const char *name, const char *text)
{
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr || fputs(text, f) < 0 || fclose(f) != 0)
        ADD_FAILURE() << "couldn't write " << path;
    chmod(path.c_str(), 0700);
    return path;
}

class SessionTest : public ProcTest
{
  protected:
    std::string dir;
    void SetUp() override
    {
        ProcTest::SetUp();
        char tmpl[] = "/tmp/qvsession.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        ProcTest::TearDown();
        std::filesystem::remove_all(dir);
    }
};

// The child leads a session and a process group of its own, in the
// foreground of its pty, which is its controlling terminal.
TEST_F(SessionTest, ChildLeadsItsOwnSessionOnItsPty)
{
    int idx = add_client("own", "sleep 30");
    qv_client_t *rec = qv_client_get(idx);
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until_started());
    const pid_t p = rec->pid;
    ASSERT_GT(p, 0);
    struct stat slave {
    };
    ASSERT_EQ(fstat(fileno(child_of(rec).ttyfp), &slave), 0);
    const proc_stat st = stat_of(p);
    EXPECT_EQ(st.session, p);
    EXPECT_EQ(st.pgrp, p);
    EXPECT_EQ(st.tpgid, p);
    EXPECT_EQ(st.tty_nr, proc_tty_nr(slave.st_rdev));
    EXPECT_NE(getsid(0), p);
}

// Nobody answers on a client's terminal, so reading it gives end of file at
// once: a question on /dev/tty (ssh's password or host-key prompt) arrives as
// output and fails, ending the client without a Stop, and a client that polls
// its input is not told there is something to read (it would spin). Output
// keeps its CR LF line ends.
TEST_F(SessionTest, ReadsOnTheTerminalGetNothingAtOnce)
{
    struct {
        const char *name;
        const char *text;
        std::vector<std::string> lines;
    } cases[] = {
        {"ask", // read's status 1 is end of file
         "#!/bin/sh\n"
         "printf 'Password: ' >/dev/tty || exit 7\n"
         "read -r answer </dev/tty\n"
         "echo \"read:$? answer:[$answer]\"\n",
         {"Password: read:1 answer:[]"}},
        {"poller",
         "#!/usr/bin/python3\n"
         "import os, select\n"
         "p = select.poll()\n"
         "p.register(0, select.POLLIN)\n"
         "print('poll:' + ('readable' if p.poll(300) else 'quiet'), flush=True)\n"
         "print('read:[%s]' % os.read(0, 64).decode(), flush=True)\n",
         {"poll:quiet", "read:[]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvrec_reset();
        const std::string script = write_script(dir, c.name, c.text);
        int idx = add_client(c.name, script.c_str());
        qv_client_t *rec = qv_client_get(idx);
        ASSERT_EQ(qvproc_client_spawn(rec), QV_RC_OK);
        const std::string out = read_until_reaped(rec);
        EXPECT_EQ(rec->pid, -1) << "still waiting for an answer; output: " << out;
        EXPECT_EQ(lines_of(out), c.lines);
        EXPECT_NE(out.find(c.lines.back() + "\r\n"), std::string::npos) << out;
        qvproc_client_terminate(rec);
    }
}

// The same through the start sequence: the question and its empty answer
// reach the client's row, and the client ends by itself.
TEST_F(SessionTest, QuestionOnDevTtyEndsTheClient)
{
    const std::string script = write_script(dir, "ask",
                                            "#!/bin/sh\n"
                                            "printf 'Password: ' >/dev/tty || exit 7\n"
                                            "read -r answer </dev/tty || exit 3\n"
                                            "echo answered\n");
    int idx = add_client("asker", script.c_str());
    qv_client_t *rec = qv_client_get(idx);
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until([&] { return rec->pid == -1 && rec->start_phase == QV_START_IDLE; }));
    EXPECT_NE(rec->state, QV_STATE_WORKING);
    EXPECT_NE(rec->state, QV_STATE_STOPPED); // it ended by itself
    EXPECT_EQ(WEXITSTATUS(rec->facts.exit_status), 3);
    EXPECT_EQ(parsed_output(idx, 0), "Password: \n"); // its unfinished line, read at its end
}

// ---------------------------------------------------------------- the program ends

gboolean give_up(gpointer /*data*/)
{
    _exit(99);
}

// The program's side: it runs in the foreground of a terminal (the test
// holds the master), starts a stand-in and a shell loop that ignores write
// errors, reports its pid and theirs once both are Working, then runs the
// main loop.
[[noreturn]] void run_program(int report, const std::string &loop)
{
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (qvproc_init() != QV_RC_OK)
        _exit(97);
    const std::string standin = std::string(QV_STANDIN) + " --speed 0.05";
    const char *cmds[] = {standin.c_str(), loop.c_str()};
    for (const char *cmd : cmds) {
        int idx = -1;
        qv_client_new(&idx);
        qv_client_set_hostname(idx, "c");
        qv_client_set_seticmd(idx, cmd);
        qvproc_user_start(idx);
    }
    g_timeout_add(20000, give_up, nullptr);
    while (qv_client_list[0].state == QV_STATE_STOPPED ||
           qv_client_list[1].state == QV_STATE_STOPPED)
        g_main_context_iteration(nullptr, TRUE);
    int pids[3] = {getpid(), qv_client_list[0].pid, qv_client_list[1].pid};
    if (write(report, pids, sizeof pids) != static_cast<ssize_t>(sizeof pids))
        _exit(96);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    _exit(98);
}

// A shell's part: a session on the terminal tty, with the program as its
// foreground job (a process group of its own whose parent is in the session,
// so that the terminal's Ctrl-Z stops it), then it waits to be killed.
[[noreturn]] void run_shell(const char *tty, int report, const std::string &loop)
{
    setsid();
    int t = open(tty, O_RDWR); // becomes the session's controlling terminal
    if (t < 0)
        _exit(95);
    pid_t program = fork();
    if (program == 0) {
        setpgid(0, 0);
        dup2(t, STDIN_FILENO);
        close(t);
        run_program(report, loop);
    }
    setpgid(program, program);
    tcsetpgrp(t, program);
    for (;;)
        pause();
}

// Waits (reaping, as the subreaper of the clients) until p has ended.
bool reap_within(pid_t p, int *status, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // ECHILD too may only mean that p is not adopted yet: keep asking.
        if (waitpid(p, status, WNOHANG) == p)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Ctrl-Z typed in the program's terminal stops the program and no client;
// (before, the clients shared the program's process group and stopped too);
// SIGKILL then ends the program, and the hang-up of their ptys ends both
// clients: the stand-in and the shell loop (with its sleep) that write errors
// would never stop.
TEST(ProgramEnd, KilledProgramLeavesNoClientRunning)
{
    char dir[] = "/tmp/qvend.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string loop = write_script(dir, "loop",
                                          "#!/bin/sh\n"
                                          "while :; do echo tick 2>/dev/null; sleep 0.1; done\n");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string tty = ptsname(master);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    (void)fflush(nullptr);
    pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0)
        run_shell(tty.c_str(), report[1], loop);
    struct ShellGuard { // the shell waits forever: end it whatever happens
        pid_t pid;
        explicit ShellGuard(pid_t p) : pid(p) {}
        ShellGuard(const ShellGuard &) = delete;
        ShellGuard &operator=(const ShellGuard &) = delete;
        ShellGuard(ShellGuard &&) = delete;
        ShellGuard &operator=(ShellGuard &&) = delete;
        ~ShellGuard()
        {
            kill(pid, SIGKILL);
        }
    } guard{shell};
    close(report[1]);
    int got[3] = {0, 0, 0};
    ASSERT_EQ(read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(report[0]);
    const pid_t program = got[0];
    const int pids[2] = {got[1], got[2]};

    const char ctrl_z = 0x1a;
    ASSERT_EQ(write(master, &ctrl_z, 1), 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stat_of(program).state != 'T' && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stat_of(program).state, 'T');
    for (int p : pids)
        EXPECT_NE(stat_of(p).state, 'T') << "client " << p;

    kill(program, SIGKILL);
    for (int p : pids) {
        int st = 0;
        ASSERT_TRUE(reap_within(p, &st, 10)) << "client " << p << " still runs";
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << "client " << p << " " << st;
    }
    // The loop's sleep, adopted by the test, ends too: once the shell is
    // gone, no process is left.
    kill(shell, SIGKILL);
    int st = 0;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(-1, &st, WNOHANG) != -1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(errno, ECHILD);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    close(master);
    std::filesystem::remove_all(dir);
}

} // namespace
