// A client record as it travels between processes (an engine and the windows
// attached to it): an a{sv} of the fields a mask names, under the keys of
// the table of fields, and back. Texts go as (bs), since an absent text is
// not an empty one and the bus has no maybe type; numbers as i and d; the
// suspension, the crash loop and the process facts as tuples of their own.
// Moments of the boot clock go as ages, which mean the same on another
// machine's clock: the receiver takes each age back from its own clock at
// once. A record may be mirrored by a process on another computer, whose
// boot clock has nothing to do with this one's, so no instant of the boot
// clock crosses as it is. Process control's moments in seconds go as the
// wall-clock times they were ("died", the crash loop's times: their meaning
// on the wire), and those that count down go as what is left as well: the
// age of a death ("died_age", seconds), the seconds until the SIGKILL of a
// stop under way ("kill_in", -1: none, with the state).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

static_assert(QV_FIELD_COUNT <= 30, "the wire's facts bit lies beyond every field");

namespace
{

// ---- the members of the record, by field

template <typename T>
struct member_of {
    T qv_client_t::*member;
    unsigned bit;
    const char *key;
};

#define QV_WIRE_TEXT(NAME, name, key) {&qv_client_t::name, QV_F_##NAME, key},
#define QV_WIRE_INT(NAME, name, key)
#define QV_WIRE_FLOAT(NAME, name, key)
#define QV_WIRE_PART(NAME, name, key)
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_WIRE_##type(NAME, name, key)
const member_of<char *> text_fields[] = {
#include "core/fields.def"
};
#undef QV_WIRE_TEXT
#undef QV_WIRE_INT
#define QV_WIRE_TEXT(NAME, name, key)
#define QV_WIRE_INT(NAME, name, key) {&qv_client_t::name, QV_F_##NAME, key},
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_WIRE_##type(NAME, name, key)
const member_of<int> int_fields[] = {
#include "core/fields.def"
};
#undef QV_WIRE_INT
#undef QV_WIRE_FLOAT
#define QV_WIRE_INT(NAME, name, key)
#define QV_WIRE_FLOAT(NAME, name, key) {&qv_client_t::name, QV_F_##NAME, key},
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_WIRE_##type(NAME, name, key)
const member_of<float> float_fields[] = {
#include "core/fields.def"
};
#undef QV_WIRE_TEXT
#undef QV_WIRE_INT
#undef QV_WIRE_FLOAT
#undef QV_WIRE_PART

// The key of a part of the record (the table's PART lines).
constexpr const char *key_of(unsigned bit)
{
    for (const qv_field_def &f : qv_field_table)
        if (f.bit == bit)
            return f.key;
    return "";
}
constexpr const char *LOOP_KEY = key_of(QV_F_CRASH_LOOP);
constexpr const char *SUSPEND_KEY = key_of(QV_F_SUSPEND);
constexpr const char FACTS_KEY[] = "facts";
constexpr const char DIED_AGE_KEY[] = "died_age";
constexpr const char KILL_IN_KEY[] = "kill_in";

// A monotonic moment as its age now (microseconds); 0 (never) stays -1.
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

// A client's crash loop, and its Restart under way (process control's own,
// kept beside a copy for what asks whether the client has come to rest).
GVariant *loop_variant(const qv_client_t *c)
{
    const qv_client_loop_t &l = c->loop;
    return g_variant_new(
        "(iixxixi)", l.in_loop, l.loop_crashes, static_cast<gint64>(qvproc_wall_of(l.loop_first)),
        static_cast<gint64>(qvproc_wall_of(l.loop_last)), l.wait,
        static_cast<gint64>(qvproc_wall_of(l.run_since)), qvproc_restart_pending(c->serial));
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
    l.loop_first = qvproc_moment_of(static_cast<time_t>(first));
    l.loop_last = qvproc_moment_of(static_cast<time_t>(last));
    l.wait = wait;
    l.run_since = qvproc_moment_of(static_cast<time_t>(since));
    qvproc_child_of(c->serial).restart_pending = pending;
}

// The process facts, its id, its exec report and its last line.
GVariant *facts_variant(const qv_client_t *c)
{
    const qv_client_facts_t &f = c->facts;
    const qvproc_child *own = qvproc_child_find(c->serial);
    return g_variant_new(
        "(xxixxiixxidxxiis)", static_cast<gint64>(f.started_at), age_of(f.started_mono), f.restarts,
        static_cast<gint64>(f.exited), static_cast<gint64>(f.ended_at), f.exit_status, f.exec_errno,
        age_of(f.output_mono), work_age_of(c, f.heard_work), f.unit_open,
        static_cast<double>(f.reported), work_age_of(c, f.mark_mono), f.pace, c->pid,
        own != nullptr ? own->exec_failed : 0, qv_text_valid(c->last_line).c_str());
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
    gchar *last = nullptr;
    g_variant_get(v, "(xxixxiixxidxxiis)", &started_at, &started_age, &restarts, &exited, &ended_at,
                  &exit_status, &exec_errno, &output_age, &heard_age, &unit_open, &reported,
                  &mark_age, &pace, &pid, &exec_failed, &last);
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
    qvproc_child_of(c->serial).exec_failed = exec_failed;
    g_strlcpy(c->last_line, last, sizeof c->last_line);
    g_free(last);
}

// A text field's value: whether it is there, and the text.
GVariant *text_value(const char *text)
{
    return g_variant_new("(bs)", text != nullptr ? TRUE : FALSE, qv_text_valid(text).c_str());
}

} // namespace

