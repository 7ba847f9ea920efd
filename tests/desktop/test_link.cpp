// The link between an engine and its views, without a bus: a client record
// as the bus carries it reads back the same (absent texts stay absent, the
// process facts and the moments follow), only the fields a change names are
// carried; the engine's events reach a view in their order, none dropped
// however many come at once, and a view that does not keep up is sent word
// to take a snapshot instead; and the engine's start setting: which clients
// ran is kept by host label and command, and none, all or previous start
// them again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/link_internal.h"
#include "desktop/view_internal.h"
#include "history/history.h"
#include "recorder.h"

namespace
{

// The state folder of this test program, settled before GLib reads it.
const std::string state_dir = [] {
    char tmpl[] = "/tmp/qvlink-XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("XDG_STATE_HOME", d.c_str(), 1);
    return d;
}();

class Link : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_client_reset_table();
        qvrec_reset();
    }
    void TearDown() override
    {
        qv_client_reset_table();
    }

    static int add(const char *host, const char *cmd)
    {
        int idx = -1;
        EXPECT_EQ(qv_client_new(&idx), QV_RC_OK);
        qv_client_set_hostname(idx, host);
        qv_client_set_seticmd(idx, cmd);
        return idx;
    }
};

TEST_F(Link, RecordReadsBackTheSame)
{
    const int a = add("alpha", "run alpha");
    qv_client_set_account(a, "");
    qv_client_set_completed(a, 42.5F);
    qv_client_set_state(a, QV_STATE_WORKING);
    qv_client_set_units_done(a, 7);
    qv_client_t *c = &qv_client_list[a];
    c->pid = 4242;
    c->facts.restarts = 3;
    c->facts.started_at = 1797429757;
    c->facts.output_mono = qvfacts_clock() - gint64{5} * G_USEC_PER_SEC;
    g_strlcpy(c->last_line, "last words", sizeof c->last_line);
    c->priority = QV_PRIORITY_LOW;
    // Suspended by the user 3 s ago after 60 s of suspensions before; the
    // unit's last mark 20 s of work ago, on the work clock that leaves them out.
    c->suspend = qv_client_suspend_t{1,
                                     1,
                                     QV_SUSPEND_USER,
                                     QV_STATE_WORKING,
                                     qvfacts_clock() - gint64{3} * G_USEC_PER_SEC,
                                     gint64{60} * G_USEC_PER_SEC};
    c->facts.mark_mono = qvsuspend_work_clock(c) - gint64{20} * G_USEC_PER_SEC;

    GVariant *v = g_variant_ref_sink(qvlink_client_values(a, QVLINK_F_ALL));
    const int b = add("other", "other");
    const unsigned got = qvlink_apply_values(b, v);
    g_variant_unref(v);
    EXPECT_EQ(got, static_cast<unsigned>(QVLINK_F_ALL));
    const qv_client_t *d = &qv_client_list[b];
    EXPECT_STREQ(d->hostname, "alpha");
    EXPECT_STREQ(d->seticmd, "run alpha");
    ASSERT_NE(d->account, nullptr); // empty, not absent
    EXPECT_STREQ(d->account, "");
    EXPECT_EQ(d->platform, nullptr); // absent stays absent
    EXPECT_FLOAT_EQ(d->completed, 42.5F);
    EXPECT_EQ(d->state, QV_STATE_WORKING);
    EXPECT_EQ(d->units_done, 7);
    EXPECT_EQ(d->pid, 4242);
    EXPECT_EQ(d->facts.restarts, 3);
    EXPECT_EQ(d->facts.started_at, 1797429757);
    EXPECT_EQ(d->facts.started_mono, 0); // never stays never
    const gint64 age = qvfacts_clock() - d->facts.output_mono;
    EXPECT_GE(age, gint64{5} * G_USEC_PER_SEC);
    EXPECT_LT(age, gint64{6} * G_USEC_PER_SEC);
    EXPECT_STREQ(d->last_line, "last words");
    EXPECT_EQ(d->priority, QV_PRIORITY_LOW);
    EXPECT_EQ(d->suspend.by_user, 1);
    EXPECT_EQ(d->suspend.stopped, 1);
    EXPECT_EQ(d->suspend.reasons, QV_SUSPEND_USER);
    EXPECT_EQ(d->suspend.total, gint64{60} * G_USEC_PER_SEC);
    const gint64 work_age = qvsuspend_work_clock(d) - d->facts.mark_mono;
    EXPECT_GE(work_age, gint64{20} * G_USEC_PER_SEC);
    EXPECT_LT(work_age, gint64{21} * G_USEC_PER_SEC);
}

