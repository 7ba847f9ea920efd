// Why and when: what quorvane knows about each client's process beyond its
// state (how its last process ended, when it will be restarted, whether its
// progress has stopped), put into a few words for the list's Note column, the
// details window's Process section and the log.
//
// The facts live in each client's record, so they move with it when an
// earlier client is removed. Nothing here touches the window: the window
// asks for the texts.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>

#include <sys/wait.h>

#include "core/core.h"

gint64 (*qvfacts_clock)() = qv_boot_clock_us;

namespace
{

constexpr gint64 US = G_GINT64_CONSTANT(1000000);

// Appends one part to a note, after a separator when the note has one. A
// later part that does not fit whole is left out; the first is cut to fit.
void note_add(char *buf, size_t len, const char *part)
{
    const size_t used = strlen(buf);
    const char *sep = used > 0 ? QVFACTS_NOTE_SEP : "";
    if (part[0] == '\0' || (used > 0 && used + strlen(sep) + strlen(part) >= len))
        return;
    (void)snprintf(buf + used, len - used, "%s%s", sep, part);
}

} // namespace

// The command's first word, as the spawn splits it (at spaces only), is a
// program called ssh, wherever it lies.
int qvfacts_runs_ssh(const char *cmd)
{
    if (cmd == nullptr)
        return false;
    while (*cmd == ' ')
        cmd++;
    size_t n = strcspn(cmd, " ");
    const char *slash = static_cast<const char *>(memrchr(cmd, '/', n));
    const char *name = slash != nullptr ? slash + 1 : cmd;
    return static_cast<size_t>(cmd + n - name) == 3 && strncmp(name, "ssh", 3) == 0 ? 1 : 0;
}

namespace
{
// A cause's words (marked with N_()): in the user's language for people,
// else the English ones the history keeps, whatever the language.
const char *cause_words(int for_people, const char *english) __attribute__((format_arg(2)));
const char *cause_words(int for_people, const char *english)
{
    return for_people != 0 ? _(english) : english;
}

// The name of a signal as the system spells it, SIG prefix included.
void signal_name(char *buf, size_t len, int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr)
        (void)snprintf(buf, len, "SIG%s", abbrev);
    else
        (void)snprintf(buf, len, _("signal %d"), sig);
}

// A wall-clock time as the user reads it: the time of day when it is today,
// else the date as well.
void local_time_text(char *buf, size_t len, time_t when)
{
    (void)g_strlcpy(buf, qv_text_when(when, qvproc_wall_clock(nullptr)).c_str(), len);
}

// Time gone by, from microseconds of the monotonic clock.
std::string elapsed_text(gint64 us)
{
    const gint64 whole_seconds = us / US; // time gone by counts whole seconds
    return qv_text_duration(static_cast<double>(whole_seconds), QV_DURATION_ELAPSED);
}

// The longest cause the note shows, in bytes; the whole one is in the
// note's tooltip and the Process section.
constexpr size_t SHORT_CAUSE_MAX = 60;

// Cuts text to at most n bytes, not inside a UTF-8 sequence, marked with "…".
void cut_text(char *text, size_t n)
{
    if (strlen(text) <= n)
        return;
    size_t at = n - 3; // room for the ellipsis
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        at--;
    memcpy(text + at, "\xe2\x80\xa6", 4);
}

// The cause of client c's last exit, in words: whole, or short for the
// note: ssh's reason without the sentence around it ("ssh failed:
// Connection refused" for "ssh: connect to host alpha port 22: Connection
// refused"), and nothing longer than the note has room for.
void last_cause(char *buf, size_t len, const qv_client_t *c, bool whole = true)
{
    const qv_client_facts_t &f = c->facts;
    const char *line = c->last_line;
    if (!whole && qvfacts_ssh_failed(f.exit_status, f.exec_errno, c->seticmd)) {
        const char *reason = g_strrstr(line, ": ");
        if (reason != nullptr && reason[2] != '\0')
            line = reason + 2;
    }
    qvfacts_exit_cause(buf, len, f.exit_status, f.exec_errno, c->seticmd, line);
    if (!whole)
        cut_text(buf, std::min(len - 1, SHORT_CAUSE_MAX));
}

