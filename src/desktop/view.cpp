// A window attached to an engine: the view's side of the link. It keeps a
// copy of the engine's client table and log, made from the snapshot at
// attach and kept current from the engine's signals, and tells the core's
// own listeners (the window among them) of each change as the core would;
// the actions go to the engine as its methods. The window is the same
// window: it reads the table, hears the events and calls the actions.
//
// Nothing here runs a client: a copied record's process id is the engine's,
// never signalled from here.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <unistd.h>

#include "desktop/desktop.h"
#include "history/history.h"

namespace
{

GDBusConnection *view_bus = nullptr;
std::string engine_owner;   // the engine's unique name while attached, empty: none
guint64 snapshot_seq = 0;   // signals up to this one are in the snapshot
guint64 last_log_seq = 0;   // the engine's newest log entry copied
guint32 engine_history = 0; // the generation of the engine's history last heard
guint name_watch = 0;
bool viewing = false; // this process is a view
bool closing = false; // the view ends: what the engine does no longer matters
qvview_sink view_sink;

// How long the view waits for the engine's answer to Attach (ms).
constexpr int ATTACH_TIMEOUT_MS = 20000;

// ---- the copy of the table

// Removes every copied client, as the core removes clients.
void forget_clients()
{
    while (qv_client_idx >= 0)
        qv_client_del(qv_client_idx);
}

// A client the engine has, copied at slot `at` with its serial.
void copy_client(int at, unsigned serial, GVariant *values)
{
    int idx = -1;
    const qv_rc rc =
        at < 0 || at > qv_client_idx ? qv_client_new(&idx) : qv_client_new_at(at, &idx);
    if (rc != QV_RC_OK)
        return;
    qv_client_list[idx].serial = serial;
    qvlink_apply_values(idx, values);
    qv_emit_client(QV_EV_CLIENT_ADDED, idx);
}

void copy_log(GVariant *entries)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    guint64 seq = 0;
    gint64 when = 0;
    gint32 level = 0;
    guint32 serial = 0;
    gboolean earlier = FALSE;
    const gchar *text = nullptr;
    while (g_variant_iter_loop(&iter, "(txiub&s)", &seq, &when, &level, &serial, &earlier, &text)) {
        if (seq <= last_log_seq)
            continue; // in the snapshot already
        last_log_seq = seq;
        qvlog_report_at(static_cast<time_t>(when), level, serial, text, earlier ? 1 : 0);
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

// ---- the engine's settings, which the engine keeps
//
// A window's own settings (the sort, the log's level and times) stay here,
// read from the file and written by this process. The engine's are kept
// here as the engine has them, for this run only (it writes them): set from
// its snapshot and its Setting signals, and changed only through its
// set_setting action.

// A setting as the engine keeps it, as last heard.
struct engine_setting {
    bool present = false;
    std::string value;
};
std::map<std::pair<std::string, std::string>, engine_setting> engine_settings;

void heard_setting(const char *group, const char *key, bool present, const char *value)
{
    engine_setting &e = engine_settings[{group, key}];
    e.present = present;
    e.value = present ? value : "";
}

// Sets one of the engine's settings as the engine has it (unless it is so
// already); a window's own, from an engine of another release, is left.
void follow_setting(const char *group, const char *key, bool present, const char *value)
{
    if (qvsettings_owner_of(group, key) != QVSET_ENGINE)
        return;
    heard_setting(group, key, present, value);
    gchar *now = qvsettings_get_string(group, key);
    const bool same = present ? now != nullptr && strcmp(now, value) == 0 : now == nullptr;
    g_free(now);
    if (same)
        return;
    if (present)
        qvsettings_set_string(group, key, value);
    else
        qvsettings_remove(group, key);
}

void follow_settings(GVariant *settings)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, settings);
    const gchar *group = nullptr;
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    gboolean present = FALSE;
    while (g_variant_iter_loop(&iter, "(&s&sb&s)", &group, &key, &present, &value))
        follow_setting(group, key, present != FALSE, value);
}

// What this view sent the engine of one setting, until the engine answers.
struct sent_setting {
    std::string group, key, value;
};

// The engine's answer to a setting this view changed. Taken, it is the
// engine's value now. Refused (a value the engine does not take, as an
// engine of another release may), the view goes back to the engine's value
// and says so, rather than showing what nothing keeps.
void setting_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    sent_setting *sent = static_cast<sent_setting *>(data);
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        heard_setting(sent->group.c_str(), sent->key.c_str(), true, sent->value.c_str());
    } else if (!closing) {
        g_dbus_error_strip_remote_error(error);
        const auto it = engine_settings.find({sent->group, sent->key});
        const bool present = it != engine_settings.end() && it->second.present;
        const std::string kept = present ? it->second.value : "";
        dbg(QV_LVL_ERROR,
            _("The engine did not take %s in [%s] as \"%s\" (%s); it stays as the engine has "
              "it.\n"),
            sent->key.c_str(), sent->group.c_str(), sent->value.c_str(), error->message);
        follow_setting(sent->group.c_str(), sent->key.c_str(), present, kept.c_str());
    }
    if (error != nullptr)
        g_error_free(error);
    delete sent;
}