// A change carries only the fields it names.
// The current unit's work time goes beside its progress: a view shows what
// the engine said, grown by the time since; an engine of an earlier build
// says nothing of it, and then the view shows nothing either.
TEST_F(Link, UnitWorkTimeReachesTheView)
{
    const int a = add("alpha", "run alpha");
    GVariant *none = g_variant_ref_sink(qvlink_client_values(a, QVLINK_F_FACTS));
    double elapsed = 0;
    ASSERT_TRUE(g_variant_lookup(none, "unit_elapsed", "d", &elapsed));
    EXPECT_EQ(elapsed, -1); // no unit open
    g_variant_unref(none);

    const int b = add("beta", "run beta");
    const auto said = [](bool with_elapsed) {
        GVariantBuilder v;
        g_variant_builder_init(&v, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&v, "{sv}", "unit", g_variant_new("(bdd)", TRUE, 41.0, 600.0));
        if (with_elapsed)
            g_variant_builder_add(&v, "{sv}", "unit_elapsed", g_variant_new_double(1800.0));
        return g_variant_ref_sink(g_variant_builder_end(&v));
    };
    GVariant *v = said(true);
    qvlink_apply_values(b, v);
    g_variant_unref(v);
    double seconds = 0;
    ASSERT_EQ(qvhist_unit_elapsed(b, &seconds), 1);
    EXPECT_GE(seconds, 1800.0);
    EXPECT_LT(seconds, 1805.0);

    v = said(false);
    qvlink_apply_values(b, v);
    g_variant_unref(v);
    EXPECT_EQ(qvhist_unit_elapsed(b, &seconds), 0);
}

TEST_F(Link, ChangeCarriesItsFieldsOnly)
{
    const int a = add("alpha", "run alpha");
    qv_client_set_completed(a, 10.0F);
    GVariant *v = g_variant_ref_sink(qvlink_client_values(a, QV_F_COMPLETED));
    EXPECT_EQ(g_variant_n_children(v), 1U);
    const int b = add("beta", "run beta");
    EXPECT_EQ(qvlink_apply_values(b, v), static_cast<unsigned>(QV_F_COMPLETED));
    EXPECT_STREQ(qv_client_list[b].hostname, "beta");
    EXPECT_FLOAT_EQ(qv_client_list[b].completed, 10.0F);
    g_variant_unref(v);
}

