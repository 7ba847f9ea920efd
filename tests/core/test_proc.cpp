// Process control with real children on real pseudo-terminals: the argument
// vector, commands that cannot run, the start and stop sequences of their
// three callers, termination, child exit, signals and the restart check.
#include <sys/stat.h>

#include "proc_fixture.h"

using namespace procfix;

namespace
{

std::string words_command(int words)
{
    std::string cmd = "printf [%s]\\n"; // two words: printf and its format
    for (int i = 2; i < words; i++)
        cmd += " w" + std::to_string(i);
    return cmd;
}

struct ArgvCase {
    const char *what;
    std::string cmd;
    std::vector<std::string> lines;
};

std::vector<std::string> numbered_lines(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; i++)
        out.push_back("[w" + std::to_string(i) + "]");
    return out;
}

// The command is split at single spaces only; no shell is involved.
TEST_F(ProcTest, CommandIsSplitAtSpacesOnly)
{
    const ArgvCase cases[] = {
        {"template shape",
         "printf [%s]\\n -t hostname setistart /usr/local/seti",
         {"[-t]", "[hostname]", "[setistart]", "[/usr/local/seti]"}},
        {"runs of spaces, leading and trailing",
         "   printf   [%s]\\n  -t    hostname   ",
         {"[-t]", "[hostname]"}},
        {"tabs, quotes and backslashes are ordinary",
         "printf [%s]\\n a\tb 'c d' e\\f",
         {"[a\tb]", "['c]", "[d']", "[e\\f]"}},
        {"255 words fill the vector", words_command(255), numbered_lines(2, 254)},
    };
    for (const ArgvCase &c : cases) {
        SCOPED_TRACE(c.what);
        qv_client_reset_table();
        qvrec_reset();
        int idx = add_client("argv", c.cmd.c_str());
        qv_client_t *rec = qv_client_get(idx);
        ASSERT_EQ(qvproc_client_spawn(rec), QV_RC_OK);
        EXPECT_EQ(lines_of(read_until_reaped(rec)), c.lines);
        qvproc_client_terminate(rec);
    }
}

// The pty is the child's whole terminal: a terminal on its standard input
// (so "ssh -t" gets a remote one) and its standard error in its output (so
// ssh's reasons for failing are seen), not the program's own.
TEST_F(ProcTest, ChildTerminalIsStdinStdoutAndStderr)
{
    char dir[] = "/tmp/qvproc-term.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/client";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(fputs("#!/bin/sh\n"
                    "if [ -t 0 ]; then echo in:tty; else echo in:other; fi\n"
                    "echo out:line\n"
                    "echo err:line >&2\n",
                    f),
              0);
    ASSERT_EQ(fclose(f), 0);
    chmod(script.c_str(), 0700);

    int idx = add_client("term", script.c_str());
    qv_client_t *rec = qv_client_get(idx);
    testing::internal::CaptureStderr();
    ASSERT_EQ(qvproc_client_spawn(rec), QV_RC_OK);
    std::vector<std::string> lines = lines_of(read_until_reaped(rec));
    std::string program_stderr = testing::internal::GetCapturedStderr();
    qvproc_client_terminate(rec);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(lines, (std::vector<std::string>{"in:tty", "out:line", "err:line"}));
    EXPECT_EQ(program_stderr.find("err:line"), std::string::npos);
}

// What a client writes just before it ends reaches the parser, even when it
// ends within the spawn's second under Start all, which registers no watch:
// a client's last words usually say why it ended.
TEST_F(ProcTest, LastWordsOfAnEndedClientAreRead)
{
    int idx = add_client("quick", "printf [%s]\\n Permission-denied");
    testing::internal::CaptureStdout();
    qvproc_start_all();
    ASSERT_TRUE(run_until([&] { return qv_client_list[idx].pid == -1; }));
    std::string reported = testing::internal::GetCapturedStdout();

    EXPECT_EQ(child_of(&qv_client_list[idx]).iotag, 0);
    EXPECT_TRUE(log_has("got(0): [Permission-denied]\r\n"));
    EXPECT_NE(reported.find("got weird string: `[Permission-denied]'"), std::string::npos);
}

