// Crash loops: a client that crashes again and again is restarted less and
// less often instead of every `delay` for ever. After [restart] loop-crashes
// crashes within [restart] loop-minutes it is in a crash loop: each further
// restart waits twice as long as the last, from the larger of its delay and
// one minute, up to [restart] max-wait-minutes. A run of loop-minutes
// without a crash ends the loop, and so does a start by the user. Outside a
// loop the restart waits `delay`, as it always did.
#include <algorithm>

#include "core/core.h"
#include "core/proc_internal.h"

using namespace qvproc_internal;

namespace
{

constexpr int MIN_LOOP_WAIT_S = 60;

// Crashes of client c within the loop's minutes before `now`.
int recent_crashes(const qv_client_t *c, time_t now, int window_s)
{
    int n = 0;
    for (time_t t : qvproc_child_of(c->serial).crashes)
        if (t != 0 && now - t <= window_s)
            n++;
    return n;
}

// The wait of a loop's first restart, and of each one after it.
int first_wait(const qv_client_t *c)
{
    return std::max(c->delay, MIN_LOOP_WAIT_S);
}

int next_wait(const qv_client_t *c)
{
    const long long cap =
        static_cast<long long>(qvsettings_int("restart", "max-wait-minutes")) * 60;
    const long long doubled = std::min<long long>(2LL * c->loop.wait, cap);
    return static_cast<int>(std::max<long long>(doubled, c->delay));
}

// "6 crashes in 9 min": the crashes of the loop and the time they span.
std::string count_text(const qv_client_t *c)
{
    // TRANSLATORS: "6 crashes in 9 min": the crashes, then the time they span.
    return qv_text_printf(
        _("%s in %s"), qv_text_count(c->loop.loop_crashes, "%lld crash", "%lld crashes").c_str(),
        qv_text_duration(static_cast<double>(c->loop.loop_last - c->loop.loop_first),
                         QV_DURATION_ELAPSED)
            .c_str());
}

// Forgets the loop and the crashes behind it.
void forget(qv_client_t *c)
{
    const time_t run_since = c->loop.run_since;
    c->loop = qv_client_loop_t{};
    c->loop.run_since = run_since;
    qvproc_child &child = qvproc_child_of(c->serial);
    for (time_t &t : child.crashes)
        t = 0;
    child.next_crash = 0;
}

// The loop is over, said in the log and announced.
void leave(int idx, qv_client_t *c, int why)
{
    forget(c);
    if (why == QV_LOOP_RECOVERED)
        dbgc(idx, QV_LVL_INFO,
             _("Client %d (%s) left its crash loop: it ran %d min without a crash.\n"), idx,
             host_of(c), qvsettings_int("restart", "loop-minutes"));
    else
        dbgc(idx, QV_LVL_INFO, _("Client %d (%s) left its crash loop: started by the user.\n"), idx,
             host_of(c));
    qv_emit_client(QV_EV_CLIENT_CHANGED, idx, QV_F_CRASH_LOOP, why);
}

} // namespace

namespace qvproc_internal
{

bool loop_note_crash(qv_client_t *c)
{
    c->loop.run_since = 0;
    if (c->autores == 0)
        return false; // never restarted automatically: no loop to slow down
    const time_t now = qvproc_clock(nullptr);
    qv_client_loop_t &l = c->loop;
    qvproc_child &child = qvproc_child_of(c->serial);
    child.crashes[child.next_crash] = now;
    child.next_crash = (child.next_crash + 1) % QVPROC_LOOP_SLOTS;
    if (l.in_loop) {
        l.loop_crashes++;
        l.loop_last = now;
        l.wait = next_wait(c);
        return false;
    }
    const int window_s = qvsettings_int("restart", "loop-minutes") * 60;
    const int n = recent_crashes(c, now, window_s);
    if (n < qvsettings_int("restart", "loop-crashes"))
        return false;
    l.in_loop = 1;
    l.loop_crashes = n;
    l.loop_first = now;
    for (time_t t : child.crashes)
        if (t != 0 && now - t <= window_s)
            l.loop_first = std::min(l.loop_first, t);
    l.loop_last = now;
    l.wait = first_wait(c);
    return true;
}

void loop_entered(int idx)
{
    const qv_client_t *c = &qv_client_list[idx];
    dbgc(idx, QV_LVL_WARN,
         _("Client %d (%s) is in a crash loop: %s; each restart now waits twice as long as the "
           "last, from %s up to %d min.\n"),
         idx, host_of(c), count_text(c).c_str(), qv_text_countdown(c->loop.wait).c_str(),
         qvsettings_int("restart", "max-wait-minutes"));
    qv_emit_client(QV_EV_CLIENT_CHANGED, idx, QV_F_CRASH_LOOP, QV_LOOP_ENTERED);
}

void loop_started(qv_client_t *c)
{
    c->loop.run_since = qvproc_clock(nullptr);
}

void loop_user_start(qv_client_t *c)
{
    if (c->loop.in_loop)
        leave(c->index, c, QV_LOOP_CLEARED);
    else
        forget(c); // crashes before a start by the user count no more
}

void loop_check(int idx)
{
    qv_client_t *c = &qv_client_list[idx];
    if (!c->loop.in_loop || c->pid <= 0 || c->loop.run_since == 0 || c->user_stopped != 0)
        return;
    const long long ran = static_cast<long long>(qvproc_clock(nullptr) - c->loop.run_since);
    if (ran >= qvsettings_int("restart", "loop-minutes") * 60LL)
        leave(idx, c, QV_LOOP_RECOVERED);
}

} // namespace qvproc_internal

long long qvproc_restart_wait(const qv_client_t *c)
{
    return c->loop.in_loop ? c->loop.wait : c->delay;
}

std::string qvproc_loop_text(const qv_client_t *c)
{
    if (!c->loop.in_loop)
        return std::string();
    return qv_text_printf(_("crash loop: %s"), count_text(c).c_str());
}
