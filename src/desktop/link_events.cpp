// The news the engine sends its views: the events its own window would hear,
// in their order, gathered for QVLINK_FLUSH_MS into one Events signal sent
// to each view. A change of a client is told once per batch with every
// field it named, the values of those fields read when the batch leaves;
// additions, removals and the process events are each told, then the log
// entries in their order. Output only changes the facts that go with the
// batch.
// Nothing is left out: a long run of news goes out in several batches, and
// a view that does not keep up (more than qvlink_behind_bytes sent to it
// and not yet taken) is sent nothing more until it asks for a fresh
// snapshot, which it is told to do.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/link_internal.h"
#include "history/history.h"

using namespace qvlink_internal;

unsigned long long qvlink_bytes_sent = 0;
unsigned long long qvlink_rows_sent = 0;
size_t qvlink_behind_bytes = size_t{16} << 20U;

namespace
{

struct wire_event {
    guchar kind;
    guint32 serial;
    guint32 fields;
    gint32 status;
};

std::vector<wire_event> batch;
std::map<unsigned, unsigned> values_due; // serial: the fields whose values go with the batch
std::map<unsigned, size_t> change_at;    // serial: its change in the batch (status 0)
std::vector<GVariant *> added_items;     // each added client's values, as it was added
std::vector<GVariant *> log_items;       // each log entry
bool totals_due = false;                 // a unit ended or totals were reported
guint64 batch_seq = 0;                   // the last batch's number
unsigned hist_told = 0;                  // the history's generation the views last heard
time_t tick_told = -1;                   // the restart check's next run they last heard
guint flush_timer = 0;

// Events per batch: a longer run of news goes out in several batches.
constexpr size_t BATCH_MAX = 4096;

gboolean flush_cb(gpointer /*data*/)
{
    flush_timer = 0;
    qvlink_flush();
    return G_SOURCE_REMOVE;
}

void arm_flush()
{
    if (flush_timer == 0)
        flush_timer = g_timeout_add(QVLINK_FLUSH_MS, flush_cb, nullptr);
}

void add_event(guchar kind, const qv_event_t &ev, unsigned values, int status = 0)
{
    batch.push_back(wire_event{kind, ev.serial, ev.fields, status});
    if (values != 0)
        values_due[ev.serial] |= values;
}

bool globals_changed()
{
    return totals_due || hist_told != qvhist_generation() ||
           tick_told != qvproc_next_restart_check();
}

// The views that are sent batches: all but those behind.
std::vector<std::string> listening_views()
{
    std::vector<std::string> out;
    for (const auto &[name, v] : views)
        if (!v.behind)
            out.push_back(name);
    return out;
}

} // namespace

namespace qvlink_internal
{

GDBusConnection *bus = nullptr;
std::string path;
std::map<std::string, view_state> views;
void (*tap)(const char *name, GVariant *args, const char *destination) = nullptr;

void emit(const char *name, GVariant *args, const char *destination)
{
    g_variant_ref_sink(args);
    qvlink_bytes_sent += g_variant_get_size(args);
    if (tap != nullptr)
        tap(name, args, destination);
    if (bus != nullptr)
        g_dbus_connection_emit_signal(bus, destination, path.c_str(), QVLINK_INTERFACE, name, args,
                                      nullptr);
    g_variant_unref(args);
}

GVariant *globals_variant(bool all)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (all)
        g_variant_builder_add(&b, "{sv}", "seq", g_variant_new_uint64(batch_seq));
    if (all || totals_due) {
        g_variant_builder_add(&b, "{sv}", "total_complete", g_variant_new_int32(total_complete));
        g_variant_builder_add(&b, "{sv}", "total_cpu",
                              g_variant_new_double(static_cast<double>(total_cpu)));
        g_variant_builder_add(&b, "{sv}", "session_complete",
                              g_variant_new_int32(session_complete));
    }
    // Moves as the engine records: the views redraw their history from the file then.
    if (all || hist_told != qvhist_generation())
        g_variant_builder_add(&b, "{sv}", "history", g_variant_new_uint32(qvhist_generation()));
    const time_t tick = qvproc_next_restart_check();
    if (all || tick_told != tick)
        g_variant_builder_add(&b, "{sv}", "restart_check_in",
                              g_variant_new_int64(tick == 0 ? -1 : tick - qvproc_clock(nullptr)));
    return g_variant_builder_end(&b);
}

guint64 last_batch()
{
    return batch_seq;
}

void heard(const char *name, guint64 seq)
{
    auto it = views.find(name);
    if (it == views.end())
        return;
    view_state &v = it->second;
    while (!v.unheard.empty() && v.unheard.front().first <= seq) {
        v.unheard_bytes -= v.unheard.front().second;
        v.unheard.pop_front();
    }
}

