// Suspend and Resume with real children: the whole process group stops
// (state T) and goes on again; a suspended client is neither restarted nor
// left behind stopped when it is stopped, removed or the program exits; the
// computing preferences' reasons act on local clients only.
#include <fstream>
#include <string>
#include <vector>

#include "proc_fixture.h"

using procfix::ProcTest;

namespace
{

// The state letter of process p in /proc ('T' stopped, 'S' sleeping, ...),
// or 0 once it is gone (or a zombie, which is as good as gone).
char proc_state(pid_t p)
{
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size())
        return 0;
    const char state = stat[close_paren + 2];
    return state == 'Z' || state == 'X' ? 0 : state;
}

// Working or Transferring: what a stand-in at work shows.
bool at_work(int state)
{
    return state == QV_STATE_WORKING || state == QV_STATE_TRANSFERRING;
}

std::string note_of(int idx)
{
    char buf[512];
    qv_client_note(idx, buf, sizeof buf);
    return buf;
}

class SuspendTest : public ProcTest
{
  protected:
    std::string dir;
    pid_t helper = 0; // the client's second process, in its group

    void SetUp() override
    {
        ProcTest::SetUp();
        char tmpl[] = "/tmp/qvsusp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        qvfacts_clock = qv_boot_clock_us;
    }

    void TearDown() override
    {
        qvsuspend_set_policy(0);
        for (int i = 0; i <= qv_client_idx; i++)
            if (qv_client_list[i].pid > 0)
                kill(-qv_client_list[i].pid, SIGCONT);
        ProcTest::TearDown();
        if (helper > 0 && proc_state(helper) != 0)
            kill(helper, SIGKILL);
        std::filesystem::remove_all(dir);
    }

    // A client whose command starts a helper process in the background (its
    // pid in a file) and then becomes the stand-in: two processes in one
    // group, as a client that runs a worker of its own.
    int add_group_client(const char *host)
    {
        const std::string script = dir + "/" + host + ".sh";
        std::ofstream(script) << "#!/bin/sh\nsleep 300 &\necho $! > " << dir << "/" << host
                              << ".pid\nexec " << QV_STANDIN << " --speed 0.05\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return add_client(host, script.c_str());
    }

    // Starts client idx and waits until it is Working and its helper is known.
    void start_working(int idx)
    {
        qvproc_user_start(idx);
        ASSERT_TRUE(run_until_started());
        ASSERT_TRUE(at_work(qv_client_list[idx].state));
        const std::string pidfile = dir + "/" + qv_client_list[idx].hostname + ".pid";
        ASSERT_TRUE(run_until([&] {
            std::ifstream f(pidfile);
            f >> helper;
            return helper > 0;
        }));
    }

    static bool group_is(pid_t a, pid_t b, bool stopped)
    {
        return run_until(
            [=] { return (proc_state(a) == 'T') == stopped && (proc_state(b) == 'T') == stopped; });
    }
};

TEST_F(SuspendTest, SuspendStopsTheWholeGroupAndResumeContinuesIt)
{
    const int idx = add_group_client("group");
    start_working(idx);
    qv_client_t *c = &qv_client_list[idx];
    const pid_t pid = c->pid;

    qv_actions_get().suspend(c->serial);
    EXPECT_EQ(c->state, QV_STATE_SUSPENDED);
    EXPECT_TRUE(group_is(pid, helper, true));
    EXPECT_EQ(note_of(idx), "suspended by you");
    // Output read after the stop does not make it Working again.
    qv_client_set_state(idx, QV_STATE_TRANSFERRING);
    EXPECT_EQ(c->state, QV_STATE_SUSPENDED);

    // Far beyond its restart delay, the restart check leaves it alone.
    procfix::fake_now += static_cast<time_t>(10) * 3600;
    qvproc_restart_check(nullptr);
    EXPECT_EQ(qvproc_queue_length(), 0);
    EXPECT_EQ(c->pid, pid);

    qv_actions_get().resume(c->serial);
    EXPECT_EQ(c->state, QV_STATE_TRANSFERRING); // what its output said meanwhile
    EXPECT_TRUE(group_is(pid, helper, false));
    EXPECT_EQ(note_of(idx), "");
}

