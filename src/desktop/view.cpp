// A window attached to an engine: the view's side of the link. It keeps a
// copy of the engine's client table and log, made from the snapshot at
// attach and kept current from the engine's events (view_copy.cpp), which
// it tells the core's own listeners (the window among them) as the core
// would; the actions go to the engine as its methods (view_actions.cpp).
// The window is the same window: it reads the table, hears the events and
// calls the actions. Here: attaching, the engine's settings, and losing the
// engine.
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
#include "desktop/fleet.h"
#include "desktop/view_internal.h"
#include "history/history.h"

using namespace qvview_internal;

namespace qvview_internal
{
bool closing = false;

GVariant *attach_args()
{
    return g_variant_new("(u)", static_cast<guint32>(QVLINK_VERSION));
}

mirror &here()
{
    static mirror session_engine(0);
    return session_engine;
}
} // namespace qvview_internal

namespace
{

guint name_watch = 0;
bool viewing = false; // this process is a view
qvview_sink view_sink;
void (*view_quit)() = nullptr;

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

} // namespace

void qvview_internal::follow_settings(GVariant *settings)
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

namespace
{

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

} // namespace

// One of the engine's settings changed in this window (Preferences, the
// notifications switch): checked here as the engine checks it, shown at
// once and sent; every other view hears it from the engine.
bool qvview_internal::send_setting(const char *group, const char *key, const char *value)
{
    if (!qv_actions_setting_ok(group, key, value))
        return false;
    if (here().owner().empty()) {
        dbg(QV_LVL_ERROR, _("No engine runs: %s was not done.\n"), "SetSetting");
        return false;
    }
    qvsettings_set_string(group, key, value);
    auto *sent = new sent_setting{group, key, value};
    g_dbus_connection_call(here().bus(), here().owner().c_str(), QVCTL_OBJECT_PATH,
                           QVLINK_INTERFACE, "SetSetting",
                           g_variant_new("(ssbs)", group, key, TRUE, value), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, setting_reply, sent);
    return true;
}

namespace
{

// ---- the engine's signals beside its events

// A setting of the engine changed: followed unless this view changed it.
void on_setting(const char *group, const char *key, bool present, const char *value,
                const char *origin)
{
    // This view's own change is in place already: taking its echo back
    // could undo a later one still on its way.
    if (strcmp(origin, g_dbus_connection_get_unique_name(here().bus())) != 0)
        follow_setting(group, key, present, value);
}

// ---- attaching and losing the engine

// The unique name that owns the application's name now, or empty.
std::string owner_now()
{
    GVariant *r = g_dbus_connection_call_sync(
        here().bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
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

} // namespace

// Whether Attach failed because the engine speaks another version of the
// link (an engine of another release).
bool qvview_internal::another_release(GError *error)
{
    if (error == nullptr || !g_dbus_error_is_remote_error(error))
        return false;
    gchar *name = g_dbus_error_get_remote_error(error);
    // An engine older than the version argument refuses the call's arguments.
    const bool other =
        name != nullptr && (strcmp(name, QVLINK_ERROR_VERSION) == 0 ||
                            strcmp(name, "org.freedesktop.DBus.Error.InvalidArgs") == 0);
    g_free(name);
    return other;
}

namespace
{

// The same, said in the log.
bool session_engine_of_another_release(GError *error)
{
    const bool other = another_release(error);
    if (other)
        dbg(QV_LVL_ERROR,
            _("The engine that runs in this session is of another release of quorvane: end it "
              "(quorvane --quit) to open a window of this one.\n"));
    return other;
}

void attached_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *owner = static_cast<std::string *>(data);
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply != nullptr && !closing) {
        here().attached(*owner, reply, true);
        dbg(QV_LVL_INFO, _("This window is attached to the engine again.\n"));
        if (view_sink.found != nullptr)
            view_sink.found();
    } else if (!closing) {
        (void)session_engine_of_another_release(error);
    }
    if (reply != nullptr)
        g_variant_unref(reply);
    if (error != nullptr)
        g_error_free(error);
    delete owner;
}

void engine_appeared(GDBusConnection * /*bus*/, const gchar * /*name*/, const gchar *owner,
                     gpointer /*data*/)
{
    if (!here().owner().empty() || closing)
        return; // the engine this view attached to at start-up
    g_dbus_connection_call(here().bus(), owner, QVCTL_OBJECT_PATH, QVLINK_INTERFACE, "Attach",
                           attach_args(), G_VARIANT_TYPE(QVVIEW_SNAPSHOT_TYPE),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, ATTACH_TIMEOUT_MS, nullptr,
                           attached_reply, new std::string(owner));
}

void engine_vanished(GDBusConnection * /*bus*/, const gchar * /*name*/, gpointer /*data*/)
{
    if (here().owner().empty() || closing)
        return;
    here().detached();
    // Its clients ended with it (stopped by its Exit, or hung up when it was
    // killed): none is shown at work any more. A crash stays as it was seen.
    for (int i = 0; i <= qv_client_idx; i++) {
        if (qv_client_list[i].computer == 0 && qv_client_list[i].state != QV_STATE_STOPPED &&
            qv_client_list[i].state != QV_STATE_CRASHED)
            qv_client_set_state(i, QV_STATE_STOPPED);
    }
    dbg(QV_LVL_WARN, _("The engine has ended: this window shows what it last knew.\n"));
    if (view_sink.lost != nullptr)
        view_sink.lost();
}

} // namespace

int qvview_attach(void (*quit)())
{
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return 0;
    }
    mirror &m = here();
    m.use_bus(bus);
    g_object_unref(bus);
    const std::string owner = owner_now();
    if (owner.empty()) {
        m.use_bus(nullptr);
        return 0;
    }
    m.hear(
        [](unsigned serial) {
            if (view_sink.attention != nullptr)
                view_sink.attention(serial);
        },
        [](unsigned serial) {
            if (view_sink.show != nullptr)
                view_sink.show(serial);
        },
        on_setting);
    GVariant *reply = g_dbus_connection_call_sync(
        m.bus(), owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE, "Attach", attach_args(),
        G_VARIANT_TYPE(QVVIEW_SNAPSHOT_TYPE), G_DBUS_CALL_FLAGS_NO_AUTO_START, ATTACH_TIMEOUT_MS,
        nullptr, &error);
    if (reply == nullptr) {
        (void)session_engine_of_another_release(error); // else a window owns the name
        g_error_free(error);
        m.use_bus(nullptr);
        return 0;
    }
    viewing = true;
    view_quit = quit;
    // A view's mode before the copy is made: the copy holds what the engine's
    // own listeners made of each event (the facts are not worked out again
    // here, nothing is recorded twice), and the engine writes its settings,
    // this window its own.
    qvstartup_view(&m.actions(), quit);
    m.attached(owner, reply, true);
    g_variant_unref(reply);
    name_watch =
        g_bus_watch_name_on_connection(m.bus(), QVCTL_APP_ID, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       engine_appeared, engine_vanished, nullptr, nullptr);
    qvfleet_start(); // the computers the window lists, beside this session's engine
    return 1;
}

int qvview_active()
{
    return viewing ? 1 : 0;
}

int qvview_connected()
{
    return viewing && !here().owner().empty() ? 1 : 0;
}

void qvview_set_sink(const qvview_sink &sink)
{
    view_sink = sink;
}

void qvview_close()
{
    closing = true;
    qvfleet_close(); // every other computer's clients go on as they are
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
