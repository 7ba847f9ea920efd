// Starting clients: the start sequence and its first-second check, the paced
// start queue, the user's Start and Stop, Start all and Stop all, the restart
// of crashed clients and its timer, and the cleanup at the program's end.
// Spawning and terminating a process is in proc_spawn.cpp; signals and the
// reaping of ended children are in proc_exit.cpp.
//
// Nothing here waits inside the main loop. A spawn returns as soon as the
// child is forked; whether the child lived through its first second is
// decided by a timer, or earlier by child-exit handling when it dies first.
// Start all and the restart check put their clients in a queue that starts
// one client per short gap, so many ssh connections do not open at once and
// the window stays live throughout.
#include <csignal>
#include <ctime>

#include <deque>
#include <unordered_map>

#include <sys/wait.h>

#include "core/core.h"
#include "core/proc_internal.h"

int qvproc_check_ms = 1000;
int qvproc_queue_gap_ms = 100;

using namespace qvproc_internal;

namespace
{

// A client waiting in the start queue, by serial: a removal moves records.
struct queued_start {
    unsigned serial;
    qvproc_caller who;
};
std::deque<queued_start> start_queue;
guint queue_source = 0;      // the pacing timer; 0 while the queue is empty
gint64 last_queue_start = 0; // monotonic time of the last start from the queue

// A Start of a client whose stop is under way waits for its process to end,
// as a Restart does, and is then made once: said in the log.
void start_after_stop(int idx, qv_client_t *c)
{
    qvproc_child &child = qvproc_child_of(c->serial);
    if (child.restart_pending != 0)
        return; // it waits already
    // Child-exit handling starts it.
    child.restart_pending = 1;
    dbgc(idx, QV_LVL_INFO, _("Client %d (%s) starts once its process has ended.\n"), idx,
         host_of(c));
}

// A client in its first second: who started it (for its messages) and the
// timer that ends the second (0 once that timer has fired).
struct start_check {
    qvproc_caller who;
    guint tag;
};
std::unordered_map<unsigned, start_check> checks; // by serial

time_t next_restart_tick = 0;

// Moves client c to another phase of its start, announced.
void set_phase(qv_client_t *c, int phase)
{
    if (c->start_phase == phase)
        return;
    qv_client_set_start_phase(c->index, phase);
}

// Registers the input watch on the client's master. The watch carries the
// client's serial, which survives removals that move the record.
void add_watch(qv_client_t *c)
{
    qvproc_child &child = qvproc_child_of(c->serial);
    const int fd = fileno(child.ptyfp);
    qvpty_watch(fd, c->serial);
    child.iotag = fd + 1;
}

// Client idx's child lived through its first second: the start is complete.
void start_confirmed(int idx, qvproc_caller who)
{
    qv_client_t *c = &qv_client_list[idx];
    qv_client_set_died(idx, 0);
    add_watch(c);
    qv_client_set_state(idx, QV_STATE_WORKING);
    qvsuspend_apply(idx); // a computing preference may hold every client
    if (who == QVPROC_RESTART_CHECK) {
        const int waited = static_cast<int>(qvproc_restart_wait(c));
        dbgc(idx, QV_LVL_INFO,
             qv_ngettext("Restarted client %d (%s) after %d second.\n",
                         "Restarted client %d (%s) after %d seconds.\n",
                         static_cast<unsigned long>(waited)),
             idx, host_of(c), waited);
    }
}

// Whether child p has ended (not reaped yet, only looked at).
bool child_has_ended(pid_t p)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == p;
}

// The end of a client's first second. A death that came meanwhile is handled
// first (from the signal pipe, or reaped here if its signal is still on the
// way), so a dead child is never taken for a live one.
gboolean start_check_callback(gpointer data)
{
    const unsigned serial = GPOINTER_TO_UINT(data);
    auto it = checks.find(serial);
    if (it != checks.end())
        it->second.tag = 0; // this timer ends by returning
    qvproc_dispatch_signals();
    int idx = qv_client_find_serial(serial);
    if (idx >= 0 && qv_client_list[idx].start_phase == QV_START_CHECKING &&
        child_has_ended(qv_client_list[idx].pid))
        handle_child_exit();
    idx = qv_client_find_serial(serial);
    if (idx < 0 || qv_client_list[idx].start_phase != QV_START_CHECKING)
        return G_SOURCE_REMOVE;
    qv_client_t *c = &qv_client_list[idx];
    qvproc_caller who = QVPROC_BY_USER;
    end_check(c, &who);
    read_exec_report(c);
    start_confirmed(idx, who);
    return G_SOURCE_REMOVE;
}

