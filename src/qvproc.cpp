// Process control: spawning and stopping clients, the start and stop
// sequences behind the window's actions, signal handling, child exit and the
// automatic restart of crashed clients.
//
// Signals never do work where they land. The handler only writes the signal
// number to a non-blocking self-pipe; the work runs from the main loop, either
// through the pipe's GLib watch or from the spawn's one-second wait, which
// polls the same pipe. So a child that dies within that second is reaped
// before the spawn returns, and SIGINT stops every client and exits without
// the loop running anything else.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvane.h"

time_t (*qvproc_clock)(time_t *) = time;

namespace
{

// 255 words and the null entry that ends them.
constexpr int ARGV_SLOTS = 256;
constexpr int SPAWN_WAIT_MS = 1000;
constexpr int EXEC_FAILURE_PAUSE_S = 5;
// Reading an ended client's last output: at most this many reads, each
// waiting this long for the pty to hand on what was written.
constexpr int DRAIN_MAX_READS = 64;
constexpr int DRAIN_WAIT_MS = 10;

// The signals the program handles, in the order they are installed.
constexpr int handled_signals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGINT};

int sig_pipe[2] = {-1, -1};
// Set by the handler next to its byte, so a signal whose byte found the pipe
// full is still handled.
volatile sig_atomic_t sig_pending[NSIG];

// What the child runs, prepared before the fork so that the child itself only
// makes async-signal-safe calls.
struct exec_plan {
    char *argv[ARGV_SLOTS];
    const char *refusal; // a line written instead of running anything, or null
    int refusal_errno;   // the number the failure lines then show
};

const char too_many_words[] = "quorvane: the command has more than 255 words; nothing was run.\n";
const char no_words[] = "quorvane: the command holds nothing but spaces; nothing was run.\n";
const char exec_failed_prefix[] = "execvp() failed with rc=";
const char exec_failed_bug[] = "QUORVANE BUG: Hold on tight, we're in for a ride..\n";
const char exec_failed_hint[] = "(You need to double-check the command you entered.\n";

// The host label for messages; a client may have none.
const char *host_of(const qv_client_t *c)
{
    return c->hostname != nullptr ? c->hostname : "(none)";
}

// Removes the client's input watch, if any. Looked up first, so a watch that
// its callback already ended is not removed twice.
void remove_watch(qv_client_t *c)
{
    if (c->iotag == 0)
        return;
    GSource *source = g_main_context_find_source_by_id(nullptr, static_cast<guint>(c->iotag));
    if (source != nullptr)
        g_source_destroy(source);
    c->iotag = 0;
}

// Registers the input watch on the client's master. The watch carries the
// client's serial, which survives removals that move the record.
void add_watch(qv_client_t *c)
{
    guint tag =
        g_unix_fd_add(fileno(c->ptyfp), G_IO_IN, input_callback, GUINT_TO_POINTER(c->serial));
    c->iotag = static_cast<int>(tag);
}

// Splits the command at spaces (runs of spaces are one separator, leading and
// trailing ones give no word). A command without a space is the program name
// as it stands, even when empty. More than 255 words, or none at all, is
// refused rather than run cut short or without a name.
void plan_exec(exec_plan *plan, char *copy)
{
    *plan = exec_plan{};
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

// The child between fork and exec: the slave becomes its standard input,
// output and error, then it runs the command; if it cannot, the reason goes to
// the pty, and it exits with status 1 after five seconds.
//
// The whole terminal, not just standard output: what a client says on its
// standard error (ssh's "Connection refused", "Permission denied") then
// reaches its own output, and no client reads the keyboard of the terminal
// quorvane was started from ("ssh -t" would put that terminal into raw mode
// and take the user's keystrokes to a remote machine). "ssh -t" finds a
// terminal on its input and gives the remote client one of its own, which
// hangs the remote client up when the client is stopped.
[[noreturn]] void run_child(const exec_plan *plan, int slave)
{
    reset_child_signals();
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        // dup2 onto itself would keep close-on-exec: clear it by hand.
        int rc = slave == fd ? fcntl(fd, F_SETFD, 0) : dup2(slave, fd);
        if (rc < 0)
            _exit(1);
    }
    int err = plan->refusal_errno;
    if (plan->refusal != nullptr) {
        write_all(STDOUT_FILENO, plan->refusal, strlen(plan->refusal));
    } else {
        execvp(plan->argv[0], plan->argv);
        err = errno;
    }
    write_exec_failure(err);
    pause_seconds(EXEC_FAILURE_PAUSE_S);
    _exit(1);
}

