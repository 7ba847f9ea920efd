// A client record as the link carries it between the engine and its views:
// each field under its key, the texts with whether they are there, the
// moments of the monotonic clock as their age, so that they mean the same on
// either side's clock.
#include <cstring>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "history/history.h"

namespace
{

// ---- the client record as the bus carries it

// One field of the record: its key on the bus and its bit.
struct text_field {
    const char *key;
    unsigned bit;
    char *qv_client_t::*member;
};
const text_field text_fields[] = {
    {"host", QV_F_HOSTNAME, &qv_client_t::hostname},
    {"cmd", QV_F_SETICMD, &qv_client_t::seticmd},
    {"account", QV_F_ACCOUNT, &qv_client_t::account},
    {"platform", QV_F_PLATFORM, &qv_client_t::platform},
    {"version", QV_F_VERSION, &qv_client_t::version},
    {"coords", QV_F_COORDS, &qv_client_t::coords},
    {"recdate", QV_F_RECDATE, &qv_client_t::recdate},
    {"source", QV_F_SOURCE, &qv_client_t::source},
    {"basefreq", QV_F_BASEFREQ, &qv_client_t::basefreq},
    {"task", QV_F_TASK, &qv_client_t::task},
};
struct int_field {
    const char *key;
    unsigned bit;
    int qv_client_t::*member;
};
const int_field int_fields[] = {
    {"autores", QV_F_AUTORES, &qv_client_t::autores},
    {"delay", QV_F_DELAY, &qv_client_t::delay},
    {"remove_work", QV_F_REMOVE_WORK, &qv_client_t::remove_work},
    {"died", QV_F_DIED, &qv_client_t::died},
    {"user_stopped", QV_F_USER_STOPPED, &qv_client_t::user_stopped},
    {"state", QV_F_STATE, &qv_client_t::state},
    {"fft_len", QV_F_FFT_LEN, &qv_client_t::fft_len},
    {"units_done", QV_F_UNITS_DONE, &qv_client_t::units_done},
    {"start_phase", QV_F_START_PHASE, &qv_client_t::start_phase},
    {"total_units", QV_F_TOTAL_UNITS, &qv_client_t::total_units},
    {"priority", QV_F_PRIORITY, &qv_client_t::priority},
};
struct float_field {
    const char *key;
    unsigned bit;
    float qv_client_t::*member;
};
const float_field float_fields[] = {
    {"completed", QV_F_COMPLETED, &qv_client_t::completed},
    {"dop_shift_rt", QV_F_DOP_SHIFT_RT, &qv_client_t::dop_shift_rt},
    {"last_shift", QV_F_LAST_SHIFT, &qv_client_t::last_shift},
    {"cpu_time", QV_F_CPU_TIME, &qv_client_t::cpu_time},
};

// A monotonic moment as its age now (microseconds), which means the same on
// another machine's clock; 0 (never) stays -1.
gint64 age_of(gint64 mono)
{
    return mono == 0 ? -1 : qvfacts_clock() - mono;
}
gint64 mono_of(gint64 age)
{
    return age < 0 ? 0 : qvfacts_clock() - age;
}

// A moment of a client's work clock (its time less what it spent
// suspended) as its age on that clock, and back; 0 (never) stays -1. The
// client's suspension is applied first, so that both ends agree on it.
gint64 work_age_of(const qv_client_t *c, gint64 work)
{
    return work == 0 ? -1 : qvsuspend_work_clock(c) - work;
}
gint64 work_of(const qv_client_t *c, gint64 age)
{
    return age < 0 ? 0 : qvsuspend_work_clock(c) - age;
}

// A client's suspension: who wants it, whether its processes are stopped and
// why, and the time it has spent so.
GVariant *suspend_variant(const qv_client_t *c)
{
    const qv_client_suspend_t &s = c->suspend;
    return g_variant_new("(iiiixx)", s.by_user, s.stopped, s.reasons, s.resume_state,
                         age_of(s.since), s.total);
}

void apply_suspend(qv_client_t *c, GVariant *v)
{
    gint32 by_user = 0;
    gint32 stopped = 0;
    gint32 reasons = 0;
    gint32 resume_state = 0;
    gint64 since_age = -1;
    gint64 total = 0;
    g_variant_get(v, "(iiiixx)", &by_user, &stopped, &reasons, &resume_state, &since_age, &total);
    qv_client_suspend_t &s = c->suspend;
    s.by_user = by_user;
    s.stopped = stopped;
    s.reasons = reasons;
    s.resume_state = resume_state;
    s.since = mono_of(since_age);
    s.total = total;
}

// A client's crash loop, and its Restart under way.
GVariant *loop_variant(const qv_client_t *c)
{
    const qv_client_loop_t &l = c->loop;
    return g_variant_new("(iixxixi)", l.in_loop, l.loop_crashes, static_cast<gint64>(l.loop_first),
                         static_cast<gint64>(l.loop_last), l.wait, static_cast<gint64>(l.run_since),
                         c->restart_pending);
}

void apply_loop(qv_client_t *c, GVariant *v)
{
    gint32 in_loop = 0;
    gint32 crashes = 0;
    gint64 first = 0;
    gint64 last = 0;
    gint32 wait = 0;
    gint64 since = 0;
    gint32 pending = 0;
    g_variant_get(v, "(iixxixi)", &in_loop, &crashes, &first, &last, &wait, &since, &pending);
    qv_client_loop_t &l = c->loop;
    l.in_loop = in_loop;
    l.loop_crashes = crashes;
    l.loop_first = static_cast<time_t>(first);
    l.loop_last = static_cast<time_t>(last);
    l.wait = wait;
    l.run_since = static_cast<time_t>(since);
    c->restart_pending = pending;
}

GVariant *facts_variant(const qv_client_t *c)
{
    const qv_client_facts_t &f = c->facts;
    return g_variant_new("(xxixxiixxidxxiis)", static_cast<gint64>(f.started_at),
                         age_of(f.started_mono), f.restarts, static_cast<gint64>(f.exited),
                         static_cast<gint64>(f.ended_at), f.exit_status, f.exec_errno,
                         age_of(f.output_mono), work_age_of(c, f.heard_work), f.unit_open,
                         static_cast<double>(f.reported), work_age_of(c, f.mark_mono), f.pace,
                         c->pid, c->exec_failed, qv_text_valid(c->last_line).c_str());
}

void apply_facts(qv_client_t *c, GVariant *v)
{
    gint64 started_at = 0;
    gint64 started_age = 0;
    gint64 exited = 0;
    gint64 ended_at = 0;
    gint64 output_age = 0;
    gint64 heard_age = 0;
    gint64 mark_age = 0;
    gint64 pace = 0;
    gint32 restarts = 0;
    gint32 exit_status = 0;
    gint32 exec_errno = 0;
    gint32 unit_open = 0;
    gint32 pid = 0;
    gint32 exec_failed = 0;
    double reported = 0;
    const gchar *last = nullptr;
    g_variant_get(v, "(xxixxiixxidxxii&s)", &started_at, &started_age, &restarts, &exited,
                  &ended_at, &exit_status, &exec_errno, &output_age, &heard_age, &unit_open,
                  &reported, &mark_age, &pace, &pid, &exec_failed, &last);
    qv_client_facts_t &f = c->facts;
    f.started_at = static_cast<time_t>(started_at);
    f.started_mono = mono_of(started_age);
    f.restarts = restarts;
    f.exited = static_cast<int>(exited);
    f.ended_at = static_cast<time_t>(ended_at);
    f.exit_status = exit_status;
    f.exec_errno = exec_errno;
    f.output_mono = mono_of(output_age);
    f.heard_work = work_of(c, heard_age);
    f.unit_open = unit_open;
    f.reported = static_cast<float>(reported);
    f.mark_mono = work_of(c, mark_age);
    f.pace = pace;
    c->pid = pid;
    c->exec_failed = exec_failed;
    g_strlcpy(c->last_line, last, sizeof c->last_line);
}

// A text field's value: whether it is there, and the text (D-Bus has no
// maybe type); an absent text is not an empty one.
GVariant *text_value(const char *text)
{
    return g_variant_new("(bs)", text != nullptr ? TRUE : FALSE, qv_text_valid(text).c_str());
}

} // namespace

