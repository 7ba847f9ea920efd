// Shared fixture of the process-control tests: real children on real ptys,
// a clock the test drives, and the window double recording every message.
#ifndef QV_PROC_FIXTURE_H
#define QV_PROC_FIXTURE_H

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fd_count.h"
#include "recorder.h"

namespace procfix
{

// True while p exists and has not ended (a zombie has ended).
inline bool alive(pid_t p)
{
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

inline time_t fake_now = 1000000;
inline time_t fake_clock(time_t *out)
{
    if (out != nullptr)
        *out = fake_now;
    return fake_now;
}

// Children of this process that are zombies (ended, not reaped).
inline int count_zombie_children()
{
    int zombies = 0;
    const std::string me = std::to_string(getpid());
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        FILE *f = fopen((e.path() / "stat").c_str(), "r");
        if (f == nullptr)
            continue;
        char buf[512] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        std::string stat(buf, n);
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 4 > stat.size())
            continue;
        char state = stat[close_paren + 2];
        std::string rest = stat.substr(close_paren + 4);
        std::string ppid = rest.substr(0, rest.find(' '));
        if (ppid == me && state == 'Z')
            zombies++;
    }
    return zombies;
}

// GLib sources alive in the default main context (watches and timers). Ids
// are handed out in increasing order, so probing every id below a fresh one
// finds them all.
inline gboolean source_probe(gpointer)
{
    return G_SOURCE_REMOVE;
}
inline int count_live_sources()
{
    const guint top = g_idle_add(source_probe, nullptr);
    g_source_remove(top);
    int n = 0;
    for (guint id = 1; id < top; id++) {
        GSource *s = g_main_context_find_source_by_id(nullptr, id);
        if (s != nullptr && !g_source_is_destroyed(s))
            n++;
    }
    return n;
}

// True once this process has no child left at all, reaped or not.
inline bool no_child_left()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Blocks until child p has ended, without reaping it.
inline void wait_ended(pid_t p)
{
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// Every log text recorded at `level`.
inline std::vector<std::string> log_at(int level)
{
    std::vector<std::string> out;
    for (const auto &c : qvrec_events)
        if (c.what == "log" && c.idx == level)
            out.push_back(c.text);
    return out;
}

inline int log_count(const std::string &text)
{
    auto log = qvrec_log();
    return static_cast<int>(std::count(log.begin(), log.end(), text));
}

inline bool log_has(const std::string &text)
{
    return log_count(text) > 0;
}

class ProcTest : public ::testing::Test
{
  protected:
    std::string empty_dev;
    std::string settings_dir; // the test's own settings.ini lives here
    std::string groups_dir;   // the test's own process-group records

    static void SetUpTestSuite()
    {
        ASSERT_EQ(qvproc_init(), QV_RC_OK);
    }

    void SetUp() override
    {
        qv_client_reset_table();
        qvlog_attached = 1; // messages go to the recording double
        setdbgflags = 63;   // with the -diag- level
        qvutil_reset_mask();
        qvproc_dispatch_signals(); // whatever earlier tests left pending
        qvrec_reset();
        fake_now = 1000000;
        qvproc_clock = fake_clock;
        qvproc_wall_clock = fake_clock;
        char tmpl[] = "/tmp/qvdev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        empty_dev = tmpl;
        pty_dev_dir = empty_dev.c_str(); // no BSD devices: system pairs
        groups_dir = empty_dev + "/groups";
        qvproc_groups_dir = groups_dir.c_str(); // never the user's own records
        char stmpl[] = "/tmp/qvsettings-XXXXXX";
        ASSERT_NE(mkdtemp(stmpl), nullptr);
        settings_dir = stmpl;
        qvsettings_use_file((settings_dir + "/settings.ini").c_str());
    }

    void TearDown() override
    {
        for (int i = 0; i <= qv_client_idx; i++) {
            qv_client_t *c = &qv_client_list[i];
            if (c->pid > 0)
                kill(c->pid, SIGKILL);
        }
        run_until([] {
            for (int i = 0; i <= qv_client_idx; i++)
                if (qv_client_list[i].pid > 0)
                    return false;
            return true;
        });
        for (int i = 0; i <= qv_client_idx; i++) {
            qvproc_client_terminate(&qv_client_list[i]);
            qvproc_client_release(&qv_client_list[i]);
        }
        qv_client_reset_table();
        qvproc_check_ms = 1000;
        qvproc_queue_gap_ms = 100;
        qvproc_clock = qv_boot_clock;
        qvproc_wall_clock = time;
        pty_dev_dir = "/dev";
        qvproc_groups_dir = nullptr;
        std::filesystem::remove_all(empty_dev);
        qvsettings_use_file(nullptr);
        std::filesystem::remove_all(settings_dir);
        qvlog_attached = 0;
    }

    int add_client(const char *host, const char *cmd, int delay = 600)
    {
        int idx = -1;
        EXPECT_EQ(qv_client_new(&idx), QV_RC_OK);
        qv_client_set_hostname(idx, host);
        if (cmd != nullptr)
            qv_client_set_seticmd(idx, cmd);
        qv_client_set_delay(idx, delay);
        return idx;
    }

  public:
    // Runs the main loop's work (signals, watches) until pred holds; gives up
    // after a generous bound so a fault fails instead of hanging.
    static bool run_until(const std::function<bool()> &pred, int seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            qvproc_dispatch_signals();
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (!pred())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Runs the main loop until the start queue is empty and no client is in
    // its first second.
    static bool run_until_started(int seconds = 20)
    {
        return run_until(
            [] {
                if (qvproc_queue_length() != 0)
                    return false;
                for (int i = 0; i <= qv_client_idx; i++)
                    if (qv_client_list[i].start_phase != QV_START_IDLE)
                        return false;
                return true;
            },
            seconds);
    }

    // The lines the program itself gave the parser for client idx, from
    // recorded log entry `from` on, as they came from the pty.
    static std::string parsed_output(int idx, size_t from)
    {
        const std::string prefix = "got(" + std::to_string(idx) + "): ";
        std::string out;
        for (size_t i = from; i < qvrec_events.size(); i++) {
            const qvrec_event &call = qvrec_events[i];
            if (call.what == "log" && call.text.rfind(prefix, 0) == 0)
                out += call.text.substr(prefix.size());
        }
        return out;
    }

    // Everything the client wrote until its child was reaped: what the test
    // reads from the master itself (handling signals meanwhile, running no
    // watch), and around it what the program read when it reaped the child
    // (during the spawn's second, or while this waits).
    static std::string read_until_reaped(qv_client_t *c, int seconds = 20)
    {
        const size_t start = qvrec_events.size();
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end && child_of(c).ptyfp != nullptr) {
            struct pollfd pfd = {fileno(child_of(c).ptyfp), POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(pfd.fd, buf, sizeof buf);
                if (n > 0) {
                    out.append(buf, static_cast<size_t>(n));
                    continue;
                }
            }
            qvproc_dispatch_signals();
            if (c->pid == -1 && poll(&pfd, 1, 0) == 0)
                break;
        }
        std::string before = parsed_output(c->index, 0);
        before.resize(before.size() - parsed_output(c->index, start).size());
        return before + out + parsed_output(c->index, start);
    }

    // The pty's lines without their CR LF ends.
    static std::vector<std::string> lines_of(const std::string &out)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = out.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    // A pid that names no process: a child of ours, just reaped.
    static pid_t dead_pid()
    {
        pid_t p = fork();
        if (p == 0)
            _exit(0);
        int status;
        waitpid(p, &status, 0);
        return p;
    }
};

} // namespace procfix

#endif