// The spawn's one second: ends early when a signal arrives, after its work
// has been done, so a child that died meanwhile is already reaped.
void spawn_wait()
{
    if (sig_pipe[0] < 0) {
        poll(nullptr, 0, SPAWN_WAIT_MS);
        return;
    }
    const gint64 deadline = g_get_monotonic_time() + SPAWN_WAIT_MS * G_GINT64_CONSTANT(1000);
    for (;;) {
        gint64 left_us = deadline - g_get_monotonic_time();
        if (left_us <= 0)
            return;
        struct pollfd pfd = {sig_pipe[0], POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>((left_us + 999) / 1000));
        if (ready > 0) {
            qvproc_dispatch_signals();
            return;
        }
        if (ready == 0 || errno != EINTR)
            return;
    }
}

// Reads what client idx wrote before its process ended. Once its watch is
// gone nothing else would, and a client's last words (ssh's "Permission
// denied", a crash message) are the ones that say why it ended. The pty hands
// written bytes to the master a moment later, hence the short waits; the
// number of reads is bounded, since a grandchild may still be writing.
void drain_output(int idx, qv_client_t *c)
{
    if (c->ptyfp == nullptr)
        return;
    const int fd = fileno(c->ptyfp);
    char buf[1024];
    for (int reads = 0; reads < DRAIN_MAX_READS; reads++) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, DRAIN_WAIT_MS) <= 0 || (pfd.revents & POLLIN) == 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        parse_buffer(buf, static_cast<int>(n), idx);
    }
    parse_flush(idx); // the process is gone: its last line is complete
}

// Marks the client whose child p was reaped: Stopped after a user's stop,
// otherwise Crashed with the time of death. Any other pid changes nothing.
void mark_reaped(pid_t p)
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = &qv_client_list[i];
        dbg(QV_LVL_DIAG, "checking pid %d <> %d\n", c->pid, static_cast<int>(p));
        if (c->pid != p)
            continue;
        c->pid = -1;
        if (c->user_stopped == 0)
            c->died = static_cast<int>(qvproc_clock(nullptr));
        remove_watch(c);
        drain_output(i, c);
        dbg(QV_LVL_DIAG, "Signalling death of child %d\n", static_cast<int>(p));
        usleep(500);
        qv_client_set_state(i, c->user_stopped == 0 ? QV_STATE_CRASHED : QV_STATE_STOPPED);
        if (c->user_stopped == 0)
            qvnotify_crashed(i);
        return;
    }
}

// Reaps every ended child, one line each, until none is left.
void handle_child_exit()
{
    dbg(QV_LVL_DIAG, "Got SIGCHLD\n");
    for (;;) {
        int status = 0;
        pid_t p = waitpid(-1, &status, WNOHANG);
        if (p < 0) {
            if (errno != ECHILD)
                dbg(QV_LVL_ERROR, "qvproc_signal_handler waitpid = %d (%s)\n", errno,
                    strerror(errno));
            return;
        }
        if (p == 0)
            return;
        mark_reaped(p);
        dbg(QV_LVL_INFO, "Child %u exited with rc=%d.\n", static_cast<unsigned>(p), status);
    }
}

// SIGINT: stop every client and end the program with status 1, without going
// back to the main loop.
[[noreturn]] void handle_sigint()
{
    dbg(QV_LVL_INFO, "Got SIGINT - terminating..\n");
    cleanup();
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
    case SIGHUP: dbg(QV_LVL_ERROR, "Got HUP; not currently handled.\n"); break;
    case SIGINT: handle_sigint();
    case SIGUSR1: dbg(QV_LVL_ERROR, "Got USR1; not currently handled.\n"); break;
    case SIGUSR2: dbg(QV_LVL_ERROR, "Got USR2; not currently handled.\n"); break;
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
        dbg(QV_LVL_ERROR, "qvproc_init() couldn't create the signal pipe (%s)\n", strerror(errno));
        return QV_RC_NO_SIGNALS;
    }
    g_unix_fd_add(sig_pipe[0], G_IO_IN, signal_pipe_callback, nullptr);
    return QV_RC_OK;
}