struct FailCase {
    const char *what;
    std::string cmd;
    const char *first_line; // the refusal, or null
    int err;
};

// A command that cannot run reports through the pty, exits 1 after five
// seconds, and the client ends Crashed. All cases run side by side.
TEST_F(ProcTest, CommandsThatCannotRunReportAndCrash)
{
    const FailCase cases[] = {
        {"no such program", "/nonexistent/qv-client --x", nullptr, ENOENT},
        {"empty command", "", nullptr, ENOENT},
        {"tab is not a separator", "printf\t[x]", nullptr, ENOENT},
        {"nothing but spaces", "   ",
         "quorvane: the command holds nothing but spaces; nothing was run.", ENOENT},
        {"256 words", words_command(256),
         "quorvane: the command has more than 255 words; nothing was run.", E2BIG},
    };
    const int n = sizeof cases / sizeof cases[0];
    for (const FailCase &c : cases) {
        int idx = add_client(c.what, c.cmd.c_str());
        qv_client_list[idx].user_stopped = 0;
        ASSERT_EQ(qvproc_client_spawn(&qv_client_list[idx]), QV_RC_OK);
        EXPECT_GT(qv_client_list[idx].pid, 0); // still alive after its second
    }
    std::vector<std::string> out(n);
    for (int i = 0; i < n; i++)
        out[i] = read_until_reaped(&qv_client_list[i]);
    for (int i = 0; i < n; i++) {
        const FailCase &c = cases[i];
        SCOPED_TRACE(c.what);
        std::vector<std::string> want;
        if (c.first_line != nullptr)
            want.push_back(c.first_line);
        want.push_back("execvp() failed with rc=" + std::to_string(c.err));
        want.push_back("QUORVANE BUG: Hold on tight, we're in for a ride..");
        want.push_back("(You need to double-check the command you entered.");
        EXPECT_EQ(lines_of(out[i]), want);
        EXPECT_EQ(qv_client_list[i].pid, -1);
        EXPECT_EQ(qv_client_list[i].state, QV_STATE_CRASHED);
        EXPECT_EQ(qv_client_list[i].died, fake_now);
    }
    auto info = log_at(QV_LVL_INFO);
    EXPECT_EQ(std::count_if(info.begin(), info.end(),
                            [](const std::string &s) {
                                return s.find(" exited with rc=256.\n") != std::string::npos;
                            }),
              n);
}

struct EarlyDeathCase {
    qvproc_caller who;
    const char *line;
};

