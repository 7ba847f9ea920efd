// Each client's priority: what its processes run at (real children), and how
// it is kept beside the run-control file, by host label and command, without
// a byte of that file changing.
#include <sched.h>
#include <sys/resource.h>

#include "file_text.h"
#include "proc_fixture.h"

using procfix::ProcTest;

namespace
{

class PriorityTest : public ProcTest
{
  protected:
    std::string dir;
    std::string rc;
    std::string ini;

    void SetUp() override
    {
        ProcTest::SetUp();
        char tmpl[] = "/tmp/qvprio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        rc = dir + "/quorvanerc";
        ini = dir + "/settings.ini";
        qvsettings_use_file(ini.c_str());
        qvrc_init();
    }

    void TearDown() override
    {
        ProcTest::TearDown();
        qvsettings_use_file(nullptr);
        qvrc_init();
        std::filesystem::remove_all(dir);
    }

    static std::string kept(int idx)
    {
        char *word = qvsettings_get_string("priority", qvprio_key(idx).c_str());
        std::string out = word != nullptr ? word : "(none)";
        g_free(word);
        return out;
    }
};

// Normal runs as the program does; low at nice 10; idle at nice 19 in the
// idle scheduling class (the tests run where the class is allowed). None is
// less nice than the program itself (the tests may run under nice).
TEST_F(PriorityTest, ProcessesRunAtTheirClientsPriority)
{
    static const struct {
        int priority;
        int nice;
        int policy;
    } cases[] = {
        {QV_PRIORITY_NORMAL, 0, SCHED_OTHER},
        {QV_PRIORITY_LOW, 10, SCHED_OTHER},
        {QV_PRIORITY_IDLE, 19, SCHED_IDLE},
    };
    // Run under a nice above 10, normal and low both run at the test's own
    // nice: what is left to see then is that none is less nice than that.
    const int own = getpriority(PRIO_PROCESS, 0);
    const std::string cmd = std::string(QV_STANDIN) + " --speed 0.05";
    for (const auto &k : cases) {
        SCOPED_TRACE(qvprio_word(k.priority));
        const int idx = add_client(qvprio_word(k.priority), cmd.c_str());
        qv_client_list[idx].priority = k.priority;
        qvproc_user_start(idx);
        ASSERT_TRUE(run_until_started());
        const pid_t pid = qv_client_list[idx].pid;
        ASSERT_GT(pid, 0);
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), std::max(own, k.nice));
        EXPECT_EQ(sched_getscheduler(pid), k.policy);
    }
}

// Clients read from the run-control file keep normal priority; an added one
// runs at idle priority unless it is given another; the priority follows a
// client whose host label or command changes, goes with its removal, comes
// back with it, and the run-control file stays as it was, byte for byte.
TEST_F(PriorityTest, KeptBesideTheRunControlFileByHostAndCommand)
{
    write_file(rc, "[client]\nhostname=alpha\nseticmd=/bin/true\ndelay=600\n"
                   "[client]\nhostname=beta\nseticmd=/bin/true\ndelay=600\n");
    ASSERT_EQ(qvrc_read(rc.c_str()), QV_RC_OK);
    ASSERT_EQ(qv_client_idx, 1);
    qvprio_load_all();
    EXPECT_EQ(qv_client_list[0].priority, QV_PRIORITY_NORMAL);
    EXPECT_EQ(kept(0), "(none)");
    qvrc_save();
    const std::string before = read_file(rc);

    qv_client_settings low;
    low.fields = QV_F_PRIORITY;
    low.priority = QV_PRIORITY_LOW;
    ASSERT_TRUE(qv_actions_get().edit(qv_client_list[1].serial, low));
    EXPECT_EQ(kept(1), "low");
    EXPECT_EQ(read_file(rc), before);

    qv_client_settings fresh;
    fresh.fields = QV_F_HOSTNAME | QV_F_SETICMD;
    fresh.has_hostname = fresh.has_seticmd = true;
    fresh.hostname = "gamma";
    fresh.seticmd = "/bin/true";
    const unsigned gamma = qv_actions_get().add(fresh);
    ASSERT_NE(gamma, 0U);
    EXPECT_EQ(qv_client_list[2].priority, QV_PRIORITY_IDLE);
    EXPECT_EQ(kept(2), "idle");
    EXPECT_EQ(read_file(rc).find("priority"), std::string::npos);
    EXPECT_EQ(read_file(rc).find("idle"), std::string::npos);

    // A new host label: the priority moves with the client.
    const std::string old_key = qvprio_key(1);
    qv_client_settings renamed;
    renamed.fields = QV_F_HOSTNAME;
    renamed.has_hostname = true;
    renamed.hostname = "beta2";
    ASSERT_TRUE(qv_actions_get().edit(qv_client_list[1].serial, renamed));
    EXPECT_EQ(kept(1), "low");
    char *gone = qvsettings_get_string("priority", old_key.c_str());
    EXPECT_EQ(gone, nullptr);
    g_free(gone);

    // The next run reads them back; a client the file holds twice keeps one each.
    qvsettings_use_file(ini.c_str());
    qv_client_reset_table();
    qvrc_init();
    ASSERT_EQ(qvrc_read(rc.c_str()), QV_RC_OK);
    qvprio_load_all();
    EXPECT_EQ(qv_client_list[0].priority, QV_PRIORITY_NORMAL);
    EXPECT_EQ(qv_client_list[1].priority, QV_PRIORITY_LOW);
    EXPECT_EQ(qv_client_list[2].priority, QV_PRIORITY_IDLE);

    // Removed, it is forgotten; a damaged value is said once and runs normal.
    const std::string gamma_key = qvprio_key(2);
    ASSERT_TRUE(qv_actions_get().remove(qv_client_list[2].serial));
    char *removed = qvsettings_get_string("priority", gamma_key.c_str());
    EXPECT_EQ(removed, nullptr);
    g_free(removed);
    qvsettings_set_string("priority", qvprio_key(0).c_str(), "turbo");
    qvrec_reset();
    qvprio_load_all();
    EXPECT_EQ(qv_client_list[0].priority, QV_PRIORITY_NORMAL);
    EXPECT_EQ(procfix::log_at(QV_LVL_WARN).size(), 1U);
}