// The line for a child that was reaped within the spawn's second.
void report_already_exited(qvproc_caller who)
{
    switch (who) {
    case QVPROC_POPUP:
        dbg(QV_LVL_ERROR, "popup_handler(spawn): child already exited! (rc=%d)\n", QV_RC_NO_PTY);
        break;
    case QVPROC_MASS:
        dbg(QV_LVL_ERROR, "mass_spawn: child already exited! (rc=%d)\n", QV_RC_NO_PTY);
        break;
    case QVPROC_RESTART:
        dbg(QV_LVL_ERROR, "restart: child already exited! (rc=%d)\n", QV_RC_NO_PTY);
        break;
    }
}

// Whether a client may be started at all: it needs a command. Start all and
// the restart check report one that has none and go on with the next client.
bool has_command(int idx, const qv_client_t *c, qvproc_caller who)
{
    if (c->seticmd != nullptr)
        return true;
    if (who == QVPROC_RESTART)
        dbg(QV_LVL_ERROR, "restart: client %d (%s) has no command; not restarted.\n", idx,
            host_of(c));
    else
        dbg(QV_LVL_ERROR, "mass_spawn: client %d (%s) has no command; not started.\n", idx,
            host_of(c));
    return false;
}

bool startable(const qv_client_t *c)
{
    return c->state == QV_STATE_STOPPED || c->state == QV_STATE_CRASHED;
}

} // namespace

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

// Starts the client's command on a new pty pair. 0 once the child runs (after
// the one-second wait, during which its early death is already handled);
// 2 without memory for the command, 4 without a pty pair, 20 without a
// command.
qv_rc qvproc_client_spawn(qv_client_t *child)
{
    if (child->seticmd == nullptr) {
        dbg(QV_LVL_ERROR, "qvproc_client_spawn() client %d (%s) has no command!\n", child->index,
            host_of(child));
        return QV_RC_NO_COMMAND;
    }
    size_t size = strlen(child->seticmd) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) {
        dbg(QV_LVL_ERROR, "qvproc_client_spawn() couldn't allocate %d bytes!\n",
            static_cast<int>(size));
        return QV_RC_NO_MEMORY;
    }
    memcpy(copy, child->seticmd, size);

    // Left over from an earlier run whose process died.
    remove_watch(child);
    pty_close(child);
    if (pty_alloc(child) == nullptr) {
        free(copy);
        dbg(QV_LVL_ERROR, "Child not spawned: could't allocate pseudo-tty.\n");
        return QV_RC_NO_PTY;
    }
    parse_reset(child); // a new process starts on a new line

    exec_plan plan{};
    plan_exec(&plan, copy);
    // Signals that came before the fork are handled now, so the wait below
    // belongs to this child alone.
    qvproc_dispatch_signals();
    (void)fflush(nullptr);
    const int slave = fileno(child->ttyfp);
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
    if (pid == 0)
        run_child(&plan, slave);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    free(copy);
    if (pid < 0)
        dbg(QV_LVL_ERROR, "qvproc_client_spawn() fork failed (%s)\n", strerror(errno));
    spawn_wait();
    return QV_RC_OK;
}

// Stops the client: its watch goes, SIGINT (SIGKILL only if SIGINT cannot be
// sent), and its pair is closed. 1 when neither signal could be sent.
qv_rc qvproc_client_terminate(qv_client_t *client)
{
    qv_rc rc = QV_RC_OK;
    remove_watch(client);
    if (client->pid > 0 && kill(client->pid, SIGINT) != 0) {
        dbg(QV_LVL_WARN, "Could not SIGINT pid %d (child #%d), lobbing a -9 at it..\n", client->pid,
            client->index);
        if (kill(client->pid, SIGKILL) != 0) {
            dbg(QV_LVL_WARN, "Eek.  -9 also failed, you're on your own.\n");
            rc = 1;
        }
    }
    pty_close(client);
    return rc;
}