// Whether client c has a process now.
bool running(const qv_client_t *c)
{
    return c->pid > 0;
}

// Whether client c's process has come through its first second and runs.
bool settled_running(const qv_client_t *c)
{
    return running(c) && c->start_phase == QV_START_IDLE;
}

// Why client c has no restart ahead, for the details window.
const char *no_restart_reason(const qv_client_t *c)
{
    if (c->user_stopped != 0)
        return _("none: stopped by the user");
    if (c->autores == 0)
        return _("none: automatic restart off");
    if (running(c))
        return _("none: running");
    return _("none");
}

// The crash line of the log: the client, the cause and its restart.
void report_crash(int idx, const qv_client_t *c)
{
    char cause[256];
    last_cause(cause, sizeof cause, c);
    const char *host = c->hostname != nullptr ? c->hostname : _("(none)");
    long long left = qvfacts_restart_in(c);
    if (left < 0 && c->autores == 0) {
        dbgc(idx, QV_LVL_WARN,
             _("Client %d (%s) crashed: %s; not restarted: automatic restart off.\n"), idx, host,
             cause);
        return;
    }
    if (left < 0) {
        dbgc(idx, QV_LVL_WARN,
             _("Client %d (%s) crashed: %s; not restarted: no restart pending.\n"), idx, host,
             cause);
        return;
    }
    char at[64];
    local_time_text(at, sizeof at, qvproc_wall_clock(nullptr) + static_cast<time_t>(left));
    dbgc(idx, QV_LVL_WARN, _("Client %d (%s) crashed: %s; restart in %s (at %s).\n"), idx, host,
         cause, qv_text_countdown(left).c_str(), at);
}

} // namespace

void qvfacts_listener(const qv_event_t &ev, void * /*data*/)
{
    if (qv_client_is_copy(ev.idx))
        return; // its facts come worked out from its own engine
    switch (ev.kind) {
    case QV_EV_PROC_STARTED: qvfacts_spawned(&qv_client_list[ev.idx], ev.status); break;
    case QV_EV_PROC_EXITED:
        qvfacts_reaped(ev.idx, ev.status,
                       qvproc_child_of(qv_client_list[ev.idx].serial).exec_failed);
        break;
    case QV_EV_EXIT_REPORTED: qvfacts_report_exit(ev.idx); break;
    case QV_EV_OUTPUT: qvfacts_output(ev.idx); break;
    case QV_EV_CLIENT_CHANGED:
        if (ev.fields & QV_F_COMPLETED)
            qvfacts_completed(ev.idx, qv_client_list[ev.idx].completed);
        break;
    default: break;
    }
}

namespace
{
// The facts hear every event before anything else: registered as the
// program starts, before any listener of the layers above.
[[maybe_unused]] const bool facts_listening =
    (qv_listen(QV_STAGE_FACTS, qvfacts_listener, nullptr), true);
} // namespace

void qvfacts_spawned(qv_client_t *c, int automatic)
{
    qv_client_facts_t &f = c->facts;
    f.started_at = qvproc_wall_clock(nullptr);
    f.started_mono = qvfacts_clock();
    f.heard_work = qvsuspend_work_clock(c);
    if (automatic)
        f.restarts++;
    // A new process: nothing said yet, and its progress is judged afresh
    // (a restarted client resumes its unit from a checkpoint).
    f.output_mono = 0;
    f.unit_open = 0;
    f.reported = 0.0F;
    f.mark_mono = 0;
    f.pace = 0;
}

void qvfacts_reaped(int idx, int wait_status, int exec_errno)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    qv_client_facts_t &f = c->facts;
    f.exited = 1;
    f.ended_at = qvproc_wall_clock(nullptr);
    f.exit_status = wait_status;
    f.exec_errno = exec_errno;
    f.unit_open = 0;
}

void qvfacts_report_exit(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c != nullptr && c->user_stopped == 0 && c->facts.exited)
        report_crash(idx, c);
}

void qvfacts_output(int idx)
{
    if (idx < 0 || idx > qv_client_idx)
        return;
    qv_client_list[idx].facts.output_mono = qvfacts_clock();
    qv_client_list[idx].facts.heard_work = qvsuspend_work_clock(&qv_client_list[idx]);
}

