// Spawning and stopping a client's process: the spawn itself (the child's
// side of it is in proc_exec.cpp), terminating a client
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "core/proc_internal.h"

using namespace qvproc_internal;

namespace
{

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
    gint64 kill_at;   // qvfacts_clock() (the boot clock) of the SIGKILL
};
std::vector<stopping> stops;

// How often a stop under way looks at the boot clock for its SIGKILL: a
// timer of the main loop alone would not count the time the computer slept.
constexpr guint KILL_CHECK_MS = 250;

// The client of a stop, while it still shows that stop: no SIGKILL is due
// any more.
void clear_kill_at(const stopping &st)
{
    const int idx = qv_client_find_serial(st.serial);
    if (idx >= 0 && qv_client_list[idx].pid == st.pid)
        qv_client_list[idx].kill_at = 0;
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
    clear_kill_at(st);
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
    if (group)
        group_forget(st.pid); // nothing of it is left to end
    else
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

// The stopped client outlived its SIGINT and the hang-up by the kill grace,
// once the boot clock has reached its SIGKILL.
gboolean kill_callback(gpointer data)
{
    const pid_t p = GPOINTER_TO_INT(data);
    for (size_t i = 0; i < stops.size(); i++)
        if (stops[i].pid == p) {
            if (qvfacts_clock() < stops[i].kill_at)
                return G_SOURCE_CONTINUE;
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
    const int kill_s = qvproc_kill_after_s();
    stopping st{c->pid,
                c->serial,
                host_of(c),
                child.ptyfp,
                child.ttyfp,
                0,
                g_timeout_add(KILL_CHECK_MS, kill_callback, GINT_TO_POINTER(c->pid)),
                qvfacts_clock() + gint64{kill_s} * G_USEC_PER_SEC};
    c->kill_at = qvproc_clock(nullptr) + kill_s; // what its note counts down
    if (st.ptyfp != nullptr || st.ttyfp != nullptr)
        st.hangup_tag = g_timeout_add(HANGUP_GRACE_MS, hangup_callback, GINT_TO_POINTER(c->pid));
    stops.push_back(st);
    child.ptyfp = nullptr;
    child.ttyfp = nullptr;
}

} // namespace

namespace qvproc_internal
{

// Removes the client's input watch, if any. Only a watch that still reads for
// this client goes: one that its callback already ended may have left the
// descriptor to another client's master.
void remove_watch(qv_client_t *c)
{
    qvproc_child &child = qvproc_child_of(c->serial);
    if (child.iotag == 0)
        return;
    qvpty_unwatch(child.iotag - 1, c->serial);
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
    plan.parent = getpid();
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
    group_record(pid); // the child leads a group of its own from its first steps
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
    const gint64 hangup_at = qvfacts_clock() + hangup_ms * G_GINT64_CONSTANT(1000);
    bool hung_up = false;
    while (!stops.empty()) {
        const gint64 now = qvfacts_clock();
        for (size_t i = 0; i < stops.size();) {
            if (ended_or_gone(stops[i].pid)) {
                group_forget(stops[i].pid); // ended: nothing of it is left to end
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

long long qvproc_kill_in(const qv_client_t *c)
{
    if (c->kill_at == 0)
        return -1;
    const long long left = static_cast<long long>(c->kill_at - qvproc_clock(nullptr));
    return left > 0 ? left : 0;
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
