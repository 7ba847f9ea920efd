// Notifications of trouble: what one says, how events within the gathering
// pause become one, and the setting that turns them off.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "recorder.h"

namespace
{

std::vector<qvrec_event> calls_of(const char *what)
{
    std::vector<qvrec_event> out;
    for (const auto &c : qvrec_events)
        if (c.what == what)
            out.push_back(c);
    return out;
}

// Three clients alpha, beta, gamma; a private settings file in which every
// trouble is told however soon it follows the last (the limit has tests of
// its own); the window double.
class Notify : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvnotify-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        qvsettings_use_file((dir + "/settings.ini").c_str());
        qvsettings_set_int("notifications", "min-minutes", 0);
        qv_client_reset_table();
        for (const char *label : {"alpha", "beta", "gamma"}) {
            int idx = -1;
            ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
            qv_client_set_hostname(idx, label);
        }
        qvnotify_sink sink;
        sink.attention = qvrec_attention;
        sink.show = qvrec_notify;
        qvnotify_set_sink(sink);
        qvnotify_listen();
        qvnotify_drop();
        qvrec_reset();
    }
    void TearDown() override
    {
        qvnotify_drop();
        qv_client_reset_table();
        qvsettings_use_file(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    unsigned serial(int idx)
    {
        return qv_client_list[idx].serial;
    }
};

TEST(NotifyCompose, OneEventOrSeveral)
{
    const struct {
        std::vector<qvnotify_event_t> events;
        const char *title;
        const char *body;
    } cases[] = {
        {{{7, QVNOTIFY_CRASHED, "alpha", "killed by SIGSEGV"}},
         "alpha crashed",
         "killed by SIGSEGV"},
        {{{7, QVNOTIFY_SSH_FAILED, "far", "ssh failed: Connection refused"}},
         "far cannot connect",
         "ssh failed: Connection refused"},
        {{{7, QVNOTIFY_STALLED, "slow", "no progress for 17 min"}},
         "slow makes no progress",
         "no progress for 17 min"},
        {{{7, QVNOTIFY_CRASHED, "", ""}}, "(no label) crashed", ""},
        {{{1, QVNOTIFY_CRASHED, "a", "exit 3"},
          {2, QVNOTIFY_CRASHED, "b", ""},
          {3, QVNOTIFY_CRASHED, "c", "exit 1"}},
         "3 clients crashed",
         "a: exit 3\nb\nc: exit 1"},
        {{{1, QVNOTIFY_CRASHED, "a", "exit 3"},
          {2, QVNOTIFY_STALLED, "b", "no progress for 5 min"}},
         "2 clients need attention",
         "a crashed: exit 3\nb makes no progress: no progress for 5 min"},
        // The body may be read as markup by the notification service: escaped.
        // The title is plain text: kept, only made valid UTF-8.
        {{{1, QVNOTIFY_CRASHED, "<b>x&y\xff", "exit <3>"}},
         "<b>x&y\xef\xbf\xbd crashed",
         "exit &lt;3&gt;"},
        {{{1, QVNOTIFY_CRASHED, "<i>", ""}, {2, QVNOTIFY_CRASHED, "b&", ""}},
         "2 clients crashed",
         "&lt;i&gt;\nb&amp;"},
    };
    for (const auto &c : cases) {
        const qvnotify_message_t m =
            qvnotify_compose(c.events.data(), static_cast<int>(c.events.size()));
        EXPECT_EQ(m.title, c.title);
        EXPECT_EQ(m.body, c.body) << c.title;
        EXPECT_EQ(m.serial, c.events[0].serial) << "a click shows the first client";
    }
}

TEST_F(Notify, EventsWithinThePauseMakeOneNotification)
{
    qvnotify_event(0, QVNOTIFY_CRASHED, "exit 3");
    qvnotify_event(2, QVNOTIFY_CRASHED, "killed by SIGKILL");
    qvnotify_event(0, QVNOTIFY_CRASHED, "exit 4"); // the same client again: one line, latest cause
    qvnotify_event(1, QVNOTIFY_CRASHED, "");
    // The window asks for attention at each event; nothing is told yet.
    EXPECT_EQ(calls_of("attention").size(), 4U);
    EXPECT_TRUE(calls_of("notify").empty());

    qvnotify_flush();
    const auto sent = calls_of("notify");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].text, "3 clients crashed\nalpha: exit 4\ngamma: killed by SIGKILL\nbeta");
    EXPECT_EQ(static_cast<unsigned>(sent[0].idx), serial(0));

    // A new batch after the flush is told on its own.
    qvrec_reset();
    qvnotify_event(1, QVNOTIFY_SSH_FAILED, "ssh failed: No route to host");
    qvnotify_flush();
    ASSERT_EQ(calls_of("notify").size(), 1U);
    EXPECT_EQ(calls_of("notify")[0].text, "beta cannot connect\nssh failed: No route to host");
    qvnotify_flush();
    EXPECT_EQ(calls_of("notify").size(), 1U) << "an empty batch tells nothing";
}