// Progress is what a client reports of its current work unit: a new unit
// (0%) sets the first mark, every report further on sets the next and
// widens the pace to the longest gap seen; the unit's end (100%) leaves
// nothing to wait for. Download progress while transferring is not the
// unit's, and a report that goes no further on is no progress.
void qvfacts_completed(int idx, float percent)
{
    if (idx < 0 || idx > qv_client_idx || std::isnan(percent))
        return;
    qv_client_t *c = &qv_client_list[idx];
    qv_client_facts_t &f = c->facts;
    const gint64 now = qvsuspend_work_clock(c); // suspended time is no gap between reports
    if (percent <= 0.0F) {
        f.unit_open = 0;
        f.reported = 0.0F;
        f.mark_mono = now;
        f.pace = 0;
        return;
    }
    if (c->state == QV_STATE_TRANSFERRING)
        return;
    if (percent >= 100.0F) {
        f.unit_open = 0;
        f.mark_mono = 0;
        f.pace = 0;
        return;
    }
    if (f.unit_open && percent <= f.reported)
        return;
    if (f.mark_mono != 0 && now - f.mark_mono > f.pace)
        f.pace = now - f.mark_mono;
    f.mark_mono = now;
    f.unit_open = 1;
    f.reported = percent;
}

void qvfacts_exit_cause(char *buf, size_t len, int wait_status, int exec_errno, const char *cmd,
                        const char *last_line, int for_people)
{
    if (len == 0)
        return;
    if (exec_errno != 0) {
        (void)snprintf(buf, len, cause_words(for_people, N_("could not run: %s")),
                       strerror(exec_errno));
        return;
    }
    if (WIFSIGNALED(wait_status)) {
        char name[32];
        signal_name(name, sizeof name, WTERMSIG(wait_status));
        (void)snprintf(buf, len, cause_words(for_people, N_("killed by %s")), name);
        return;
    }
    if (!WIFEXITED(wait_status)) {
        (void)snprintf(buf, len, cause_words(for_people, N_("ended (status %d)")), wait_status);
        return;
    }
    const int code = WEXITSTATUS(wait_status);
    // ssh's own last words say why it failed.
    if (qvfacts_ssh_failed(wait_status, exec_errno, cmd)) {
        if (last_line != nullptr && last_line[0] != '\0')
            (void)snprintf(buf, len, cause_words(for_people, N_("ssh failed: %s")), last_line);
        else
            (void)snprintf(buf, len, "%s", cause_words(for_people, N_("ssh failed: exit 255")));
        return;
    }
    (void)snprintf(buf, len, cause_words(for_people, N_("exit %d")), code);
}

// ssh ends with 255 when it fails itself (refused, unknown host, key
// rejected); any other status is the remote command's own.
int qvfacts_ssh_failed(int wait_status, int exec_errno, const char *cmd)
{
    return exec_errno == 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 255 &&
           qvfacts_runs_ssh(cmd) != 0;
}

// The restart check takes a crashed client at its first tick that falls
// more than `delay` whole seconds after the death, that is at or after
// died + delay + 1; ticks come every 10 seconds from the next one.
long long qvfacts_restart_in(const qv_client_t *c)
{
    if (c->died == 0 || c->user_stopped != 0 || c->autores == 0 || running(c))
        return -1;
    if (c->start_phase == QV_START_QUEUED)
        return 0; // taken by the check, waiting its turn to start
    const long long now = static_cast<long long>(qvproc_clock(nullptr));
    const long long due = static_cast<long long>(c->died) + qvproc_restart_wait(c) + 1;
    long long tick = static_cast<long long>(qvproc_next_restart_check());
    if (tick < now)
        tick = now; // not registered yet, or late: it runs as soon as it can
    if (tick < due)
        tick += (due - tick + QVPROC_RESTART_PERIOD_S - 1) / QVPROC_RESTART_PERIOD_S *
                QVPROC_RESTART_PERIOD_S;
    return tick - now;
}

