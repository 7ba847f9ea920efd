// The record of the clients' process groups: each running client's group is
// written down and forgotten when it is reaped; a run after one that was
// killed outright ends the groups still written down, the leader's number
// checked against its start time so that a number given to another process
// since is never killed.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "proc_fixture.h"

using namespace procfix;

namespace
{

// When p started, in clock ticks after boot (the 22nd field of its stat).
unsigned long long start_of(pid_t p)
{
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; i++)
        rest >> field;
    unsigned long long start = 0;
    rest >> start;
    return start;
}

class GroupsTest : public ProcTest
{
  protected:
    std::vector<pid_t> made; // what the test started itself, ended at its end

    void TearDown() override
    {
        for (pid_t p : made)
            if (p > 0)
                kill(-p, SIGKILL);
        for (pid_t p : made)
            waitpid(p, nullptr, 0);
        ProcTest::TearDown();
    }

    std::string record_path(pid_t pgid) const
    {
        return groups_dir + "/group-" + std::to_string(pgid);
    }

    void write_record(pid_t pgid, const std::string &text) const
    {
        std::filesystem::create_directories(groups_dir);
        std::ofstream(record_path(pgid)) << text;
    }

    // A group as a killed run leaves it: a leader in a session of its own
    // and, with `with_grandchild`, a member that ignores everything but
    // SIGKILL, whose pid is returned in *member. Returns the leader.
    pid_t leftover(bool with_grandchild, pid_t *member)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const std::string sh = std::string("exec ") + QV_STANDIN + " --stubborn --silent";
        const char *run = sh.c_str(); // nothing is made after the fork
        const pid_t p = fork();
        if (p == 0) {
            setsid();
            close(ready[0]);
            if (with_grandchild) {
                const pid_t g = fork();
                if (g == 0) {
                    execl("/bin/sh", "sh", "-c", run, nullptr);
                    _exit(127);
                }
                (void)!write(ready[1], &g, sizeof g);
            }
            close(ready[1]);
            execl("/bin/sh", "sh", "-c", run, nullptr);
            _exit(127);
        }
        made.push_back(p);
        close(ready[1]);
        pid_t g = 0;
        if (with_grandchild) {
            EXPECT_EQ(read(ready[0], &g, sizeof g), static_cast<ssize_t>(sizeof g));
        }
        close(ready[0]);
        if (member != nullptr)
            *member = g;
        EXPECT_TRUE(run_until([p] { return getpgid(p) == p; }));
        return p;
    }

    std::string record_of(pid_t p) const
    {
        return std::to_string(p) + " " + std::to_string(getuid()) + " " +
               std::to_string(start_of(p)) + "\n";
    }
};

// A running client's group is written down, and forgotten once it is reaped.
TEST_F(GroupsTest, ARunningClientsGroupIsRecordedUntilItIsReaped)
{
    const std::string cmd = std::string(QV_STANDIN) + " --speed 0.05";
    const int idx = add_client("alpha", cmd.c_str());
    qv_client_t *c = qv_client_get(idx);
    qvproc_user_start(idx);
    const pid_t p = c->pid;
    ASSERT_GT(p, 0);
    std::ifstream f(record_path(p));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, record_of(p));
    struct stat st {
    };
    ASSERT_EQ(stat(record_path(p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    qvproc_user_stop(idx);
    ASSERT_TRUE(run_until([c] { return c->pid == -1; }));
    EXPECT_FALSE(std::filesystem::exists(record_path(p)));
}

// What a killed run left is ended, with its leader or with its leader gone
// and a member running on; said in the log, its record gone.
TEST_F(GroupsTest, ALeftoverGroupIsEnded)
{
    pid_t member = 0;
    const pid_t with_leader = leftover(false, nullptr);
    const pid_t orphaned = leftover(true, &member);
    ASSERT_GT(member, 0);
    write_record(with_leader, record_of(with_leader));
    write_record(orphaned, record_of(orphaned));
    kill(orphaned, SIGKILL); // the leader died with the run; its member did not
    ASSERT_EQ(waitpid(orphaned, nullptr, 0), orphaned);
    ASSERT_TRUE(alive(member));

    qvproc_end_leftovers();
    int status = 0;
    ASSERT_EQ(waitpid(with_leader, &status, 0), with_leader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(run_until([member] { return !alive(member); }));
    for (pid_t g : {with_leader, orphaned}) {
        EXPECT_TRUE(log_has("Ended process group " + std::to_string(g) +
                            ", left running by an earlier run that was killed: sent SIGKILL to 1 "
                            "process.\n"));
        EXPECT_FALSE(std::filesystem::exists(record_path(g)));
    }
}

// A record that does not name this group as it is now is dropped and
// nothing is killed: a leader that started at another time (its number
// reused), another user's, a damaged record.
TEST_F(GroupsTest, WhatIsNotTheRecordedGroupIsLeftAlone)
{
    const pid_t p = leftover(false, nullptr);
    const std::string uid = std::to_string(getuid());
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"another start", std::to_string(p) + " " + uid + " " + std::to_string(start_of(p) - 1)},
        {"another user", std::to_string(p) + " " + std::to_string(getuid() + 1) + " " +
                             std::to_string(start_of(p))},
        {"damaged", std::to_string(p) + " " + uid},
        {"another group", std::to_string(p + 1) + " " + uid + " " + std::to_string(start_of(p))},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        write_record(p, k.text + "\n");
        qvproc_end_leftovers();
        EXPECT_FALSE(std::filesystem::exists(record_path(p)));
        EXPECT_TRUE(alive(p));
    }
    EXPECT_TRUE(log_at(QV_LVL_WARN).empty());
}

} // namespace