// One of the engine's settings changed in this window (Preferences, the
// notifications switch): checked here as the engine checks it, shown at
// once and sent; every other view hears it from the engine.
bool send_setting(const char *group, const char *key, const char *value)
{
    if (!qv_actions_setting_ok(group, key, value))
        return false;
    if (engine_owner.empty()) {
        dbg(QV_LVL_ERROR, _("No engine runs: %s was not done.\n"), "SetSetting");
        return false;
    }
    qvsettings_set_string(group, key, value);
    auto *sent = new sent_setting{group, key, value};
    g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                           "SetSetting", g_variant_new("(ssbs)", group, key, TRUE, value), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, setting_reply, sent);
    return true;
}

// Takes the engine's snapshot: the table, the log and the totals.
void apply_snapshot(GVariant *reply)
{
    guint32 version = 0;
    GVariant *clients = nullptr;
    GVariant *log = nullptr;
    GVariant *globals = nullptr;
    g_variant_get(reply, "(u@a(ua{sv})@a(txiubs)@a{sv})", &version, &clients, &log, &globals);
    forget_clients();
    GVariantIter iter;
    g_variant_iter_init(&iter, clients);
    guint32 serial = 0;
    GVariant *values = nullptr;
    while (g_variant_iter_loop(&iter, "(u@a{sv})", &serial, &values))
        copy_client(-1, serial, values);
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
    snapshot_seq = g_variant_dict_lookup(&d, "seq", "t", &seq) ? seq : 0;
    g_variant_dict_clear(&d);
    g_variant_unref(clients);
    g_variant_unref(log);
    g_variant_unref(globals);
}

// ---- the engine's signals

void on_changes(GVariant *params)
{
    guint64 seq = 0;
    GVariant *rows = nullptr;
    GVariant *globals = nullptr;
    g_variant_get(params, "(t@a(uua{sv})@a{sv})", &seq, &rows, &globals);
    if (seq > snapshot_seq) {
        GVariantIter iter;
        g_variant_iter_init(&iter, rows);
        guint32 serial = 0;
        guint32 fields = 0;
        GVariant *values = nullptr;
        while (g_variant_iter_loop(&iter, "(uu@a{sv})", &serial, &fields, &values)) {
            const int idx = qv_client_find_serial(serial);
            if (idx < 0)
                continue;
            const unsigned got = qvlink_apply_values(idx, values);
            // A change of the process facts shows where a change of state shows.
            const unsigned shown =
                (got & QV_FIELDS_ALL) |
                ((got & QVLINK_F_FACTS) != 0 ? static_cast<unsigned>(QV_F_STATE) : 0U);
            qv_emit_client(QV_EV_CLIENT_CHANGED, idx, shown);
        }
        copy_globals(globals);
    }
    g_variant_unref(rows);
    g_variant_unref(globals);
}

void on_added(GVariant *params)
{
    guint64 seq = 0;
    gint32 at = 0;
    guint32 serial = 0;
    GVariant *values = nullptr;
    g_variant_get(params, "(tiu@a{sv})", &seq, &at, &serial, &values);
    if (seq > snapshot_seq && qv_client_find_serial(serial) < 0)
        copy_client(at, serial, values);
    g_variant_unref(values);
}

void on_removed(GVariant *params)
{
    guint64 seq = 0;
    guint32 serial = 0;
    g_variant_get(params, "(tu)", &seq, &serial);
    const int idx = qv_client_find_serial(serial);
    if (seq <= snapshot_seq || idx < 0)
        return;
    qv_client_del(idx);
}

void on_signal(GDBusConnection * /*bus*/, const gchar *sender, const gchar * /*path*/,
               const gchar * /*interface*/, const gchar *name, GVariant *params, gpointer /*data*/)
{
    if (engine_owner.empty() || sender == nullptr || engine_owner != sender)
        return; // from no engine this view is attached to
    const std::string n = name;
    if (n == "Changes" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ta(uua{sv})a{sv})")))
        on_changes(params);
    else if (n == "Added" && g_variant_is_of_type(params, G_VARIANT_TYPE("(tiua{sv})")))
        on_added(params);
    else if (n == "Removed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(tu)")))
        on_removed(params);
    else if (n == "Attention" && g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
        guint32 serial = 0;
        g_variant_get(params, "(u)", &serial);
        if (view_sink.attention != nullptr)
            view_sink.attention(serial);
    } else if (n == "ShowClient" && g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
        guint32 serial = 0;
        g_variant_get(params, "(u)", &serial);
        if (view_sink.show != nullptr)
            view_sink.show(serial);
    } else if (n == "Setting" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ssbss)"))) {
        const gchar *group = nullptr;
        const gchar *key = nullptr;
        const gchar *value = nullptr;
        const gchar *origin = nullptr;
        gboolean present = FALSE;
        g_variant_get(params, "(&s&sb&s&s)", &group, &key, &present, &value, &origin);
        // This view's own change is in place already: taking its echo back
        // could undo a later one still on its way.
        if (strcmp(origin, g_dbus_connection_get_unique_name(view_bus)) != 0)
            follow_setting(group, key, present != FALSE, value);
    } else if (n == "Log" && g_variant_is_of_type(params, G_VARIANT_TYPE("(a(txiubs))"))) {
        GVariant *entries = g_variant_get_child_value(params, 0);
        copy_log(entries);
        g_variant_unref(entries);
    }
}

