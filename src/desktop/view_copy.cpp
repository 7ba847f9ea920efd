// A mirror's copy of its engine's client table and log: made from the
// engine's snapshot, then kept current from its batches of events, each
// told to the core's listeners (the window among them) as the core tells
// it standalone: the same kinds, fields and causes, in the same order. The
// facts are not worked out again here: the values come from the engine.
//
// Every batch is numbered. One that does not follow the last (a batch the
// bus lost), or the engine's word that it sent this mirror nothing more (it
// fell behind), makes the mirror ask for a fresh snapshot; the log says so
// once it has it.
//
// One engine per mirror: this session's engine in a view, and each
// computer the window lists. A copy of another computer's client is marked
// with that computer and given a serial of this process's own.
#include <map>
#include <set>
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

// The next serial a copy of another computer's client gets.
unsigned next_copy_serial = mirror::COPY_SERIAL_BASE;

} // namespace

namespace qvview_internal
{

std::vector<int> mirror::slots() const
{
    std::vector<int> out;
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_client_list[i].computer == computer_)
            out.push_back(i);
    return out;
}

unsigned mirror::local_serial(unsigned engine) const
{
    if (computer_ == 0 || engine == 0)
        return engine;
    const auto it = to_local_.find(engine);
    return it != to_local_.end() ? it->second : 0;
}

unsigned mirror::engine_serial(unsigned local) const
{
    if (computer_ == 0)
        return local;
    const auto it = to_engine_.find(local);
    return it != to_engine_.end() ? it->second : 0;
}

void mirror::removed(unsigned local)
{
    const auto it = to_engine_.find(local);
    if (it == to_engine_.end())
        return;
    to_local_.erase(it->second);
    to_engine_.erase(it);
}

// A client the engine has, copied at the engine's slot `at` among this
// mirror's records (past their end: after the last of them) with its
// serial; `later` holds the values of fields that changed since.
void mirror::copy_client(int at, unsigned engine, GVariant *values, GVariant *later)
{
    const std::vector<int> mine = slots();
    int place = -1;
    if (at >= 0 && static_cast<size_t>(at) < mine.size())
        place = mine[static_cast<size_t>(at)];
    else if (!mine.empty())
        place = mine.back() + 1;
    int idx = -1;
    const qv_rc rc =
        place < 0 || place > qv_client_idx ? qv_client_new(&idx) : qv_client_new_at(place, &idx);
    if (rc != QV_RC_OK)
        return;
    unsigned local = engine;
    if (computer_ != 0) {
        local = next_copy_serial++;
        to_local_[engine] = local;
        to_engine_[local] = engine;
    }
    qv_client_list[idx].serial = local;
    qv_client_list[idx].computer = computer_;
    qvlink_apply_values(idx, values);
    if (later != nullptr)
        qvlink_apply_values(idx, later);
    qv_emit_client(QV_EV_CLIENT_ADDED, idx);
    added_here();
}

void mirror::copy_log(GVariant *entries)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    guint64 seq = 0;
    gint64 when = 0;
    gint32 level = 0;
    guint32 serial = 0;
    gboolean earlier = FALSE;
    const gchar *text = nullptr;
    while (g_variant_iter_next(&iter, "(txiub&s)", &seq, &when, &level, &serial, &earlier, &text)) {
        if (seq <= last_log_seq_)
            continue; // this mirror has it already
        last_log_seq_ = seq;
        if (computer_ == 0)
            qvlog_report_at(static_cast<time_t>(when), level, serial, text, earlier ? 1 : 0);
        else
            qvlog_report_from(origin_, static_cast<time_t>(when), level, local_serial(serial), text,
                              earlier ? 1 : 0);
    }
}

// The engine's totals, the generation of its history and its restart
// check: this session's engine's, which this window shows as its own.
void mirror::copy_globals(GVariant *globals)
{
    if (computer_ != 0)
        return;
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
    if (g_variant_dict_lookup(&d, "history", "u", &history) && history != engine_history_) {
        engine_history_ = history; // the engine recorded: the history shown is read anew
        qvhist_recorded_elsewhere();
    }
    if (g_variant_dict_lookup(&d, "restart_check_in", "x", &in))
        qvproc_follow_restart_check(in < 0 ? 0 : qvproc_clock(nullptr) + static_cast<time_t>(in));
    g_variant_dict_clear(&d);
}

// Whether the snapshot's clients are this mirror's, in the same order.
bool mirror::same_clients(GVariant *clients) const
{
    const std::vector<int> mine = slots();
    if (mine.size() != g_variant_n_children(clients))
        return false;
    for (size_t i = 0; i < mine.size(); i++) {
        guint32 serial = 0;
        g_variant_get_child(clients, i, "(u@a{sv})", &serial, nullptr);
        if (local_serial(serial) == 0 || local_serial(serial) != qv_client_list[mine[i]].serial)
            return false;
    }
    return true;
}

