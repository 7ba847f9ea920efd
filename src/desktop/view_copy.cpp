// The view's copy of the engine's client table and log: made from the
// engine's snapshot, then kept current from its batches of events, each
// told to the core's listeners (the window among them) as the core tells
// it standalone: the same kinds, fields and causes, in the same order. The
// facts are not worked out again here: the values come from the engine.
//
// Every batch is numbered. One that does not follow the last (a batch the
// bus lost), or the engine's word that it sent this view nothing more (the
// view fell behind), makes the view ask for a fresh snapshot; its log says
// so once it has it.
#include <map>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/link_internal.h"
#include "desktop/view_internal.h"
#include "history/history.h"

using namespace qvview_internal;

namespace
{

guint64 batch_seen = 0;     // the last batch taken (or the snapshot's)
guint64 last_log_seq = 0;   // the engine's newest log entry copied
guint32 engine_history = 0; // the generation of the engine's history last heard
bool resyncing = false;     // a fresh snapshot is on its way: batches wait for it
guint heard_idle = 0;

// A client the engine has, copied at slot `at` (past the end: appended)
// with its serial; `later` holds the values of fields that changed since.
void copy_client(int at, unsigned serial, GVariant *values, GVariant *later = nullptr)
{
    int idx = -1;
    const qv_rc rc =
        at < 0 || at > qv_client_idx ? qv_client_new(&idx) : qv_client_new_at(at, &idx);
    if (rc != QV_RC_OK)
        return;
    qv_client_list[idx].serial = serial;
    qvlink_apply_values(idx, values);
    if (later != nullptr)
        qvlink_apply_values(idx, later);
    qv_emit_client(QV_EV_CLIENT_ADDED, idx);
    added_here(serial);
}

void copy_log_entry(GVariant *entry)
{
    guint64 seq = 0;
    gint64 when = 0;
    gint32 level = 0;
    guint32 serial = 0;
    gboolean earlier = FALSE;
    const gchar *text = nullptr;
    g_variant_get(entry, "(txiub&s)", &seq, &when, &level, &serial, &earlier, &text);
    if (seq <= last_log_seq)
        return; // this view has it already
    last_log_seq = seq;
    qvlog_report_at(static_cast<time_t>(when), level, serial, text, earlier ? 1 : 0);
}

void copy_log(GVariant *entries)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    while (GVariant *e = g_variant_iter_next_value(&iter)) {
        copy_log_entry(e);
        g_variant_unref(e);
    }
}

void copy_globals(GVariant *globals)
{
    GVariantDict d;
    g_variant_dict_init(&d, globals);
    gint32 n = 0;
    double cpu = 0;
    gint64 in = -1;
    if (g_variant_dict_lookup(&d, "total_complete", "i", &n))
        total_complete = n;
    if (g_variant_dict_lookup(&d, "session_complete", "i", &n))
        session_complete = n;
    if (g_variant_dict_lookup(&d, "total_cpu", "d", &cpu))
        total_cpu = static_cast<float>(cpu);
    guint32 history = 0;
    if (g_variant_dict_lookup(&d, "history", "u", &history) && history != engine_history) {
        engine_history = history; // the engine recorded: the history shown is read anew
        qvhist_recorded_elsewhere();
    }
    if (g_variant_dict_lookup(&d, "restart_check_in", "x", &in))
        qvproc_follow_restart_check(in < 0 ? 0 : qvproc_clock(nullptr) + static_cast<time_t>(in));
    g_variant_dict_clear(&d);
}

// Whether the snapshot's clients are this view's, in the same order.
bool same_clients(GVariant *clients)
{
    if (static_cast<gsize>(qv_client_idx) + 1 != g_variant_n_children(clients))
        return false;
    for (int i = 0; i <= qv_client_idx; i++) {
        guint32 serial = 0;
        g_variant_get_child(clients, static_cast<gsize>(i), "(u@a{sv})", &serial, nullptr);
        if (serial != qv_client_list[i].serial)
            return false;
    }
    return true;
}