GVariant *qv_client_values(int idx, unsigned mask)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    qv_client_values_into(&b, idx, mask);
    return g_variant_builder_end(&b);
}

void qv_client_values_into(GVariantBuilder *builder, int idx, unsigned mask)
{
    GVariantBuilder &b = *builder;
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    for (const member_of<char *> &f : text_fields)
        if (mask & f.bit)
            g_variant_builder_add(&b, "{sv}", f.key, text_value(c->*f.member));
    for (const member_of<int> &f : int_fields)
        if ((mask & f.bit) && f.bit != QV_F_DIED)
            g_variant_builder_add(&b, "{sv}", f.key, g_variant_new_int32(c->*f.member));
    if (mask & QV_F_DIED) {
        g_variant_builder_add(&b, "{sv}", key_of(QV_F_DIED),
                              g_variant_new_int32(static_cast<gint32>(qvproc_wall_of(c->died))));
        const gint64 age = c->died == 0 ? -1 : qvproc_clock(nullptr) - c->died;
        g_variant_builder_add(&b, "{sv}", DIED_AGE_KEY, g_variant_new_int64(age));
    }
    if (mask & QV_F_STATE)
        g_variant_builder_add(&b, "{sv}", KILL_IN_KEY, g_variant_new_int64(qvproc_kill_in(c)));
    for (const member_of<float> &f : float_fields)
        if (mask & f.bit)
            g_variant_builder_add(&b, "{sv}", f.key,
                                  g_variant_new_double(static_cast<double>(c->*f.member)));
    if ((mask & (static_cast<unsigned>(QV_WIRE_FACTS) | QV_F_SUSPEND)) != 0)
        g_variant_builder_add(&b, "{sv}", SUSPEND_KEY, suspend_variant(c));
    if (mask & QV_WIRE_FACTS)
        g_variant_builder_add(&b, "{sv}", FACTS_KEY, facts_variant(c));
    if ((mask & (static_cast<unsigned>(QV_WIRE_FACTS) | QV_F_CRASH_LOOP)) != 0)
        g_variant_builder_add(&b, "{sv}", LOOP_KEY, loop_variant(c));
}

