// The child's side of a spawn, between fork and exec: its command split
// into words beforehand, its terminal, signals, priority and descriptors set
// up, and the exec report (and the lines on its terminal) when its command
// cannot run. Only async-signal-safe calls run in the child.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "core/proc_internal.h"

using namespace qvproc_internal;

namespace
{

constexpr int EXEC_FAILURE_PAUSE_S = 5;

const char too_many_words[] = "quorvane: the command has more than 255 words; nothing was run.\n";
const char no_words[] = "quorvane: the command holds nothing but spaces; nothing was run.\n";
const char exec_failed_prefix[] = "execvp() failed with rc=";
const char exec_failed_bug[] = "QUORVANE BUG: Hold on tight, we're in for a ride..\n";
const char exec_failed_hint[] = "(You need to double-check the command you entered.\n";

// Writes all of buf; used by the child, so write(2) only.
void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

// Writes a non-negative number in decimal without stdio.
void write_number(int fd, int value)
{
    char digits[16];
    int pos = sizeof digits;
    unsigned v = value < 0 ? 0U : static_cast<unsigned>(value);
    do {
        digits[--pos] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && pos > 0);
    write_all(fd, digits + pos, sizeof digits - static_cast<size_t>(pos));
}

// The child's three lines when its command could not be run.
void write_exec_failure(int err)
{
    write_all(STDOUT_FILENO, exec_failed_prefix, sizeof exec_failed_prefix - 1);
    write_number(STDOUT_FILENO, err);
    write_all(STDOUT_FILENO, "\n", 1);
    write_all(STDOUT_FILENO, exec_failed_bug, sizeof exec_failed_bug - 1);
    write_all(STDOUT_FILENO, exec_failed_hint, sizeof exec_failed_hint - 1);
}

// Sleeps whole seconds, resuming after interruptions.
void pause_seconds(int seconds)
{
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Gives the child the signal state a freshly started program expects: every
// caught signal back to its default (ignored ones stay ignored, as a shell
// leaves them) and nothing blocked. Above all the program's own handler must
// not run in the child, where it would write into the program's self-pipe.
void reset_child_signals()
{
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction old {
        };
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        bool caught = (old.sa_flags & SA_SIGINFO) != 0 ||
                      (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
        if (!caught)
            continue;
        struct sigaction dfl {
        };
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Lowers the child's priority as its client's setting asks: its nice value,
// and for idle priority the idle scheduling class, which runs it only when
// nothing else wants the processor. A system that refuses the class (an old
// kernel, a container's policy) leaves the nice value alone in force. Both
// are inherited by whatever the command starts.
void lower_priority(const exec_plan *plan)
{
    if (plan->nice > 0 && getpriority(PRIO_PROCESS, 0) != plan->nice)
        (void)setpriority(PRIO_PROCESS, 0, plan->nice);
    if (plan->idle_class) {
        struct sched_param param {
        };
        param.sched_priority = 0;
        (void)sched_setscheduler(0, SCHED_IDLE, &param);
    }
}

// Closes every descriptor from `from` to `to` (inclusive), as far as the
// child's limit goes where the system has no close_range.
void close_from_to(unsigned from, unsigned to, int limit)
{
    if (from > to)
        return;
    if (close_range(from, to, 0) == 0)
        return;
    for (unsigned fd = from; fd <= to && fd < static_cast<unsigned>(limit); fd++)
        (void)close(static_cast<int>(fd));
}

} // namespace

namespace qvproc_internal
{

// Splits the command at spaces (runs of spaces are one separator, leading and
// trailing ones give no word). A command without a space is the program name
// as it stands, even when empty. More than 255 words, or none at all, is
// refused rather than run cut short or without a name.
void plan_exec(exec_plan *plan, char *copy)
{
    *plan = exec_plan{};
    const long open_max = sysconf(_SC_OPEN_MAX);
    plan->fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    if (strchr(copy, ' ') == nullptr) {
        plan->argv[0] = copy;
        return;
    }
    char *save = nullptr;
    int words = 0;
    for (char *w = strtok_r(copy, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save)) {
        if (words == ARGV_SLOTS - 1) {
            plan->refusal = too_many_words;
            plan->refusal_errno = E2BIG;
            return;
        }
        plan->argv[words++] = w;
    }
    if (words == 0) {
        plan->refusal = no_words;
        plan->refusal_errno = ENOENT;
    }
}

// Nobody ever types on a client's terminal, so a read on it must not wait
// for a typist: input without line editing, and a read that finds nothing
// returns at once with nothing (VMIN = VTIME = 0), which a program sees as
// end of file. A question on /dev/tty (ssh's host-key or password prompt,
// which keep line editing as they find it) thus gets an empty answer at once
// and fails, instead of hanging the client for good. poll and select still
// report the terminal readable only when there is something to read, so a
// client that polls its input does not spin. Output processing is left as
// it is. Only a pair that is not a terminal at all fails here; its client
// then runs as before, without the prompt answer.
void answer_nothing(int slave)
{
    struct termios t {
    };
    if (tcgetattr(slave, &t) != 0)
        return;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    (void)tcsetattr(slave, TCSANOW, &t);
}

// The child between fork and exec: a session of its own with the slave as its
// controlling terminal and as its standard input, output and error; then it
// runs the command. If it cannot, it says so on the report pipe (for the
// program) and on the pty (for the user), and exits with status 1 after five
// seconds.
//
// The whole terminal, not just standard output: what a client says on its
// standard error (ssh's "Connection refused", "Permission denied") then
// reaches its own output, and no client reads the keyboard of the terminal
// quorvane was started from ("ssh -t" would put that terminal into raw mode
// and take the user's keystrokes to a remote machine). "ssh -t" finds a
// terminal on its input and gives the remote client one of its own, which
// hangs the remote client up when the client is stopped.
//
// The own session keeps Ctrl-C and Ctrl-Z typed in quorvane's terminal away
// from the clients, sends a client's questions on /dev/tty (ssh's password or
// host-key prompt) to its pty, where they get an empty answer (see
// answer_nothing), and makes the kernel hang the client up when
// the master closes. If the pty cannot be made the controlling terminal the
// client still runs, only without that hang-up.
[[noreturn]] void run_child(const exec_plan *plan, int slave, int report)
{
    reset_child_signals();
    // The client dies with the program, however the program ends (SIGKILL
    // included), rather than run on unwatched. The kernel sends it when the
    // thread that forked ends, so only the main thread spawns. A program
    // that ended before this took effect leaves the child another parent.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan->parent)
        _exit(1);
    lower_priority(plan);
    if (setsid() >= 0)
        (void)ioctl(slave, TIOCSCTTY, 0);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        // dup2 onto itself would keep close-on-exec: clear it by hand.
        int rc = slave == fd ? fcntl(fd, F_SETFD, 0) : dup2(slave, fd);
        if (rc < 0)
            _exit(1);
    }
    // The terminal is all the client inherits: whatever quorvane itself was
    // given without close-on-exec (by a launcher, a terminal multiplexer, a
    // test runner) stays here. Only the exec report stays open, and it closes
    // on exec.
    if (report > STDERR_FILENO) {
        close_from_to(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, plan->fd_limit);
        close_from_to(static_cast<unsigned>(report) + 1, ~0U, plan->fd_limit);
    } else {
        close_from_to(STDERR_FILENO + 1, ~0U, plan->fd_limit);
    }
    int err = plan->refusal_errno;
    if (plan->refusal != nullptr) {
        write_all(STDOUT_FILENO, plan->refusal, strlen(plan->refusal));
    } else {
        execvp(plan->argv[0], plan->argv);
        err = errno;
    }
    if (report >= 0)
        write_all(report, reinterpret_cast<const char *>(&err), sizeof err);
    write_exec_failure(err);
    pause_seconds(EXEC_FAILURE_PAUSE_S);
    _exit(1);
}

} // namespace qvproc_internal
