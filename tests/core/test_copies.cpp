// A copy of another computer's client (a record whose `computer` is above
// 0) beside a client of this computer: everything that keeps, runs, samples
// or logs this computer's clients leaves the copy as its engine sent it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "core/usage.h"
#include "file_text.h"
#include "recorder.h"

namespace
{

// The state letter of process pid in /proc ('T' while stopped), or 0.
char proc_state(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

class Copies : public ::testing::Test
{
  protected:
    std::string dir;
    pid_t sleeper = 0; // a real process of this computer, whose id the copy's happens to be
    int local = -1;
    int copy = -1;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvcopies-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        qvsettings_use_file((dir + "/settings.ini").c_str());
        qv_client_reset_table();
        sleeper = fork();
        if (sleeper == 0) {
            execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(sleeper, 0);
        ASSERT_EQ(qv_client_new(&local), QV_RC_OK);
        qv_client_set_hostname(local, "near");
        ASSERT_EQ(qv_client_new(&copy), QV_RC_OK);
        qv_client_list[copy].computer = 1;
        qv_client_list[copy].serial = 0x80000001U;
        qv_client_set_hostname(copy, "far");
        qv_client_set_seticmd(copy, QV_STANDIN " --speed 0.2");
        as_sent();
        qvrec_reset();
    }
    void TearDown() override
    {
        qvsuspend_set_policy(0);
        kill(sleeper, SIGKILL);
        (void)waitpid(sleeper, nullptr, 0);
        qv_client_reset_table();
        qvsettings_use_file(nullptr);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // The copy as its engine sent it: working on its computer, with a crash
    // owed a restart long ago and its cost as sampled there.
    void as_sent() const
    {
        qv_client_t &c = qv_client_list[copy];
        c.state = QV_STATE_WORKING;
        c.user_stopped = 0;
        c.start_phase = QV_START_IDLE;
        c.pid = sleeper;
        c.died = 1;
        c.autores = 1;
        c.cpu_pct = 42.0F;
        c.mem_kb = 4242;
        c.suspend = qv_client_suspend_t{};
        kill(sleeper, SIGCONT);
    }
    // The copy as its engine sent it.
    void expect_untouched(const char *path) const
    {
        const qv_client_t &c = qv_client_list[copy];
        EXPECT_EQ(c.state, QV_STATE_WORKING) << path;
        EXPECT_EQ(c.pid, sleeper) << path;
        EXPECT_EQ(c.start_phase, QV_START_IDLE) << path;
        EXPECT_EQ(c.user_stopped, 0) << path;
        EXPECT_FLOAT_EQ(c.cpu_pct, 42.0F) << path;
        EXPECT_EQ(c.mem_kb, 4242) << path;
        EXPECT_EQ(c.suspend.stopped, 0) << path;
        EXPECT_NE(proc_state(sleeper), 'T') << path;
        EXPECT_TRUE(kill(sleeper, 0) == 0) << path;
    }
};

TEST_F(Copies, NothingOfThisComputerActsOnACopy)
{
    const unsigned serial = qv_client_list[copy].serial;
    const struct {
        const char *path;
        std::function<void()> act;
    } paths[] = {
        {"start", [&] { qv_actions_get().start(serial); }},
        {"stop", [&] { qv_actions_get().stop(serial); }},
        {"restart", [&] { qv_actions_get().restart(serial); }},
        {"suspend", [&] { qv_actions_get().suspend(serial); }},
        {"start all", [] { qv_actions_get().start_all(); }},
        {"stop all", [] { qv_actions_get().stop_all(); }},
        {"the restart check", [] { (void)qvproc_restart_check(nullptr); }},
        {"a computing preference", [] { qvsuspend_set_policy(QV_SUSPEND_BATTERY); }},
        {"the sampler",
         [] {
             qvusage_start();
             (void)qvusage_sample();
         }},
        {"a process ended", [&] { qv_emit_client(QV_EV_PROC_EXITED, copy, 0, 0); }},
        {"edit",
         [&] {
             qv_client_settings s;
             s.fields = QV_F_HOSTNAME;
             s.has_hostname = true;
             s.hostname = "renamed";
             EXPECT_FALSE(qv_actions_get().edit(serial, s));
         }},
        {"remove", [&] { EXPECT_FALSE(qv_actions_get().remove(serial)); }},
    };
    for (const auto &p : paths) {
        as_sent();
        p.act();
        expect_untouched(p.path);
        EXPECT_STREQ(qv_client_list[copy].hostname, "far") << p.path;
        EXPECT_EQ(qv_client_idx, 1) << p.path;
    }
    // Reniced: no priority set on it, none kept for it.
    EXPECT_NE(qvprio_set(copy, QV_PRIORITY_NORMAL), QV_RC_OK);
    EXPECT_EQ(qvprio_key(copy), "");
}

// The run-control file holds this computer's client alone; the log file
// the entries of this computer alone.
TEST_F(Copies, NeitherSavedNorLoggedToThisComputersFiles)
{
    const std::string rc = dir + "/rc";
    qvrc_init();
    FILE *f = qvrc_open(rc.c_str(), "w");
    ASSERT_NE(f, nullptr);
    (void)fclose(f);
    ASSERT_EQ(qvrc_save(), QV_RC_OK);
    const std::string saved = read_file(rc);
    EXPECT_NE(saved.find("[near]"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("far"), std::string::npos) << saved;

    ASSERT_EQ(qvlogfile_open(dir.c_str()), QV_RC_OK);
    qvlog_report(QV_LVL_INFO, qv_client_list[local].serial, "near said this\n");
    const qvlog_entry_t *e = qvlog_report_from(1, 1797429757, QV_LVL_INFO,
                                               qv_client_list[copy].serial, "far said that\n");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->computer, 1);
    qvlogfile_close();
    const std::string logged = read_file(qvlogfile_path(dir.c_str()));
    EXPECT_NE(logged.find("near said this"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("far said that"), std::string::npos) << logged;
}

} // namespace
