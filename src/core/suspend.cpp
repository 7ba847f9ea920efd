// Suspending and resuming clients: the user's Suspend and Resume, the
// reasons of the computing preferences, the stop (SIGSTOP) and continue
// (SIGCONT) of a client's whole process group, and each client's work clock,
// which leaves its suspended time out.
//
// A client is suspended while any reason holds for it: the user's own, or one
// of the computing preferences (which hold for every local client). Only a
// client whose process is confirmed running is stopped; one that starts while
// a preference holds is stopped once its first second is over. A client run
// through ssh is never stopped: its ssh could be, but the remote client would
// go on working, and stopping ssh would only stall its connection.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "core/core.h"

namespace
{

int policy_reasons = 0;

// The states in which a client's process is at work (and so may be stopped).
bool at_work(int state)
{
    return state == QV_STATE_WORKING || state == QV_STATE_TRANSFERRING || state == QV_STATE_WAITING;
}

// Whether client c has a process that lived through its first second.
bool running(const qv_client_t *c)
{
    return c->pid > 0 && c->start_phase == QV_START_IDLE &&
           (c->suspend.stopped != 0 || at_work(c->state));
}

const char *host_of(const qv_client_t *c)
{
    return c->hostname != nullptr ? c->hostname : "(none)";
}

// Sends sig to client c's process group (its process alone if it has no
// group of its own): 0, or the errno of the failure.
int signal_group(const qv_client_t *c, int sig)
{
    const pid_t target = getpgid(c->pid) == c->pid ? -c->pid : c->pid;
    return kill(target, sig) == 0 ? 0 : errno;
}

// The reasons as the log says them, in the user's language.
std::string reasons_text(int reasons)
{
    std::string out;
    static const struct {
        int bit;
        const char *words;
    } words[] = {{QV_SUSPEND_USER, N_("suspended by you")},
                 {QV_SUSPEND_BATTERY, N_("on battery")},
                 {QV_SUSPEND_IN_USE, N_("computer in use")},
                 {QV_SUSPEND_HOURS, N_("outside its hours")}};
    for (const auto &w : words) {
        if ((reasons & w.bit) == 0)
            continue;
        if (!out.empty())
            out += ", ";
        out += _(w.words);
    }
    return out;
}

// Stops client idx's process group for `reasons`: true once it is stopped
// and its record (state and suspension) says so.
bool stop_group(int idx, const qv_client_t *c, int reasons)
{
    const int err = signal_group(c, SIGSTOP);
    if (err != 0) {
        dbgc(idx, QV_LVL_WARN, _("Could not suspend client %d (%s): %s.\n"), idx, host_of(c),
             strerror(err));
        return false;
    }
    qv_client_suspend_t s = c->suspend;
    s.stopped = 1;
    s.reasons = reasons;
    s.resume_state = c->state;
    s.since = qvfacts_clock();
    dbgc(idx, QV_LVL_INFO, _("Client %d (%s) suspended: %s.\n"), idx, host_of(c),
         reasons_text(reasons).c_str());
    qv_client_set_suspend(idx, s, QV_STATE_SUSPENDED);
    return true;
}

// Ends a suspension in its block: the time it lasted joins the client's
// suspended time.
void end_suspension(qv_client_suspend_t &s)
{
    if (s.stopped == 0)
        return;
    const gint64 now = qvfacts_clock();
    if (now > s.since)
        s.total += now - s.since;
    s.stopped = 0;
    s.reasons = 0;
    s.since = 0;
}

// Continues client idx's process group and gives it back the state it had.
void continue_group(int idx, const qv_client_t *c)
{
    const int err = signal_group(c, SIGCONT);
    if (err != 0)
        dbgc(idx, QV_LVL_WARN, _("Could not resume client %d (%s): %s.\n"), idx, host_of(c),
             strerror(err));
    qv_client_suspend_t s = c->suspend;
    end_suspension(s);
    dbgc(idx, QV_LVL_INFO, _("Client %d (%s) resumed.\n"), idx, host_of(c));
    qv_client_set_suspend(idx, s, s.resume_state);
}

} // namespace

int qvsuspend_possible(const qv_client_t *c)
{
    return qvfacts_runs_ssh(c->seticmd) ? 0 : 1;
}