// A child that dies within its first second ends Crashed, never Working: its
// exit line, then its caller's "already exited" line, no watch, and its death
// stamped so that the restart check takes it once its delay has passed.
TEST_F(ProcTest, ChildDeadWithinItsFirstSecondIsCrashed)
{
    const EarlyDeathCase cases[] = {
        {QVPROC_BY_USER, "popup_handler(spawn): child already exited! (rc=4)\n"},
        {QVPROC_ALL, "mass_spawn: child already exited! (rc=4)\n"},
        {QVPROC_RESTART_CHECK, "restart: child already exited! (rc=4)\n"},
    };
    for (const EarlyDeathCase &c : cases) {
        SCOPED_TRACE(c.line);
        if (qv_client_idx >= 0)
            qvproc_client_terminate(&qv_client_list[0]);
        qv_client_reset_table();
        qvrec_reset();
        int idx = add_client("quick", "sh -c exit\t3", 30);
        qv_client_t *rec = qv_client_get(idx);
        switch (c.who) {
        case QVPROC_BY_USER: qvproc_user_start(idx); break;
        case QVPROC_ALL: qvproc_start_all(); break;
        case QVPROC_RESTART_CHECK:
            rec->user_stopped = 0;
            rec->state = QV_STATE_CRASHED;
            rec->died = static_cast<int>(fake_now - 31);
            qvproc_restart_check(nullptr);
            break;
        }
        // The call has returned at once: forked (pop-up) or queued.
        EXPECT_NE(rec->start_phase, QV_START_IDLE);
        bool ever_working = false;
        ASSERT_TRUE(run_until([&] {
            ever_working = ever_working || rec->state == QV_STATE_WORKING;
            return rec->start_phase == QV_START_IDLE;
        }));
        EXPECT_FALSE(ever_working);
        EXPECT_EQ(rec->pid, -1);
        EXPECT_EQ(rec->state, QV_STATE_CRASHED);
        EXPECT_EQ(rec->died, fake_now);
        EXPECT_EQ(child_of(rec).iotag, 0);
        EXPECT_EQ(rec->facts.exited, 1);
        EXPECT_EQ(rec->facts.exit_status, 768);
        EXPECT_EQ(child_of(rec).exec_failed, 0);
        auto log = qvrec_log();
        auto exited = std::find_if(log.begin(), log.end(), [](const std::string &s) {
            return s.rfind("Child ", 0) == 0 &&
                   s.find(" exited with rc=768.\n") != std::string::npos;
        });
        auto reported = std::find(log.begin(), log.end(), c.line);
        ASSERT_NE(exited, log.end());
        ASSERT_NE(reported, log.end());
        EXPECT_LT(exited, reported);
        EXPECT_FALSE(log_has("Restarted client 0 (quick) after 30 seconds.\n"));

        // The restart check takes it after its delay, strictly.
        fake_now += 30;
        qvproc_restart_check(nullptr);
        EXPECT_EQ(rec->start_phase, QV_START_IDLE);
        fake_now += 1;
        qvproc_restart_check(nullptr);
        EXPECT_NE(rec->start_phase, QV_START_IDLE);
        ASSERT_TRUE(run_until_started());
        EXPECT_EQ(log_count("restart: child already exited! (rc=4)\n"),
                  c.who == QVPROC_RESTART_CHECK ? 2 : 1);
    }
}

// A client that lives through its first second becomes Working only then,
// with its watch; what it printed meanwhile is read, and the caller's
// messages come in their order. Its exec report says the command ran.
TEST_F(ProcTest, ClientBecomesWorkingAfterItsFirstSecond)
{
    int idx = add_client("steady", "sh -c echo\tready;exec\tsleep\t30");
    qv_client_t *rec = qv_client_get(idx);
    const time_t t0 = fake_now;
    const gint64 before = g_get_monotonic_time();
    qvproc_user_start(idx);
    EXPECT_GT(rec->pid, 0);
    EXPECT_EQ(rec->facts.started_at, t0);
    EXPECT_EQ(rec->facts.exited, 0);
    EXPECT_EQ(rec->state, QV_STATE_STOPPED); // nothing decided yet
    EXPECT_EQ(child_of(rec).iotag, 0);
    EXPECT_TRUE(qvrec_events.empty() || log_at(QV_LVL_ERROR).empty());
    ASSERT_TRUE(run_until([&] { return rec->state == QV_STATE_WORKING; }));
    EXPECT_GE(g_get_monotonic_time() - before, 1000 * 1000 - 20 * 1000); // the whole second
    EXPECT_NE(child_of(rec).iotag, 0);
    EXPECT_EQ(rec->start_phase, QV_START_IDLE);
    EXPECT_EQ(child_of(rec).exec_failed, 0);
    ASSERT_TRUE(run_until([&] { return log_has("got(0): ready\r\n"); }));
    EXPECT_EQ(rec->state, QV_STATE_WORKING);
}

