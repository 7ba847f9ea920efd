// Why and when: exit causes, the restart countdown, the stall rule, the note
// and the Process texts, on clocks the tests drive; then the same facts from
// real children that crash, and "Restart upon crash?" honoured.
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "history/history.h"
#include "proc_fixture.h"

namespace
{

using procfix::fake_clock;
using procfix::fake_now;

gint64 fake_mono = 0;
gint64 fake_mono_clock()
{
    return fake_mono;
}

constexpr gint64 SEC = 1000000;
constexpr gint64 MIN = 60 * SEC;

std::string cause(int status, int err, const char *cmd, const char *last)
{
    char buf[256];
    qvfacts_exit_cause(buf, sizeof buf, status, err, cmd, last);
    return buf;
}

std::string note(int idx)
{
    char buf[512];
    qv_client_note(idx, buf, sizeof buf);
    return buf;
}

// ---- causes

TEST(ExitCause, StatusesSignalsSshAndExecFailures)
{
    const char *ssh = "ssh -t hostname setistart /usr/local/seti";
    const char *refused = "ssh: connect to host 127.0.0.1 port 1: Connection refused";
    struct {
        int status;
        int err;
        const char *cmd;
        const char *last;
        std::string want;
    } cases[] = {
        {W_EXITCODE(3, 0), 0, "client -x", "last words", "exit 3"},
        {W_EXITCODE(0, 0), 0, "client", nullptr, "exit 0"},
        {W_EXITCODE(1, 0), 0, ssh, refused, "exit 1"}, // ssh passes the remote status on
        {SIGSEGV, 0, "client", "Segmentation fault", "killed by SIGSEGV"},
        {SIGSEGV | 0x80, 0, "client", nullptr, "killed by SIGSEGV"}, // core dumped
        {SIGKILL, 0, ssh, nullptr, "killed by SIGKILL"},
        {SIGTERM, 0, "client", nullptr, "killed by SIGTERM"},
        // ssh's own failure, with and without its last line.
        {W_EXITCODE(255, 0), 0, ssh, refused, "ssh failed: " + std::string(refused)},
        {W_EXITCODE(255, 0), 0, ssh, "", "ssh failed: exit 255"},
        {W_EXITCODE(255, 0), 0, ssh, nullptr, "ssh failed: exit 255"},
        {W_EXITCODE(255, 0), 0, "/usr/bin/ssh -p 22 host", "Permission denied (publickey).",
         "ssh failed: Permission denied (publickey)."},
        {W_EXITCODE(255, 0), 0, "   ssh host", "x", "ssh failed: x"},
        {W_EXITCODE(255, 0), 0, "ssh", "usage: ssh", "ssh failed: usage: ssh"},
        // Other programs that end with 255 are no ssh failures.
        {W_EXITCODE(255, 0), 0, "sshpass host", "x", "exit 255"},
        {W_EXITCODE(255, 0), 0, "client ssh", "x", "exit 255"},
        {W_EXITCODE(255, 0), 0, "/opt/ssh/client", "x", "exit 255"},
        {W_EXITCODE(255, 0), 0, nullptr, "x", "exit 255"},
        // A command that could not be run, whatever status followed.
        {W_EXITCODE(1, 0), ENOENT, "nosuchprogram", "(You need to double-check",
         "could not run: No such file or directory"},
        {W_EXITCODE(1, 0), EACCES, "./notexecutable", nullptr, "could not run: Permission denied"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cause(c.status, c.err, c.cmd, c.last), c.want)
            << "status " << c.status << " cmd " << (c.cmd ? c.cmd : "(null)");
}

TEST(ExitCause, LongLastLineIsCutToTheBuffer)
{
    std::string last(160, 'x');
    char small[24];
    qvfacts_exit_cause(small, sizeof small, W_EXITCODE(255, 0), 0, "ssh h", last.c_str());
    EXPECT_EQ(std::string(small), "ssh failed: xxxxxxxxxxx");
}

// ---- the client table with driven clocks, no processes

class FactsTest : public ::testing::Test
{
  protected:
    std::string settings_dir;
    void SetUp() override
    {
        qv_client_reset_table();
        qvlog_attached = 1;
        setdbgflags = 31;
        qvutil_reset_mask();
        qvrec_reset();
        fake_now = 1000000;
        fake_mono = 5000 * SEC;
        qvproc_clock = fake_clock;
        qvproc_wall_clock = fake_clock;
        qvfacts_clock = fake_mono_clock;
        qvhist_mono_clock = fake_mono_clock; // the time left reads the same clock
        qvhist_attach();                     // the note's time left is the history's estimate
        char tmpl[] = "/tmp/qvfacts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        settings_dir = tmpl;
        qvsettings_use_file((settings_dir + "/settings.ini").c_str());
    }
    void TearDown() override
    {
        qvsettings_use_file(nullptr);
        std::filesystem::remove_all(settings_dir);
        qv_client_reset_table();
        qvproc_clock = qv_boot_clock;
        qvproc_wall_clock = time;
        qvfacts_clock = qv_boot_clock_us;
        qvhist_mono_clock = qv_boot_clock_us;
        qvlog_attached = 0;
    }

    static int add(const char *host, const char *cmd)
    {
        int idx = -1;
        EXPECT_EQ(qv_client_new(&idx), QV_RC_OK);
        qv_client_set_hostname(idx, host);
        if (cmd != nullptr)
            qv_client_set_seticmd(idx, cmd);
        return idx;
    }

    // A client whose process runs (a pid that is never signalled here).
    static qv_client_t *running(int idx)
    {
        qv_client_t *c = qv_client_get(idx);
        c->user_stopped = 0;
        c->pid = 424242;
        c->facts.started_at = fake_now;
        c->state = QV_STATE_WORKING;
        qvfacts_spawned(c, 0);
        return c;
    }

    // The process of a running client ends without a stop by the user, as
    // child-exit handling marks it.
    static void crash(int idx, int status)
    {
        qv_client_t *c = qv_client_get(idx);
        c->pid = -1;
        c->died = static_cast<int>(fake_now);
        c->state = QV_STATE_CRASHED;
        qvfacts_reaped(idx, status, 0);
    }

    // A progress line of the client, `after` the previous one.
    static void report(int idx, float percent, gint64 after)
    {
        fake_mono += after;
        qvfacts_output(idx);
        qv_client_set_completed(idx, percent);
    }
};

// The countdown runs to the first tick of the restart check that falls more
// than `delay` whole seconds after the death.
TEST_F(FactsTest, CountdownToTheFirstTickPastTheDelay)
{
    int idx = add("alpha", nullptr);
    qv_client_t *c = running(idx);
    c->delay = 600;
    fake_now += 500000; // past any tick an earlier test left
    crash(idx, W_EXITCODE(3, 0));
    // No tick ahead: counted as if the check ran every 10 s from now.
    EXPECT_EQ(qvfacts_restart_in(c), 610);
    struct {
        long long died_ago; // seconds before now
        int delay;
        long long next_tick; // seconds from now
        long long want;
    } cases[] = {
        {0, 600, 3, 603},  // 601 needed: ticks at 3, 13, ... 603
        {0, 600, 1, 601},  // a tick falls exactly on died + 601
        {0, 600, 10, 610}, //
        {599, 600, 2, 2},  // due at +2: that very tick
        {601, 600, 4, 4},  // already due: the next tick
        {700, 600, -3, 0}, // a late tick: as soon as the loop runs it
        {0, 0, 5, 5},      // delay 0: the first tick in a later second
        {0, -50, 0, 0},    // a negative delay: the first tick
        {0, 2147483647, 7, 2147483657LL},
    };
    for (const auto &k : cases) {
        c->died = static_cast<int>(fake_now - k.died_ago);
        c->delay = k.delay;
        // Make the next tick fall k.next_tick seconds from now: a check ran
        // 10 s before that.
        time_t keep = fake_now;
        fake_now = keep + k.next_tick - 10;
        int keep_died = c->died;
        c->died = 0; // the check must not take it
        qvproc_restart_check(nullptr);
        c->died = keep_died;
        fake_now = keep;
        EXPECT_EQ(qvproc_next_restart_check(), keep + k.next_tick);
        EXPECT_EQ(qvfacts_restart_in(c), k.want)
            << "died " << k.died_ago << " s ago, delay " << k.delay << ", tick in " << k.next_tick;
    }
}

// Across the restart check's ticks the countdown falls by ten each time and
// reaches 0 at the very tick that takes the client. (A client without a
// command shows the check taking it without a process: it is reported once.)
TEST_F(FactsTest, CountdownMeetsTheTickThatTakesTheClient)
{
    int idx = add("alpha", nullptr);
    qv_client_t *c = running(idx);
    c->delay = 45;
    fake_now += 3;
    crash(idx, W_EXITCODE(3, 0));
    const time_t died = fake_now;
    fake_now = died - 3; // the check ticks at died - 3, died + 7, ...
    qvproc_restart_check(nullptr);
    fake_now = died;
    const std::string taken = "restart: client 0 (alpha) has no command; not restarted.\n";
    long long left = qvfacts_restart_in(c);
    EXPECT_EQ(left, 47); // due at died + 46; ticks at +7, +17, +27, +37, +47
    EXPECT_EQ(note(idx), "restart in 0:47 \xc2\xb7 exit 3");
    for (int tick = 7; tick <= 47; tick += 10) {
        fake_now = died + tick;
        EXPECT_EQ(procfix::log_has(taken), false) << "taken early, at +" << tick;
        EXPECT_EQ(qvfacts_restart_in(c), 47 - tick) << "at +" << tick;
        qvproc_restart_check(nullptr);
    }
    EXPECT_TRUE(procfix::log_has(taken));
}

TEST_F(FactsTest, NoteOfEachSituation)
{
    int idx = add("alpha", "ssh -t alpha setistart /x");
    qv_client_t *c = running(idx);
    EXPECT_EQ(note(idx), ""); // running, all well

    c->delay = 600;
    strcpy(c->last_line, "ssh: connect to host alpha port 22: Connection refused");
    crash(idx, W_EXITCODE(255, 0));
    // The countdown first; ssh's reason alone, its whole sentence in the
    // long form (the tooltip).
    EXPECT_EQ(note(idx), "restart in 10:10 \xc2\xb7 ssh failed: Connection refused");
    char whole[512];
    qv_client_note(idx, whole, sizeof whole, 1);
    EXPECT_STREQ(whole, "restart in 10:10 \xc2\xb7 ssh failed: ssh: connect to host alpha port "
                        "22: Connection refused");
    fake_now += 60;
    EXPECT_EQ(note(idx), "restart in 9:10 \xc2\xb7 ssh failed: Connection refused");

    c->autores = 0;
    EXPECT_EQ(note(idx), "automatic restart off \xc2\xb7 ssh failed: Connection refused");
    c->autores = 1;

    // ssh's line without a reason after a colon stays whole; a reason
    // longer than the note's room is cut between characters, and the
    // tooltip has it whole.
    (void)g_strlcpy(c->last_line, "Host key verification failed.", sizeof c->last_line);
    EXPECT_EQ(note(idx), "restart in 9:10 \xc2\xb7 ssh failed: Host key verification failed.");
    std::string reason;
    for (int i = 0; i < 40; i++)
        reason += "\xc3\xa9"; // é, two bytes each
    (void)g_strlcpy(c->last_line, ("kex_exchange_identification: read: " + reason).c_str(),
                    sizeof c->last_line);
    // "ssh failed: ", 22 whole characters (44 bytes) and the ellipsis: 59
    // bytes, where 60 would have split the 23rd character.
    const std::string cut = note(idx);
    EXPECT_EQ(cut, "restart in 9:10 \xc2\xb7 ssh failed: " + reason.substr(0, 44) + "\xe2\x80\xa6");
    EXPECT_TRUE(g_utf8_validate(cut.c_str(), -1, nullptr)) << cut;
    qv_client_note(idx, whole, sizeof whole, 1);
    EXPECT_NE(std::string(whole).find(reason), std::string::npos);

    c->user_stopped = 1; // a Stop on the crashed client
    c->state = QV_STATE_STOPPED;
    EXPECT_EQ(note(idx), "");

    // A Start: the cause goes with the old process.
    running(idx);
    EXPECT_EQ(note(idx), "");

    // Stopped by the user: nothing, however it ended.
    c->user_stopped = 1;
    c->pid = -1;
    c->state = QV_STATE_STOPPED;
    qvfacts_reaped(idx, SIGINT, 0);
    EXPECT_EQ(note(idx), "");

    char buf[4] = "xyz";
    EXPECT_EQ(qv_client_note(7, buf, sizeof buf), QV_RC_BAD_INDEX);
    EXPECT_STREQ(buf, "");
}

// A client that paces its progress is flagged once it stops: never before
// four times its longest gap nor before five minutes; one whose pace is not
// known yet after half an hour; one that never reports progress never.
TEST_F(FactsTest, StallRule)
{
    struct {
        const char *name;
        gint64 gaps[4]; // between the unit's start (0%) and each report; 0 ends
        bool unit_start;
        gint64 quiet_ok;      // quiet this long: not flagged
        gint64 quiet_flagged; // quiet this long: flagged
    } cases[] = {
        {"steady, one a minute", {1 * MIN, 1 * MIN, 1 * MIN}, true, 5 * MIN - SEC, 5 * MIN},
        {"slow, one in ten minutes", {10 * MIN, 10 * MIN}, true, 40 * MIN - SEC, 40 * MIN},
        {"uneven: the longest gap counts",
         {1 * MIN, 9 * MIN, 1 * MIN},
         true,
         36 * MIN - SEC,
         36 * MIN},
        {"chatty: the floor", {SEC, SEC, SEC}, true, 5 * MIN - SEC, 5 * MIN},
        {"start seen, one report", {2 * MIN}, true, 8 * MIN - SEC, 8 * MIN},
        {"resumed, one report: pace unknown", {2 * MIN}, false, 30 * MIN - SEC, 30 * MIN},
    };
    qvsettings_set_int("watch", "silence-minutes", 24 * 60); // the stall rule alone
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        qv_client_reset_table();
        int idx = add("alpha", "client");
        running(idx);
        if (k.unit_start)
            report(idx, 0.0F, 0);
        float pct = 10.0F;
        for (gint64 gap : k.gaps) {
            if (gap == 0)
                break;
            report(idx, pct, gap);
            pct += 10.0F;
        }
        const gint64 last = fake_mono;
        fake_mono = last + k.quiet_ok;
        EXPECT_EQ(qvfacts_stalled_for(qv_client_get(idx)), -1);
        EXPECT_EQ(note(idx).find("no progress"), std::string::npos) << note(idx);
        fake_mono = last + k.quiet_flagged;
        const gint64 quiet_seconds = k.quiet_flagged / SEC; // whole seconds, as reported
        EXPECT_EQ(qvfacts_stalled_for(qv_client_get(idx)), quiet_seconds);
        const std::string want =
            qv_text_duration(static_cast<double>(quiet_seconds), QV_DURATION_ELAPSED);
        EXPECT_EQ(note(idx), "no progress for " + want);
        // A new report clears it.
        report(idx, pct, 0);
        EXPECT_EQ(note(idx).find("no progress"), std::string::npos) << note(idx);
    }
}

// A working client whose pace is known says how long its unit still needs;
// one that has stalled says only that, and so does one whose pace is not
// known, or that is not working, say nothing of time.
TEST_F(FactsTest, NoteTimeLeft)
{
    struct {
        const char *name;
        bool unit_start;  // the unit's 0% was seen
        int reports;      // then this many reports, 10% further each
        gint64 gap;       // between two reports
        gint64 quiet;     // since the last report
        int state;        // the client's state when the note is read
        const char *want; // the whole note
    } cases[] = {
        {"steady: 70% at 6 s a percent, a minute gone", true, 3, MIN, MIN, QV_STATE_WORKING,
         "about 6 min left"},
        {"overdue but not stalled yet", true, 3, 10 * SEC, 2 * MIN, QV_STATE_WORKING,
         "less than a minute left"},
        {"stalled: the stall alone", true, 3, MIN, 20 * MIN, QV_STATE_WORKING,
         "no progress for 20 min"},
        {"resumed, one report: nothing to go on", false, 1, MIN, MIN, QV_STATE_WORKING, ""},
        {"waiting for the server: why, no time left", true, 3, MIN, MIN, QV_STATE_WAITING,
         "server down"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        qv_client_reset_table();
        int idx = add("alpha", "client");
        qv_client_t *c = running(idx);
        if (k.unit_start)
            report(idx, 0.0F, 0);
        for (int i = 1; i <= k.reports; i++)
            report(idx, 10.0F * static_cast<float>(i), k.gap);
        fake_mono += k.quiet;
        c->state = k.state;
        EXPECT_EQ(note(idx), k.want);
    }

    // Stopped by the user: nothing at all.
    qv_client_reset_table();
    int idx = add("alpha", "client");
    qv_client_t *c = running(idx);
    report(idx, 0.0F, 0);
    report(idx, 10.0F, MIN);
    report(idx, 20.0F, MIN);
    c->user_stopped = 1;
    EXPECT_EQ(note(idx), "");
}

TEST_F(FactsTest, WhatIsNotStalled)
{
    int idx = add("alpha", "client");
    qv_client_t *c = running(idx);
    // Talks, but never reports progress: never flagged.
    fake_mono += MIN * 60 * 24 * 3;
    qvfacts_output(idx);
    EXPECT_EQ(note(idx), "");

    // Download progress while transferring is not the unit's.
    report(idx, 0.0F, 0);
    c->state = QV_STATE_TRANSFERRING;
    report(idx, 50.0F, MIN);
    fake_mono += MIN * 60 * 2;
    EXPECT_EQ(qvfacts_stalled_for(c), -1);

    // A unit that is done leaves nothing to wait for.
    c->state = QV_STATE_WORKING;
    report(idx, 0.0F, 0);
    report(idx, 50.0F, MIN);
    report(idx, 100.0F, MIN);
    fake_mono += MIN * 60 * 2;
    EXPECT_EQ(qvfacts_stalled_for(c), -1);

    // A report that goes no further on is no progress.
    report(idx, 0.0F, 0);
    report(idx, 20.0F, MIN);
    report(idx, 20.0F, 4 * MIN);
    report(idx, 20.0F, 4 * MIN);
    EXPECT_EQ(qvfacts_stalled_for(c), 8 * 60);

    // Waiting for the server, or stopped by the user: not flagged either.
    c->state = QV_STATE_WAITING;
    EXPECT_EQ(qvfacts_stalled_for(c), -1);
    c->state = QV_STATE_WORKING;
    c->user_stopped = 1;
    EXPECT_EQ(qvfacts_stalled_for(c), -1);
    c->user_stopped = 0;
    c->pid = -1;
    EXPECT_EQ(qvfacts_stalled_for(c), -1);
}

// Suspended time is no time without progress: a suspended client is not
// stalled however long it stays so, and once resumed its quiet time and its
// pace count only the time it could work. The client's process is a real
// child that only waits, so the suspension stops a real process group.
TEST_F(FactsTest, StallRuleLeavesSuspensionsOut)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    setpgid(child, child);
    int idx = add("alpha", "client");
    qv_client_t *c = running(idx);
    c->pid = child;
    report(idx, 0.0F, 0);
    report(idx, 10.0F, MIN);
    report(idx, 20.0F, MIN); // pace one minute: flagged after the 5-minute floor
    fake_mono += 2 * MIN;

    ASSERT_EQ(qvsuspend_by_user(idx, 1), QV_RC_OK);
    fake_mono += 180 * MIN; // three hours
    EXPECT_EQ(qvfacts_stalled_for(c), -1);
    EXPECT_EQ(note(idx), "suspended by you");
    ASSERT_EQ(qvsuspend_by_user(idx, 0), QV_RC_OK);
    EXPECT_EQ(c->state, QV_STATE_WORKING);
    EXPECT_EQ(qvfacts_stalled_for(c), -1); // two minutes of work without a report
    EXPECT_EQ(qvfacts_silent_for(c), -1);  // four minutes of work since its start
    fake_mono += 3 * MIN - SEC;
    EXPECT_EQ(qvfacts_stalled_for(c), -1);
    fake_mono += SEC;
    EXPECT_EQ(qvfacts_stalled_for(c), 5 * 60);

    // The gap across a suspension is its working part: the longest gap
    // stays the five quiet minutes above (not an hour and more), so twenty
    // quiet minutes of work flag it again.
    report(idx, 30.0F, 0);
    fake_mono += 30 * SEC;
    ASSERT_EQ(qvsuspend_by_user(idx, 1), QV_RC_OK);
    fake_mono += 60 * MIN;
    ASSERT_EQ(qvsuspend_by_user(idx, 0), QV_RC_OK);
    report(idx, 40.0F, 30 * SEC);
    EXPECT_EQ(c->facts.pace, 5 * MIN);
    fake_mono += 20 * MIN;
    EXPECT_EQ(qvfacts_stalled_for(c), 20 * 60);

    c->pid = -1;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A running client that prints nothing for [watch] silence-minutes is
// flagged, in any state, from its start when it never printed; any output
// clears it; and it counts as trouble, as a stall does.
TEST_F(FactsTest, SilenceIsNoticedInAnyState)
{
    qvsettings_set_int("watch", "silence-minutes", 5);
    struct {
        const char *name;
        int state;
        bool printed;    // it said something after its start
        const char *why; // what its note says before the silence
    } cases[] = {
        {"working, said nothing since its start", QV_STATE_WORKING, false, ""},
        {"transferring, stuck connecting", QV_STATE_TRANSFERRING, true, ""},
        {"waiting for the server", QV_STATE_WAITING, true, "server down \xc2\xb7 "},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        qv_client_reset_table();
        const int idx = add("alpha", "client");
        qv_client_t *c = running(idx);
        if (k.printed) {
            fake_mono += 2 * MIN;
            qvfacts_output(idx);
        }
        c->state = k.state;
        const bool was_trouble = qvfacts_trouble(c) != 0; // Waiting is trouble anyway
        fake_mono += 5 * MIN - SEC;
        EXPECT_EQ(qvfacts_silent_for(c), -1);
        EXPECT_EQ(note(idx).find("no output"), std::string::npos) << note(idx);
        fake_mono += SEC;
        EXPECT_EQ(qvfacts_silent_for(c), 5 * 60);
        EXPECT_EQ(note(idx), std::string(k.why) + "no output for 5 min");
        EXPECT_TRUE(qvfacts_trouble(c));
        qvfacts_output(idx);
        EXPECT_EQ(note(idx) + (k.why[0] != '\0' ? " \xc2\xb7 " : ""), k.why);
        EXPECT_EQ(qvfacts_trouble(c) != 0, was_trouble);
    }

    // Not while it starts, nor once the user stopped it, nor once it ended.
    qv_client_reset_table();
    const int idx = add("alpha", "client");
    qv_client_t *c = running(idx);
    fake_mono += 60 * MIN;
    c->start_phase = QV_START_CHECKING;
    EXPECT_EQ(qvfacts_silent_for(c), -1);
    c->start_phase = QV_START_IDLE;
    c->user_stopped = 1;
    EXPECT_EQ(qvfacts_silent_for(c), -1);
    EXPECT_FALSE(qvfacts_trouble(c));
    c->user_stopped = 0;
    crash(idx, W_EXITCODE(1, 0));
    EXPECT_EQ(qvfacts_silent_for(c), -1);
}

// A client waiting its turn in the start queue, or in its first second,
// says so; a crashed client's queued restart too, instead of a countdown.
TEST_F(FactsTest, QueuedAndStartingClientsSaySo)
{
    const int idx = add("alpha", "client");
    qv_client_t *c = qv_client_get(idx);
    c->user_stopped = 0;
    c->start_phase = QV_START_QUEUED;
    EXPECT_EQ(note(idx), "starting\xe2\x80\xa6");
    c->start_phase = QV_START_CHECKING;
    c->pid = 4242;
    EXPECT_EQ(note(idx), "starting\xe2\x80\xa6");
    running(idx);
    crash(idx, W_EXITCODE(2, 0));
    c->start_phase = QV_START_QUEUED; // taken by the restart check
    EXPECT_EQ(note(idx), "starting\xe2\x80\xa6 \xc2\xb7 exit 2");
    c->user_stopped = 1; // a Stop takes it out of the queue: nothing to say
    EXPECT_EQ(note(idx), "");
}

// A client whose server is down says so and when it tries again, from what
// it printed; once that time has passed only the reason stays, and its next
// try (or its end) takes the note away.
TEST_F(FactsTest, WaitingClientSaysWhyAndUntilWhen)
{
    setenv("TZ", "UTC", 1);
    tzset();
    fake_now = 1781611200; // 2026-06-16 12:00:00 UTC
    // The boot clock is far from the wall clock, as it always is: the retry is
    // a time of day, so it is the wall clock's.
    qvproc_clock = [](time_t *) -> time_t { return 5000; };
    const int idx = add("alpha", "client");
    qv_client_t *c = running(idx);
    char line[] = "Server is down; will retry in an hour.";
    ASSERT_EQ(parse_line(line, idx), QV_RC_OK);
    EXPECT_EQ(c->state, QV_STATE_WAITING);
    EXPECT_EQ(note(idx), "server down \xc2\xb7 retry at 13:00");
    fake_now += static_cast<time_t>(59 * 60);
    EXPECT_EQ(note(idx), "server down \xc2\xb7 retry at 13:00"); // a time, not a countdown
    fake_now += 60;
    EXPECT_EQ(note(idx), "server down");
    char again[] = "Getting data - connecting to server.";
    ASSERT_EQ(parse_line(again, idx), QV_RC_OK);
    EXPECT_EQ(note(idx), "");
    // Down again just before midnight: the retry falls on the next day.
    fake_now = 1781654400 - 600; // 2026-06-16 23:50 UTC
    char down[] = "Server is down; will retry in an hour.";
    ASSERT_EQ(parse_line(down, idx), QV_RC_OK);
    EXPECT_EQ(note(idx), "server down \xc2\xb7 retry at 2026-06-17 00:50");
    crash(idx, W_EXITCODE(2, 0)); // the process ended while it waited
    EXPECT_EQ(note(idx).find("server down"), std::string::npos) << note(idx);
    unsetenv("TZ");
    tzset();
}

// Both a crash and a stall: the parts are joined.
TEST_F(FactsTest, PartsJoined)
{
    int idx = add("alpha", "client");
    qv_client_t *c = running(idx);
    report(idx, 0.0F, 0);
    report(idx, 10.0F, MIN);
    fake_mono += 20 * MIN;
    c->died = static_cast<int>(fake_now); // a crash noticed, process not yet gone
    char buf[512];
    qv_client_note(idx, buf, sizeof buf);
    EXPECT_STREQ(buf, "no progress for 20 min");
    crash(idx, W_EXITCODE(2, 0));
    // the process is gone: its progress no longer counts
    EXPECT_EQ(note(idx), "restart in 10:10 \xc2\xb7 exit 2");
    char tiny[20];
    qv_client_note(idx, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "restart in 10:10"); // a part that does not fit is left out
}

// A restart counts, clears what belonged to the old process and keeps the
// last exit; a Start by the user is no restart.
TEST_F(FactsTest, RestartResetsWhatItShould)
{
    int idx = add("alpha", "client");
    qv_client_t *c = running(idx);
    fake_mono += 10 * SEC;
    qvfacts_output(idx);
    report(idx, 0.0F, 0);
    report(idx, 30.0F, MIN);
    crash(idx, SIGSEGV);
    const time_t ended = fake_now;

    fake_now += 700;
    fake_mono += 700 * SEC;
    c->pid = 5555;
    c->facts.started_at = fake_now;
    c->died = 0;
    qvfacts_spawned(c, 1);
    EXPECT_EQ(c->facts.restarts, 1);
    EXPECT_EQ(c->facts.unit_open, 0);
    EXPECT_EQ(c->facts.mark_mono, 0);
    EXPECT_EQ(c->facts.pace, 0);
    EXPECT_EQ(c->facts.output_mono, 0);
    EXPECT_EQ(c->facts.exited, 1);
    EXPECT_EQ(c->facts.ended_at, ended);
    EXPECT_EQ(note(idx), "");

    qvfacts_spawned(c, 0);
    EXPECT_EQ(c->facts.restarts, 1);
}

TEST_F(FactsTest, ProcessTexts)
{
    setenv("TZ", "UTC", 1);
    tzset();
    fake_now = 1781611200; // 2026-06-16 12:00:00 UTC
    int idx = add("alpha", "client");
    qvfacts_process_t p;
    ASSERT_EQ(qvfacts_process_texts(idx, &p), QV_RC_OK);
    EXPECT_STREQ(p.pid, "not running");
    EXPECT_STREQ(p.started, "never");
    EXPECT_STREQ(p.running, "not running");
    EXPECT_STREQ(p.restarts, "0");
    EXPECT_STREQ(p.last_exit, "none");
    EXPECT_STREQ(p.next_restart, "none: stopped by the user");
    EXPECT_STREQ(p.last_output, "none yet");

    qv_client_t *c = running(idx);
    fake_now += 125;
    fake_mono += 125 * SEC;
    qvfacts_output(idx);
    fake_mono += 12 * SEC;
    qvfacts_process_texts(idx, &p);
    EXPECT_STREQ(p.pid, "424242");
    EXPECT_STREQ(p.started, "12:00:00");
    EXPECT_STREQ(p.running, "2 min");
    EXPECT_STREQ(p.next_restart, "none: running");
    EXPECT_STREQ(p.last_output, "12 s ago");

    c->delay = 300;
    crash(idx, W_EXITCODE(3, 0));
    qvfacts_process_texts(idx, &p);
    EXPECT_STREQ(p.pid, "not running");
    EXPECT_STREQ(p.last_exit, "exit 3, at 12:02:05");
    EXPECT_STREQ(p.next_restart, "in 5:10");
    c->autores = 0;
    qvfacts_process_texts(idx, &p);
    EXPECT_STREQ(p.next_restart, "none: automatic restart off");

    fake_now += 86400; // the next day: the date is shown too
    qvfacts_process_texts(idx, &p);
    EXPECT_STREQ(p.last_exit, "exit 3, at 2026-06-16 12:02:05");
    EXPECT_EQ(qvfacts_process_texts(3, &p), QV_RC_BAD_INDEX);
    unsetenv("TZ");
    tzset();
}

// ---- real children

class FactsProcTest : public procfix::ProcTest
{
  protected:
    void SetUp() override
    {
        ProcTest::SetUp();
        setdbgflags = 31;
        qvutil_reset_mask();
    }
};

// A real crash: the exit line is kept as it was, and a line beside it names
// the client, the cause and the restart; the note says the same.
TEST_F(FactsProcTest, CrashIsExplainedInTheLogAndTheNote)
{
    const std::string cmd =
        std::string(QV_STANDIN) + " --speed 0.05 --exit-after 1.5 --exit-status 3";
    int idx = add_client("threes", cmd.c_str(), 30);
    qv_client_t *c = qv_client_get(idx);
    qvproc_restart_check(nullptr); // the check ticks at now + 10, + 20, ...
    qvproc_user_start(idx);
    ASSERT_GT(c->pid, 0);
    const pid_t pid = c->pid;
    ASSERT_TRUE(run_until([&] { return c->pid == -1; }));
    EXPECT_EQ(c->state, QV_STATE_CRASHED);
    EXPECT_TRUE(procfix::log_has("Child " + std::to_string(pid) + " exited with rc=768.\n"));
    auto warn = procfix::log_at(QV_LVL_WARN);
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].rfind("Client 0 (threes) crashed: exit 3; restart in 0:40 (at ", 0), 0U)
        << warn[0];
    EXPECT_EQ(note(idx), "restart in 0:40 \xc2\xb7 exit 3");
    EXPECT_GT(c->facts.output_mono, 0);

