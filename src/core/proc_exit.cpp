// Signals and child exit: the self-pipe that carries signals into the main
// loop, the reaping of ended children and what their end means for their
// clients.
//
// Signals never do work where they land. The handler only writes the signal
// number to a non-blocking self-pipe; the work runs from the main loop through
// the pipe's GLib watch. SIGINT stops every client and exits without the loop
// running anything else.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "core/proc_internal.h"

using namespace qvproc_internal;

namespace
{

// Most of an ended client's last output read at once: a grandchild that
// still holds its terminal may go on writing, and the loop must go on.
constexpr int DRAIN_MAX_BYTES = 64 * 1024;

// The signals the program handles, in the order they are installed.
constexpr int handled_signals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGINT};

int sig_pipe[2] = {-1, -1};
// Children that others reap, and the wait for one of them to be reaped.
std::set<pid_t> not_ours;
guint not_ours_wait;
// How soon child-exit handling looks again past another's ended child.
constexpr guint NOT_OURS_WAIT_MS = 50;
// Set by the handler next to its byte, so a signal whose byte found the pipe
// full is still handled.
volatile sig_atomic_t sig_pending[NSIG];

// Reads what client idx wrote before its process ended, without waiting.
// Once its watch is gone nothing else would, and a client's last words (ssh's
// "Permission denied", a crash message) are the ones that say why it ended.
// The pty hands written bytes to the master a moment after they were
// written; but once every holder of the slave side has closed it, a read of
// the master first takes in whatever is still on its way, hands all of it
// over and only then fails with EIO. So the program closes its own copy of
// the slave (the process that held the other one has ended) and reads until
// EIO; it stops early, without waiting, when a grandchild still holds the
// terminal (nothing more now: EAGAIN) or has written a great deal.
void drain_output(int idx, const qv_client_t *c)
{
    qvproc_child &child = qvproc_child_of(c->serial);
    if (child.ptyfp == nullptr)
        return;
    if (child.ttyfp != nullptr) {
        (void)fclose(child.ttyfp);
        child.ttyfp = nullptr;
    }
    const int fd = fileno(child.ptyfp);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return; // a read could wait: the last words are lost, the loop is not held
    char buf[1024];
    for (int total = 0; total < DRAIN_MAX_BYTES;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EIO: all of it was read; EAGAIN: a grandchild holds the terminal
        total += static_cast<int>(n);
        parse_buffer(buf, static_cast<int>(n), idx);
    }
    parse_flush(idx); // the process is gone: its last line is complete
}

// Marks the client whose child p was reaped with status: Stopped after a
// user's stop, otherwise Crashed with the time of death, counted towards a
// crash loop (*entered: this crash made one). Returns its index, or -1 when
// p belongs to no client (nothing then changes).
int mark_reaped(pid_t p, int status, bool *entered)
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0)
            continue; // a copy's process id is its own computer's
        dbgc(i, QV_LVL_DIAG, "checking pid %d <> %d\n", c->pid, static_cast<int>(p));
        if (c->pid != p)
            continue;
        qvsuspend_reaped(c);
        c->pid = -1;
        c->kill_at = 0;
        qvproc_child_of(c->serial).pid = 0;
        read_exec_report(c);
        close_exec_report(c->serial); // a child killed before its exec says nothing
        if (c->user_stopped == 0) {
            qv_client_set_died(i, static_cast<int>(qvproc_clock(nullptr)));
            *entered = loop_note_crash(c);
        } else {
            c->loop.run_since = 0;
        }
        remove_watch(c);
        drain_output(i, c);
        dbgc(i, QV_LVL_DIAG, "Signalling death of child %d\n", static_cast<int>(p));
        // The facts, the history and the notifier hear of the exit before
        // the state follows it.
        qv_emit_client(QV_EV_PROC_EXITED, i, 0, status);
        qv_client_set_state(i, c->user_stopped == 0 ? QV_STATE_CRASHED : QV_STATE_STOPPED);
        return i;
    }
    return -1;
}

// SIGINT: stop every client and end the program with status 1, without going
// back to the main loop.
[[noreturn]] void handle_sigint()
{
    dbg(QV_LVL_INFO, _("Got SIGINT - terminating..\n"));
    qvsettings_flush(); // before the stops, which may take their grace
    cleanup();
    qvproc_finish_stops(HANGUP_GRACE_MS);
    qvsettings_flush();                // what changed while they ended
    qv_emit(qv_event_t{QV_EV_ENDING}); // what keeps records closes them
    (void)fflush(nullptr);
    // _exit: the toolkit's objects are in no state to be torn down from here.
    _exit(1);
}

// The work of one signal, run from the main loop.
void handle_signal(int sig)
{
    if (sig > 0 && sig < NSIG)
        sig_pending[sig] = 0;
    switch (sig) {
    case SIGHUP: dbg(QV_LVL_ERROR, _("Got HUP; not currently handled.\n")); break;
    case SIGINT: handle_sigint();
    case SIGUSR1: dbg(QV_LVL_ERROR, _("Got USR1; not currently handled.\n")); break;
    case SIGUSR2: dbg(QV_LVL_ERROR, _("Got USR2; not currently handled.\n")); break;
    case SIGCHLD: handle_child_exit(); break;
    default: break;
    }
}