long long qvfacts_stalled_for(const qv_client_t *c)
{
    const qv_client_facts_t &f = c->facts;
    if (!running(c) || c->user_stopped != 0 || c->state != QV_STATE_WORKING || !f.unit_open)
        return -1; // a suspended client is not Working: it is not expected to make progress
    const gint64 quiet = qvsuspend_work_clock(c) - f.mark_mono;
    gint64 limit = QVFACTS_STALL_UNKNOWN_S * US;
    if (f.pace > 0) {
        limit = QVFACTS_STALL_FACTOR * f.pace;
        if (limit < QVFACTS_STALL_FLOOR_S * US)
            limit = QVFACTS_STALL_FLOOR_S * US;
    }
    return quiet >= limit ? quiet / US : -1;
}

// A stall's or a silence's text, "no progress for 40 min", from how long
// it has lasted (negative: none, and the text is empty).
namespace
{
int quiet_text(long long quiet, const char *format, char *buf, size_t len)
{
    if (len > 0)
        buf[0] = '\0';
    if (quiet < 0)
        return 0;
    (void)snprintf(buf, len, format,
                   qv_text_duration(static_cast<double>(quiet), QV_DURATION_ELAPSED).c_str());
    return 1;
}
} // namespace

int qvfacts_stall_text(const qv_client_t *c, char *buf, size_t len)
{
    return quiet_text(qvfacts_stalled_for(c), _("no progress for %s"), buf, len);
}

long long qvfacts_silent_for(const qv_client_t *c)
{
    // A suspended client says nothing, and its suspended time is no silence.
    if (!settled_running(c) || c->user_stopped != 0 || c->suspend.stopped != 0)
        return -1;
    const qv_client_facts_t &f = c->facts;
    if (f.started_mono == 0)
        return -1;
    const gint64 quiet = qvsuspend_work_clock(c) - f.heard_work;
    const gint64 limit = static_cast<gint64>(qvsettings_int("watch", "silence-minutes")) * 60 * US;
    return quiet >= limit ? quiet / US : -1;
}

int qvfacts_silence_text(const qv_client_t *c, char *buf, size_t len)
{
    return quiet_text(qvfacts_silent_for(c), _("no output for %s"), buf, len);
}

int qvfacts_trouble(const qv_client_t *c)
{
    if (c->state == QV_STATE_CRASHED || c->state == QV_STATE_NOT_RESPONDING ||
        c->state == QV_STATE_WAITING)
        return 1;
    return (c->loop.in_loop && c->user_stopped == 0) || qvfacts_stalled_for(c) >= 0 ||
           qvfacts_silent_for(c) >= 0;
}

int (*qvfacts_time_left_text)(int idx, char *buf, size_t len) = nullptr;

namespace
{
// "server down · retry at 14:32": the client waits for its server, and tries
// again at the time it named (left out once that time has passed).
void waiting_text(char *buf, size_t len, const qv_client_t *c)
{
    note_add(buf, len, _("server down"));
    const time_t now = qvproc_wall_clock(nullptr);
    if (c->retry_at == 0 || c->retry_at <= now)
        return;
    // To the minute, as the client counts its wait; the date too when the
    // retry falls on another day.
    const auto at = static_cast<time_t>(c->retry_at);
    struct tm at_tm = {};
    struct tm now_tm = {};
    if (localtime_r(&at, &at_tm) == nullptr || localtime_r(&now, &now_tm) == nullptr)
        return;
    const bool today = at_tm.tm_year == now_tm.tm_year && at_tm.tm_yday == now_tm.tm_yday;
    char when[64];
    if (strftime(when, sizeof when, today ? "%H:%M" : "%Y-%m-%d %H:%M", &at_tm) == 0)
        return;
    char part[128];
    (void)snprintf(part, sizeof part, _("retry at %s"), when);
    note_add(buf, len, part);
}
} // namespace