// The same engine's clients after a time out of reach: those gone are
// removed, those still there brought up to date where they are (their rows,
// selections and details windows stay), the new ones added at their places.
void mirror::refresh(GVariant *clients)
{
    std::set<unsigned> there;
    GVariantIter iter;
    g_variant_iter_init(&iter, clients);
    guint32 serial = 0;
    GVariant *values = nullptr;
    while (g_variant_iter_loop(&iter, "(u@a{sv})", &serial, &values))
        there.insert(serial);
    const std::vector<int> mine = slots();
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
        const unsigned local = qv_client_list[*it].serial;
        if (there.contains(engine_serial(local)))
            continue;
        qv_client_del(*it);
        removed(local);
    }
    g_variant_iter_init(&iter, clients);
    int at = 0;
    while (g_variant_iter_loop(&iter, "(u@a{sv})", &serial, &values)) {
        const unsigned local = local_serial(serial);
        const int idx = local != 0 ? qv_client_find_serial(local) : -1;
        if (idx >= 0) {
            qvlink_apply_values(idx, values);
            qv_emit_client(QV_EV_CLIENT_CHANGED, idx, QV_FIELDS_ALL);
        } else {
            copy_client(at, serial, values, nullptr);
        }
        at++;
    }
}

gboolean mirror::heard_cb(gpointer data)
{
    auto *m = static_cast<mirror *>(data);
    m->heard_idle_ = 0;
    if (!m->owner_.empty() && !closing)
        g_dbus_connection_call(m->bus_, m->owner_.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                               "Heard", g_variant_new("(t)", m->batch_seen_), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

// Tells the engine which batches this mirror has taken, once for all those
// that came together.
void mirror::say_heard()
{
    if (heard_idle_ == 0)
        heard_idle_ = g_idle_add(heard_cb, this);
}

void mirror::resync_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *m = static_cast<mirror *>(data);
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    m->resyncing_ = false;
    // An answer over a connection this mirror has let go is not its engine's now.
    const bool current = G_DBUS_CONNECTION(source) == m->bus_ && !m->owner_.empty();
    if (reply != nullptr && !closing && current) {
        m->apply_snapshot(reply, false);
        dbg(QV_LVL_WARN, _("This window fell behind the engine's news: it was sent the engine's "
                           "clients and log afresh.\n"));
    } else if (error != nullptr && !closing && current) {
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
void mirror::resync()
{
    if (resyncing_ || owner_.empty() || closing)
        return;
    resyncing_ = true;
    g_dbus_connection_call(bus_, owner_.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE, "Attach",
                           attach_args(), G_VARIANT_TYPE(QVVIEW_SNAPSHOT_TYPE),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, ATTACH_TIMEOUT_MS, nullptr,
                           resync_reply, this);
}

// Tells one event of a batch.
void mirror::tell(guchar kind, guint32 serial, guint32 fields, gint32 status, GVariantIter *added,
                  std::map<unsigned, GVariant *> &later)
{
    const unsigned local = local_serial(serial);
    if (kind == 'a') {
        // The next item of the added clients (none: a batch that does not
        // hold together, whose event is left out).
        GVariant *v = g_variant_iter_next_value(added);
        if (v == nullptr)
            return;
        const auto it = later.find(serial);
        if (local == 0 || qv_client_find_serial(local) < 0)
            copy_client(status, serial, v, it != later.end() ? it->second : nullptr);
        g_variant_unref(v);
        return;
    }
    const int idx = local != 0 ? qv_client_find_serial(local) : -1;
    if (idx < 0)
        return;
    switch (kind) {
    case 'c': qv_emit_client(QV_EV_CLIENT_CHANGED, idx, fields & QV_FIELDS_ALL, status); break;
    case 'r':
        qv_client_del(idx);
        removed(local);
        break;
    case 's': qv_emit_client(QV_EV_PROC_STARTED, idx, 0, status); break;
    case 'x': qv_emit_client(QV_EV_PROC_EXITED, idx, 0, status); break;
    case 'e': qv_emit_client(QV_EV_EXIT_REPORTED, idx); break;
    case 'q': qv_emit_client(QV_EV_QUEUED, idx); break;
    case 'u': qv_emit_client(QV_EV_UNIT_FINISHED, idx); break;
    case 't': qv_emit_client(QV_EV_TOTALS, idx); break;
    default: break; // a kind of a later release: nothing this view knows to tell
    }
}

void mirror::forget_clients()
{
    const std::vector<int> mine = slots();
    for (auto it = mine.rbegin(); it != mine.rend(); ++it)
        qv_client_del(*it);
    to_local_.clear();
    to_engine_.clear();
}

void mirror::apply_snapshot(GVariant *reply, bool fresh)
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
        const std::vector<int> mine = slots();
        size_t i = 0;
        while (g_variant_iter_loop(&iter, "(u@a{sv})", &serial, &values)) {
            qvlink_apply_values(mine[i], values);
            qv_emit_client(QV_EV_CLIENT_CHANGED, mine[i], QV_FIELDS_ALL);
            i++;
        }
    } else if (!fresh && computer_ != 0) {
        refresh(clients);
    } else {
        forget_clients();
        while (g_variant_iter_loop(&iter, "(u@a{sv})", &serial, &values))
            copy_client(-1, serial, values, nullptr);
    }
    if (fresh)
        last_log_seq_ = 0;
    copy_log(log);
    copy_globals(globals);
    GVariantDict d;
    g_variant_dict_init(&d, globals);
    if (computer_ == 0) {
        if (GVariant *settings =
                g_variant_dict_lookup_value(&d, "settings", G_VARIANT_TYPE("a(ssbs)"))) {
            follow_settings(settings);
            g_variant_unref(settings);
        }
    }
    guint64 seq = 0;
    batch_seen_ = g_variant_dict_lookup(&d, "seq", "t", &seq) ? seq : 0;
    g_variant_dict_clear(&d);
    g_variant_unref(clients);
    g_variant_unref(log);
    g_variant_unref(globals);
}

void mirror::on_events(GVariant *params)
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
    if (resyncing_ || seq <= batch_seen_) {
        // in the snapshot this mirror has, or in the one on its way
    } else if (seq != batch_seen_ + 1) {
        resync(); // a batch did not come: what it held is not known here
    } else {
        batch_seen_ = seq;
        copy_globals(globals);
        // The values first, for the clients this mirror has: every event
        // then finds its client as the engine had it when the batch left. A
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
            const unsigned local = local_serial(serial);
            const int idx = local != 0 ? qv_client_find_serial(local) : -1;
            if (idx >= 0) {
                qvlink_apply_values(idx, v);
                g_variant_unref(v);
                if (fields != 0)
                    changed.emplace_back(local, fields);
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

// ---- the engine's signals

void mirror::on_signal(GDBusConnection * /*bus*/, const gchar *sender, const gchar * /*path*/,
                       const gchar * /*interface*/, const gchar *name, GVariant *params,
                       gpointer data)
{
    auto *m = static_cast<mirror *>(data);
    if (m->owner_.empty() || sender == nullptr || m->owner_ != sender)
        return; // from no engine this mirror is attached to
    const std::string n = name;
    if (n == "Events" && g_variant_is_of_type(params, G_VARIANT_TYPE(QVVIEW_EVENTS_TYPE))) {
        m->on_events(params);
    } else if (n == "Behind" && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
        m->resync();
    } else if ((n == "Attention" || n == "ShowClient") &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
        guint32 serial = 0;
        g_variant_get(params, "(u)", &serial);
        const unsigned local = m->local_serial(serial);
        const auto &to = n == "Attention" ? m->on_attention_ : m->on_show_;
        if (local != 0 && to)
            to(local);
    } else if (n == "Setting" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ssbss)"))) {
        const gchar *group = nullptr;
        const gchar *key = nullptr;
        const gchar *value = nullptr;
        const gchar *origin = nullptr;
        gboolean present = FALSE;
        g_variant_get(params, "(&s&sb&s&s)", &group, &key, &present, &value, &origin);
        if (m->on_setting_)
            m->on_setting_(group, key, present != FALSE, value, origin);
    }
}

void mirror::use_bus(GDBusConnection *bus)
{
    if (bus_ != nullptr) {
        if (subscription_ != 0)
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
    subscription_ = 0;
    owner_.clear();
    resyncing_ = false;
    bus_ = bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
    if (bus_ != nullptr)
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, nullptr, QVLINK_INTERFACE, nullptr, QVCTL_OBJECT_PATH, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
}

void mirror::attached(const std::string &owner, GVariant *reply, bool fresh)
{
    owner_ = owner;
    last_owner_ = owner;
    if (reply != nullptr)
        apply_snapshot(reply, fresh);
}

bool mirror::same_engine(const std::string &owner, GVariant *reply) const
{
    if (owner.empty() || owner != last_owner_)
        return false;
    GVariant *globals = g_variant_get_child_value(reply, 3);
    guint64 seq = 0;
    const bool has = g_variant_lookup(globals, "seq", "t", &seq) != FALSE;
    g_variant_unref(globals);
    return has && seq >= batch_seen_;
}

void mirror::detached()
{
    owner_.clear();
    resyncing_ = false;
}

} // namespace qvview_internal