// A crash marks the client and stamps its death; the restart check takes it
// only once strictly more than delay seconds have passed.
TEST_F(ProcTest, CrashedClientRestartsOnlyAfterItsDelay)
{
    const std::string cmd = std::string(QV_STANDIN) + " --speed 0.01 --account crash@example.org";
    int idx = add_client("crashy", cmd.c_str());
    qv_client_t *rec = qv_client_get(idx);
    qvproc_user_start(idx);
    ASSERT_GT(rec->pid, 0);
    ASSERT_TRUE(run_until_started());
    EXPECT_TRUE(rec->state == QV_STATE_WORKING || rec->state == QV_STATE_TRANSFERRING);
    EXPECT_NE(child_of(rec).iotag, 0);
    const pid_t first = rec->pid;
    // Its output reaches the parser through the watch.
    ASSERT_TRUE(run_until([&] {
        return rec->account != nullptr && std::string(rec->account) == "crash@example.org";
    }));

    qvrec_reset();
    const int fds = count_open_fds(); // a running client's
    kill(first, SIGKILL);
    ASSERT_TRUE(run_until([&] { return rec->pid == -1; }));
    EXPECT_EQ(rec->state, QV_STATE_CRASHED);
    EXPECT_EQ(rec->died, fake_now);
    EXPECT_EQ(child_of(rec).iotag, 0);
    EXPECT_NE(child_of(rec).ptyfp, nullptr); // the master stays until the next spawn;
    EXPECT_EQ(child_of(rec).ttyfp, nullptr); // the program's slave closed for the last output
    EXPECT_TRUE(log_has("Child " + std::to_string(first) + " exited with rc=9.\n"));
    EXPECT_TRUE(log_has("Signalling death of child " + std::to_string(first) + "\n"));

    const time_t died = fake_now;
    fake_now = died + 600;
    qvproc_restart_check(nullptr);
    EXPECT_EQ(rec->pid, -1);
    EXPECT_EQ(rec->state, QV_STATE_CRASHED);

    fake_now = died + 601;
    EXPECT_EQ(qvproc_restart_check(nullptr), 1);
    EXPECT_EQ(qvproc_next_restart_check(), fake_now + 10);
    EXPECT_GT(rec->pid, 0);
    ASSERT_TRUE(run_until_started());
    EXPECT_TRUE(rec->state == QV_STATE_WORKING || rec->state == QV_STATE_TRANSFERRING);
    EXPECT_EQ(rec->died, 0);
    EXPECT_EQ(count_open_fds(), fds); // the old pair was released for the new one
    EXPECT_EQ(log_count("Restarted client 0 (crashy) after 600 seconds.\n"), 1);

    fake_now += 100000;
    qvproc_restart_check(nullptr);
    EXPECT_EQ(log_count("Restarted client 0 (crashy) after 600 seconds.\n"), 1);
}

// A client the user stopped ends Stopped and is never restarted.
TEST_F(ProcTest, UserStopIsNeverRestarted)
{
    int idx = add_client("calm", "sleep 30");
    qv_client_t *rec = qv_client_get(idx);
    qvproc_user_start(idx);
    const pid_t p = rec->pid;
    ASSERT_GT(p, 0);
    ASSERT_TRUE(run_until_started());
    qvproc_user_stop(idx);
    EXPECT_EQ(rec->state, QV_STATE_STOPPING); // until its process has ended
    EXPECT_EQ(rec->user_stopped, 1);
    EXPECT_EQ(child_of(rec).ptyfp, nullptr);
    EXPECT_EQ(child_of(rec).ttyfp, nullptr);
    EXPECT_EQ(child_of(rec).iotag, 0);
    ASSERT_TRUE(run_until([&] { return rec->pid == -1; }));
    EXPECT_EQ(rec->state, QV_STATE_STOPPED);
    EXPECT_EQ(rec->died, 0);
    EXPECT_TRUE(log_has("Child " + std::to_string(p) + " exited with rc=2.\n")); // SIGINT

    rec->died = static_cast<int>(fake_now); // even with a stamp left over
    fake_now += 100000;
    qvproc_restart_check(nullptr);
    EXPECT_EQ(rec->pid, -1);
    EXPECT_EQ(rec->state, QV_STATE_STOPPED);
}