// A host label and command that are not UTF-8 reach a view byte for byte
// (an earlier view reads their texts made valid), whether the values are as
// built or as the bus delivers them, serialised; valid ones go once.
TEST_F(Link, TextsThatAreNotUtf8KeepTheirBytes)
{
    const int a = add("b\xe9ta", "run \xff --odd");
    const int plain = add("alpha", "run alpha");
    GVariant *built = g_variant_ref_sink(qvlink_client_values(a, QVLINK_F_ALL));
    GVariant *sent = g_variant_ref_sink(g_variant_new_from_bytes(
        g_variant_get_type(built), g_variant_get_data_as_bytes(built), FALSE));
    const char *host = nullptr;
    ASSERT_TRUE(g_variant_lookup(built, "host", "(b&s)", nullptr, &host));
    EXPECT_TRUE(g_utf8_validate(host, -1, nullptr)) << host;
    for (GVariant *v : {built, sent}) {
        SCOPED_TRACE(v == built ? "as built" : "serialised");
        const int b = add("x", "y");
        EXPECT_NE(qvlink_apply_values(b, v) & (QV_F_HOSTNAME | QV_F_SETICMD), 0U);
        EXPECT_STREQ(qv_client_list[b].hostname, "b\xe9ta");
        EXPECT_STREQ(qv_client_list[b].seticmd, "run \xff --odd");
    }
    g_variant_unref(sent);
    g_variant_unref(built);
    GVariant *valid = g_variant_ref_sink(qvlink_client_values(plain, QVLINK_F_ALL));
    EXPECT_FALSE(g_variant_lookup(valid, "host_bytes", "ay", nullptr));
    EXPECT_FALSE(g_variant_lookup(valid, "cmd_bytes", "ay", nullptr));
    g_variant_unref(valid);
}

// Values of the wrong type are not taken.
TEST_F(Link, WrongTypesAreLeft)
{
    const int a = add("alpha", "run alpha");
    GVariantBuilder bld;
    g_variant_builder_init(&bld, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&bld, "{sv}", "host", g_variant_new_int32(3));
    g_variant_builder_add(&bld, "{sv}", "state", g_variant_new_string("Working"));
    g_variant_builder_add(&bld, "{sv}", "nonsense", g_variant_new_int32(1));
    GVariant *v = g_variant_ref_sink(g_variant_builder_end(&bld));
    EXPECT_EQ(qvlink_apply_values(a, v), 0U);
    EXPECT_STREQ(qv_client_list[a].hostname, "alpha");
    g_variant_unref(v);
}

// What the engine sent, as a view would receive it.
struct sent_signal {
    std::string name;
    std::string to;
    GVariant *args;
};
std::vector<sent_signal> sent;

void tap(const char *name, GVariant *args, const char *destination)
{
    sent.push_back({name, destination != nullptr ? destination : "", g_variant_ref(args)});
}

// An event as a view's listeners heard it.
struct heard_event {
    qv_event_kind kind;
    unsigned serial;
    unsigned fields;
    int status;
};
std::vector<heard_event> heard_events;

void hear(const qv_event_t &ev, void * /*data*/)
{
    heard_events.push_back({ev.kind, ev.serial, ev.fields, ev.status});
}

// The engine's side with views attached (no bus: what it sends is tapped).
class Events : public Link
{
  protected:
    void SetUp() override
    {
        Link::SetUp();
        qvlink_internal::tap = tap;
        qv_listen(QV_STAGE_SHOW, qvlink_internal::listener, nullptr);
    }
    void TearDown() override
    {
        qv_unlisten(qvlink_internal::listener, nullptr);
        qv_unlisten(hear, nullptr);
        qvlink_internal::views.clear();
        qvlink_internal::tap = nullptr;
        qvlink_behind_bytes = size_t{16} << 20U;
        for (sent_signal &s : sent)
            g_variant_unref(s.args);
        sent.clear();
        heard_events.clear();
        Link::TearDown();
    }

    static void log_entry(guint64 seq, const std::string &text)
    {
        std::string copy = text;
        qvlog_entry_t e{seq, 1797429757, QV_LVL_DIAG, 0, copy.data(), 0, 0};
        qv_event_t ev;
        ev.kind = QV_EV_LOG;
        ev.entry = &e;
        qv_emit(ev);
    }

    // The Events sent to one view, in order.
    static std::vector<GVariant *> events_to(const std::string &view)
    {
        std::vector<GVariant *> out;
        for (const sent_signal &s : sent)
            if (s.name == "Events" && s.to == view)
                out.push_back(s.args);
        return out;
    }
};