// Terminates every client that has a process; waits for none of them.
void cleanup()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        dbg(QV_LVL_DIAG, "cleanup(): checking client %d..\n", i);
        qv_client_t *c = &qv_client_list[i];
        if (c->pid > 0) {
            dbg(QV_LVL_DIAG, "cleanup(): client %d alive, terminating..\n", i);
            qvproc_client_terminate(c);
        }
    }
}

// The client start sequence: spawn, watch the output, mark Working. A child
// already reaped within the spawn's second is reported; Start all then leaves
// the client as child-exit handling left it.
void qvproc_start_sequence(int idx, qvproc_caller who)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    qv_rc rc = qvproc_client_spawn(c);
    if (rc != QV_RC_OK) {
        dbg(QV_LVL_ERROR, "Error spawning child! (client %d (%s), rc=%d)\n", idx, host_of(c),
            static_cast<int>(rc));
        return;
    }
    if (c->pid == -1) {
        report_already_exited(who);
        if (who == QVPROC_MASS)
            return;
    } else {
        c->died = 0;
    }
    add_watch(c);
    qv_client_set_state(idx, QV_STATE_WORKING);
    if (who == QVPROC_RESTART)
        dbg(QV_LVL_INFO, "Restarted client %d (%s) after %d seconds.\n", idx, host_of(c), c->delay);
}

// Pop-up Start: a Stopped or Crashed client with a command is started.
void qvproc_popup_start(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    if (!startable(c)) {
        dbg(QV_LVL_INFO, "Client %d (%s) is already started.\n", idx, host_of(c));
        return;
    }
    c->user_stopped = 0;
    if (c->seticmd == nullptr) {
        dbg(QV_LVL_ERROR, "popup_handler(spawn): No command was set! (rc=%d)\n", QV_RC_NO_COMMAND);
        return;
    }
    qvproc_start_sequence(idx, QVPROC_POPUP);
}

// Pop-up Stop: a Crashed client only becomes Stopped; any other running one
// is terminated, and becomes Not responding when no signal reaches it.
void qvproc_popup_stop(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    if (c->state == QV_STATE_STOPPED) {
        dbg(QV_LVL_INFO, "Client %d (%s) is already stopped.\n", idx, host_of(c));
        return;
    }
    c->user_stopped = 1;
    if (c->state == QV_STATE_CRASHED) {
        c->state = QV_STATE_STOPPED;
    } else {
        qv_rc rc = qvproc_client_terminate(c);
        if (rc == QV_RC_OK) {
            c->state = QV_STATE_STOPPED;
        } else {
            dbg(QV_LVL_WARN, "popup_handler(terminate): couldn't kill child #%d, (rc=%d)\n", idx,
                static_cast<int>(rc));
            c->state = QV_STATE_NOT_RESPONDING;
        }
    }
    qvwin_status_change(idx);
}

// Start all: every Stopped or Crashed client that has a command, in order.
void qvproc_mass_start()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = qv_client_get(i);
        if (c == nullptr)
            continue;
        if (!startable(c)) {
            dbg(QV_LVL_INFO, "Client %d (%s) is already started.\n", i, host_of(c));
            continue;
        }
        if (!has_command(i, c, QVPROC_MASS))
            continue;
        c->pid = 0;
        c->user_stopped = 0;
        qvproc_start_sequence(i, QVPROC_MASS);
    }
}

// Stop all: every client with a process is marked stopped by the user and
// terminated; each turns Stopped when its child is reaped.
void qvproc_mass_stop()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = qv_client_get(i);
        if (c == nullptr || c->pid <= 0)
            continue;
        c->user_stopped = 1;
        qvproc_client_terminate(c);
    }
}

// Every 10 seconds: restarts each crashed client whose delay has passed
// (strictly more than delay seconds, the clock read anew per client).
int qvproc_restart_check(void * /*data*/)
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = &qv_client_list[i];
        if (c->died == 0 || c->user_stopped != 0)
            continue;
        long long now = static_cast<long long>(qvproc_clock(nullptr));
        if (now - c->died <= c->delay)
            continue;
        if (!has_command(i, c, QVPROC_RESTART)) {
            c->died = 0; // nothing to restart: say so once, not every tick
            continue;
        }
        c->pid = 0;
        qvproc_start_sequence(i, QVPROC_RESTART);
    }
    return 1;
}
