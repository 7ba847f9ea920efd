// Spawning and stopping a client's process: the child's side of a spawn
// (its command split into words, its terminal and signals set up, the exec
// report when its command cannot run), the spawn itself, terminating a client
// and seeing the stop through (its pty pair kept open for the hang-up's grace,
// SIGKILL for a process that outlives its kill grace), the release of what a
// client holds and the finishing of stops at the end. The
// start sequence and queue that call these are in proc_start.cpp; signals
// and the reaping of ended children are in proc_exit.cpp.
//
// Each child runs in a session of its own whose controlling terminal is its
// pty. Keys typed in quorvane's terminal reach quorvane alone, a client that
// opens /dev/tty talks to its own pty (and a question asked there fails at
// once, since nobody answers), and when the master side closes (a
// Stop, or quorvane ending in any way, SIGKILL included) the kernel hangs the
// client's terminal up and sends its session SIGHUP.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "core/proc_internal.h"

using namespace qvproc_internal;

namespace
{

// 255 words and the null entry that ends them.
constexpr int ARGV_SLOTS = 256;
constexpr int EXEC_FAILURE_PAUSE_S = 5;

// Read end of the pipe on which a child reports that it could not run its
// command, by serial. A successful exec closes the write end (close-on-exec),
// so end of file means the command runs.
std::unordered_map<unsigned, int> exec_reports;

// A client being stopped, from its SIGINT until its process ends: its pair,
// kept open for the hang-up's grace, and the deadline after which its process
// group gets SIGKILL. The client itself may be gone meanwhile (removed).
struct stopping {
    pid_t pid;
    unsigned serial;  // the client, for the log
    std::string host; // its label when it was stopped
    FILE *ptyfp;      // its pair until the hang-up; null after
    FILE *ttyfp;
    guint hangup_tag; // the hang-up's timer; 0 once it has run
    guint kill_tag;   // the SIGKILL's timer; 0 once it has run
    gint64 kill_at;   // g_get_monotonic_time() of the SIGKILL
};
std::vector<stopping> stops;

// What the child runs, prepared before the fork so that the child itself only
// makes async-signal-safe calls.
struct exec_plan {
    char *argv[ARGV_SLOTS];
    const char *refusal; // a line written instead of running anything, or null
    int refusal_errno;   // the number the failure lines then show
    int nice;            // the nice value the command runs at (0: as the program)
    bool idle_class;     // whether it asks for the idle scheduling class too
    int fd_limit;        // descriptors to close by hand where close_range is missing
};

const char too_many_words[] = "quorvane: the command has more than 255 words; nothing was run.\n";
const char no_words[] = "quorvane: the command holds nothing but spaces; nothing was run.\n";
const char exec_failed_prefix[] = "execvp() failed with rc=";
const char exec_failed_bug[] = "QUORVANE BUG: Hold on tight, we're in for a ride..\n";
const char exec_failed_hint[] = "(You need to double-check the command you entered.\n";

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

// Closes a stopping client's pair (master first), which hangs up the
// terminal of whatever still runs on it.
void hang_up(stopping &st)
{
    qvproc_child holder{};
    holder.ptyfp = st.ptyfp;
    holder.ttyfp = st.ttyfp;
    pty_close(&holder);
    st.ptyfp = nullptr;
    st.ttyfp = nullptr;
}

// The stop at position i is over (its process ended, or was killed): its
// pair closes and its timers go.
void stop_done(size_t i)
{
    stopping st = stops[i];
    stops.erase(stops.begin() + static_cast<std::ptrdiff_t>(i));
    if (st.hangup_tag != 0)
        g_source_remove(st.hangup_tag);
    if (st.kill_tag != 0)
        g_source_remove(st.kill_tag);
    hang_up(st);
}

stopping *stop_of(pid_t p)
{
    for (stopping &st : stops)
        if (st.pid == p)
            return &st;
    return nullptr;
}

// Whether child p has ended or is no child of ours (looked at, not reaped).
bool ended_or_gone(pid_t p)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

// SIGKILL to the process group of a client that outlived its SIGINT and
// its hang-up (each client leads a session and a group of its own), said
// in the log. Its end is noticed by child-exit handling as any other.
void kill_stubborn(size_t i)
{
    const stopping st = stops[i];
    stop_done(i);
    if (ended_or_gone(st.pid))
        return;
    const bool group = kill(-st.pid, SIGKILL) == 0;
    if (!group)
        (void)kill(st.pid, SIGKILL); // not a group of its own after all
    const int idx = qv_client_find_serial(st.serial);
    if (group)
        dbgc(idx, QV_LVL_WARN,
             _("Client %s (pid %d) still ran %d s after SIGINT and the hang-up: sent SIGKILL to "
               "its process group.\n"),
             st.host.c_str(), static_cast<int>(st.pid), qvproc_kill_after_s());
    else
        dbgc(idx, QV_LVL_WARN,
             _("Client %s (pid %d) still ran %d s after SIGINT and the hang-up: sent SIGKILL to "
               "it.\n"),
             st.host.c_str(), static_cast<int>(st.pid), qvproc_kill_after_s());
}

// The grace of a stopped client is over: hang it up.
gboolean hangup_callback(gpointer data)
{
    if (stopping *st = stop_of(GPOINTER_TO_INT(data))) {
        st->hangup_tag = 0; // this timer ends by returning
        hang_up(*st);
    }
    return G_SOURCE_REMOVE;
}

// The stopped client outlived its SIGINT and the hang-up by the kill grace.
gboolean kill_callback(gpointer data)
{
    const pid_t p = GPOINTER_TO_INT(data);
    for (size_t i = 0; i < stops.size(); i++)
        if (stops[i].pid == p) {
            stops[i].kill_tag = 0; // this timer ends by returning
            kill_stubborn(i);
            break;
        }
    return G_SOURCE_REMOVE;
}

// SIGINT was sent to the client's process: its pair leaves the client's entry
// and stays open for the hang-up's grace, and its SIGKILL is due after the
// kill grace, unless its process ends first.
void stop_begin(qv_client_t *c)
{
    qvproc_child &child = qvproc_child_of(c->serial);
    release_parked(c->pid); // a second stop of the same process starts afresh
    const int kill_ms = qvproc_kill_after_s() * 1000;
    stopping st{c->pid,
                c->serial,
                host_of(c),
                child.ptyfp,
                child.ttyfp,
                0,
                g_timeout_add(static_cast<guint>(kill_ms), kill_callback, GINT_TO_POINTER(c->pid)),
                g_get_monotonic_time() + kill_ms * G_GINT64_CONSTANT(1000)};
    if (st.ptyfp != nullptr || st.ttyfp != nullptr)
        st.hangup_tag = g_timeout_add(HANGUP_GRACE_MS, hangup_callback, GINT_TO_POINTER(c->pid));
    stops.push_back(st);
    child.ptyfp = nullptr;
    child.ttyfp = nullptr;
}

} // namespace