// More entries at once than a batch carries: every one goes out, in order,
// in batches numbered one after the other.
TEST_F(Events, FloodReachesTheViewWhole)
{
    qvlink_internal::views["view"];
    const guint64 first = qvlink_internal::last_batch() + 1;
    const int n = 9000;
    for (int i = 1; i <= n; i++)
        log_entry(static_cast<guint64>(i), "entry " + std::to_string(i));
    qvlink_flush();
    const std::vector<GVariant *> batches = events_to("view");
    ASSERT_GE(batches.size(), 3U); // more than a batch carries
    guint64 want_seq = first;
    guint64 want_entry = 1;
    for (GVariant *b : batches) {
        guint64 seq = 0;
        g_variant_get_child(b, 0, "t", &seq);
        EXPECT_EQ(seq, want_seq++);
        GVariant *log = g_variant_get_child_value(b, 5);
        for (gsize i = 0; i < g_variant_n_children(log); i++) {
            guint64 entry = 0;
            const gchar *text = nullptr;
            g_variant_get_child(log, i, "(txiub&s)", &entry, nullptr, nullptr, nullptr, nullptr,
                                &text);
            EXPECT_EQ(entry, want_entry);
            EXPECT_EQ(std::string(text), "entry " + std::to_string(want_entry));
            want_entry++;
        }
        g_variant_unref(log);
    }
    EXPECT_EQ(want_entry, static_cast<guint64>(n) + 1);
}

// A view that does not say it took what it was sent is, past the bound,
// told once that it is behind and sent nothing more; a view that keeps up
// gets every batch.
TEST_F(Events, ViewThatFallsBehindIsToldSo)
{
    qvlink_behind_bytes = 4096;
    qvlink_internal::views["slow"];
    qvlink_internal::views["quick"];
    guint64 entry = 0;
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 10; i++)
            log_entry(++entry, std::string(60, 'x'));
        qvlink_flush();
        qvlink_internal::heard("quick", qvlink_internal::last_batch());
    }
    int behind_told = 0;
    for (const sent_signal &s : sent)
        if (s.name == "Behind") {
            EXPECT_EQ(s.to, "slow");
            behind_told++;
        }
    EXPECT_EQ(behind_told, 1);
    EXPECT_TRUE(qvlink_internal::views["slow"].behind);
    EXPECT_FALSE(qvlink_internal::views["quick"].behind);
    EXPECT_EQ(events_to("quick").size(), 20U);
    EXPECT_LT(events_to("slow").size(), 20U);
    // Once told, the slow view is sent nothing more.
    size_t after = 0;
    bool seen_behind = false;
    for (const sent_signal &s : sent)
        if (s.to == "slow") {
            if (seen_behind)
                after++;
            seen_behind = seen_behind || s.name == "Behind";
        }
    EXPECT_EQ(after, 0U);
}