// ---- attaching and losing the engine

// The unique name that owns the application's name now, or empty.
std::string owner_now()
{
    GVariant *r = g_dbus_connection_call_sync(
        view_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", QVCTL_APP_ID), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr)
        return {};
    const gchar *owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(r);
    return out;
}

void attached_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *owner = static_cast<std::string *>(data);
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    if (reply != nullptr && !closing) {
        engine_owner = *owner;
        apply_snapshot(reply);
        dbg(QV_LVL_INFO, _("This window is attached to the engine again.\n"));
        if (view_sink.found != nullptr)
            view_sink.found();
    }
    if (reply != nullptr)
        g_variant_unref(reply);
    delete owner;
}

void engine_appeared(GDBusConnection * /*bus*/, const gchar * /*name*/, const gchar *owner,
                     gpointer /*data*/)
{
    if (!engine_owner.empty() || closing)
        return; // the engine this view attached to at start-up
    g_dbus_connection_call(view_bus, owner, QVCTL_OBJECT_PATH, QVLINK_INTERFACE, "Attach", nullptr,
                           G_VARIANT_TYPE("(ua(ua{sv})a(txiubs)a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, ATTACH_TIMEOUT_MS, nullptr,
                           attached_reply, new std::string(owner));
}

void engine_vanished(GDBusConnection * /*bus*/, const gchar * /*name*/, gpointer /*data*/)
{
    if (engine_owner.empty() || closing)
        return;
    engine_owner.clear();
    // Its clients ended with it (stopped by its Exit, or hung up when it was
    // killed): none is shown at work any more. A crash stays as it was seen.
    for (int i = 0; i <= qv_client_idx; i++) {
        if (qv_client_list[i].state != QV_STATE_STOPPED &&
            qv_client_list[i].state != QV_STATE_CRASHED)
            qv_client_set_state(i, QV_STATE_STOPPED);
    }
    dbg(QV_LVL_WARN, _("The engine has ended: this window shows what it last knew.\n"));
    if (view_sink.lost != nullptr)
        view_sink.lost();
}

// ---- the actions, carried to the engine

void action_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else if (!closing) {
        g_dbus_error_strip_remote_error(error);
        dbg(QV_LVL_ERROR, _("The engine did not do %s: %s\n"), static_cast<const char *>(data),
            error->message);
    }
    if (error != nullptr)
        g_error_free(error);
    g_free(data);
}

// Calls one of the engine's methods without waiting for it.
void call(const char *method, GVariant *args)
{
    if (engine_owner.empty()) {
        if (args != nullptr)
            g_variant_unref(g_variant_ref_sink(args));
        dbg(QV_LVL_ERROR, _("No engine runs: %s was not done.\n"), method);
        return;
    }
    g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                           method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           action_reply, g_strdup(method));
}

GVariant *settings_variant(const qv_client_settings &s)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if ((s.fields & QV_F_HOSTNAME) && s.has_hostname)
        g_variant_builder_add(&b, "{sv}", "host", g_variant_new_string(s.hostname.c_str()));
    if ((s.fields & QV_F_SETICMD) && s.has_seticmd)
        g_variant_builder_add(&b, "{sv}", "cmd", g_variant_new_string(s.seticmd.c_str()));
    if (s.fields & QV_F_AUTORES)
        g_variant_builder_add(&b, "{sv}", "autores", g_variant_new_int32(s.autores != 0));
    if (s.fields & QV_F_DELAY)
        g_variant_builder_add(&b, "{sv}", "delay", g_variant_new_int32(s.delay));
    if (s.fields & QV_F_REMOVE_WORK)
        g_variant_builder_add(&b, "{sv}", "remove_work", g_variant_new_int32(s.remove_work != 0));
    if (s.fields & QV_F_PRIORITY)
        g_variant_builder_add(&b, "{sv}", "priority", g_variant_new_int32(s.priority));
    return g_variant_builder_end(&b);
}