// The self-pipe's watch in the main loop.
gboolean signal_pipe_callback(gint /*fd*/, GIOCondition /*condition*/, gpointer /*data*/)
{
    qvproc_dispatch_signals();
    return G_SOURCE_CONTINUE;
}

// Makes the self-pipe and its watch, once.
qv_rc open_signal_pipe()
{
    if (sig_pipe[0] >= 0)
        return QV_RC_OK;
    if (pipe2(sig_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        dbg(QV_LVL_ERROR, _("qvproc_init() couldn't create the signal pipe (%s)\n"),
            strerror(errno));
        return QV_RC_NO_SIGNALS;
    }
    g_unix_fd_add(sig_pipe[0], G_IO_IN, signal_pipe_callback, nullptr);
    return QV_RC_OK;
}

gboolean not_ours_waited(gpointer /*data*/)
{
    not_ours_wait = 0;
    handle_child_exit();
    return G_SOURCE_REMOVE;
}

// The next ended child to reap, looked at first: 0 when none has ended, or
// when the next is another's, which its owner reaps (and this looks again a
// moment later, for its own that may have ended behind it).
pid_t next_ended()
{
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return 0;
    if (!not_ours.contains(info.si_pid))
        return info.si_pid;
    if (not_ours_wait == 0)
        not_ours_wait = g_timeout_add(NOT_OURS_WAIT_MS, not_ours_waited, nullptr);
    return 0;
}

} // namespace

namespace qvproc_internal
{

// The line for a child that was reaped within its first second.
void report_already_exited(int idx, qvproc_caller who)
{
    switch (who) {
    case QVPROC_BY_USER:
        dbgc(idx, QV_LVL_ERROR, _("popup_handler(spawn): child already exited! (rc=%d)\n"),
             QV_RC_NO_PTY);
        break;
    case QVPROC_ALL:
        dbgc(idx, QV_LVL_ERROR, _("mass_spawn: child already exited! (rc=%d)\n"), QV_RC_NO_PTY);
        break;
    case QVPROC_RESTART_CHECK:
        dbgc(idx, QV_LVL_ERROR, _("restart: child already exited! (rc=%d)\n"), QV_RC_NO_PTY);
        break;
    }
}

// Reaps every ended child of its own, one line each, until none is left. A
// client that was in its first second then gets its caller's "already
// exited" line.
void handle_child_exit()
{
    dbg(QV_LVL_DIAG, "Got SIGCHLD\n");
    for (;;) {
        const pid_t next = next_ended();
        if (next == 0)
            return;
        int status = 0;
        pid_t p = waitpid(next, &status, WNOHANG);
        if (p < 0) {
            if (errno != ECHILD)
                dbg(QV_LVL_ERROR, _("qvproc_signal_handler waitpid = %d (%s)\n"), errno,
                    strerror(errno));
            return;
        }
        if (p == 0)
            return;
        group_forget(p);
        release_parked(p);
        bool entered = false;
        int idx = mark_reaped(p, status, &entered);
        dbgc(idx, QV_LVL_INFO, _("Child %u exited with rc=%d.\n"), static_cast<unsigned>(p),
             status);
        if (idx < 0)
            continue;
        qv_client_t *c = &qv_client_list[idx];
        qvproc_caller who = QVPROC_BY_USER;
        if (end_check(c, &who))
            report_already_exited(idx, who);
        qv_emit_client(QV_EV_EXIT_REPORTED, idx); // a crash, in words, with its restart
        if (entered)
            loop_entered(idx);
        qvproc_child &child = qvproc_child_of(c->serial);
        if (child.restart_pending) { // a Restart's stop is over: its start follows
            child.restart_pending = 0;
            qvproc_user_start(idx);
        }
    }
}

} // namespace qvproc_internal

// The signal handler: records the signal and nothing else (errno kept).
void qvproc_signal_handler(int sig)
{
    int saved = errno;
    if (sig > 0 && sig < NSIG)
        sig_pending[sig] = 1;
    if (sig_pipe[1] >= 0) {
        unsigned char byte = static_cast<unsigned char>(sig);
        ssize_t n = write(sig_pipe[1], &byte, 1);
        (void)n; // a full pipe already has a wake-up pending
    }
    errno = saved;
}

void qvproc_child_not_ours(pid_t pid)
{
    not_ours.insert(pid);
}

void qvproc_child_reaped(pid_t pid)
{
    not_ours.erase(pid);
}

// Installs the handler for SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD and SIGINT, and
// the main-loop watch that does their work.
qv_rc qvproc_init()
{
    qv_rc rc = open_signal_pipe();
    if (rc != QV_RC_OK)
        return rc;
    struct sigaction sa {
    };
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = qvproc_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : handled_signals)
        sigaction(sig, &sa, nullptr);
    return QV_RC_OK;
}

// Does the work of every signal recorded since the last call, in the order
// they came.
void qvproc_dispatch_signals()
{
    unsigned char buf[64];
    for (;;) {
        ssize_t n = sig_pipe[0] >= 0 ? read(sig_pipe[0], buf, sizeof buf) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            handle_signal(buf[i]);
    }
    for (int sig : handled_signals)
        if (sig_pending[sig])
            handle_signal(sig);
}
