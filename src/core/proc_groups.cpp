// The record of the clients' process groups, so that none outlives a
// program that was killed outright. Each client's process leads a group of
// its own; as it is forked, its group is written to a small file of its own
// in the user's runtime folder ($XDG_RUNTIME_DIR/quorvane/group-<pgid>,
// written whole or not at all), and the file goes when the leader is reaped
// or seen ended at the program's end. Its leader dies with the program (see
// run_child), but what it started in its group may live on: the next run
// ends, before it starts anything, every group a file still names, once it
// has made sure the group is the one recorded (same user, and its leader
// started when the file says, or, with the leader gone, members of the same
// user that started after it), so that a number the system has given to
// another process since is never killed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "core/proc_internal.h"

const char *qvproc_groups_dir = nullptr;

namespace
{

constexpr char FILE_PREFIX[] = "group-";

std::string groups_dir()
{
    if (qvproc_groups_dir != nullptr)
        return qvproc_groups_dir;
    return std::string(g_get_user_runtime_dir()) + "/quorvane";
}

std::string group_file(pid_t pgid)
{
    return groups_dir() + "/" + FILE_PREFIX + std::to_string(pgid);
}

// What /proc says of a process: its group, its owner and when it started
// (clock ticks after boot). False when it is gone (or has ended: a zombie).
struct proc_stat {
    long pgrp = 0;
    unsigned long long start = 0;
    uid_t uid = 0;
};
bool read_stat(pid_t pid, proc_stat *out)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {
    };
    if (stat(dir.c_str(), &st) != 0)
        return false;
    FILE *f = fopen((dir + "/stat").c_str(), "re");
    if (f == nullptr)
        return false;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    (void)fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')'); // the name may hold spaces and parentheses
    if (p == nullptr)
        return false;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    unsigned long long start = 0;
    // state ppid pgrp, then 16 fields to the start time (the 22nd).
    if (sscanf(p + 1,
               " %c %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
               &state, &ppid, &pgrp, &start) != 4)
        return false;
    if (state == 'Z' || state == 'X')
        return false;
    out->pgrp = pgrp;
    out->start = start;
    out->uid = st.st_uid;
    return true;
}

// Ends what is left of group `pgid`, whose leader started at `start`: the
// number of processes sent SIGKILL. A live process with the leader's number
// that started at another time is another program's: nothing is sent then.
int end_group(pid_t pgid, unsigned long long start)
{
    const uid_t me = getuid();
    proc_stat leader;
    if (read_stat(pgid, &leader)) {
        if (leader.start != start || leader.uid != me || leader.pgrp != pgid)
            return 0;
    }
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    int killed = 0;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0)
            continue;
        proc_stat ps;
        if (!read_stat(static_cast<pid_t>(pid), &ps) || ps.pgrp != pgid || ps.uid != me ||
            ps.start < start)
            continue;
        if (kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            killed++;
    }
    (void)closedir(d);
    return killed;
}

// Reads a record: "<pgid> <uid> <start>\n".
bool read_record(const std::string &path, long *pgid, long *uid, unsigned long long *start)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    const bool ok = fscanf(f, "%ld %ld %llu", pgid, uid, start) == 3;
    (void)fclose(f);
    return ok;
}

} // namespace

namespace qvproc_internal
{

void group_record(pid_t pgid)
{
    proc_stat ps;
    if (pgid <= 0 || !read_stat(pgid, &ps))
        return; // ended already: nothing to end later
    const std::string dir = groups_dir();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return;
    const std::string path = group_file(pgid);
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    char line[96];
    const int len = snprintf(line, sizeof line, "%ld %ld %llu\n", static_cast<long>(pgid),
                             static_cast<long>(getuid()), ps.start);
    const bool written = len > 0 && write(fd, line, static_cast<size_t>(len)) == len;
    if (close(fd) != 0 || !written || rename(tmp.c_str(), path.c_str()) != 0)
        (void)unlink(tmp.c_str());
}

void group_forget(pid_t pgid)
{
    if (pgid > 0)
        (void)unlink(group_file(pgid).c_str());
}

} // namespace qvproc_internal

void qvproc_end_leftovers()
{
    const std::string dir = groups_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const size_t prefix = strlen(FILE_PREFIX);
    while (const dirent *e = readdir(d)) {
        if (strncmp(e->d_name, FILE_PREFIX, prefix) != 0)
            continue;
        const std::string path = dir + "/" + e->d_name;
        long pgid = 0;
        long uid = -1;
        unsigned long long start = 0;
        const bool sound = read_record(path, &pgid, &uid, &start) && pgid > 1 &&
                           uid == static_cast<long>(getuid()) &&
                           std::string(e->d_name + prefix) == std::to_string(pgid);
        (void)unlink(path.c_str());
        if (!sound)
            continue;
        const int killed = end_group(static_cast<pid_t>(pgid), start);
        if (killed > 0)
            dbg(QV_LVL_WARN,
                qv_ngettext("Ended process group %ld, left running by an earlier run that was "
                            "killed: sent SIGKILL to %d process.\n",
                            "Ended process group %ld, left running by an earlier run that was "
                            "killed: sent SIGKILL to %d processes.\n",
                            static_cast<unsigned long>(killed)),
                pgid, killed);
    }
    (void)closedir(d);
}