unsigned qv_client_apply_values(int idx, GVariant *values)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || values == nullptr)
        return 0;
    unsigned mask = 0;
    // One pass over the entries. The values come from the bus unserialised:
    // each is read through its children (a pointer into a text, '&' in a
    // format, would serialise the whole entry first). The suspension and the
    // facts are kept for after it: the facts' moments of the work clock
    // depend on the suspension.
    GVariant *susp = nullptr;
    GVariant *facts = nullptr;
    gint64 died_age = -1;
    bool has_died_age = false;
    gint64 kill_in = -1;
    bool has_kill_in = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, values);
    while (GVariant *entry = g_variant_iter_next_value(&iter)) {
        GVariant *name = g_variant_get_child_value(entry, 0);
        GVariant *boxed = g_variant_get_child_value(entry, 1);
        GVariant *v = g_variant_get_variant(boxed);
        const gchar *key = g_variant_get_string(name, nullptr);
        for (const member_of<char *> &f : text_fields)
            if (strcmp(key, f.key) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("(bs)"))) {
                GVariant *present = g_variant_get_child_value(v, 0);
                GVariant *text = g_variant_get_child_value(v, 1);
                free(c->*f.member);
                c->*f.member = g_variant_get_boolean(present) != FALSE
                                   ? strdup(g_variant_get_string(text, nullptr))
                                   : nullptr;
                g_variant_unref(present);
                g_variant_unref(text);
                mask |= f.bit;
            }
        for (const member_of<int> &f : int_fields)
            if (strcmp(key, f.key) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
                c->*f.member = g_variant_get_int32(v);
                mask |= f.bit;
            }
        for (const member_of<float> &f : float_fields)
            if (strcmp(key, f.key) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
                c->*f.member = static_cast<float>(g_variant_get_double(v));
                mask |= f.bit;
            }
        if (strcmp(key, SUSPEND_KEY) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("(iiiixx)")) &&
            susp == nullptr)
            susp = g_variant_ref(v);
        if (strcmp(key, FACTS_KEY) == 0 &&
            g_variant_is_of_type(v, G_VARIANT_TYPE("(xxixxiixxidxxiis)")) && facts == nullptr)
            facts = g_variant_ref(v);
        if (strcmp(key, LOOP_KEY) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("(iixxixi)"))) {
            apply_loop(c, v);
            mask |= QV_F_CRASH_LOOP;
        }
        if (strcmp(key, DIED_AGE_KEY) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_INT64) &&
            !has_died_age) {
            died_age = g_variant_get_int64(v);
            has_died_age = true;
        }
        if (strcmp(key, KILL_IN_KEY) == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_INT64) &&
            !has_kill_in) {
            kill_in = g_variant_get_int64(v);
            has_kill_in = true;
        }
        g_variant_unref(v);
        g_variant_unref(boxed);
        g_variant_unref(name);
        g_variant_unref(entry);
    }
    if (susp != nullptr) {
        apply_suspend(c, susp);
        g_variant_unref(susp);
        mask |= QV_F_SUSPEND;
    }
    if (facts != nullptr) {
        apply_facts(c, facts);
        g_variant_unref(facts);
        mask |= QV_WIRE_FACTS;
    }
    // The moments that count down, from what is left of them (the wall-clock
    // "died" alone says only whether there is one).
    if (mask & QV_F_DIED) {
        gint64 age = died_age;
        if (!has_died_age)
            age = c->died == 0 ? -1 : qvproc_wall_clock(nullptr) - c->died;
        age = std::min<gint64>(age, G_MAXINT32);
        const time_t moment = qvproc_clock(nullptr) - static_cast<time_t>(age);
        c->died = c->died == 0 || age < 0 ? 0 : static_cast<int>(moment != 0 ? moment : 1);
    }
    if (has_kill_in)
        c->kill_at = kill_in < 0 ? 0
                                 : qvproc_clock(nullptr) +
                                       static_cast<time_t>(std::min<gint64>(kill_in, G_MAXINT32));
    return mask;
}
