// The cost of each running local client's process group, from /proc: one
// pass over the table per sample, whatever the number of clients.
#include "core/usage.h"

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/core.h"

const char *qvusage_proc_dir = "/proc";
gint64 (*qvusage_clock)() = g_get_monotonic_time;

namespace
{

// What the last sample saw of a client's process group.
struct last_sample {
    int pid = 0;                  // the process it was taken of
    gint64 at = 0;                // when (qvusage_clock)
    unsigned long long ticks = 0; // the group's CPU time then
};

std::map<unsigned, last_sample> &samples = *new std::map<unsigned, last_sample>;
bool started = false;
guint timer = 0;

// A client whose process this sampler follows: it runs, and not through ssh.
bool sampled(const qv_client_t *c)
{
    // A copy's process id is its own computer's: nothing of /proc here is it.
    return c->computer == 0 && c->pid > 0 && qvfacts_runs_ssh(c->seticmd) == 0;
}

// Sets the two fields, telling only of a change.
void set_usage(int idx, float cpu, int mem)
{
    const qv_client_t *c = &qv_client_list[idx];
    if (c->cpu_pct != cpu)
        qv_client_set_cpu_pct(idx, cpu);
    if (c->mem_kb != mem)
        qv_client_set_mem_kb(idx, mem);
}

// The whole file (a /proc file has no size to ask for).
bool read_small(const std::string &path, char *buf, size_t len)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    const size_t n = fread(buf, 1, len - 1, f);
    (void)fclose(f);
    buf[n] = '\0';
    return n > 0;
}

struct group_total {
    int idx = -1;
    bool seen = false; // some process of the group was found
    unsigned long long ticks = 0;
    long long rss_pages = 0;
};

gboolean tick(gpointer /*data*/)
{
    if (qvusage_sample() != 0)
        return G_SOURCE_CONTINUE;
    timer = 0;
    return G_SOURCE_REMOVE;
}

void ensure_timer()
{
    if (started && timer == 0)
        timer = g_timeout_add(QVUSAGE_PERIOD_MS, tick, nullptr);
}

void usage_listener(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_CLIENT_REMOVED) {
        samples.erase(ev.serial);
        return;
    }
    if (ev.idx < 0 || ev.idx > qv_client_idx || qv_client_is_copy(ev.idx))
        return; // a copy's cost comes sampled from its own engine
    const qv_client_t *c = &qv_client_list[ev.idx];
    if (ev.kind == QV_EV_PROC_STARTED && sampled(c)) {
        // A process just forked has used no time yet: the first sample
        // measures from here.
        samples[c->serial] = last_sample{c->pid, qvusage_clock(), 0};
        ensure_timer();
    } else if (ev.kind == QV_EV_PROC_EXITED) {
        samples.erase(c->serial);
        set_usage(ev.idx, -1, -1);
    }
}

} // namespace

bool qvusage_parse_stat(const char *line, qvusage_stat *out)
{
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and
    // parentheses, so the fields are counted from its last ')'.
    const char *close = strrchr(line, ')');
    if (close == nullptr)
        return false;
    std::vector<std::string> f;
    const char *p = close + 1;
    while (*p != '\0' && f.size() < 22) {
        while (*p == ' ')
            p++;
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\n')
            p++;
        if (p == start)
            break;
        f.emplace_back(start, p);
    }
    // f[0] is field 3 of the line (the state): the group is field 5, utime
    // and stime 14 and 15, the resident set 24.
    if (f.size() < 22)
        return false;
    char *end = nullptr;
    const long pgrp = strtol(f[2].c_str(), &end, 10);
    if (*end != '\0' || pgrp <= 0)
        return false;
    const unsigned long long utime = strtoull(f[11].c_str(), &end, 10);
    const unsigned long long stime = strtoull(f[12].c_str(), &end, 10);
    const long long rss = strtoll(f[21].c_str(), &end, 10);
    out->pgrp = static_cast<int>(pgrp);
    out->ticks = utime + stime;
    out->rss_pages = rss > 0 ? rss : 0;
    return true;
}

int qvusage_sample()
{
    std::map<int, group_total> groups; // by process group: the client's pid
    for (int i = 0; i <= qv_client_idx; i++)
        if (sampled(&qv_client_list[i]))
            groups[qv_client_list[i].pid].idx = i;
    if (groups.empty())
        return 0;
    if (DIR *d = opendir(qvusage_proc_dir)) {
        char buf[1024];
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue; // not a process
            if (!read_small(std::string(qvusage_proc_dir) + "/" + e->d_name + "/stat", buf,
                            sizeof buf))
                continue; // it ended meanwhile
            qvusage_stat st;
            if (!qvusage_parse_stat(buf, &st))
                continue;
            auto g = groups.find(st.pgrp);
            if (g == groups.end())
                continue;
            g->second.seen = true;
            g->second.ticks += st.ticks;
            g->second.rss_pages += st.rss_pages;
        }
        closedir(d);
    }
    const gint64 now = qvusage_clock();
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const long long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    for (const auto &[pgid, g] : groups) {
        const qv_client_t *c = &qv_client_list[g.idx];
        if (!g.seen) {
            samples.erase(c->serial);
            set_usage(g.idx, -1, -1);
            continue;
        }
        float cpu = -1;
        auto was = samples.find(c->serial);
        if (was != samples.end() && was->second.pid == c->pid && now > was->second.at) {
            // A process of the group that ended took its time with it: no
            // less than nothing was used.
            const unsigned long long used =
                g.ticks > was->second.ticks ? g.ticks - was->second.ticks : 0;
            const double seconds = static_cast<double>(now - was->second.at) / 1e6;
            cpu = static_cast<float>(std::round(static_cast<double>(used) / hz / seconds * 1000) /
                                     10);
        }
        samples[c->serial] = last_sample{c->pid, now, g.ticks};
        set_usage(g.idx, cpu, static_cast<int>(g.rss_pages * page_kb));
    }
    return 1;
}

int qvusage_timer_running()
{
    return timer != 0 ? 1 : 0;
}

void qvusage_start()
{
    if (started)
        return;
    started = true;
    qv_listen(QV_STAGE_FACTS, usage_listener, nullptr);
    for (int i = 0; i <= qv_client_idx; i++)
        if (sampled(&qv_client_list[i]))
            ensure_timer();
}