// A batch told to a view: its table changes as the engine's did and its
// listeners hear the same events, in the same order (the log entries last),
// with their fields and causes; a client the batch adds comes with the values it had when the
// batch left, and a later change of it is told too.
TEST_F(Events, ViewHearsTheEngineEvents)
{
    const int a = add("alpha", "run alpha");
    const int b = add("beta", "run beta");
    const int d = add("delta", "run delta");
    const unsigned sa = qv_client_list[a].serial;
    const unsigned sb = qv_client_list[b].serial;
    const unsigned sd = qv_client_list[d].serial;
    // What a view has at attach: the snapshot of the three.
    GVariantBuilder clients;
    g_variant_builder_init(&clients, G_VARIANT_TYPE("a(ua{sv})"));
    for (int i : {a, b, d})
        g_variant_builder_add(&clients, "(u@a{sv})", qv_client_list[i].serial,
                              qvlink_client_values(i, QVLINK_F_ALL));
    GVariant *snapshot_clients = g_variant_ref_sink(g_variant_builder_end(&clients));
    qvlink_internal::views["view"];
    const guint64 before = qvlink_internal::last_batch();

    // The engine: alpha's progress, beta's process ends with status 3 and
    // beta counts down to its restart, an entry, a client added and changed,
    // alpha removed; delta's progress, its only event (told first, with its
    // values).
    qv_client_set_completed(d, 70.0F);
    qv_client_set_completed(a, 12.5F);
    qv_client_set_completed(a, 25.0F); // one change of it in the batch
    const int died = static_cast<int>(qvproc_clock(nullptr)) - 30;
    qv_client_list[b].died = died;
    qv_client_list[b].user_stopped = 0;
    qv_client_list[b].facts.exited = 1;
    qv_client_list[b].facts.exit_status = 3 << 8;
    qv_emit_client(QV_EV_PROC_EXITED, b, 0, 3 << 8);
    qv_client_set_state(b, QV_STATE_CRASHED);
    log_entry(1, "beta crashed");
    const int c = add("gamma", "run gamma");
    const unsigned sc = qv_client_list[c].serial;
    qv_emit_client(QV_EV_CLIENT_ADDED, c); // as the add action announces it
    qv_client_set_account(c, "g@example.org");
    qv_client_del(a);
    qvlink_flush();
    const std::vector<GVariant *> batches = events_to("view");
    ASSERT_EQ(batches.size(), 1U);

    // The view: its table as the snapshot had it, then the batch.
    qv_unlisten(qvlink_internal::listener, nullptr);
    qvlink_internal::views.clear();
    qv_client_reset_table();
    GVariantDict globals;
    g_variant_dict_init(&globals, nullptr);
    g_variant_dict_insert(&globals, "seq", "t", before);
    GVariant *snap =
        g_variant_ref_sink(g_variant_new("(u@a(ua{sv})a(txiubs)@a{sv})", QVLINK_VERSION,
                                         snapshot_clients, nullptr, g_variant_dict_end(&globals)));
    qvview_internal::here().apply_snapshot(snap, true);
    g_variant_unref(snap);
    g_variant_unref(snapshot_clients);
    ASSERT_EQ(qv_client_idx, 2);
    qv_listen(QV_STAGE_SHOW, hear, nullptr);
    qvview_internal::here().on_events(batches[0]);

    std::vector<heard_event> want = {
        {QV_EV_CLIENT_CHANGED, sd, QV_F_COMPLETED, 0},
        {QV_EV_CLIENT_CHANGED, sa, QV_F_COMPLETED, 0},
        {QV_EV_PROC_EXITED, sb, 0, 3 << 8},
        {QV_EV_CLIENT_CHANGED, sb, QV_F_STATE, 0},
        {QV_EV_CLIENT_ADDED, sc, 0, 0},
        {QV_EV_CLIENT_CHANGED, sc, QV_F_ACCOUNT, 0},
        {QV_EV_CLIENT_REMOVING, sa, 0, 0},
        {QV_EV_CLIENT_REMOVED, sa, 0, 0},
        {QV_EV_LOG, 0, 0, 0}, // the batch's entries after its events
    };
    std::string got;
    for (const heard_event &e : heard_events)
        got += std::to_string(e.kind) + "/" + std::to_string(e.serial) + "/" +
               std::to_string(e.fields) + "/" + std::to_string(e.status) + " ";
    ASSERT_EQ(heard_events.size(), want.size()) << got;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(heard_events[i].kind, want[i].kind) << i;
        if (want[i].kind == QV_EV_LOG)
            continue; // the entry's own
        EXPECT_EQ(heard_events[i].serial, want[i].serial) << i;
        EXPECT_EQ(heard_events[i].fields, want[i].fields) << i;
        EXPECT_EQ(heard_events[i].status, want[i].status) << i;
    }
    ASSERT_EQ(qv_client_idx, 2);
    EXPECT_FLOAT_EQ(qv_client_list[qv_client_find_serial(sd)].completed, 70.0F);
    const qv_client_t *vb = &qv_client_list[qv_client_find_serial(sb)];
    EXPECT_EQ(vb->state, QV_STATE_CRASHED);
    EXPECT_NEAR(vb->died, died, 1); // what the countdown counts from, as its age
    EXPECT_EQ(vb->facts.exit_status, 3 << 8);
    const qv_client_t *vc = &qv_client_list[qv_client_find_serial(sc)];
    EXPECT_STREQ(vc->hostname, "gamma");
    EXPECT_STREQ(vc->account, "g@example.org");
    EXPECT_EQ(qv_client_find_serial(sa), -1);
    EXPECT_EQ(qvlog_at(qvlog_count() - 1) != nullptr &&
                  std::string(qvlog_at(qvlog_count() - 1)->text) == "beta crashed",
              true);
}

