// The table of fields: every setter announces exactly its own bit, the row's
// mask holds what the note reads, and the wire carries every field, under
// the keys and types a peer of an earlier build sends and expects.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "recorder.h"

namespace
{

// The fields of every QV_EV_CLIENT_CHANGED told, in order.
std::vector<unsigned> changes;

void note_change(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_CLIENT_CHANGED)
        changes.push_back(ev.fields);
}

class Fields : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_client_reset_table();
        qvlog_attached = 1;
        qv_listen(QV_STAGE_RECORD, note_change, nullptr);
        for (int i = 0; i < 2; i++) {
            int idx = -1;
            ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
        }
        changes.clear();
        qvrec_reset();
    }
    void TearDown() override
    {
        qv_unlisten(note_change, nullptr);
        qv_client_reset_table();
        qvlog_attached = 0;
    }
};

// A setter of the table, called with a value its type takes.
struct setter_call {
    const char *name;
    unsigned bit;
    void (*call)(int idx);
};

#define QV_CALL_PLAIN_TEXT(NAME, name)                                                             \
    {#name, QV_F_##NAME, [](int i) { qv_client_set_##name(i, "text of " #name); }},
#define QV_CALL_PLAIN_INT(NAME, name)                                                              \
    {#name, QV_F_##NAME, [](int i) { qv_client_set_##name(i, 2); }},
#define QV_CALL_OWN_INT(NAME, name) {#name, QV_F_##NAME, [](int i) { qv_client_set_##name(i, 3); }},
#define QV_CALL_PLAIN_FLOAT(NAME, name)                                                            \
    {#name, QV_F_##NAME, [](int i) { qv_client_set_##name(i, 4.5F); }},
#define QV_CALL_OWN_FLOAT(NAME, name)                                                              \
    {#name, QV_F_##NAME, [](int i) { qv_client_set_##name(i, 5.5F); }},
#define QV_CALL_NONE_PART(NAME, name)
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_CALL_##setter##_##type(NAME, name)
const setter_call setter_calls[] = {
#include "core/fields.def"
};

// Each setter of the table announces one change of its client, with its own
// bit alone; every field with a setter has one, and no two share a bit.
TEST_F(Fields, EachSetterRaisesExactlyItsBit)
{
    unsigned seen = 0;
    for (const setter_call &s : setter_calls) {
        SCOPED_TRACE(s.name);
        changes.clear();
        s.call(1);
        EXPECT_EQ(changes, std::vector<unsigned>{s.bit});
        EXPECT_EQ(seen & s.bit, 0U);
        seen |= s.bit;
    }
    // Only the parts kept by their own modules (the crash loop, the
    // suspension) have no setter.
    EXPECT_EQ(seen | QV_F_CRASH_LOOP | QV_F_SUSPEND, QV_FIELDS_ALL);
}

// What the note reads redraws the row: a change of the restart settings, the
// death, the user's stop or the command (ssh or not) is a row's change, and
// the note it shows follows it.
TEST_F(Fields, TheRowFollowsTheNotesInputs)
{
    const unsigned note[] = {QV_F_AUTORES,      QV_F_DELAY,      QV_F_DIED,
                             QV_F_USER_STOPPED, QV_F_SETICMD,    QV_F_STATE,
                             QV_F_START_PHASE,  QV_F_CRASH_LOOP, QV_F_SUSPEND};
    for (unsigned bit : note)
        EXPECT_NE(QV_FIELDS_ROW & bit, 0U) << bit;

    // A crashed client that restarts automatically shows its countdown; with
    // its automatic restart turned off it says so, and the change that made
    // the difference asked for its row.
    qv_client_t *c = qv_client_get(1);
    c->state = QV_STATE_CRASHED;
    c->user_stopped = 0;
    c->pid = -1;
    qv_client_set_died(1, static_cast<int>(qvproc_clock(nullptr)));
    char before[256];
    qv_client_note(1, before, sizeof before, 0);
    EXPECT_NE(strstr(before, "restart in"), nullptr) << before;
    qvrec_reset();
    qv_client_set_autores(1, 0);
    char after[256];
    qv_client_note(1, after, sizeof after, 0);
    EXPECT_STREQ(after, "automatic restart off");
    EXPECT_EQ(qvrec_events, (std::vector<qvrec_event>{{"status", 1, ""}}));
}

// Every key with the type it travels as: what an engine of an earlier build
// sends and a window of one reads.
const std::map<std::string, std::string> wire_types = {
    {"host", "(bs)"},
    {"cmd", "(bs)"},
    {"account", "(bs)"},
    {"platform", "(bs)"},
    {"version", "(bs)"},
    {"coords", "(bs)"},
    {"recdate", "(bs)"},
    {"source", "(bs)"},
    {"basefreq", "(bs)"},
    {"task", "(bs)"},
    {"autores", "i"},
    {"delay", "i"},
    {"remove_work", "i"},
    {"died", "i"},
    {"user_stopped", "i"},
    {"state", "i"},
    {"fft_len", "i"},
    {"units_done", "i"},
    {"start_phase", "i"},
    {"total_units", "i"},
    {"priority", "i"},
    {"completed", "d"},
    {"dop_shift_rt", "d"},
    {"last_shift", "d"},
    {"cpu_time", "d"},
    {"suspend", "(iiiixx)"},
    {"facts", "(xxixxiixxidxxiis)"},
    {"loop", "(iixxixi)"},
    {"cpu_pct", "d"},
    {"mem_kb", "i"},
    // What is left of a moment that counts down, beside the field it goes with.
    {"died_age", "x"},
    {"kill_in", "x"},
};

// The keys that travel with a field beside its own.
const std::map<std::string, std::string> companions = {
    {"died", "died_age"},
    {"state", "kill_in"},
};

std::map<std::string, std::string> keys_and_types(GVariant *values)
{
    std::map<std::string, std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, values);
    const gchar *key = nullptr;
    GVariant *v = nullptr;
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &v))
        out[key] = g_variant_get_type_string(v);
    return out;
}

TEST_F(Fields, TheWireKeepsItsKeysAndTypes)
{
    GVariant *all = g_variant_ref_sink(qv_client_values(1, QV_WIRE_ALL));
    EXPECT_EQ(keys_and_types(all), wire_types);
    g_variant_unref(all);

    // One field alone: its key alone, with its companion if it has one (the
    // parts also go with the facts).
    for (const qv_field_def &f : qv_field_table) {
        SCOPED_TRACE(f.key);
        GVariant *one = g_variant_ref_sink(qv_client_values(1, f.bit));
        auto got = keys_and_types(one);
        const auto companion = companions.find(f.key);
        if (companion != companions.end()) {
            EXPECT_EQ(got.erase(companion->second), 1U);
        }
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got.begin()->first, f.key);
        g_variant_unref(one);
    }
}