// The pop-up's checks that start or stop nothing.
TEST_F(ProcTest, PopupRefusals)
{
    int a = add_client("alpha", "sleep 30");
    int b = add_client("beta", nullptr);
    qv_client_t *ra = qv_client_get(a);
    qv_client_t *rb = qv_client_get(b);

    ra->state = QV_STATE_WORKING;
    qvproc_user_start(a);
    EXPECT_TRUE(log_has("Client 0 (alpha) is already started.\n"));
    EXPECT_EQ(ra->pid, 0);

    qvproc_user_start(b);
    EXPECT_TRUE(log_has("popup_handler(spawn): No command was set! (rc=20)\n"));
    EXPECT_EQ(rb->user_stopped, 0);
    EXPECT_EQ(rb->pid, 0);
    EXPECT_EQ(child_of(rb).ptyfp, nullptr);

    qvrec_reset();
    qvproc_user_stop(b);
    EXPECT_EQ(qvrec_log(), std::vector<std::string>{"Client 1 (beta) is already stopped.\n"});

    // Crashed: only marked Stopped, nothing signalled.
    rb->state = QV_STATE_CRASHED;
    rb->user_stopped = 0;
    rb->pid = 1; // would be init: must never be signalled here
    qvrec_reset();
    qvproc_user_stop(b);
    EXPECT_EQ(rb->state, QV_STATE_STOPPED);
    EXPECT_EQ(rb->user_stopped, 1);
    // Each change through its setter: stopped by the user, then Stopped.
    EXPECT_EQ(qvrec_events, (std::vector<qvrec_event>{{"status", 1, ""}, {"status", 1, ""}}));
    rb->pid = 0;

    // No signal reaches the process: Not responding.
    ra->pid = dead_pid();
    qvrec_reset();
    qvproc_user_stop(a);
    EXPECT_EQ(ra->state, QV_STATE_NOT_RESPONDING);
    EXPECT_TRUE(log_has("popup_handler(terminate): couldn't kill child #0, (rc=1)\n"));
    ra->pid = 0;
}

// Start all takes every Stopped or Crashed client with a command; Stop all
// every client with a process, which then turns Stopped when reaped.
TEST_F(ProcTest, StartAllAndStopAll)
{
    add_client("one", "sleep 30");
    add_client("two", "sleep 30");
    add_client("none", nullptr);
    qvproc_start_all();
    ASSERT_TRUE(run_until_started());
    qv_client_t *one = qv_client_get(0);
    qv_client_t *two = qv_client_get(1);
    qv_client_t *none = qv_client_get(2);
    EXPECT_GT(one->pid, 0);
    EXPECT_GT(two->pid, 0);
    EXPECT_EQ(one->state, QV_STATE_WORKING);
    EXPECT_EQ(two->user_stopped, 0);
    EXPECT_TRUE(log_has("mass_spawn: client 2 (none) has no command; not started.\n"));
    EXPECT_EQ(none->state, QV_STATE_STOPPED);
    EXPECT_EQ(none->user_stopped, 1);

    qvrec_reset();
    qvproc_start_all();
    EXPECT_TRUE(log_has("Client 0 (one) is already started.\n"));
    EXPECT_TRUE(log_has("Client 1 (two) is already started.\n"));

    // A crashed client waiting for its restart is left alone by Stop all.
    none->state = QV_STATE_CRASHED;
    none->user_stopped = 0;
    none->pid = -1;
    qvproc_stop_all();
    EXPECT_EQ(one->user_stopped, 1);
    EXPECT_EQ(child_of(one).ptyfp, nullptr);
    EXPECT_EQ(one->state, QV_STATE_STOPPING); // until reaped
    EXPECT_EQ(none->user_stopped, 0);
    ASSERT_TRUE(run_until([&] { return one->pid == -1 && two->pid == -1; }));
    EXPECT_EQ(one->state, QV_STATE_STOPPED);
    EXPECT_EQ(two->state, QV_STATE_STOPPED);
    EXPECT_EQ(one->died, 0);
}