// The engine's answer to Attach in the next test: a snapshot it sets.
GVariant *engine_snapshot = nullptr;

void fake_engine_call(GDBusConnection * /*bus*/, const gchar * /*sender*/, const gchar * /*path*/,
                      const gchar * /*interface*/, const gchar * /*method*/,
                      GVariant * /*parameters*/, GDBusMethodInvocation *invocation,
                      gpointer /*data*/)
{
    g_dbus_method_invocation_return_value(invocation, engine_snapshot);
}

GVariant *snapshot_of(unsigned serial, float completed, const std::vector<std::string> &entries,
                      guint64 seq)
{
    int idx = -1;
    EXPECT_EQ(qv_client_new(&idx), QV_RC_OK);
    qv_client_set_hostname(idx, "alpha");
    qv_client_set_completed(idx, completed);
    GVariantBuilder clients;
    g_variant_builder_init(&clients, G_VARIANT_TYPE("a(ua{sv})"));
    g_variant_builder_add(&clients, "(u@a{sv})", serial, qvlink_client_values(idx, QVLINK_F_ALL));
    qv_client_del(idx);
    GVariantBuilder log;
    g_variant_builder_init(&log, G_VARIANT_TYPE("a(txiubs)"));
    guint64 n = 0;
    for (const std::string &e : entries)
        g_variant_builder_add(&log, "(txiubs)", ++n, gint64{1797429757}, QV_LVL_INFO, 0U, FALSE,
                              e.c_str());
    GVariantDict globals;
    g_variant_dict_init(&globals, nullptr);
    g_variant_dict_insert(&globals, "seq", "t", seq);
    return g_variant_ref_sink(g_variant_new("(ua(ua{sv})a(txiubs)@a{sv})", QVLINK_VERSION, &clients,
                                            &log, g_variant_dict_end(&globals)));
}

