// What a local client's process group costs: the parse of /proc/PID/stat,
// the sums over a group on a prepared process table and a driven clock, the
// clients left alone (ssh, not running), the timer that runs only while a
// local client runs, and a real stand-in's group read from /proc.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/usage.h"
#include "file_text.h"
#include "recorder.h"

namespace
{

// One /proc/PID/stat line: pid, name, group, utime, stime and resident pages
// where the kernel puts them (fields 1, 2, 5, 14, 15, 24).
std::string stat_line(int pid, const std::string &name, int pgrp, unsigned long long utime,
                      unsigned long long stime, long rss)
{
    return std::to_string(pid) + " (" + name + ") S 1 " + std::to_string(pgrp) + " " +
           std::to_string(pgrp) + " 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 1 0 12345 1000000 " + std::to_string(rss) +
           " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(UsageStat, ReadsTheFieldsAfterTheName)
{
    const struct {
        std::string line;
        bool ok;
        int pgrp;
        unsigned long long ticks;
        long long rss;
    } cases[] = {
        {stat_line(10, "standin", 10, 150, 50, 300), true, 10, 200, 300},
        // A name with spaces and parentheses of its own.
        {stat_line(11, "a) (b c) 9 9", 10, 1, 2, 3), true, 10, 3, 3},
        {"12 (cut) S 1 10 10 0", false, 0, 0, 0},
        {"no parenthesis at all", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        qvusage_stat st;
        EXPECT_EQ(qvusage_parse_stat(c.line.c_str(), &st), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(st.pgrp, c.pgrp) << c.line;
            EXPECT_EQ(st.ticks, c.ticks) << c.line;
            EXPECT_EQ(st.rss_pages, c.rss) << c.line;
        }
    }
}

gint64 fake_us = 0;
gint64 fake_clock()
{
    return fake_us;
}

// Three clients on a prepared process table: a local one whose group has
// two processes (and a stranger beside it), one run through ssh, one that
// does not run.
class Usage : public ::testing::Test
{
  protected:
    std::string dir;
    const long hz = sysconf(_SC_CLK_TCK);
    const long page_kb = sysconf(_SC_PAGESIZE) / 1024;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvusage-XXXXXX";
        dir = mkdtemp(tmpl);
        qvusage_proc_dir = dir.c_str();
        qvusage_clock = fake_clock;
        fake_us = 1000000000;
        qv_client_reset_table();
        const char *cmds[3] = {"/usr/bin/standin --speed 0", "ssh -t far setistart", "standin"};
        for (const char *cmd : cmds) {
            int idx = -1;
            ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
            qv_client_set_seticmd(idx, cmd);
        }
        qv_client_list[0].pid = 500;
        qv_client_list[1].pid = 600;
        qvusage_start();
        write_table(0, 0);
        qvrec_reset();
    }
    void TearDown() override
    {
        qv_client_reset_table();
        qvusage_proc_dir = "/proc";
        qvusage_clock = g_get_monotonic_time;
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    void put(int pid, const std::string &line)
    {
        (void)system(("mkdir -p '" + dir + "/" + std::to_string(pid) + "'").c_str());
        write_file(dir + "/" + std::to_string(pid) + "/stat", line);
    }
    // The group of client 0 with `leader` and `child` ticks; the ssh one's
    // group too, and one nobody follows.
    void write_table(unsigned long long leader, unsigned long long child)
    {
        put(500, stat_line(500, "sh", 500, leader, 0, 100));
        put(501, stat_line(501, "standin", 500, child / 2, child - child / 2, 1000));
        put(600, stat_line(600, "ssh", 600, 7000, 0, 2000));
        put(700, stat_line(700, "stranger", 700, 9000, 0, 5000));
        (void)system(("mkdir -p '" + dir + "/self' '" + dir + "/sys'").c_str());
    }
};

TEST_F(Usage, SumsTheGroupOverTheTimeBetweenSamples)
{
    ASSERT_EQ(qvusage_sample(), 1);
    EXPECT_EQ(qv_client_list[0].mem_kb, 1100 * page_kb);
    EXPECT_EQ(qv_client_list[0].cpu_pct, -1); // nothing to measure against yet
    // Two seconds later the group used one second of CPU: half of one CPU.
    fake_us += 2000000;
    write_table(hz / 2, hz / 2);
    ASSERT_EQ(qvusage_sample(), 1);
    EXPECT_FLOAT_EQ(qv_client_list[0].cpu_pct, 50.0F);
    // A process of the group ended, taking its time with it: no less than 0.
    fake_us += 2000000;
    (void)system(("rm -rf '" + dir + "/501'").c_str());
    ASSERT_EQ(qvusage_sample(), 1);
    EXPECT_FLOAT_EQ(qv_client_list[0].cpu_pct, 0.0F);
    EXPECT_EQ(qv_client_list[0].mem_kb, 100 * page_kb);
    // ssh's cost is on the other machine; a client without a process has none.
    for (int idx : {1, 2}) {
        EXPECT_EQ(qv_client_list[idx].cpu_pct, -1) << idx;
        EXPECT_EQ(qv_client_list[idx].mem_kb, -1) << idx;
    }
}

// What changed is told through the setters, as any field; what stayed is not
// told again at every sample.
unsigned told_fields = 0;
int told_cpu = 0;
void field_listener(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_CLIENT_CHANGED && ev.idx == 0) {
        told_fields |= ev.fields;
        told_cpu += (ev.fields & QV_F_CPU_PCT) != 0 ? 1 : 0;
    }
}

TEST_F(Usage, ToldAsFieldsOnlyWhenTheyChange)
{
    qv_listen(QV_STAGE_SHOW, field_listener, nullptr);
    told_fields = 0;
    told_cpu = 0;
    ASSERT_EQ(qvusage_sample(), 1);
    EXPECT_EQ(told_fields, static_cast<unsigned>(QV_F_MEM_KB)); // the CPU is still unknown
    fake_us += 2000000;
    write_table(hz, 0);
    ASSERT_EQ(qvusage_sample(), 1);
    EXPECT_EQ(told_cpu, 1);
    fake_us += 2000000;
    write_table(2 * hz, 0); // the same pace: 50 % again
    ASSERT_EQ(qvusage_sample(), 1);
    EXPECT_EQ(told_cpu, 1);
    qv_unlisten(field_listener, nullptr);
}

TEST_F(Usage, MeasuredFromTheStartAndForgottenAtTheEnd)
{
    // A process just forked: its first sample measures from its start.
    qv_emit_client(QV_EV_PROC_STARTED, 0, 0, 0);
    EXPECT_EQ(qvusage_timer_running(), 1);
    fake_us += 2000000;
    write_table(hz, hz); // two seconds of CPU in two seconds: both halves busy
    ASSERT_EQ(qvusage_sample(), 1);
    EXPECT_FLOAT_EQ(qv_client_list[0].cpu_pct, 100.0F);
    // Its end: unknown again, and with no local client left the timer stops.
    qv_client_list[0].pid = -1;
    qv_emit_client(QV_EV_PROC_EXITED, 0, 0, 0);
    EXPECT_EQ(qv_client_list[0].cpu_pct, -1);
    EXPECT_EQ(qv_client_list[0].mem_kb, -1);
    EXPECT_EQ(qvusage_sample(), 0); // only the ssh client runs
    // A group that has vanished from the table is not known either.
    qv_client_list[2].pid = 800;
    EXPECT_EQ(qvusage_sample(), 1);
    EXPECT_EQ(qv_client_list[2].mem_kb, -1);
}

// The real table, with the stand-in in a session of its own as a client's
// process runs.
TEST(UsageReal, StandinsGroupFromProc)
{
    qv_client_reset_table();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)setsid();
        (void)freopen("/dev/null", "w", stdout);
        execl(QV_STANDIN, QV_STANDIN, "--speed", "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    int idx = -1;
    ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
    qv_client_set_seticmd(idx, QV_STANDIN " --speed 0");
    qv_client_list[idx].pid = pid;
    qvusage_start();
    qv_emit_client(QV_EV_PROC_STARTED, idx, 0, 0);
    // Until the child has become the stand-in, its group may still be forming.
    for (int i = 0; i < 50 && qv_client_list[idx].mem_kb <= 0; i++) {
        g_usleep(100000);
        ASSERT_EQ(qvusage_sample(), 1);
    }
    EXPECT_GT(qv_client_list[idx].mem_kb, 0);
    EXPECT_GE(qv_client_list[idx].cpu_pct, 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    qv_client_reset_table();
}

} // namespace