gboolean heard_cb(gpointer /*data*/)
{
    heard_idle = 0;
    if (!engine_owner.empty() && !closing)
        g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                               "Heard", g_variant_new("(t)", batch_seen), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

// Tells the engine which batches this view has taken, once for all those
// that came together.
void say_heard()
{
    if (heard_idle == 0)
        heard_idle = g_idle_add(heard_cb, nullptr);
}

void resync_reply(GObject *source, GAsyncResult *res, gpointer /*data*/)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    resyncing = false;
    if (reply != nullptr && !closing) {
        apply_snapshot(reply, false);
        dbg(QV_LVL_WARN, _("This window fell behind the engine's news: it was sent the engine's "
                           "clients and log afresh.\n"));
    } else if (error != nullptr && !closing) {
        g_dbus_error_strip_remote_error(error);
        dbg(QV_LVL_ERROR,
            _("This window fell behind the engine's news, and the engine sent no "
              "fresh snapshot: %s\n"),
            error->message);
    }
    if (reply != nullptr)
        g_variant_unref(reply);
    if (error != nullptr)
        g_error_free(error);
}

// Asks the engine for a fresh snapshot; batches wait until it is here.
void resync()
{
    if (resyncing || engine_owner.empty() || closing)
        return;
    resyncing = true;
    g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                           "Attach", attach_args(), G_VARIANT_TYPE(QVVIEW_SNAPSHOT_TYPE),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, ATTACH_TIMEOUT_MS, nullptr,
                           resync_reply, nullptr);
}

// The next item of an array that a batch's events take theirs from in
// order; null when the array has no more (a batch that does not hold
// together: its event is left out).
GVariant *next_of(GVariantIter *iter)
{
    return g_variant_iter_next_value(iter);
}

// Tells one event of a batch.
void tell(guchar kind, guint32 serial, guint32 fields, gint32 status, GVariantIter *added,
          std::map<unsigned, GVariant *> &later)
{
    if (kind == 'a') {
        GVariant *v = next_of(added);
        if (v == nullptr)
            return;
        const auto it = later.find(serial);
        if (qv_client_find_serial(serial) < 0)
            copy_client(status, serial, v, it != later.end() ? it->second : nullptr);
        g_variant_unref(v);
        return;
    }
    const int idx = qv_client_find_serial(serial);
    if (idx < 0)
        return;
    switch (kind) {
    case 'c': qv_emit_client(QV_EV_CLIENT_CHANGED, idx, fields & QV_FIELDS_ALL, status); break;
    case 'r': qv_client_del(idx); break;
    case 's': qv_emit_client(QV_EV_PROC_STARTED, idx, 0, status); break;
    case 'x': qv_emit_client(QV_EV_PROC_EXITED, idx, 0, status); break;
    case 'e': qv_emit_client(QV_EV_EXIT_REPORTED, idx); break;
    case 'q': qv_emit_client(QV_EV_QUEUED, idx); break;
    case 'u': qv_emit_client(QV_EV_UNIT_FINISHED, idx); break;
    case 't': qv_emit_client(QV_EV_TOTALS, idx); break;
    default: break; // a kind of a later release: nothing this view knows to tell
    }
}

} // namespace