namespace qvproc_internal
{

// Removes the client's input watch, if any. Looked up first, so a watch that
// its callback already ended is not removed twice.
void remove_watch(qv_client_t *c)
{
    qvproc_child &child = qvproc_child_of(c->serial);
    if (child.iotag == 0)
        return;
    GSource *source = g_main_context_find_source_by_id(nullptr, static_cast<guint>(child.iotag));
    if (source != nullptr)
        g_source_destroy(source);
    child.iotag = 0;
}

// Reads the child's exec report without waiting: 1 once it is settled (the
// command runs, or it could not run and exec_failed is set), 0 while the
// child has not got that far.
int read_exec_report(qv_client_t *c)
{
    auto it = exec_reports.find(c->serial);
    if (it == exec_reports.end())
        return 1;
    int err = 0;
    ssize_t n = 0;
    do {
        n = read(it->second, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return 0;
    if (n > 0)
        qvproc_child_of(c->serial).exec_failed = err != 0 ? err : ENOEXEC; // said when it ends
    close(it->second);
    exec_reports.erase(it);
    return 1;
}

// Closes the client's exec report pipe, if it still has one.
void close_exec_report(unsigned serial)
{
    auto it = exec_reports.find(serial);
    if (it == exec_reports.end())
        return;
    close(it->second);
    exec_reports.erase(it);
}

// The process p has ended: its stop, if it was being stopped, is over.
void release_parked(pid_t p)
{
    for (size_t i = 0; i < stops.size(); i++) {
        if (stops[i].pid == p) {
            stop_done(i);
            return;
        }
    }
}

} // namespace qvproc_internal

// Starts the client's command on a new pty pair and returns once it is
// forked: 0 (also when the fork failed, which leaves pid -1), 2 without memory
// for the command, 4 without a pty pair, 20 without a command.
qv_rc qvproc_client_spawn(qv_client_t *child)
{
    if (child->seticmd == nullptr) {
        dbgc(child->index, QV_LVL_ERROR,
             _("qvproc_client_spawn() client %d (%s) has no command!\n"), child->index,
             host_of(child));
        return QV_RC_NO_COMMAND;
    }
    size_t size = strlen(child->seticmd) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) {
        dbgc(child->index, QV_LVL_ERROR,
             qv_ngettext("qvproc_client_spawn() couldn't allocate %d byte!\n",
                         "qvproc_client_spawn() couldn't allocate %d bytes!\n", size),
             static_cast<int>(size));
        return QV_RC_NO_MEMORY;
    }
    memcpy(copy, child->seticmd, size);

    // Left over from an earlier run whose process died.
    qvproc_child &own = qvproc_child_of(child->serial);
    remove_watch(child);
    pty_close(&own);
    close_exec_report(child->serial);
    if (pty_alloc(&own) == nullptr) {
        free(copy);
        dbgc(child->index, QV_LVL_ERROR, _("Child not spawned: could't allocate pseudo-tty.\n"));
        return QV_RC_NO_PTY;
    }
    parse_reset(child); // a new process starts on a new line

    exec_plan plan{};
    plan_exec(&plan, copy);
    // Never above the program's own priority: a quorvane started with nice
    // runs its normal clients as nice as itself, and a low one no less so.
    errno = 0;
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    plan.nice = qvprio_nice(child->priority);
    if (errno == 0 && own_nice > plan.nice)
        plan.nice = own_nice;
    plan.idle_class = child->priority == QV_PRIORITY_IDLE;
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0)
        report[0] = report[1] = -1; // the spawn goes on; only the exec report is lost
    (void)fflush(nullptr);
    const int slave = fileno(own.ttyfp);
    answer_nothing(slave);
    // Every signal stays blocked across the fork: one that reaches the child
    // before it has reset its handlers then waits, and is delivered with its
    // default action once the child unblocks, instead of running the
    // program's handler (and being lost) in the child.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    child->pid = pid;
    own.pid = pid > 0 ? pid : 0;
    own.ending = 0;
    if (pid == 0)
        run_child(&plan, slave, report[1]);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    const int fork_errno = errno;
    free(copy);
    if (report[1] >= 0)
        close(report[1]);
    if (pid < 0) {
        dbgc(child->index, QV_LVL_ERROR, _("qvproc_client_spawn() fork failed (%s)\n"),
             strerror(fork_errno));
        if (report[0] >= 0)
            close(report[0]);
        return QV_RC_OK;
    }
    own.exec_failed = 0;
    if (report[0] >= 0) {
        (void)fcntl(report[0], F_SETFL, O_NONBLOCK);
        exec_reports[child->serial] = report[0];
    }
    return QV_RC_OK;
}