// Whether a client may be started at all: it needs a command. Start all and
// the restart check report one that has none and go on with the next client.
bool has_command(int idx, const qv_client_t *c, qvproc_caller who)
{
    if (c->seticmd != nullptr)
        return true;
    if (who == QVPROC_RESTART_CHECK)
        dbgc(idx, QV_LVL_ERROR, _("restart: client %d (%s) has no command; not restarted.\n"), idx,
             host_of(c));
    else
        dbgc(idx, QV_LVL_ERROR, _("mass_spawn: client %d (%s) has no command; not started.\n"), idx,
             host_of(c));
    return false;
}

// Starts the first client still waiting in the queue; false when none is.
bool start_next_queued()
{
    while (!start_queue.empty()) {
        const queued_start next = start_queue.front();
        start_queue.pop_front();
        const int idx = qv_client_find_serial(next.serial);
        if (idx < 0 || qv_client_list[idx].start_phase != QV_START_QUEUED)
            continue;
        set_phase(&qv_client_list[idx], QV_START_IDLE);
        last_queue_start = g_get_monotonic_time();
        qvproc_start_sequence(idx, next.who);
        return true;
    }
    return false;
}

void arm_queue();

// The pacing timer: the gap since the last start has passed.
gboolean queue_tick(gpointer /*data*/)
{
    queue_source = 0;
    arm_queue();
    return G_SOURCE_REMOVE;
}

// Starts the next queued client once the gap since the last start has passed,
// at once if it already has, and sets the timer for the one after. No timer
// is left while the queue is empty.
void arm_queue()
{
    if (queue_source != 0 || start_queue.empty())
        return;
    const gint64 gap_us = qvproc_queue_gap_ms * G_GINT64_CONSTANT(1000);
    gint64 wait_us = last_queue_start + gap_us - g_get_monotonic_time();
    if (last_queue_start == 0 || wait_us <= 0) {
        if (!start_next_queued() || start_queue.empty())
            return;
        wait_us = gap_us;
    }
    queue_source = g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), queue_tick, nullptr);
}

// Puts the client at the end of the start queue.
void enqueue_start(qv_client_t *c, qvproc_caller who)
{
    set_phase(c, QV_START_QUEUED);
    start_queue.push_back({c->serial, who});
    qv_emit_client(QV_EV_QUEUED, c->index);
    arm_queue();
}

// Drops the pacing timer once nobody waits any more.
void queue_emptied()
{
    if (!start_queue.empty() || queue_source == 0)
        return;
    g_source_remove(queue_source);
    queue_source = 0;
}

// Empties the start queue: nothing more starts from it.
void clear_queue()
{
    for (const queued_start &q : start_queue) {
        const int idx = qv_client_find_serial(q.serial);
        if (idx >= 0 && qv_client_list[idx].start_phase == QV_START_QUEUED)
            set_phase(&qv_client_list[idx], QV_START_IDLE);
    }
    start_queue.clear();
    queue_emptied();
}

// The restart timer's callback: one check, and the time of the next.
gboolean restart_timer_callback(gpointer data)
{
    qvproc_restart_check(data);
    return G_SOURCE_CONTINUE;
}

} // namespace

namespace qvproc_internal
{

// The host label for messages; a client may have none.
const char *host_of(const qv_client_t *c)
{
    return c->hostname != nullptr ? c->hostname : "(none)";
}

// Ends the client's first-second check, if it has one: its timer goes (unless
// it is the one running) and the caller that started it is returned.
bool end_check(qv_client_t *c, qvproc_caller *who)
{
    auto it = checks.find(c->serial);
    if (c->start_phase == QV_START_CHECKING)
        set_phase(c, QV_START_IDLE);
    if (it == checks.end())
        return false;
    if (it->second.tag != 0)
        g_source_remove(it->second.tag);
    if (who != nullptr)
        *who = it->second.who;
    checks.erase(it);
    return true;
}

// Takes the client out of the start queue: true when it was waiting there.
bool dequeue_start(qv_client_t *c)
{
    if (c->start_phase != QV_START_QUEUED)
        return false;
    set_phase(c, QV_START_IDLE);
    const unsigned serial = c->serial;
    std::erase_if(start_queue, [serial](const queued_start &q) { return q.serial == serial; });
    queue_emptied();
    return true;
}

} // namespace qvproc_internal

