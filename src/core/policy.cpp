// The computing preferences: when the local clients may work. Each is off
// by default: suspend while the computer is in use (until it has been idle
// for some minutes), suspend while on battery, run only between two times of
// day (crossing midnight allowed). What the computer is doing (its idle time,
// its power source) is told by watchers above the core; the decision, on a
// clock the tests drive, is made here and handed to the suspension.
#include <cstdio>
#include <cstring>

#include "core/core.h"

time_t (*qvpolicy_clock)(time_t *) = time;

namespace
{

constexpr int CHECK_PERIOD_S = 2;

int on_battery = -1;    // -1: not known (no power watcher, or it has not answered)
gint64 idle_us = -1;    // time since the last input; -1: not known
guint check_source = 0; // the check of the hours, while they are a preference
bool started = false;   // qvpolicy_start was called: the check may run

// The local time of day of `now`, in minutes since midnight.
int minute_of_day(time_t now)
{
    struct tm tm {
    };
    localtime_r(&now, &tm);
    return tm.tm_hour * 60 + tm.tm_min;
}

// Whether minute m of the day falls within [from, to), a window that may
// cross midnight; from == to is no window at all (always within).
bool within(int m, int from, int to)
{
    if (from == to)
        return true;
    if (from < to)
        return m >= from && m < to;
    return m >= from || m < to;
}

std::string hhmm(int minutes)
{
    char buf[8];
    (void)snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60 % 24, minutes % 60);
    return buf;
}

// The time setting of the window (group computing), or its default when it
// is not a time (said once in the log).
int window_end(const char *key, int fallback)
{
    const int m = qvpolicy_parse_time(qvsettings_text("computing", key).c_str());
    if (m >= 0)
        return m;
    qvsettings_damaged("computing", key, _("not a time of day as HH:MM"));
    return fallback;
}

// A computing preference was changed (in the Preferences window): decided anew at once.
void setting_listener(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_SETTING && ev.group != nullptr && strcmp(ev.group, "computing") == 0)
        qvpolicy_update();
}

gboolean check_tick(gpointer /*data*/)
{
    qvpolicy_update();
    return check_source != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Only the hours change with time alone (the battery and the idle time are
// told as they change): the check runs while "only between" is on.
void follow_the_clock(bool hours)
{
    if (hours && started && check_source == 0) {
        check_source = g_timeout_add_seconds(CHECK_PERIOD_S, check_tick, nullptr);
    } else if (!hours && check_source != 0) {
        g_source_remove(check_source);
        check_source = 0;
    }
}

} // namespace

int qvpolicy_parse_time(const char *text)
{
    return qvsettings_parse_time(text); // the settings' own rule, which they check it by
}

qvpolicy_prefs qvpolicy_read()
{
    qvpolicy_prefs p;
    p.in_use = qvsettings_bool("computing", "suspend-in-use") != 0;
    p.idle_minutes = qvsettings_int("computing", "idle-minutes");
    p.battery = qvsettings_bool("computing", "suspend-on-battery") != 0;
    p.hours = qvsettings_bool("computing", "hours-only") != 0;
    p.from = window_end("hours-from", p.from);
    p.to = window_end("hours-to", p.to);
    return p;
}

int qvpolicy_reasons(const qvpolicy_prefs &p, time_t now, int battery, gint64 idle)
{
    int reasons = 0;
    if (p.battery && battery == 1)
        reasons |= QV_SUSPEND_BATTERY;
    if (p.in_use && idle >= 0 &&
        idle < static_cast<gint64>(p.idle_minutes) * 60 * G_GINT64_CONSTANT(1000000))
        reasons |= QV_SUSPEND_IN_USE;
    if (p.hours && !within(minute_of_day(now), p.from, p.to))
        reasons |= QV_SUSPEND_HOURS;
    return reasons;
}

std::string qvpolicy_hours_note(const qvpolicy_prefs &p)
{
    // TRANSLATORS: the hours the clients may run, from-until, then when they resume.
    return qv_text_printf(_("outside %s–%s, resumes at %s"), hhmm(p.from).c_str(),
                          hhmm(p.to).c_str(), hhmm(p.from).c_str());
}

void qvpolicy_set_on_battery(int on)
{
    if (on == on_battery)
        return;
    on_battery = on;
    dbg(QV_LVL_DIAG, "Power: %s.\n", on == 1 ? "on battery" : on == 0 ? "on mains" : "not known");
    qvpolicy_update();
}

void qvpolicy_set_idle(gint64 us)
{
    idle_us = us;
    qvpolicy_update();
}

int qvpolicy_wants_idle()
{
    return qvsettings_bool("computing", "suspend-in-use");
}

void qvpolicy_update()
{
    const qvpolicy_prefs p = qvpolicy_read();
    follow_the_clock(p.hours);
    qvsuspend_set_policy(qvpolicy_reasons(p, qvpolicy_clock(nullptr), on_battery, idle_us));
}

void qvpolicy_start()
{
    started = true;
    qv_listen(QV_STAGE_FACTS, setting_listener, nullptr);
    qvpolicy_update();
}

void qvpolicy_reset()
{
    on_battery = -1;
    idle_us = -1;
    started = false;
    if (check_source != 0)
        g_source_remove(check_source);
    check_source = 0;
    qv_unlisten(setting_listener, nullptr);
    qvpolicy_clock = time;
}