// The fields of client idx that `mask` names, as the bus carries them.
GVariant *qvlink_client_values(int idx, unsigned mask)
{
    const qv_client_t *c = &qv_client_list[idx];
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const text_field &f : text_fields)
        if (mask & f.bit)
            g_variant_builder_add(&b, "{sv}", f.key, text_value(c->*f.member));
    for (const int_field &f : int_fields)
        if (mask & f.bit)
            g_variant_builder_add(&b, "{sv}", f.key, g_variant_new_int32(c->*f.member));
    for (const float_field &f : float_fields)
        if (mask & f.bit)
            g_variant_builder_add(&b, "{sv}", f.key,
                                  g_variant_new_double(static_cast<double>(c->*f.member)));
    if ((mask & (static_cast<unsigned>(QVLINK_F_FACTS) | QV_F_SUSPEND)) != 0)
        g_variant_builder_add(&b, "{sv}", "suspend", suspend_variant(c));
    if (mask & QVLINK_F_FACTS)
        g_variant_builder_add(&b, "{sv}", "facts", facts_variant(c));
    if ((mask & (static_cast<unsigned>(QVLINK_F_FACTS) | QV_F_CRASH_LOOP)) != 0)
        g_variant_builder_add(&b, "{sv}", "loop", loop_variant(c));
    // The current unit as the engine's history sees it: its progress and
    // time left, which the view's Note and details show. It goes with the
    // process facts, which every line of output changes.
    if ((mask & QVLINK_F_FACTS) != 0) {
        double pct = -1;
        double left = -1;
        const int open = qvhist_unit_now(idx, &pct, &left);
        g_variant_builder_add(&b, "{sv}", "unit",
                              g_variant_new("(bdd)", open != 0 ? TRUE : FALSE, pct, left));
    }
    return g_variant_builder_end(&b);
}