// Each event, noted for the next batch. A client's changes in a batch are
// one event with every field they named; its output is told once.
void listener(const qv_event_t &ev, void * /*data*/)
{
    if (views.empty())
        return;
    switch (ev.kind) {
    case QV_EV_CLIENT_CHANGED: {
        const auto at = change_at.find(ev.serial);
        if (ev.status == 0 && at != change_at.end()) {
            batch[at->second].fields |= ev.fields;
            values_due[ev.serial] |= ev.fields;
        } else {
            if (ev.status == 0)
                change_at[ev.serial] = batch.size();
            add_event('c', ev, ev.fields, ev.status);
        }
        break;
    }
    case QV_EV_CLIENT_ADDED:
        change_at.erase(ev.serial); // its later changes are told after it
        added_items.push_back(g_variant_ref_sink(qvlink_client_values(ev.idx, QVLINK_F_ALL)));
        add_event('a', ev, 0, ev.idx);
        break;
    case QV_EV_CLIENT_REMOVED:
        values_due.erase(ev.serial);
        change_at.erase(ev.serial);
        add_event('r', ev, 0);
        break;
    case QV_EV_LOG: {
        const qvlog_entry_t *e = ev.entry;
        log_items.push_back(g_variant_ref_sink(
            g_variant_new("(txiubs)", e->seq, static_cast<gint64>(e->time), e->level, e->serial,
                          e->earlier != 0 ? TRUE : FALSE, qv_text_valid(e->text).c_str())));
        break;
    }
    case QV_EV_OUTPUT: // what it changes goes with the batch (no listener of a view needs more)
        values_due[ev.serial] |= QVLINK_F_FACTS;
        break;
    case QV_EV_PROC_STARTED: add_event('s', ev, QVLINK_F_PROCESS, ev.status); break;
    case QV_EV_PROC_EXITED: add_event('x', ev, QVLINK_F_PROCESS, ev.status); break;
    case QV_EV_EXIT_REPORTED: add_event('e', ev, QVLINK_F_PROCESS); break;
    case QV_EV_QUEUED: add_event('q', ev, QVLINK_F_PROCESS); break;
    case QV_EV_UNIT_FINISHED:
    case QV_EV_TOTALS:
        add_event(ev.kind == QV_EV_TOTALS ? 't' : 'u', ev, QVLINK_F_FACTS);
        totals_due = true;
        break;
    default: return;
    }
    if (batch.size() + log_items.size() >= BATCH_MAX)
        qvlink_flush();
    else
        arm_flush();
}

} // namespace qvlink_internal

void qvlink_flush()
{
    if (flush_timer != 0)
        g_source_remove(flush_timer);
    flush_timer = 0;
    if (batch.empty() && log_items.empty() && !globals_changed())
        return;
    // The batch is taken whole first: what happens while it is sent (a log
    // entry of its own) goes into the next one.
    std::vector<wire_event> events;
    events.swap(batch);
    std::map<unsigned, unsigned> due;
    due.swap(values_due);
    std::vector<GVariant *> added;
    added.swap(added_items);
    std::vector<GVariant *> entries;
    entries.swap(log_items);
    change_at.clear();
    GVariant *globals = globals_variant(false); // what changed of them
    totals_due = false;
    hist_told = qvhist_generation();
    tick_told = qvproc_next_restart_check();

    // A client with no other event in the batch has its change told with its
    // values, before the events (the order among clients tells nothing);
    // the others' changes keep their place among their events.
    std::set<unsigned> busy;
    for (const wire_event &e : events)
        if (e.kind != 'c')
            busy.insert(e.serial);
    std::map<unsigned, unsigned> told_with_values;
    GVariantBuilder ev;
    g_variant_builder_init(&ev, G_VARIANT_TYPE("a(yu)"));
    GVariantBuilder details; // a change's fields and status, a process's status, an addition's slot
    g_variant_builder_init(&details, G_VARIANT_TYPE("a(ui)"));
    for (const wire_event &e : events) {
        if (e.kind == 'c' && e.status == 0 && !busy.contains(e.serial)) {
            told_with_values[e.serial] |= e.fields;
            continue;
        }
        g_variant_builder_add(&ev, "(yu)", e.kind, e.serial);
        if (qvlink_internal::has_details(e.kind))
            g_variant_builder_add(&details, "(ui)", e.fields, e.status);
    }
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a(uua{sv})"));
    unsigned long long rows = 0;
    for (const auto &[serial, fields] : due) {
        const int idx = qv_client_find_serial(serial);
        if (idx < 0)
            continue;
        const auto told = told_with_values.find(serial);
        g_variant_builder_add(&values, "(uu@a{sv})", serial,
                              told != told_with_values.end() ? told->second : 0U,
                              qvlink_client_values(idx, fields));
        rows++;
    }
    GVariantBuilder add;
    g_variant_builder_init(&add, G_VARIANT_TYPE("aa{sv}"));
    for (GVariant *v : added) {
        g_variant_builder_add_value(&add, v);
        g_variant_unref(v);
    }
    GVariantBuilder log;
    g_variant_builder_init(&log, G_VARIANT_TYPE("a(txiubs)"));
    for (GVariant *v : entries) {
        g_variant_builder_add_value(&log, v);
        g_variant_unref(v);
    }
    const guint64 seq = ++batch_seq;
    GVariant *args = g_variant_ref_sink(g_variant_new(
        "(t@a(yu)@a(ui)@a(uua{sv})@aa{sv}@a(txiubs)@a{sv})", seq, g_variant_builder_end(&ev),
        g_variant_builder_end(&details), g_variant_builder_end(&values),
        g_variant_builder_end(&add), g_variant_builder_end(&log), globals));
    const size_t size = g_variant_get_size(args);
    bool fell_behind = false;
    for (const std::string &name : listening_views()) {
        view_state &v = views[name];
        emit("Events", args, name.c_str());
        qvlink_rows_sent += rows;
        v.unheard.emplace_back(seq, size);
        v.unheard_bytes += size;
        if (v.unheard_bytes > qvlink_behind_bytes) {
            // Sent nothing more: what waits for it stays bounded. It asks
            // for a snapshot once it has read this far.
            v.behind = true;
            v.unheard.clear();
            v.unheard_bytes = 0;
            emit("Behind", g_variant_new("(t)", seq), name.c_str());
            fell_behind = true;
        }
    }
    g_variant_unref(args);
    if (fell_behind)
        dbg(QV_LVL_INFO, _("A window fell behind the engine's news: it is sent a fresh snapshot "
                           "instead.\n"));
}