TEST_F(Notify, ThePauseEndsInOneNotificationFromTheMainLoop)
{
    const int saved = qvnotify_coalesce_ms;
    qvnotify_coalesce_ms = 50;
    qvnotify_event(0, QVNOTIFY_CRASHED, "");
    qvnotify_event(1, QVNOTIFY_CRASHED, "");
    qvnotify_event(2, QVNOTIFY_CRASHED, "");
    for (int i = 0; i < 400 && calls_of("notify").empty(); i++) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    qvnotify_coalesce_ms = saved;
    const auto sent = calls_of("notify");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].text.substr(0, sent[0].text.find('\n')), "3 clients crashed");
}

TEST_F(Notify, SettingTurnsThemOffAndIsKept)
{
    EXPECT_EQ(qvnotify_enabled(), 1) << "on unless turned off";
    ASSERT_EQ(qvnotify_set_enabled(0), QV_RC_OK);
    qvsettings_use_file((dir + "/settings.ini").c_str()); // read back from the file
    EXPECT_EQ(qvnotify_enabled(), 0);
    EXPECT_EQ(qvsettings_get_bool("notifications", "enabled", 1), 0);

    qvnotify_event(0, QVNOTIFY_CRASHED, "exit 3");
    qvnotify_flush();
    EXPECT_TRUE(calls_of("notify").empty());
    EXPECT_EQ(calls_of("attention").size(), 1U) << "the window still asks for attention";

    ASSERT_EQ(qvnotify_set_enabled(1), QV_RC_OK);
    qvnotify_event(0, QVNOTIFY_CRASHED, "exit 3");
    qvnotify_drop(); // Exit: what was gathered is not told
    qvnotify_flush();
    EXPECT_TRUE(calls_of("notify").empty());
}

// The cause is the one the log and the Note column give; an ssh that fails
// itself cannot connect, whatever else ended with 255 crashed.
TEST_F(Notify, ACrashIsToldWithItsCause)
{
    const char *refused = "ssh: connect to host far port 22: Connection refused";
    const struct {
        const char *cmd;
        int wait_status;
        int exec_errno;
        const char *last_line;
        const char *told;
    } cases[] = {
        {"/opt/seti/setiathome", W_EXITCODE(3, 0), 0, "", "alpha crashed\nexit 3"},
        {"/opt/seti/setiathome", SIGSEGV, 0, "", "alpha crashed\nkilled by SIGSEGV"},
        {"ssh -t far setistart /seti", W_EXITCODE(255, 0), 0, refused,
         "alpha cannot connect\nssh failed: ssh: connect to host far port 22: Connection refused"},
        {"/usr/bin/ssh far setistart", W_EXITCODE(255, 0), 0, "",
         "alpha cannot connect\nssh failed: exit 255"},
        // The remote client's own end, and other programs that end with 255.
        {"ssh far setistart", W_EXITCODE(1, 0), 0, refused, "alpha crashed\nexit 1"},
        {"sshfs x", W_EXITCODE(255, 0), 0, "x", "alpha crashed\nexit 255"},
        // A command that could not run, ssh or not.
        {"/no/such/client", W_EXITCODE(1, 0), ENOENT, "",
         "alpha crashed\ncould not run: No such file or directory"},
        {"ssh far", W_EXITCODE(255, 0), EACCES, "",
         "alpha crashed\ncould not run: Permission denied"},
        // ssh's last words are outside text: escaped in the body.
        {"ssh far", W_EXITCODE(255, 0), 0, "<b>denied</b>",
         "alpha cannot connect\nssh failed: &lt;b&gt;denied&lt;/b&gt;"},
    };
    for (const auto &c : cases) {
        qv_client_set_seticmd(0, c.cmd);
        (void)snprintf(qv_client_list[0].last_line, sizeof qv_client_list[0].last_line, "%s",
                       c.last_line);
        qvfacts_reaped(0, c.wait_status, c.exec_errno);
        qvrec_reset();
        qvnotify_crashed(0);
        qvnotify_flush();
        const auto sent = calls_of("notify");
        ASSERT_EQ(sent.size(), 1U) << c.cmd;
        EXPECT_EQ(sent[0].text, c.told) << c.cmd;
    }
}