// The reasons are English, marked with N_(): each place that shows them (the
// log, the pop-up menu's tooltips, the command line's answer) translates them.
const char *qvsuspend_refusal(const qv_client_t *c, int suspend)
{
    if (!qvsuspend_possible(c))
        return N_("it runs through ssh: the local ssh could be stopped, but the remote client "
                  "would keep running");
    if (!suspend) {
        if (c->suspend.by_user != 0)
            return nullptr;
        return c->suspend.stopped != 0 ? N_("the computing preferences keep it suspended")
                                       : N_("it is not suspended");
    }
    if (c->suspend.by_user != 0)
        return N_("it is already suspended");
    if (!running(c))
        return c->pid > 0 ? N_("it is still starting") : N_("it is not running");
    return nullptr;
}

qv_rc qvsuspend_by_user(int idx, int on)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || c->computer != 0)
        return QV_RC_BAD_INDEX;
    const char *why = qvsuspend_refusal(c, on);
    if (why != nullptr) {
        if (on)
            dbgc(idx, QV_LVL_INFO, _("Client %d (%s) not suspended: %s.\n"), idx, host_of(c),
                 _(why));
        else
            dbgc(idx, QV_LVL_INFO, _("Client %d (%s) not resumed: %s.\n"), idx, host_of(c), _(why));
        return 1;
    }
    c->suspend.by_user = on ? 1 : 0;
    qvsuspend_apply(idx);
    if (!on && c->suspend.stopped)
        dbgc(idx, QV_LVL_INFO, _("Client %d (%s) stays suspended: %s.\n"), idx, host_of(c),
             reasons_text(c->suspend.reasons).c_str());
    return QV_RC_OK;
}

void qvsuspend_set_policy(int reasons)
{
    reasons &= QV_SUSPEND_POLICY;
    if (reasons == policy_reasons)
        return;
    policy_reasons = reasons;
    for (int i = 0; i <= qv_client_idx; i++)
        qvsuspend_apply(i);
}

int qvsuspend_policy()
{
    return policy_reasons;
}

int qvsuspend_reasons(const qv_client_t *c)
{
    if (!qvsuspend_possible(c))
        return 0;
    return (c->suspend.by_user != 0 ? QV_SUSPEND_USER : 0) | policy_reasons;
}

void qvsuspend_apply(int idx)
{
    if (idx < 0 || idx > qv_client_idx)
        return;
    const qv_client_t *c = &qv_client_list[idx];
    if (c->computer != 0 || !running(c))
        return; // a copy is suspended by its own engine
    const int want = qvsuspend_reasons(c);
    const qv_client_suspend_t &s = c->suspend;
    if (want == 0 && s.stopped == 0)
        return;
    if (want != 0 && s.stopped != 0) {
        if (want == s.reasons)
            return;
        qv_client_suspend_t still = s; // still suspended, for other reasons
        still.reasons = want;
        qv_client_set_suspend(idx, still, c->state);
    } else if (want != 0) {
        (void)stop_group(idx, c, want);
    } else {
        continue_group(idx, c);
    }
}

void qvsuspend_release(qv_client_t *c)
{
    if (c->suspend.stopped != 0 && c->pid > 0)
        (void)signal_group(c, SIGCONT);
    end_suspension(c->suspend);
    c->suspend.by_user = 0;
}

void qvsuspend_reaped(qv_client_t *c)
{
    end_suspension(c->suspend);
    c->suspend.by_user = 0;
}

gint64 qvsuspend_work_at(const qv_client_t *c, gint64 now)
{
    const qv_client_suspend_t &s = c->suspend;
    gint64 paused = s.total;
    if (s.stopped != 0 && now > s.since)
        paused += now - s.since;
    return now - paused;
}

gint64 qvsuspend_work_clock(const qv_client_t *c)
{
    return qvsuspend_work_at(c, qvfacts_clock());
}

std::string qvsuspend_note(const qv_client_t *c)
{
    if (c->suspend.stopped == 0) {
        if (policy_reasons != 0 && !qvsuspend_possible(c) && c->pid > 0)
            return _("not suspended: runs through ssh");
        return std::string();
    }
    std::string out;
    const int r = c->suspend.reasons;
    auto add = [&out](const std::string &part) {
        if (!out.empty())
            out += QVFACTS_NOTE_SEP;
        out += part;
    };
    if (r & QV_SUSPEND_USER)
        add(_("suspended by you"));
    if (r & QV_SUSPEND_BATTERY)
        add(_("on battery"));
    if (r & QV_SUSPEND_IN_USE)
        add(_("computer in use"));
    if (r & QV_SUSPEND_HOURS)
        add(qvpolicy_hours_note(qvpolicy_read()));
    return out;
}