// Each way a suspended client is ended leaves no stopped process behind: its
// group is continued after the signal that ends it.
TEST_F(SuspendTest, EveryEndOfASuspendedClientEndsItsWholeGroup)
{
    static const struct {
        const char *name;
        void (*end)(unsigned serial);
    } ends[] = {
        {"stop", [](unsigned s) { qv_actions_get().stop(s); }},
        {"stop-all", [](unsigned) { qv_actions_get().stop_all(); }},
        {"remove", [](unsigned s) { qv_actions_get().remove(s); }},
        {"exit", [](unsigned) { qv_actions_get().exit(); }},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.name);
        const int idx = add_group_client(e.name);
        start_working(idx);
        const pid_t pid = qv_client_list[idx].pid;
        const unsigned serial = qv_client_list[idx].serial;
        qv_actions_get().suspend(serial);
        ASSERT_TRUE(group_is(pid, helper, true));
        e.end(serial);
        EXPECT_TRUE(run_until([&] { return proc_state(pid) == 0 && proc_state(helper) == 0; }))
            << "client " << proc_state(pid) << ", helper " << proc_state(helper);
        const int now = qv_client_find_serial(serial);
        if (now >= 0) {
            EXPECT_TRUE(run_until([&] { return qv_client_list[now].pid == -1; }));
            EXPECT_NE(qv_client_list[now].state, QV_STATE_SUSPENDED);
            EXPECT_EQ(qv_client_list[now].suspend.stopped, 0);
        }
        helper = 0;
        qv_client_reset_table();
    }
}

// The preferences' reasons hold every local client: one already running, one
// that starts meanwhile (once its first second is over); the user's own
// suspension outlasts them, and a Resume does not override them.
TEST_F(SuspendTest, PreferencesHoldEveryLocalClientBesideTheUsersOwn)
{
    const int a = add_group_client("a");
    start_working(a);
    const pid_t pa = qv_client_list[a].pid;
    const pid_t ha = helper;

    qvsuspend_set_policy(QV_SUSPEND_BATTERY);
    EXPECT_TRUE(group_is(pa, ha, true));
    EXPECT_EQ(note_of(a), "on battery");
    EXPECT_NE(qvsuspend_refusal(&qv_client_list[a], 0), nullptr); // Resume cannot override

    const int b = add_client("b", (std::string(QV_STANDIN) + " --speed 0.05").c_str());
    qvproc_user_start(b);
    ASSERT_TRUE(run_until_started());
    EXPECT_EQ(qv_client_list[b].state, QV_STATE_SUSPENDED);
    EXPECT_TRUE(run_until([&] { return proc_state(qv_client_list[b].pid) == 'T'; }));

    qv_actions_get().suspend(qv_client_list[a].serial);
    qvsuspend_set_policy(QV_SUSPEND_BATTERY | QV_SUSPEND_IN_USE);
    EXPECT_EQ(note_of(a),
              "suspended by you" QVFACTS_NOTE_SEP "on battery" QVFACTS_NOTE_SEP "computer in use");
    qvsuspend_set_policy(0);
    EXPECT_EQ(qv_client_list[a].state, QV_STATE_SUSPENDED);
    EXPECT_EQ(note_of(a), "suspended by you");
    EXPECT_TRUE(run_until([&] { return proc_state(qv_client_list[b].pid) != 'T'; }));
    EXPECT_TRUE(at_work(qv_client_list[b].state));
    EXPECT_EQ(proc_state(pa), 'T');

    qv_actions_get().resume(qv_client_list[a].serial);
    EXPECT_TRUE(group_is(pa, ha, false));
}

// A client run through ssh is never stopped: the remote client would go on.
// Its note says so while a preference holds the others, and the user's
// Suspend is refused with the reason.
TEST_F(SuspendTest, ClientsThroughSshAreNeverStopped)
{
    const std::string ssh = dir + "/ssh";
    std::filesystem::create_symlink(QV_STANDIN, ssh);
    const int idx = add_client("remote", (ssh + " --speed 0.05").c_str());
    qvproc_user_start(idx);
    ASSERT_TRUE(run_until_started());
    qv_client_t *c = &qv_client_list[idx];
    ASSERT_TRUE(at_work(c->state));

    const char *why = qvsuspend_refusal(c, 1);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("remote client would keep running"), std::string::npos);
    EXPECT_EQ(qvsuspend_by_user(idx, 1), 1U);
    qvsuspend_set_policy(QV_SUSPEND_HOURS);
    EXPECT_TRUE(at_work(c->state));
    EXPECT_NE(proc_state(c->pid), 'T');
    EXPECT_EQ(note_of(idx), "not suspended: runs through ssh");
}