// A stop sends SIGINT only, then closes the pair, which hangs up the client's
// terminal: a client that ignores SIGINT ends by the hang-up's SIGHUP instead
// of running on unseen. No SIGKILL, no warning.
TEST_F(ProcTest, StopHangsUpAClientThatIgnoresSigint)
{
    const std::string cmd = std::string(QV_STANDIN) + " --ignore-sigint";
    int idx = add_client("stubborn", cmd.c_str());
    qv_client_t *rec = qv_client_get(idx);
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until([&] { return rec->state == QV_STATE_WORKING; })); // SIGINT ignored by now
    const pid_t p = rec->pid;
    ASSERT_GT(p, 0);
    qvrec_reset();
    qvproc_user_stop(idx);
    EXPECT_EQ(rec->state, QV_STATE_STOPPING);
    EXPECT_EQ(rec->pid, p);
    EXPECT_EQ(child_of(rec).ptyfp, nullptr);
    EXPECT_EQ(child_of(rec).ttyfp, nullptr);
    EXPECT_TRUE(log_at(QV_LVL_WARN).empty());
    ASSERT_TRUE(run_until([&] { return rec->pid == -1; }));
    EXPECT_TRUE(log_has("Child " + std::to_string(p) + " exited with rc=" + std::to_string(SIGHUP) +
                        ".\n"));
    EXPECT_EQ(rec->state, QV_STATE_STOPPED);
}

TEST_F(ProcTest, TerminateWithoutAProcess)
{
    int idx = add_client("ghost", "sleep 30");
    qv_client_t *rec = qv_client_get(idx);

    for (int pid : {0, -1}) {
        ASSERT_NE(pty_alloc(&child_of(rec)), nullptr);
        rec->pid = pid;
        qvrec_reset();
        EXPECT_EQ(qvproc_client_terminate(rec), QV_RC_OK);
        EXPECT_TRUE(qvrec_log().empty());
        EXPECT_EQ(child_of(rec).ptyfp, nullptr);
    }

    const pid_t gone = dead_pid();
    ASSERT_NE(pty_alloc(&child_of(rec)), nullptr);
    rec->pid = gone;
    qvrec_reset();
    EXPECT_EQ(qvproc_client_terminate(rec), 1U);
    EXPECT_EQ(log_at(QV_LVL_WARN),
              (std::vector<std::string>{"Could not SIGINT pid " + std::to_string(gone) +
                                            " (child #0), lobbing a -9 at it..\n",
                                        "Eek.  -9 also failed, you're on your own.\n"}));
    EXPECT_EQ(child_of(rec).ptyfp, nullptr);
    EXPECT_EQ(child_of(rec).ttyfp, nullptr);
    EXPECT_EQ(rec->pid, gone);
    rec->pid = 0;
}