namespace qvview_internal
{

void forget_clients()
{
    while (qv_client_idx >= 0)
        qv_client_del(qv_client_idx);
}

void apply_snapshot(GVariant *reply, bool fresh)
{
    guint32 version = 0;
    GVariant *clients = nullptr;
    GVariant *log = nullptr;
    GVariant *globals = nullptr;
    g_variant_get(reply, "(u@a(ua{sv})@a(txiubs)@a{sv})", &version, &clients, &log, &globals);
    GVariantIter iter;
    g_variant_iter_init(&iter, clients);
    guint32 serial = 0;
    GVariant *values = nullptr;
    if (!fresh && same_clients(clients)) {
        // The same clients: each is brought up to date where it is, so that
        // its row, its selection and its details window stay.
        int idx = 0;
        while (g_variant_iter_loop(&iter, "(u@a{sv})", &serial, &values)) {
            qvlink_apply_values(idx, values);
            qv_emit_client(QV_EV_CLIENT_CHANGED, idx, QV_FIELDS_ALL);
            idx++;
        }
    } else {
        forget_clients();
        while (g_variant_iter_loop(&iter, "(u@a{sv})", &serial, &values))
            copy_client(-1, serial, values);
    }
    if (fresh)
        last_log_seq = 0;
    copy_log(log);
    copy_globals(globals);
    GVariantDict d;
    g_variant_dict_init(&d, globals);
    if (GVariant *settings =
            g_variant_dict_lookup_value(&d, "settings", G_VARIANT_TYPE("a(ssbs)"))) {
        follow_settings(settings);
        g_variant_unref(settings);
    }
    guint64 seq = 0;
    batch_seen = g_variant_dict_lookup(&d, "seq", "t", &seq) ? seq : 0;
    g_variant_dict_clear(&d);
    g_variant_unref(clients);
    g_variant_unref(log);
    g_variant_unref(globals);
}

void on_events(GVariant *params)
{
    guint64 seq = 0;
    GVariant *events = nullptr;
    GVariant *details = nullptr;
    GVariant *values = nullptr;
    GVariant *added = nullptr;
    GVariant *log = nullptr;
    GVariant *globals = nullptr;
    g_variant_get(params, "(t@a(yu)@a(ui)@a(uua{sv})@aa{sv}@a(txiubs)@a{sv})", &seq, &events,
                  &details, &values, &added, &log, &globals);
    if (resyncing || seq <= batch_seen) {
        // in the snapshot this view has, or in the one on its way
    } else if (seq != batch_seen + 1) {
        resync(); // a batch did not come: what it held is not known here
    } else {
        batch_seen = seq;
        copy_globals(globals);
        // The values first, for the clients this view has: every event then
        // finds its client as the engine had it when the batch left. A
        // client the batch adds takes its own when it is added. The change
        // of a client that has no other event in the batch is told with its
        // values.
        std::map<unsigned, GVariant *> later;
        std::vector<std::pair<unsigned, unsigned>> changed;
        GVariantIter iter;
        g_variant_iter_init(&iter, values);
        guint32 serial = 0;
        guint32 fields = 0;
        GVariant *v = nullptr;
        while (g_variant_iter_next(&iter, "(uu@a{sv})", &serial, &fields, &v)) {
            const int idx = qv_client_find_serial(serial);
            if (idx >= 0) {
                qvlink_apply_values(idx, v);
                g_variant_unref(v);
                if (fields != 0)
                    changed.emplace_back(serial, fields);
            } else {
                later[serial] = v;
            }
        }
        for (const auto &[s, f] : changed) {
            const int idx = qv_client_find_serial(s);
            if (idx >= 0)
                qv_emit_client(QV_EV_CLIENT_CHANGED, idx, f & QV_FIELDS_ALL);
        }
        GVariantIter added_iter;
        GVariantIter details_iter;
        g_variant_iter_init(&added_iter, added);
        g_variant_iter_init(&details_iter, details);
        g_variant_iter_init(&iter, events);
        guchar kind = 0;
        while (g_variant_iter_next(&iter, "(yu)", &kind, &serial)) {
            fields = 0;
            gint32 status = 0;
            if (qvlink_internal::has_details(kind) &&
                !g_variant_iter_next(&details_iter, "(ui)", &fields, &status))
                continue; // a batch that does not hold together: its event is left out
            tell(kind, serial, fields, status, &added_iter, later);
        }
        for (auto &[s, lv] : later)
            g_variant_unref(lv);
        copy_log(log);
        say_heard();
    }
    g_variant_unref(events);
    g_variant_unref(details);
    g_variant_unref(values);
    g_variant_unref(added);
    g_variant_unref(log);
    g_variant_unref(globals);
}

void on_behind()
{
    resync();
}

} // namespace qvview_internal