    // A client killed by a signal.
    qvrec_reset();
    const std::string sleeper = std::string(QV_STANDIN) + " --speed 0.05";
    int k = add_client("killed", sleeper.c_str());
    qvproc_user_start(k);
    qv_client_t *kc = qv_client_get(k);
    ASSERT_GT(kc->pid, 0);
    kill(kc->pid, SIGKILL); // not SEGV: a sanitizer in the stand-in would catch that
    ASSERT_TRUE(run_until([&] { return kc->pid == -1; }));
    EXPECT_EQ(note(k).rfind("restart in ", 0), 0U) << note(k);
    EXPECT_NE(note(k).find(" \xc2\xb7 killed by SIGKILL"), std::string::npos) << note(k);
}

// A command that cannot be run says why, once its process has ended.
TEST_F(FactsProcTest, CommandThatCannotRunSaysWhy)
{
    int idx = add_client("typo", "/nonexistent/setiathome -x");
    qv_client_t *c = qv_client_get(idx);
    qvproc_user_start(idx);
    ASSERT_GT(c->pid, 0);
    ASSERT_TRUE(run_until([&] { return c->pid == -1; }));
    EXPECT_EQ(note(idx).rfind("restart in ", 0), 0U) << note(idx);
    EXPECT_NE(note(idx).find(" \xc2\xb7 could not run: No such file or directory"),
              std::string::npos)
        << note(idx);
}