// Children that end together are reaped in one pass, each with its line; a
// child that belongs to no client is reaped and reported too.
TEST_F(ProcTest, EveryEndedChildIsReapedInOnePass)
{
    int a = add_client("a", "sleep 30");
    int b = add_client("b", "sleep 30");
    qv_client_list[a].user_stopped = 0;
    qv_client_list[b].user_stopped = 0;
    ASSERT_EQ(qvproc_client_spawn(&qv_client_list[a]), QV_RC_OK);
    ASSERT_EQ(qvproc_client_spawn(&qv_client_list[b]), QV_RC_OK);
    const pid_t pa = qv_client_list[a].pid;
    const pid_t pb = qv_client_list[b].pid;
    const pid_t stray = fork();
    if (stray == 0)
        _exit(3);
    kill(pa, SIGKILL);
    kill(pb, SIGKILL);
    wait_ended(pa);
    wait_ended(pb);
    wait_ended(stray);

    qvrec_reset();
    qvproc_dispatch_signals();
    EXPECT_EQ(qv_client_list[a].state, QV_STATE_CRASHED);
    EXPECT_EQ(qv_client_list[b].state, QV_STATE_CRASHED);
    EXPECT_EQ(log_count("Child " + std::to_string(pa) + " exited with rc=9.\n"), 1);
    EXPECT_EQ(log_count("Child " + std::to_string(pb) + " exited with rc=9.\n"), 1);
    EXPECT_EQ(log_count("Child " + std::to_string(stray) + " exited with rc=768.\n"), 1);
    const std::string stray_check = " <> " + std::to_string(stray) + "\n";
    auto diag = log_at(QV_LVL_DIAG);
    EXPECT_EQ(std::count_if(diag.begin(), diag.end(),
                            [&](const std::string &s) {
                                return s.size() > stray_check.size() &&
                                       s.compare(s.size() - stray_check.size(), s.npos,
                                                 stray_check) == 0;
                            }),
              2); // one check per client, no match
    EXPECT_EQ(count_zombie_children(), 0);
}