// Stops the client: a queued start or a first-second check is dropped, its
// watch goes, SIGINT (SIGKILL only if SIGINT cannot be sent), and its pair
// leaves the client's entry. After a SIGINT the pair is closed when the process ends
// or a second later, whichever comes first: closing it hangs up the client's
// terminal, so a client that ignores SIGINT ends too. 1 when neither signal
// could be sent.
qv_rc qvproc_client_terminate(qv_client_t *client)
{
    qv_rc rc = QV_RC_OK;
    bool interrupted = false;
    dequeue_start(client);
    end_check(client, nullptr);
    remove_watch(client);
    if (client->pid > 0) {
        qvproc_child_of(client->serial).ending = client->pid;
        interrupted = kill(client->pid, SIGINT) == 0;
        if (!interrupted) {
            dbgc(client->index, QV_LVL_WARN,
                 _("Could not SIGINT pid %d (child #%d), lobbing a -9 at it..\n"), client->pid,
                 client->index);
            if (kill(client->pid, SIGKILL) != 0) {
                dbgc(client->index, QV_LVL_WARN, _("Eek.  -9 also failed, you're on your own.\n"));
                rc = 1;
            }
        }
    }
    // A suspended client meets its SIGINT (or SIGKILL) as soon as it is
    // continued; left stopped, it would wait for the hang-up.
    qvsuspend_release(client);
    if (interrupted)
        stop_begin(client);
    pty_close(&qvproc_child_of(client->serial));
    return rc;
}

// At the program's end, after cleanup: the stopped clients get the same
// sequence as any Stop, waited for here since the main loop is over: up to
// hangup_ms to end on their SIGINT, then the hang-up of every pair still
// open, then SIGKILL (to each process group) for those still running when
// their kill grace is over. Nothing is reaped: the ended clients' statuses go
// to whoever adopts them.
void qvproc_finish_stops(int hangup_ms)
{
    const gint64 hangup_at = g_get_monotonic_time() + hangup_ms * G_GINT64_CONSTANT(1000);
    bool hung_up = false;
    while (!stops.empty()) {
        const gint64 now = g_get_monotonic_time();
        for (size_t i = 0; i < stops.size();) {
            if (ended_or_gone(stops[i].pid)) {
                stop_done(i);
            } else if (now >= stops[i].kill_at) {
                kill_stubborn(i);
            } else {
                i++;
            }
        }
        if (!hung_up && now >= hangup_at) {
            for (stopping &st : stops)
                hang_up(st);
            hung_up = true;
        }
        if (!stops.empty())
            poll(nullptr, 0, 10);
    }
}

int qvproc_kill_after_s()
{
    return qvsettings_int("stop", "kill-after-seconds");
}

// Gives back everything the client holds besides its texts; its process, if
// any, is the caller's to terminate first.
void qvproc_client_release(qv_client_t *client)
{
    dequeue_start(client);
    end_check(client, nullptr);
    remove_watch(client);
    pty_close(&qvproc_child_of(client->serial));
    close_exec_report(client->serial);
}