gint64 fake_mono = 0;
gint64 fake_mono_clock()
{
    return fake_mono;
}

constexpr gint64 MIN = G_GINT64_CONSTANT(60) * G_USEC_PER_SEC;

// A progress line of client idx, which is output too.
void progress(int idx, float percent)
{
    qvfacts_output(idx);
    qv_client_set_completed(idx, percent);
}

// Client idx runs, begins a unit and reports progress a minute later (a
// stall then shows after the 5-minute floor).
void begins_a_unit(int idx)
{
    qv_client_t *c = &qv_client_list[idx];
    c->pid = 424242; // never signalled: nothing here stops a process
    c->user_stopped = 0;
    c->state = QV_STATE_WORKING;
    qvfacts_spawned(c, 0);
    qv_client_set_completed(idx, 0.0F);
    fake_mono += MIN;
    progress(idx, 10.0F);
}

// What the 5-second check tells, once the gathering pause is over.
std::vector<std::string> told_after_check()
{
    qvrec_reset();
    qvnotify_check_stalls();
    qvnotify_flush();
    std::vector<std::string> out;
    for (const auto &c : calls_of("notify"))
        out.push_back(c.text);
    return out;
}

// A stall is told once, when it begins; progress ends it, and a later stall
// is told anew. A client stopped by the user, or whose process ended, is not
// stalled.
TEST_F(Notify, AStallIsToldOnceWhenItBegins)
{
    using texts = std::vector<std::string>;
    qvsettings_set_int("watch", "silence-minutes", 24 * 60); // stalls alone here
    qvfacts_clock = fake_mono_clock;
    fake_mono = 1000 * MIN;
    begins_a_unit(0);                   // alpha's last report: T+1 min
    begins_a_unit(1);                   // beta's: T+2 min
    begins_a_unit(2);                   // gamma's: T+3 min
    qv_client_list[2].user_stopped = 1; // its stop is on its way

    fake_mono += 2 * MIN; // alpha quiet for 4 min, beta for 3
    EXPECT_EQ(told_after_check(), texts{});
    EXPECT_TRUE(calls_of("attention").empty());
    fake_mono += MIN;
    EXPECT_EQ(told_after_check(), texts{"alpha makes no progress\nno progress for 5 min"});
    EXPECT_EQ(calls_of("attention").size(), 1U);
    fake_mono += MIN; // alpha still stalled: told already
    EXPECT_EQ(told_after_check(), texts{"beta makes no progress\nno progress for 5 min"});

    // alpha moves on after a 6-minute gap, which widens its pace: it stalls
    // again 24 minutes later.
    progress(0, 20.0F);
    fake_mono += 23 * MIN;
    EXPECT_EQ(told_after_check(), texts{});
    fake_mono += MIN;
    EXPECT_EQ(told_after_check(), texts{"alpha makes no progress\nno progress for 24 min"});

    // beta's process ends and it starts anew: a stall of the new process is new.
    qv_client_list[1].pid = -1;
    EXPECT_EQ(told_after_check(), texts{});
    begins_a_unit(1);
    fake_mono += 5 * MIN;
    EXPECT_EQ(told_after_check(), texts{"beta makes no progress\nno progress for 5 min"});
    qvfacts_clock = qv_boot_clock_us;
}