// Empties the start queue and terminates every client that has a process;
// waits for none of them.
void cleanup()
{
    clear_queue();
    for (int i = 0; i <= qv_client_idx; i++) {
        dbgc(i, QV_LVL_DIAG, "cleanup(): checking client %d..\n", i);
        qv_client_t *c = &qv_client_list[i];
        if (runs_process(c)) {
            dbgc(i, QV_LVL_DIAG, "cleanup(): client %d alive, terminating..\n", i);
            qvproc_client_terminate(c);
        }
    }
}

// The client start sequence: spawn, then the first-second check, which marks
// the client Working (with its watch) or, when the child dies first, leaves it
// Crashed as child-exit handling set it, after the caller's own line.
void qvproc_start_sequence(int idx, qvproc_caller who)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    qv_rc rc = qvproc_client_spawn(c);
    if (rc != QV_RC_OK) {
        dbgc(idx, QV_LVL_ERROR, _("Error spawning child! (client %d (%s), rc=%d)\n"), idx,
             host_of(c), static_cast<int>(rc));
        return;
    }
    if (c->pid == -1) {
        // No process at all: a crash at once, restarted after the delay.
        qv_client_set_died(idx, static_cast<int>(qvproc_clock(nullptr)));
        const bool entered = loop_note_crash(c);
        qv_client_set_state(idx, QV_STATE_CRASHED);
        report_already_exited(idx, who);
        if (entered)
            loop_entered(idx);
        return;
    }
    loop_started(c);
    qv_emit_client(QV_EV_PROC_STARTED, idx, 0, who == QVPROC_RESTART_CHECK ? 1 : 0);
    end_check(c, nullptr);
    set_phase(c, QV_START_CHECKING);
    const guint tag = g_timeout_add(static_cast<guint>(qvproc_check_ms), start_check_callback,
                                    GUINT_TO_POINTER(c->serial));
    checks[c->serial] = start_check{who, tag};
}

int qvproc_queue_length()
{
    return static_cast<int>(start_queue.size());
}

// The user's Start: a Stopped or Crashed client with a command is started at once.
void qvproc_user_start(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || c->computer != 0)
        return; // a copy is started by its own engine
    if (!qv_client_startable(c)) {
        dbgc(idx, QV_LVL_INFO, _("Client %d (%s) is already started.\n"), idx, host_of(c));
        return;
    }
    if (c->state == QV_STATE_STOPPING) {
        start_after_stop(idx, c);
        return;
    }
    qv_client_set_user_stopped(idx, 0);
    qvproc_child_of(c->serial).restart_pending = 0;
    loop_user_start(c);
    if (c->seticmd == nullptr) {
        dbgc(idx, QV_LVL_ERROR, _("popup_handler(spawn): No command was set! (rc=%d)\n"),
             QV_RC_NO_COMMAND);
        return;
    }
    qvproc_start_sequence(idx, QVPROC_BY_USER);
}

// The user's Stop: a queued client leaves the queue, a Crashed one only becomes
// Stopped; any other running one (one in its first second included) is
// terminated: Stopping until its process has ended, then Stopped (Not
// responding when no signal reaches it). A Stop of a client already stopping
// only drops a Start that waits for its end.
void qvproc_user_stop(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || c->computer != 0)
        return;
    qvproc_child_of(c->serial).restart_pending = 0;
    const bool queued = dequeue_start(c);
    const bool checking = c->start_phase == QV_START_CHECKING;
    if (!queued && !checking && (c->state == QV_STATE_STOPPED || c->state == QV_STATE_STOPPING)) {
        dbgc(idx, QV_LVL_INFO, _("Client %d (%s) is already stopped.\n"), idx, host_of(c));
        return;
    }
    qv_client_set_user_stopped(idx, 1);
    int state = QV_STATE_STOPPED;
    if (!queued && (checking || c->state != QV_STATE_CRASHED)) {
        qv_rc rc = qvproc_client_terminate(c);
        if (rc != QV_RC_OK) {
            dbgc(idx, QV_LVL_WARN,
                 _("popup_handler(terminate): couldn't kill child #%d, (rc=%d)\n"), idx,
                 static_cast<int>(rc));
            state = QV_STATE_NOT_RESPONDING;
        } else if (c->pid > 0) {
            state = QV_STATE_STOPPING;
        }
    }
    qv_client_set_state(idx, state);
}