// Every field set to a value of its own, a text left absent and one empty,
// and the process's part: what the other end gets back is the same.
TEST_F(Fields, TheWireRoundTripsEveryField)
{
    // Clocks that stand still: the moments go as wall-clock times and ages.
    qvproc_clock = [](time_t *) -> time_t { return 5000; };
    qvproc_wall_clock = [](time_t *) -> time_t { return 1799000000; };
    qv_client_t *c = qv_client_get(0);
    int n = 1;
#define QV_FILL_TEXT(name) qv_client_set_##name(0, ("v" + std::to_string(n++)).c_str());
#define QV_FILL_INT(name) c->name = 100 + n++;
#define QV_FILL_FLOAT(name) c->name = 0.25F + static_cast<float>(n++);
#define QV_FILL_PART(name)
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_FILL_##type(name)
#include "core/fields.def"
    qv_client_set_account(0, nullptr); // absent
    qv_client_set_task(0, "");         // present and empty
    c->suspend = qv_client_suspend_t{1, 0, QV_SUSPEND_USER, QV_STATE_WORKING, 0, 1234};
    c->loop = qv_client_loop_t{1, 6, 1000, 1500, 240, 1400};
    c->facts.started_at = 900;
    c->facts.restarts = 4;
    c->facts.exited = 1;
    c->facts.ended_at = 950;
    c->facts.exit_status = 256;
    c->facts.exec_errno = 2;
    c->facts.unit_open = 1;
    c->facts.reported = 12.5F;
    c->facts.pace = 777;
    c->pid = 4321;
    c->kill_at = 5007;
    strcpy(c->last_line, "Working on unit 7");
    qvproc_child_of(c->serial).restart_pending = 1;
    qvproc_child_of(c->serial).exec_failed = 13;

    qvrec_reset();
    GVariant *values = g_variant_ref_sink(qv_client_values(0, QV_WIRE_ALL));
    const unsigned got = qv_client_apply_values(1, values);
    g_variant_unref(values);
    EXPECT_EQ(got, static_cast<unsigned>(QV_WIRE_ALL));

    const qv_client_t *a = qv_client_get(0);
    const qv_client_t *b = qv_client_get(1);
    auto same_text = [](const char *x, const char *y) {
        return (x == nullptr && y == nullptr) ||
               (x != nullptr && y != nullptr && strcmp(x, y) == 0);
    };
#define QV_SAME_TEXT(name) EXPECT_TRUE(same_text(a->name, b->name)) << #name;
#define QV_SAME_INT(name) EXPECT_EQ(a->name, b->name) << #name;
#define QV_SAME_FLOAT(name) EXPECT_EQ(a->name, b->name) << #name;
#define QV_SAME_PART(name)
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_SAME_##type(name)
#include "core/fields.def"
    EXPECT_EQ(b->account, nullptr);
    ASSERT_NE(b->task, nullptr);
    EXPECT_STREQ(b->task, "");
    EXPECT_EQ(b->suspend.by_user, 1);
    EXPECT_EQ(b->suspend.reasons, QV_SUSPEND_USER);
    EXPECT_EQ(b->suspend.resume_state, QV_STATE_WORKING);
    EXPECT_EQ(b->suspend.total, 1234);
    EXPECT_EQ(b->loop.in_loop, 1);
    EXPECT_EQ(b->loop.loop_crashes, 6);
    EXPECT_EQ(b->loop.loop_first, 1000);
    EXPECT_EQ(b->loop.loop_last, 1500);
    EXPECT_EQ(b->loop.wait, 240);
    EXPECT_EQ(b->loop.run_since, 1400);
    EXPECT_EQ(b->facts.started_at, 900);
    EXPECT_EQ(b->facts.restarts, 4);
    EXPECT_EQ(b->facts.exited, 1);
    EXPECT_EQ(b->facts.ended_at, 950);
    EXPECT_EQ(b->facts.exit_status, 256);
    EXPECT_EQ(b->facts.exec_errno, 2);
    EXPECT_EQ(b->facts.unit_open, 1);
    EXPECT_EQ(b->facts.reported, 12.5F);
    EXPECT_EQ(b->facts.pace, 777);
    EXPECT_EQ(b->pid, 4321);
    EXPECT_EQ(b->kill_at, 5007);
    EXPECT_STREQ(b->last_line, "Working on unit 7");
    EXPECT_EQ(qvproc_restart_pending(b->serial), 1);
    EXPECT_EQ(qvproc_child_find(b->serial)->exec_failed, 13);
    // Written as it came, told to nobody: the copy's owner announces it.
    EXPECT_TRUE(qvrec_events.empty());
    qvproc_clock = qv_boot_clock;
    qvproc_wall_clock = time;
}

} // namespace