qv_rc qv_client_note(int idx, char *buf, size_t len, int whole)
{
    if (len == 0)
        return QV_RC_OK;
    buf[0] = '\0';
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    char part[256];
    if (c->state == QV_STATE_STOPPING) { // until its process has ended
        note_add(buf, len, _("stopping"));
        const long long kill_in = qvproc_kill_in(c);
        if (kill_in >= 0) {
            (void)snprintf(part, sizeof part, _("killed in %s"),
                           qv_text_countdown(kill_in).c_str());
            note_add(buf, len, part);
        }
        return QV_RC_OK;
    }
    if (c->user_stopped != 0)
        return QV_RC_OK; // stopped by the user: nothing to explain
    // What comes next first: the loop, the start under way or the countdown.
    note_add(buf, len, qvproc_loop_text(c).c_str());
    const long long left = qvfacts_restart_in(c);
    if (c->start_phase != QV_START_IDLE) {
        note_add(buf, len, _("starting…"));
    } else if (left >= 0) {
        (void)snprintf(part, sizeof part, _("restart in %s"), qv_text_countdown(left).c_str());
        note_add(buf, len, part);
    } else if (!running(c) && c->died != 0 && c->autores == 0) {
        note_add(buf, len, _("automatic restart off"));
    }
    // Why a running client waits, and until when.
    if (running(c) && c->state == QV_STATE_WAITING)
        waiting_text(buf, len, c);
    // Then why it ended, while it is not running again.
    if (!running(c) && c->facts.exited) {
        last_cause(part, sizeof part, c, whole != 0);
        note_add(buf, len, part);
    }
    // Then why it is suspended, or how the running client does.
    const std::string suspended = qvsuspend_note(c);
    if (!suspended.empty())
        note_add(buf, len, suspended.c_str());
    if (qvfacts_silence_text(c, part, sizeof part) || qvfacts_stall_text(c, part, sizeof part)) {
        note_add(buf, len, part);
    } else if (running(c) && c->state == QV_STATE_WORKING) {
        if (qvfacts_time_left_text != nullptr && qvfacts_time_left_text(idx, part, sizeof part))
            note_add(buf, len, part);
    }
    return QV_RC_OK;
}

qv_rc qvfacts_process_texts(int idx, qvfacts_process_t *out)
{
    *out = qvfacts_process_t{};
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    const qv_client_facts_t &f = c->facts;
    const gint64 now = qvfacts_clock();
    if (running(c)) {
        (void)snprintf(out->pid, sizeof out->pid, "%d", c->pid);
        (void)snprintf(out->running, sizeof out->running, "%s",
                       elapsed_text(now - f.started_mono).c_str());
    } else {
        (void)snprintf(out->pid, sizeof out->pid, "%s", _("not running"));
        (void)snprintf(out->running, sizeof out->running, "%s", _("not running"));
    }
    if (f.started_mono != 0)
        local_time_text(out->started, sizeof out->started, f.started_at);
    else
        (void)snprintf(out->started, sizeof out->started, "%s", _("never"));
    (void)snprintf(out->restarts, sizeof out->restarts, "%d", f.restarts);
    if (f.exited) {
        char cause[200];
        char at[64];
        last_cause(cause, sizeof cause, c);
        local_time_text(at, sizeof at, f.ended_at);
        (void)snprintf(out->last_exit, sizeof out->last_exit, _("%s, at %s"), cause, at);
    } else {
        (void)snprintf(out->last_exit, sizeof out->last_exit, "%s", _("none"));
    }
    long long left = qvfacts_restart_in(c);
    const std::string loop = qvproc_loop_text(c);
    if (left >= 0 && !loop.empty()) {
        (void)snprintf(out->next_restart, sizeof out->next_restart, _("in %s (%s)"),
                       qv_text_countdown(left).c_str(), loop.c_str());
    } else if (left >= 0) {
        (void)snprintf(out->next_restart, sizeof out->next_restart, _("in %s"),
                       qv_text_countdown(left).c_str());
    } else {
        (void)snprintf(out->next_restart, sizeof out->next_restart, "%s", no_restart_reason(c));
    }
    if (f.output_mono != 0) {
        (void)snprintf(out->last_output, sizeof out->last_output, _("%s ago"),
                       elapsed_text(now - f.output_mono).c_str());
    } else {
        (void)snprintf(out->last_output, sizeof out->last_output, "%s", _("none yet"));
    }
    return QV_RC_OK;
}