// "Restart upon crash?" off: the crashed client stays Crashed, the check
// never takes it, and a Start still starts it. On: restarted after its delay.
TEST_F(FactsProcTest, AutomaticRestartHonoursTheOption)
{
    const std::string cmd = std::string(QV_STANDIN) + " --speed 0.05";
    for (int autores : {0, 1}) {
        SCOPED_TRACE(autores);
        qvrec_reset();
        int idx = add_client(autores ? "on" : "off", cmd.c_str(), 5);
        qv_client_set_autores(idx, autores);
        qv_client_t *c = qv_client_get(idx);
        qvproc_user_start(idx);
        ASSERT_GT(c->pid, 0);
        kill(c->pid, SIGKILL);
        ASSERT_TRUE(run_until([&] { return c->pid == -1; }));
        EXPECT_EQ(c->state, QV_STATE_CRASHED);
        if (!autores) {
            EXPECT_EQ(note(idx), "automatic restart off \xc2\xb7 killed by SIGKILL");
            auto warn = procfix::log_at(QV_LVL_WARN);
            ASSERT_EQ(warn.size(), 1U);
            EXPECT_EQ(warn[0], "Client " + std::to_string(idx) +
                                   " (off) crashed: killed by SIGKILL; not restarted: "
                                   "automatic restart off.\n");
        }
        fake_now += 100000;
        qvproc_restart_check(nullptr);
        if (autores) {
            EXPECT_GT(c->pid, 0);
            EXPECT_EQ(c->facts.restarts, 1);
            EXPECT_TRUE(run_until([&] { return c->state == QV_STATE_WORKING; }));
        } else {
            EXPECT_EQ(c->pid, -1);
            EXPECT_EQ(c->state, QV_STATE_CRASHED);
            EXPECT_EQ(c->facts.restarts, 0);
            qvproc_user_start(idx); // the user's Start still starts it
            EXPECT_GT(c->pid, 0);
            EXPECT_EQ(note(idx), "starting\xe2\x80\xa6"); // its first second
            EXPECT_TRUE(run_until([&] { return c->state == QV_STATE_WORKING; }));
            EXPECT_EQ(note(idx), "");
        }
    }
}

} // namespace