// SIGHUP, SIGUSR1 and SIGUSR2 are logged and change nothing else.
TEST_F(ProcTest, OtherSignalsOnlyLog)
{
    int idx = add_client("quiet", "sleep 30");
    qv_client_t *rec = qv_client_get(idx);
    ASSERT_EQ(raise(SIGHUP), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_EQ(raise(SIGUSR2), 0);
    qvproc_dispatch_signals();
    EXPECT_EQ(qvrec_log(), (std::vector<std::string>{"Got HUP; not currently handled.\n",
                                                     "Got USR1; not currently handled.\n",
                                                     "Got USR2; not currently handled.\n"}));
    EXPECT_EQ(log_at(QV_LVL_ERROR).size(), 3U);
    EXPECT_EQ(rec->state, QV_STATE_STOPPED);
    EXPECT_EQ(rec->pid, 0);
    EXPECT_EQ(rec->died, 0);
    EXPECT_EQ(rec->user_stopped, 1);
}

// cleanup stops every client with a process and touches nothing else.
TEST_F(ProcTest, CleanupTerminatesRunningClients)
{
    int run = add_client("run", "sleep 30");
    add_client("idle", "sleep 30");
    qv_client_t *rec = qv_client_get(run);
    qvproc_user_start(run);
    ASSERT_GT(rec->pid, 0);
    qvrec_reset();
    cleanup();
    EXPECT_EQ(qvrec_log(), (std::vector<std::string>{
                               "cleanup(): checking client 0..\n",
                               "cleanup(): client 0 alive, terminating..\n",
                               "cleanup(): checking client 1..\n",
                           }));
    EXPECT_EQ(rec->user_stopped, 0);
    EXPECT_EQ(child_of(rec).ptyfp, nullptr);
    ASSERT_TRUE(run_until([&] { return rec->pid == -1; }));
}

// The input watch follows its client, not a slot: after an earlier client is
// removed and the records move down, each running client's output still
// lands in its own record, and the removed client's end marks nobody.
TEST_F(ProcTest, OutputFollowsItsClientAcrossARemoval)
{
    add_client("gone", "sleep 30");
    add_client("bee", "sleep 30");
    add_client("sea", "sleep 30");
    qvproc_start_all();
    ASSERT_TRUE(run_until_started());
    const pid_t gone = qv_client_list[0].pid;
    ASSERT_GT(gone, 0);
    ASSERT_GT(qv_client_list[1].pid, 0);
    ASSERT_GT(qv_client_list[2].pid, 0);

    ASSERT_EQ(qv_client_del(0), QV_RC_OK);
    qv_client_t *bee = qv_client_get(0);
    qv_client_t *sea = qv_client_get(1);
    ASSERT_STREQ(bee->hostname, "bee");
    // What each client's program prints arrives on its own slave.
    const char bee_says[] = "Logged in as b (bee@example.org)\n";
    const char sea_says[] = "Logged in as s (sea@example.org)\n";
    ASSERT_EQ(write(fileno(child_of(bee).ttyfp), bee_says, sizeof bee_says - 1),
              ssize_t(sizeof bee_says - 1));
    ASSERT_EQ(write(fileno(child_of(sea).ttyfp), sea_says, sizeof sea_says - 1),
              ssize_t(sizeof sea_says - 1));

    ASSERT_TRUE(run_until([&] {
        return bee->account != nullptr && sea->account != nullptr &&
               log_has("Child " + std::to_string(gone) + " exited with rc=2.\n");
    }));
    EXPECT_STREQ(bee->account, "bee@example.org");
    EXPECT_STREQ(sea->account, "sea@example.org");
    EXPECT_EQ(bee->state, QV_STATE_WORKING);
    EXPECT_EQ(sea->state, QV_STATE_WORKING);
    EXPECT_GT(bee->pid, 0);
    EXPECT_GT(sea->pid, 0);
}

// Spawn failures leave the client as it was and are reported by the caller;
// the restart check tries again at its next tick.
TEST_F(ProcTest, SpawnFailures)
{
    pty_system_fallback = 0; // and no BSD devices either
    int idx = add_client("nopty", "sleep 30");
    qv_client_t *rec = qv_client_get(idx);
    rec->user_stopped = 0;
    rec->state = QV_STATE_CRASHED;
    rec->died = static_cast<int>(fake_now - 601);
    testing::internal::CaptureStdout();
    qvproc_restart_check(nullptr);
    ASSERT_TRUE(run_until_started());
    qvproc_restart_check(nullptr);
    ASSERT_TRUE(run_until_started());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "pty_alloc() Can't allocate pseudotty!\npty_alloc() Can't allocate pseudotty!\n");
    pty_system_fallback = 1;
    EXPECT_EQ(log_count("Child not spawned: could't allocate pseudo-tty.\n"), 2);
    EXPECT_EQ(log_count("Error spawning child! (client 0 (nopty), rc=4)\n"), 2);
    EXPECT_EQ(rec->state, QV_STATE_CRASHED);
    EXPECT_EQ(rec->died, fake_now - 601);
    EXPECT_EQ(rec->pid, 0);

    // A crashed client without a command is reported once, not every tick.
    int bare = add_client("bare", nullptr);
    qv_client_t *rb = qv_client_get(bare);
    rb->user_stopped = 0;
    rb->died = static_cast<int>(fake_now - 601);
    rec->died = 0;
    qvrec_reset();
    qvproc_restart_check(nullptr);
    qvproc_restart_check(nullptr);
    EXPECT_EQ(qvrec_log(), std::vector<std::string>{
                               "restart: client 1 (bare) has no command; not restarted.\n"});
    EXPECT_EQ(rb->pid, 0);
    EXPECT_EQ(qvproc_client_spawn(rb), QV_RC_NO_COMMAND);
}

// A new run starts with no partial output line left from the last one.
TEST_F(ProcTest, SpawnForgetsThePartialLine)
{
    int idx = add_client("fresh", "true");
    qv_client_t *rec = qv_client_get(idx);
    child_of(rec).partial_len = 12;
    child_of(rec).partial_full = 1;
    child_of(rec).partial_open = 1;
    ASSERT_EQ(qvproc_client_spawn(rec), QV_RC_OK);
    EXPECT_EQ(child_of(rec).partial_len, 0);
    EXPECT_EQ(child_of(rec).partial_full, 0);
    EXPECT_EQ(child_of(rec).partial_open, 0);
}

} // namespace