// What a listener hears of a suspension, in order: the log's words, then one
// change of the state and the suspension together, with the record already
// showing both; a change of reasons alone is that one change without words.
TEST_F(SuspendTest, ASuspensionIsHeardAsOneChangeOfStateAndSuspension)
{
    const int idx = add_group_client("heard");
    start_working(idx);
    const unsigned serial = qv_client_list[idx].serial;
    const int working = qv_client_list[idx].state;

    struct heard {
        std::vector<std::string> events;
        static void listener(const qv_event_t &ev, void *data)
        {
            auto *self = static_cast<heard *>(data);
            const qv_client_t *c = ev.idx >= 0 ? qv_client_get(ev.idx) : nullptr;
            switch (ev.kind) {
            case QV_EV_LOG: self->events.push_back(std::string("log ") + ev.entry->text); break;
            case QV_EV_CLIENT_CHANGED:
                self->events.push_back("changed " + std::to_string(ev.fields) + " state " +
                                       std::to_string(c->state) + " stopped " +
                                       std::to_string(c->suspend.stopped) + " reasons " +
                                       std::to_string(c->suspend.reasons));
                break;
            case QV_EV_OUTPUT: break; // the stand-in's own lines, read meanwhile
            default: self->events.push_back("event " + std::to_string(ev.kind)); break;
            }
        }
    } h;
    qv_listen(QV_STAGE_SHOW, heard::listener, &h);
    const std::string both = std::to_string(QV_F_STATE | QV_F_SUSPEND);
    const std::string user = std::to_string(QV_SUSPEND_USER);
    const std::string user_battery = std::to_string(QV_SUSPEND_USER | QV_SUSPEND_BATTERY);
    const std::string suspended = std::to_string(QV_STATE_SUSPENDED);

    qv_actions_get().suspend(serial);
    EXPECT_EQ(h.events,
              (std::vector<std::string>{"log Client 0 (heard) suspended: suspended by you.\n",
                                        "changed " + both + " state " + suspended +
                                            " stopped 1 reasons " + user}));

    h.events.clear();
    qvsuspend_set_policy(QV_SUSPEND_BATTERY);
    EXPECT_EQ(h.events, (std::vector<std::string>{"changed " + both + " state " + suspended +
                                                  " stopped 1 reasons " + user_battery}));

    h.events.clear();
    qvsuspend_set_policy(0);
    qv_actions_get().resume(serial);
    EXPECT_EQ(
        h.events,
        (std::vector<std::string>{
            "changed " + both + " state " + suspended + " stopped 1 reasons " + user,
            "log Client 0 (heard) resumed.\n",
            "changed " + both + " state " + std::to_string(working) + " stopped 0 reasons 0"}));
    qv_unlisten(heard::listener, &h);
}

// What the user's Suspend refuses, and why.
TEST_F(SuspendTest, SuspendNeedsARunningClient)
{
    const int idx = add_client("idle", (std::string(QV_STANDIN) + " --speed 0.05").c_str());
    qv_client_t *c = &qv_client_list[idx];
    EXPECT_STREQ(qvsuspend_refusal(c, 1), "it is not running");
    EXPECT_STREQ(qvsuspend_refusal(c, 0), "it is not suspended");
    qvproc_user_start(idx);
    EXPECT_STREQ(qvsuspend_refusal(c, 1), "it is still starting");
    ASSERT_TRUE(run_until_started());
    EXPECT_EQ(qvsuspend_refusal(c, 1), nullptr);
    EXPECT_EQ(qvsuspend_by_user(idx, 1), QV_RC_OK);
    EXPECT_STREQ(qvsuspend_refusal(c, 1), "it is already suspended");
    EXPECT_EQ(qvsuspend_refusal(c, 0), nullptr);
}

} // namespace