// A view told that it fell behind asks its engine for a fresh snapshot:
// its client is brought up to date where it is, the log entries it lacks
// are added (none twice), and its log says so once.
TEST_F(Events, ViewBehindTakesAFreshSnapshot)
{
    GTestDBus *dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(dbus);
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection *engine = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(dbus), flags, nullptr, nullptr, nullptr);
    GDBusConnection *view = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(dbus), flags, nullptr, nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(view, nullptr);
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(
        "<node><interface name='" QVLINK_INTERFACE "'><method name='Attach'>"
        "<arg type='u' direction='in'/><arg type='u' direction='out'/>"
        "<arg type='a(ua{sv})' direction='out'/><arg type='a(txiubs)' direction='out'/>"
        "<arg type='a{sv}' direction='out'/></method></interface></node>",
        nullptr);
    const GDBusInterfaceVTable vtable = {fake_engine_call, nullptr, nullptr, {nullptr}};
    ASSERT_NE(g_dbus_connection_register_object(engine, QVCTL_OBJECT_PATH, info->interfaces[0],
                                                &vtable, nullptr, nullptr, nullptr),
              0U);
    qvlog_attached = 1;

    // The view as it attached: alpha at 10 %, one entry.
    const unsigned serial = 4242;
    GVariant *first = snapshot_of(serial, 10.0F, {"first entry"}, 7);
    qvview_internal::here().apply_snapshot(first, true);
    g_variant_unref(first);
    ASSERT_EQ(qv_client_idx, 0);
    EXPECT_FLOAT_EQ(qv_client_list[0].completed, 10.0F);
    // The engine meanwhile: alpha at 50 %, a second entry.
    engine_snapshot = snapshot_of(serial, 50.0F, {"first entry", "second entry"}, 40);
    qvview_internal::here().use_bus(view);
    qvview_internal::here().attached(g_dbus_connection_get_unique_name(engine), nullptr, false);
    qv_listen(QV_STAGE_SHOW, hear, nullptr);
    const int entries_before = qvlog_count();

    qvview_internal::here().resync();
    const gint64 deadline = g_get_monotonic_time() + gint64{10} * G_USEC_PER_SEC;
    while (qvlog_count() < entries_before + 2 && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE);

    ASSERT_EQ(qvlog_count(), entries_before + 2);
    EXPECT_STREQ(qvlog_at(entries_before)->text, "second entry");
    EXPECT_NE(std::string(qvlog_at(entries_before + 1)->text).find("fell behind"),
              std::string::npos)
        << qvlog_at(entries_before + 1)->text;
    ASSERT_EQ(qv_client_idx, 0);
    EXPECT_EQ(qv_client_list[0].serial, serial);
    EXPECT_FLOAT_EQ(qv_client_list[0].completed, 50.0F);
    for (const heard_event &e : heard_events)
        EXPECT_NE(e.kind, QV_EV_CLIENT_REMOVED); // updated in place

    qvlog_attached = 0;
    qvview_internal::here().use_bus(nullptr);
    g_variant_unref(engine_snapshot);
    engine_snapshot = nullptr;
    g_dbus_node_info_unref(info);
    g_object_unref(view);
    g_object_unref(engine);
    g_test_dbus_down(dbus);
    g_object_unref(dbus);
}

// Which clients run is kept by label and command; previous starts those
// (a label shared by two clients matches one each), all every client with a
// command, none nothing.
TEST_F(Link, StartSettingResumesWhatRan)
{
    const int a = add("alpha", "run alpha");
    add("beta", "run beta");
    const int a2 = add("alpha", "run alpha");
    add("nocmd", nullptr);
    qv_client_list[a].pid = 99999;
    qv_client_list[a2].state = QV_STATE_CRASHED; // will be restarted: counts
    qv_client_list[a2].autores = 1;
    qv_client_list[a2].user_stopped = 0;
    qvengine_record_running();
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(qvengine_running_path().c_str(), &text, nullptr, nullptr));
    EXPECT_NE(std::string(text).find("host=alpha"), std::string::npos) << text;
    EXPECT_EQ(std::string(text).find("beta"), std::string::npos) << text;
    g_free(text);
    qv_client_list[a].pid = 0;
    qv_client_list[a2].state = QV_STATE_STOPPED;
    EXPECT_EQ(qvengine_resume(QVENGINE_START_PREVIOUS), 2);
    EXPECT_EQ(qvengine_resume(QVENGINE_START_ALL), 3);
    EXPECT_EQ(qvengine_resume(QVENGINE_START_NONE), 0);
}

TEST_F(Link, StartSettingIsRead)
{
    const std::string ini = state_dir + "/settings.ini";
    qvsettings_use_file(ini.c_str());
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_PREVIOUS);
    qvsettings_set_string("engine", "start", "all");
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_ALL);
    qvsettings_set_string("engine", "start", "none");
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_NONE);
    qvlog_attached = 1;
    qvsettings_set_string("engine", "start", "sometimes");
    EXPECT_EQ(qvengine_start_policy(), QVENGINE_START_PREVIOUS);
    qvlog_attached = 0;
    const std::vector<std::string> log = qvrec_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("start=sometimes is none of"), std::string::npos) << log.back();
    qvsettings_use_file(nullptr);
}

} // namespace