unsigned qvlink_apply_values(int idx, GVariant *values)
{
    qv_client_t *c = &qv_client_list[idx];
    unsigned mask = 0;
    // The suspension first: the facts' moments of the work clock depend on it.
    if (GVariant *susp = g_variant_lookup_value(values, "suspend", G_VARIANT_TYPE("(iiiixx)"))) {
        apply_suspend(c, susp);
        g_variant_unref(susp);
        mask |= QV_F_SUSPEND;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, values);
    const gchar *key = nullptr;
    GVariant *v = nullptr;
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &v)) {
        for (const text_field &f : text_fields)
            if (strcmp(key, f.key) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("(bs)"))) {
                gboolean present = FALSE;
                const gchar *text = nullptr;
                g_variant_get(v, "(b&s)", &present, &text);
                free(c->*f.member);
                c->*f.member = present ? strdup(text) : nullptr;
                mask |= f.bit;
            }
        for (const int_field &f : int_fields)
            if (strcmp(key, f.key) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
                c->*f.member = g_variant_get_int32(v);
                mask |= f.bit;
            }
        for (const float_field &f : float_fields)
            if (strcmp(key, f.key) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
                c->*f.member = static_cast<float>(g_variant_get_double(v));
                mask |= f.bit;
            }
        if (strcmp(key, "facts") == 0 &&
            g_variant_is_of_type(v, G_VARIANT_TYPE("(xxixxiixxidxxiis)"))) {
            apply_facts(c, v);
            mask |= QVLINK_F_FACTS;
        }
        if (strcmp(key, "unit") == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("(bdd)"))) {
            gboolean open = FALSE;
            double pct = -1;
            double left = -1;
            g_variant_get(v, "(bdd)", &open, &pct, &left);
            qvhist_follow_unit(c->serial, open, pct, left); // not a field of the record
        }
        if (strcmp(key, "loop") == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("(iixxixi)"))) {
            apply_loop(c, v);
            mask |= QV_F_CRASH_LOOP;
        }
    }
    return mask;
}