void (*view_quit)() = nullptr;

void exit_reply(GObject *source, GAsyncResult *res, gpointer /*data*/)
{
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    if (reply != nullptr)
        g_variant_unref(reply);
    qvview_close();
}

// The actions of a view: each one a call of the engine's, answered later;
// what it changes arrives as the engine's signals.
class remote_actions final : public qv_actions
{
  public:
    void start(unsigned serial) override
    {
        call("Start", g_variant_new("(u)", serial));
    }
    void stop(unsigned serial) override
    {
        call("Stop", g_variant_new("(u)", serial));
    }
    void restart(unsigned serial) override
    {
        call("Restart", g_variant_new("(u)", serial));
    }
    void suspend(unsigned serial) override
    {
        call("Suspend", g_variant_new("(u)", serial));
    }
    void resume(unsigned serial) override
    {
        call("Resume", g_variant_new("(u)", serial));
    }
    void start_all() override
    {
        call("StartAll", nullptr);
    }
    void stop_all() override
    {
        call("StopAll", nullptr);
    }
    // The engine's serial arrives with its Added signal: the window is told
    // the action was taken (it cannot fail here but for a full table, which
    // the engine's log says).
    unsigned add(const qv_client_settings &settings, int at) override
    {
        call("Add", g_variant_new("(@a{sv}i)", settings_variant(settings), at));
        return QVVIEW_PENDING;
    }
    bool edit(unsigned serial, const qv_client_settings &settings) override
    {
        call("Edit", g_variant_new("(u@a{sv})", serial, settings_variant(settings)));
        return true;
    }
    bool remove(unsigned serial) override
    {
        call("Remove", g_variant_new("(u)", serial));
        return true;
    }
    bool set_setting(const char *group, const char *key, const char *value) override
    {
        return send_setting(group, key, value);
    }
    // Stops every client and ends the engine; the window closes once it has
    // answered (or at once without an engine).
    void exit() override
    {
        if (engine_owner.empty()) {
            qvview_close();
            return;
        }
        g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                               "Exit", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                               nullptr, exit_reply, nullptr);
    }
};

remote_actions remote;

} // namespace

int qvview_attach(void (*quit)())
{
    GError *error = nullptr;
    view_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (view_bus == nullptr) {
        g_error_free(error);
        return 0;
    }
    const std::string owner = owner_now();
    if (owner.empty())
        return 0;
    g_dbus_connection_signal_subscribe(view_bus, nullptr, QVLINK_INTERFACE, nullptr,
                                       QVCTL_OBJECT_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_signal, nullptr, nullptr);
    GVariant *reply = g_dbus_connection_call_sync(
        view_bus, owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE, "Attach", nullptr,
        G_VARIANT_TYPE("(ua(ua{sv})a(txiubs)a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        ATTACH_TIMEOUT_MS, nullptr, &error);
    if (reply == nullptr) {
        g_error_free(error); // a window owns the name: it is no engine
        return 0;
    }
    viewing = true;
    engine_owner = owner;
    view_quit = quit;
    // A view's mode before the copy is made: the copy holds what the engine's
    // own listeners made of each event (the facts are not worked out again
    // here, nothing is recorded twice), and the engine writes its settings,
    // this window its own.
    qvstartup_view(&remote, quit);
    apply_snapshot(reply);
    g_variant_unref(reply);
    name_watch =
        g_bus_watch_name_on_connection(view_bus, QVCTL_APP_ID, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       engine_appeared, engine_vanished, nullptr, nullptr);
    return 1;
}

int qvview_active()
{
    return viewing ? 1 : 0;
}

int qvview_connected()
{
    return viewing && !engine_owner.empty() ? 1 : 0;
}

void qvview_set_sink(const qvview_sink &sink)
{
    view_sink = sink;
}

void qvview_on_close(void (*quit)())
{
    view_quit = quit;
}

void qvview_close()
{
    closing = true;
    if (view_quit != nullptr)
        view_quit();
}

namespace
{
// In the engine's process before it runs: a session of its own, so that
// the end of the view's terminal or session never reaches it.
void engine_child_setup(gpointer /*data*/)
{
    (void)setsid();
}
} // namespace

bool qvview_start_engine(std::string *why)
{
    gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    gchar *headless = g_strdup("--headless");
    gchar *argv[] = {self != nullptr ? self : g_strdup("quorvane"), headless, nullptr};
    GError *error = nullptr;
    const gboolean ok =
        g_spawn_async(nullptr, argv, nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      engine_child_setup, nullptr, nullptr, &error);
    g_free(argv[0]);
    g_free(headless);
    if (!ok) {
        if (why != nullptr)
            *why = error->message;
        g_error_free(error);
        return false;
    }
    dbg(QV_LVL_INFO, _("An engine was started; this window attaches to it once it runs.\n"));
    return true;
}