// Two clients with the same host label and command have keys of their own.
TEST_F(PriorityTest, TwinClientsHaveKeysOfTheirOwn)
{
    const int a = add_client("twin", "/bin/true");
    const int b = add_client("twin", "/bin/true");
    EXPECT_NE(qvprio_key(a), qvprio_key(b));
    const int c = add_client("twin", nullptr); // no command is not an empty one
    qv_client_set_seticmd(c, nullptr);
    const int d = add_client("twin", "");
    EXPECT_NE(qvprio_key(c), qvprio_key(d));
}

// Twins keep their priorities as clients, not as places among twins: a
// twin removed, a new one added before them or one of them renamed leaves
// every other's priority where it was, in the record and in what is kept
// for the next run; a key no client has is forgotten.
TEST_F(PriorityTest, TwinsKeepTheirPrioritiesByClient)
{
    qvrc_read(rc.c_str());
    const auto twin = [](int priority) {
        qv_client_settings s;
        s.fields = QV_F_HOSTNAME | QV_F_SETICMD | QV_F_PRIORITY;
        s.has_hostname = s.has_seticmd = true;
        s.hostname = "twin";
        s.seticmd = "/bin/true";
        s.priority = priority;
        return s;
    };
    qv_actions &act = qv_actions_get();
    const unsigned a = act.add(twin(QV_PRIORITY_LOW));
    const unsigned b = act.add(twin(QV_PRIORITY_IDLE));
    const unsigned c = act.add(twin(QV_PRIORITY_NORMAL));
    const std::string third_key = qvprio_key(2);
    // Each client's priority in its record and as kept under its key now.
    const auto both = [](unsigned serial) {
        const int idx = qv_client_find_serial(serial);
        return std::to_string(qv_client_list[idx].priority) + " " + kept(idx);
    };
    const std::string idle = "2 idle";
    const std::string normal = "0 normal";
    const std::string low = "1 low";

    ASSERT_TRUE(act.remove(a));
    EXPECT_EQ(both(b), idle);
    EXPECT_EQ(both(c), normal);
    char *stale = qvsettings_get_string("priority", third_key.c_str());
    EXPECT_EQ(stale, nullptr) << "the third twin's key outlived the third twin";
    g_free(stale);

    const unsigned d = act.add(twin(QV_PRIORITY_LOW), 0);
    EXPECT_EQ(both(d), low);
    EXPECT_EQ(both(b), idle);
    EXPECT_EQ(both(c), normal);

    qv_client_settings renamed;
    renamed.fields = QV_F_HOSTNAME;
    renamed.has_hostname = true;
    renamed.hostname = "single";
    ASSERT_TRUE(act.edit(b, renamed));
    EXPECT_EQ(both(b), idle);
    EXPECT_EQ(both(c), normal);
    EXPECT_EQ(both(d), low);

    // The next run reads the same priorities back.
    qvsettings_use_file(ini.c_str());
    qv_client_reset_table();
    qvrc_init();
    ASSERT_EQ(qvrc_read(rc.c_str()), QV_RC_OK);
    qvprio_load_all();
    ASSERT_EQ(qv_client_idx, 2);
    const int want[] = {QV_PRIORITY_LOW, QV_PRIORITY_IDLE, QV_PRIORITY_NORMAL}; // d, b, c
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(qv_client_list[i].priority, want[i]) << i;
}

// A change of priority is heard as a listener expects it: the kept word
// first, then one change of the priority, with the record already holding it.
TEST_F(PriorityTest, AChangeOfPriorityIsHeardAsOneChange)
{
    const int idx = add_client("alpha", "/bin/true");
    ASSERT_GE(idx, 0);
    struct heard {
        std::vector<std::string> events;
        static void listener(const qv_event_t &ev, void *data)
        {
            auto *self = static_cast<heard *>(data);
            if (ev.kind == QV_EV_SETTING)
                self->events.push_back(std::string("setting ") + ev.group);
            else if (ev.kind == QV_EV_CLIENT_CHANGED)
                self->events.push_back("changed " + std::to_string(ev.fields) + " priority " +
                                       std::to_string(qv_client_list[ev.idx].priority));
            else
                self->events.push_back("event " + std::to_string(ev.kind));
        }
    } h;
    qv_listen(QV_STAGE_SHOW, heard::listener, &h);
    EXPECT_EQ(qvprio_set(idx, QV_PRIORITY_LOW), QV_RC_OK);
    EXPECT_EQ(h.events,
              (std::vector<std::string>{"setting priority",
                                        "changed " + std::to_string(QV_F_PRIORITY) + " priority " +
                                            std::to_string(QV_PRIORITY_LOW)}));
    h.events.clear();
    EXPECT_EQ(qvprio_set(idx, 7), QV_RC_BAD_INDEX); // no priority: nothing kept, nothing heard
    EXPECT_TRUE(h.events.empty());
    qv_unlisten(heard::listener, &h);
    EXPECT_EQ(kept(idx), "low");
}

} // namespace
