// floor_reader: the least work any monitor must do to follow N chatty
// clients, as a yardstick for quorvane's own cost.
//
//     floor_reader [--epoll] N COMMAND [ARGUMENT...]
//
// Runs N copies of COMMAND, each with its standard output on a pseudo-terminal
// of its own (standard input and error are this program's), and follows them
// all from one loop: one read of at most 1024 bytes per ready terminal per
// wake-up, newlines counted, nothing parsed or shown. The loop waits in
// poll() over every terminal, or with --epoll on one epoll set that hands
// back only the ready ones. When every copy has ended and its terminal is
// drained it prints one line:
//
//     lines=L cpu_us=C hwm_kb=M
//
// L is the number of lines read, C this process's own user + system CPU time
// in microseconds (from /proc/self/stat, as a supervisor's is measured from
// outside) and M its peak resident memory (VmHWM).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// One client: the master side of its terminal (-1 once drained) and its pid.
struct floor_client {
    int master;
    pid_t pid;
};

// Opens a pseudo-terminal pair; the master is close-on-exec, the slave is not.
bool floor_open_pty(int *master, int *slave)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0)
        return false;
    const char *name = ptsname(*master);
    if (name == nullptr)
        return false;
    *slave = open(name, O_RDWR | O_NOCTTY);
    return *slave >= 0;
}

// Starts one copy of the command with its standard output on a new terminal.
bool floor_spawn(char **argv, floor_client *client)
{
    int slave = -1;
    if (!floor_open_pty(&client->master, &slave)) {
        perror("floor_reader: pty");
        return false;
    }
    client->pid = fork();
    if (client->pid < 0) {
        perror("floor_reader: fork");
        return false;
    }
    if (client->pid == 0) {
        dup2(slave, STDOUT_FILENO);
        close(slave);
        execvp(argv[0], argv);
        _exit(127);
    }
    // Only the child holds the slave, so the master reports EIO once the
    // child is gone and everything it wrote has been read.
    close(slave);
    return true;
}

// Counts the newlines in one chunk.
long floor_count_lines(const char *buf, ssize_t len)
{
    long lines = 0;
    for (const char *p = buf; (p = static_cast<const char *>(memchr(p, '\n', buf + len - p))); p++)
        lines++;
    return lines;
}

// Follows every terminal until all are drained; returns the lines read.
long floor_follow(std::vector<floor_client> &clients)
{
    long lines = 0;
    size_t open_count = clients.size();
    std::vector<pollfd> fds(clients.size());
    char buf[1024];
    while (open_count > 0) {
        for (size_t i = 0; i < clients.size(); i++)
            fds[i] = {clients[i].master, POLLIN, 0};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("floor_reader: poll");
            break;
        }
        for (size_t i = 0; i < clients.size(); i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(clients[i].master, buf, sizeof buf);
            if (n > 0) {
                lines += floor_count_lines(buf, n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(clients[i].master);
                clients[i].master = -1; // poll ignores negative descriptors
                open_count--;
            }
        }
    }
    return lines;
}

// The same with one epoll set: the kernel keeps the set, and a wake-up
// hands back only the terminals that are ready.
long floor_follow_epoll(std::vector<floor_client> &clients)
{
    long lines = 0;
    size_t open_count = clients.size();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        perror("floor_reader: epoll_create1");
        return 0;
    }
    for (size_t i = 0; i < clients.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].master, &ev) != 0) {
            perror("floor_reader: epoll_ctl");
            close(ep);
            return 0;
        }
    }
    std::vector<epoll_event> ready(clients.size());
    char buf[1024];
    while (open_count > 0) {
        int n_ready = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
        if (n_ready < 0) {
            if (errno == EINTR)
                continue;
            perror("floor_reader: epoll_wait");
            break;
        }
        for (int r = 0; r < n_ready; r++) {
            floor_client &c = clients[ready[r].data.u64];
            if (c.master < 0)
                continue;
            ssize_t n = read(c.master, buf, sizeof buf);
            if (n > 0) {
                lines += floor_count_lines(buf, n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(c.master); // closing drops it from the set
                c.master = -1;
                open_count--;
            }
        }
    }
    close(ep);
    return lines;
}

// This process's user + system CPU time in microseconds, from /proc/self/stat.
long long floor_cpu_us()
{
    FILE *f = fopen("/proc/self/stat", "r");
    if (f == nullptr)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which is in parentheses: utime is the
    // 14th field of the line, the 12th after ")".
    const char *p = strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<long long>((utime + stime) * 1000000ULL / sysconf(_SC_CLK_TCK));
}

// This process's peak resident memory in kB (VmHWM), or -1.
long floor_hwm_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

} // namespace

int main(int argc, char **argv)
{
    const bool use_epoll = argc > 1 && strcmp(argv[1], "--epoll") == 0;
    if (use_epoll) {
        argv++;
        argc--;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: floor_reader [--epoll] N COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const int n = atoi(argv[1]);
    if (n < 1) {
        fprintf(stderr, "floor_reader: N must be at least 1\n");
        return 2;
    }
    std::vector<floor_client> clients(n);
    for (auto &c : clients)
        if (!floor_spawn(argv + 2, &c))
            return 1;
    const long lines = use_epoll ? floor_follow_epoll(clients) : floor_follow(clients);
    int failed = 0;
    for (const auto &c : clients) {
        int status = 0;
        if (waitpid(c.pid, &status, 0) == c.pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            failed++;
    }
    printf("lines=%ld cpu_us=%lld hwm_kb=%ld\n", lines, floor_cpu_us(), floor_hwm_kb());
    if (failed)
        fprintf(stderr, "floor_reader: %d of %d clients did not end with status 0\n", failed, n);
    return failed ? 1 : 0;
}