// Start all: every Stopped or Crashed client that has a command joins the
// start queue, in table order.
void qvproc_start_all()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = qv_client_get(i);
        if (c == nullptr || c->computer != 0)
            continue; // another computer's: its engine's own Start all and Stop all
        if (!qv_client_startable(c)) {
            dbgc(i, QV_LVL_INFO, _("Client %d (%s) is already started.\n"), i, host_of(c));
            continue;
        }
        if (!has_command(i, c, QVPROC_ALL))
            continue;
        if (c->state == QV_STATE_STOPPING) {
            start_after_stop(i, c);
            continue;
        }
        c->pid = 0;
        qv_client_set_user_stopped(i, 0);
        loop_user_start(c);
        enqueue_start(c, QVPROC_ALL);
    }
}

// Stop all: a client still waiting in the start queue leaves it and is
// Stopped; every client with a process is marked stopped by the user and
// terminated: Stopping, and Stopped when its child is reaped.
void qvproc_stop_all()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = qv_client_get(i);
        if (c == nullptr || c->computer != 0)
            continue; // another computer's: its engine's own Start all and Stop all
        qvproc_child_of(c->serial).restart_pending = 0;
        if (dequeue_start(c)) {
            qv_client_set_user_stopped(i, 1);
            qv_client_set_state(i, QV_STATE_STOPPED);
            continue;
        }
        if (c->pid <= 0)
            continue;
        qv_client_set_user_stopped(i, 1);
        if (c->state == QV_STATE_STOPPING)
            continue; // its stop is under way
        if (qvproc_client_terminate(c) == QV_RC_OK && c->pid > 0)
            qv_client_set_state(i, QV_STATE_STOPPING);
    }
}

// Every 10 seconds: ends the crash loops of clients that have run long
// enough without a crash, and queues the restart of each crashed client whose
// wait has passed (strictly more than delay seconds, or its crash loop's
// wait; the clock read anew per client).
int qvproc_restart_check(void * /*data*/)
{
    next_restart_tick = qvproc_clock(nullptr) + QVPROC_RESTART_PERIOD_S;
    for (int i = 0; i <= qv_client_idx; i++) {
        qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0)
            continue; // restarted, if at all, by its own engine
        loop_check(i);
        if (c->died == 0 || c->user_stopped != 0 || c->start_phase != QV_START_IDLE ||
            c->suspend.stopped != 0)
            continue;
        if (c->autores == 0) // "Restart upon crash?" off: Crashed until a Start
            continue;
        long long now = static_cast<long long>(qvproc_clock(nullptr));
        if (now - c->died <= qvproc_restart_wait(c))
            continue;
        if (!has_command(i, c, QVPROC_RESTART_CHECK)) {
            qv_client_set_died(i, 0); // nothing to restart: say so once, not every tick
            continue;
        }
        c->pid = 0;
        enqueue_start(c, QVPROC_RESTART_CHECK);
    }
    return 1;
}

// Registers the restart check with the main loop, every 10 seconds.
void qvproc_restart_timer_start()
{
    next_restart_tick = qvproc_clock(nullptr) + QVPROC_RESTART_PERIOD_S;
    g_timeout_add(QVPROC_RESTART_PERIOD_S * 1000, restart_timer_callback, nullptr);
}

time_t qvproc_next_restart_check()
{
    return next_restart_tick;
}

void qvproc_follow_restart_check(time_t when)
{
    next_restart_tick = when;
}

// Restart: a client with a process, or on its way to one, is stopped (its
// SIGINT, hang-up and SIGKILL as any Stop) and started again once its
// process has ended, so that the new process never meets the old one; a
// client without one is started at once.
void qvproc_restart(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || c->computer != 0)
        return;
    dbgc(idx, QV_LVL_INFO, _("Restarting client %d (%s).\n"), idx, host_of(c));
    if (c->start_phase != QV_START_IDLE ||
        (c->state != QV_STATE_STOPPED && c->state != QV_STATE_STOPPING))
        qvproc_user_stop(idx);
    if (c->pid > 0) {
        qvproc_child_of(c->serial).restart_pending = 1; // child-exit handling starts it
        return;
    }
    qvproc_user_start(idx);
}

int qv_client_startable(const qv_client_t *c)
{
    return c->start_phase == QV_START_IDLE &&
           (c->state == QV_STATE_STOPPED || c->state == QV_STATE_CRASHED ||
            c->state == QV_STATE_STOPPING);
}