// A client that prints nothing is told once when it falls silent (not as
// stalled too), again after it spoke and fell silent anew.
TEST_F(Notify, ASilenceIsToldOnce)
{
    using texts = std::vector<std::string>;
    qvsettings_set_int("watch", "silence-minutes", 20);
    qvfacts_clock = fake_mono_clock;
    fake_mono = 5000 * MIN;
    begins_a_unit(0); // progress, then nothing at all
    fake_mono += 19 * MIN;
    EXPECT_EQ(told_after_check(), texts{"alpha makes no progress\nno progress for 19 min"});
    fake_mono += MIN;
    EXPECT_EQ(told_after_check(), texts{"alpha prints nothing\nno output for 20 min"});
    fake_mono += 10 * MIN;
    EXPECT_EQ(told_after_check(), texts{});
    qvfacts_output(0); // a line that is no progress
    fake_mono += 20 * MIN;
    EXPECT_EQ(told_after_check(), texts{});
    EXPECT_EQ(told_after_check(), texts{});
    qvfacts_clock = qv_boot_clock_us;
}

// A client's trouble is told at most once per min-minutes; other clients'
// are not held back, and a crash loop's beginning and end always are told,
// once each, whatever came shortly before. Crashes inside a loop are not.
TEST_F(Notify, EachTroubleIsHeardOnce)
{
    using texts = std::vector<std::string>;
    qvsettings_set_int("notifications", "min-minutes", 10);
    qvfacts_clock = fake_mono_clock;
    fake_mono = 9000 * MIN;
    auto told = [] {
        qvnotify_flush();
        texts out;
        for (const auto &c : calls_of("notify"))
            out.push_back(c.text);
        qvrec_reset();
        return out;
    };
    qv_client_t *a = &qv_client_list[0];
    qv_client_set_seticmd(0, "client");
    a->user_stopped = 0;
    auto crash = [&](int idx) {
        qvfacts_reaped(idx, W_EXITCODE(3, 0), 0);
        qv_emit_client(QV_EV_PROC_EXITED, idx, 0, W_EXITCODE(3, 0));
    };

    crash(0);
    EXPECT_EQ(told(), texts{"alpha crashed\nexit 3"});
    fake_mono += 4 * MIN;
    crash(0);
    qvnotify_event(1, QVNOTIFY_CRASHED, "exit 1"); // another client is not held back
    EXPECT_EQ(told(), texts{"beta crashed\nexit 1"});

    // The crash that makes the loop: the loop is told, with the note.
    fake_mono += MIN;
    a->loop.in_loop = 1;
    a->loop.loop_crashes = 3;
    a->loop.loop_first = 100;
    a->loop.loop_last = 400;
    crash(0);
    EXPECT_EQ(calls_of("attention").size(), 1U) << "each crash still marks the window";
    EXPECT_EQ(told(), texts{});
    qv_emit_client(QV_EV_CLIENT_CHANGED, 0, QV_F_CRASH_LOOP, QV_LOOP_ENTERED);
    const texts sent = told();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].rfind("alpha is in a crash loop\ncrash loop: 3 crashes in 5 min", 0), 0U)
        << sent[0];
    for (int i = 0; i < 5; i++) {
        fake_mono += 20 * MIN;
        crash(0);
    }
    EXPECT_EQ(told(), texts{});

    // Its end, and a crash soon after it: both told.
    a->loop = qv_client_loop_t{};
    qv_emit_client(QV_EV_CLIENT_CHANGED, 0, QV_F_CRASH_LOOP, QV_LOOP_RECOVERED);
    EXPECT_EQ(told(), texts{"alpha recovered\nran 10 min without a crash"});
    crash(0);
    EXPECT_EQ(told(), texts{"alpha crashed\nexit 3"});
    fake_mono += 9 * MIN;
    crash(0);
    EXPECT_EQ(told(), texts{});
    fake_mono += MIN;
    crash(0);
    EXPECT_EQ(told(), texts{"alpha crashed\nexit 3"});
    // A start by the user that clears the loop tells nothing.
    qv_emit_client(QV_EV_CLIENT_CHANGED, 0, QV_F_CRASH_LOOP, QV_LOOP_CLEARED);
    EXPECT_EQ(told(), texts{});
    qvfacts_clock = qv_boot_clock_us;
}

} // namespace
