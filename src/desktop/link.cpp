// The engine's side of the windows attached to it: its interface beside the
// control object. A view calls Attach once, with the version of the link it
// speaks, and gets the whole client table, the log and the totals; from then
// on it is sent the engine's events in batches (link_events.cpp) and says
// which it has taken (Heard). The actions are methods that take a client's
// serial.
//
// The session bus belongs to one user, as the control object says: the
// engine trusts a view no more than that. Every value a view sends is
// checked (types by the bus, texts and numbers here) and goes through the
// same actions as the window's own dialog; nothing reaches a shell or a
// path otherwise.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/link_internal.h"

using namespace qvlink_internal;

namespace
{

// ---- the engine's side

const char link_xml[] =
    "<node>"
    "  <interface name='" QVLINK_INTERFACE "'>"
    "    <method name='Attach'>"
    "      <arg type='u' name='speaks' direction='in'/>"
    "      <arg type='u' name='version' direction='out'/>"
    "      <arg type='a(ua{sv})' name='clients' direction='out'/>"
    "      <arg type='a(txiubs)' name='log' direction='out'/>"
    "      <arg type='a{sv}' name='globals' direction='out'/>"
    "    </method>"
    "    <method name='Heard'><arg type='t' name='seq' direction='in'/></method>"
    "    <method name='Start'><arg type='u' name='serial' direction='in'/></method>"
    "    <method name='Stop'><arg type='u' name='serial' direction='in'/></method>"
    "    <method name='Restart'><arg type='u' name='serial' direction='in'/></method>"
    "    <method name='Suspend'><arg type='u' name='serial' direction='in'/></method>"
    "    <method name='Resume'><arg type='u' name='serial' direction='in'/></method>"
    "    <method name='StartAll'/>"
    "    <method name='StopAll'/>"
    "    <method name='Add'>"
    "      <arg type='a{sv}' name='settings' direction='in'/>"
    "      <arg type='i' name='at' direction='in'/>"
    "      <arg type='u' name='serial' direction='out'/>"
    "    </method>"
    "    <method name='Edit'>"
    "      <arg type='u' name='serial' direction='in'/>"
    "      <arg type='a{sv}' name='settings' direction='in'/>"
    "      <arg type='b' name='done' direction='out'/>"
    "    </method>"
    "    <method name='Remove'>"
    "      <arg type='u' name='serial' direction='in'/>"
    "      <arg type='b' name='done' direction='out'/>"
    "    </method>"
    "    <method name='SetSetting'>"
    "      <arg type='s' name='group' direction='in'/>"
    "      <arg type='s' name='key' direction='in'/>"
    "      <arg type='b' name='present' direction='in'/>"
    "      <arg type='s' name='value' direction='in'/>"
    "    </method>"
    "    <method name='Exit'/>"
    "    <method name='ReportIdle'><arg type='t' name='idle' direction='in'/></method>"
    "    <method name='LinkStats'>"
    "      <arg type='t' name='bytes' direction='out'/>"
    "      <arg type='t' name='rows' direction='out'/>"
    "      <arg type='u' name='views' direction='out'/>"
    "    </method>"
    "    <signal name='Events'>"
    "      <arg type='t' name='seq'/>"
    "      <arg type='a(yu)' name='events'/>"
    "      <arg type='a(ui)' name='details'/>"
    "      <arg type='a(uua{sv})' name='values'/>"
    "      <arg type='aa{sv}' name='added'/>"
    "      <arg type='a(txiubs)' name='log'/>"
    "      <arg type='a{sv}' name='globals'/>"
    "    </signal>"
    "    <signal name='Behind'><arg type='t' name='seq'/></signal>"
    "    <signal name='Attention'><arg type='u' name='serial'/></signal>"
    "    <signal name='Setting'>"
    "      <arg type='s' name='group'/>"
    "      <arg type='s' name='key'/>"
    "      <arg type='b' name='present'/>"
    "      <arg type='s' name='value'/>"
    "      <arg type='s' name='origin'/>"
    "    </signal>"
    "    <signal name='ShowClient'><arg type='u' name='serial'/></signal>"
    "  </interface>"
    "</node>";

GDBusNodeInfo *link_info = nullptr;
std::string setting_origin; // the view whose SetSetting is being done, told with the change
unsigned show_pending = 0;  // a clicked client for the next view to attach, 0: none
gint64 show_pending_at = 0; // when it was clicked (monotonic)

// How long a click waits for a view to attach and show its client.
constexpr gint64 SHOW_PENDING_USEC = gint64{60} * G_USEC_PER_SEC;

void log_entry_into(GVariantBuilder *b, const qvlog_entry_t *e)
{
    g_variant_builder_add(b, "(txiubs)", e->seq, static_cast<gint64>(e->time), e->level, e->serial,
                          e->earlier != 0 ? TRUE : FALSE, qv_text_valid(e->text).c_str());
}

// A setting that changed is told to every view at once, with the view
// whose SetSetting changed it.
void setting_listener(const qv_event_t &ev, void * /*data*/)
{
    if (views.empty() || ev.kind != QV_EV_SETTING)
        return;
    // The engine's settings only: those of a window stay in its process.
    if (qvsettings_owner_of(ev.group, ev.key) != QVSET_ENGINE)
        return;
    gchar *value = qvsettings_get_string(ev.group, ev.key);
    emit("Setting", g_variant_new("(ssbss)", ev.group, ev.key, value != nullptr ? TRUE : FALSE,
                                  qv_text_valid(value).c_str(), setting_origin.c_str()));
    g_free(value);
}

// ---- Attach and the actions

// One setting as the bus carries it: whether the file has it, and its text.
void setting_into(GVariantBuilder *b, const char *group, const char *key)
{
    gchar *value = qvsettings_get_string(group, key);
    g_variant_builder_add(b, "(ssbs)", group, key, value != nullptr ? TRUE : FALSE,
                          qv_text_valid(value).c_str());
    g_free(value);
}

// Every setting of the table that is the engine's.
GVariant *settings_variant()
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssbs)"));
    int n = 0;
    const qvsettings_def *table = qvsettings_table(&n);
    for (int i = 0; i < n; i++)
        if (table[i].owner == QVSET_ENGINE)
            setting_into(&b, table[i].group, table[i].key);
    return g_variant_builder_end(&b);
}

GVariant *snapshot()
{
    GVariantBuilder clients;
    g_variant_builder_init(&clients, G_VARIANT_TYPE("a(ua{sv})"));
    for (int i = 0; i <= qv_client_idx; i++)
        g_variant_builder_add(&clients, "(u@a{sv})", qv_client_list[i].serial,
                              qvlink_client_values(i, QVLINK_F_ALL));
    GVariantBuilder log;
    g_variant_builder_init(&log, G_VARIANT_TYPE("a(txiubs)"));
    for (int i = 0; i < qvlog_count(); i++)
        log_entry_into(&log, qvlog_at(i));
    // The settings as the engine holds them: the file may lag its last changes.
    GVariantDict globals;
    g_variant_dict_init(&globals, globals_variant(true));
    g_variant_dict_insert_value(&globals, "settings", settings_variant());
    return g_variant_new("(ua(ua{sv})a(txiubs)@a{sv})", QVLINK_VERSION, &clients, &log,
                         g_variant_dict_end(&globals));
}

void view_vanished(GDBusConnection * /*bus*/, const gchar *name, gpointer /*data*/)
{
    auto it = views.find(name);
    if (it == views.end())
        return;
    g_bus_unwatch_name(it->second.watch);
    views.erase(it);
    dbg(QV_LVL_INFO, _("A window detached from the engine (%zu still attached).\n"), views.size());
}

// A view attaches, or one attached asks for a fresh snapshot (it fell
// behind, or missed a batch): it gets the whole table, and the batches
// after it. A view of another version of the link is refused with why.
void handle_attach(GDBusMethodInvocation *invocation, GVariant *parameters, const gchar *sender)
{
    guint32 speaks = 0;
    g_variant_get(parameters, "(u)", &speaks);
    if (speaks != QVLINK_VERSION) {
        dbg(QV_LVL_WARN,
            _("A window of another release of quorvane could not attach to the engine (it speaks "
              "version %u of the link, the engine %u).\n"),
            speaks, static_cast<unsigned>(QVLINK_VERSION));
        g_dbus_method_invocation_return_dbus_error(
            invocation, QVLINK_ERROR_VERSION,
            qv_text_printf(_("the engine speaks version %u of the link"),
                           static_cast<unsigned>(QVLINK_VERSION))
                .c_str());
        return;
    }
    if (sender != nullptr) {
        auto it = views.find(sender);
        if (it == views.end()) {
            view_state &v = views[sender];
            v.watch = g_bus_watch_name_on_connection(bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     nullptr, view_vanished, nullptr, nullptr);
            dbg(QV_LVL_INFO, _("A window attached to the engine (%zu attached).\n"), views.size());
        } else {
            it->second.behind = false; // it is sent batches again, after this snapshot
            it->second.unheard.clear();
            it->second.unheard_bytes = 0;
        }
    }
    // The news already gathered is in the snapshot: the batch that carries
    // it comes before the answer, and the view knows it by its number.
    qvlink_flush();
    GVariant *snap = snapshot();
    qvlink_bytes_sent += g_variant_get_size(snap);
    g_dbus_method_invocation_return_value(invocation, snap);
    // A notification clicked while no view was there: this one shows its
    // client (the signal follows the answer on the same connection).
    if (show_pending != 0 && g_get_monotonic_time() - show_pending_at < SHOW_PENDING_USEC)
        emit("ShowClient", g_variant_new("(u)", show_pending));
    show_pending = 0;
}

// A text a view sends for a setting: at most this long, and no control character.
bool text_ok(const char *text)
{
    if (strlen(text) > 4096)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// The run-control settings of an Add or Edit, each of its own type and
// range; false (with why) for anything else. The host label and command are
// then held to the dialog's rule.
bool read_settings(GVariant *dict, qv_client_settings *s, std::string *why)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const gchar *key = nullptr;
    GVariant *value = nullptr;
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
        // A host label or command that is not UTF-8 (the run-control file
        // keeps any bytes) comes as a bytestring, since a D-Bus string can't
        // hold it; the bytes are taken as they are.
        const bool is_bytes = g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING);
        const bool is_text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || is_bytes;
        const bool is_int = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32);
        const gint32 n = is_int ? g_variant_get_int32(value) : 0;
        const char *t = is_bytes  ? g_variant_get_bytestring(value)
                        : is_text ? g_variant_get_string(value, nullptr)
                                  : "";
        if ((strcmp(key, "host") == 0 || strcmp(key, "cmd") == 0) && is_text && text_ok(t)) {
            const bool host = strcmp(key, "host") == 0;
            s->fields |= host ? QV_F_HOSTNAME : QV_F_SETICMD;
            (host ? s->has_hostname : s->has_seticmd) = true;
            (host ? s->hostname : s->seticmd) = t;
        } else if (strcmp(key, "autores") == 0 && is_int && (n == 0 || n == 1)) {
            s->fields |= QV_F_AUTORES;
            s->autores = n;
        } else if (strcmp(key, "remove_work") == 0 && is_int && (n == 0 || n == 1)) {
            s->fields |= QV_F_REMOVE_WORK;
            s->remove_work = n;
        } else if (strcmp(key, "priority") == 0 && is_int && n >= QV_PRIORITY_NORMAL &&
                   n <= QV_PRIORITY_IDLE) {
            s->fields |= QV_F_PRIORITY;
            s->priority = n;
        } else if (strcmp(key, "delay") == 0 && is_int) {
            // Any number, as the dialog and the run-control file take it.
            s->fields |= QV_F_DELAY;
            s->delay = n;
        } else {
            *why = qv_text_printf(_("a setting the engine does not take: %s"), key);
            return false;
        }
    }
    return true;
}

// The answer to a call whose serial names no client: nothing is done.
void refuse_serial(GDBusMethodInvocation *invocation, guint32 serial)
{
    g_dbus_method_invocation_return_dbus_error(
        invocation, QVCTL_ERROR_NO_CLIENT,
        qv_text_printf(_("no client has the serial %u"), static_cast<unsigned>(serial)).c_str());
}

void handle_add_edit(GDBusMethodInvocation *invocation, GVariant *parameters, bool add)
{
    GVariant *dict = nullptr;
    guint32 serial = 0;
    gint32 at = -1;
    if (add)
        g_variant_get(parameters, "(@a{sv}i)", &dict, &at);
    else
        g_variant_get(parameters, "(u@a{sv})", &serial, &dict);
    if (!add && qv_client_find_serial(serial) < 0) {
        g_variant_unref(dict);
        refuse_serial(invocation, serial);
        return;
    }
    qv_client_settings s;
    std::string why;
    bool ok = read_settings(dict, &s, &why);
    g_variant_unref(dict);
    if (ok) {
        why = qv_client_settings_refusal(s, add);
        ok = why.empty();
    }
    if (!ok || (add && (at < -1 || at > qv_client_idx + 1))) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs",
            why.empty() ? _("no such place in the client table") : why.c_str());
        return;
    }
    if (add) {
        const unsigned serial = qv_actions_get().add(s, at);
        qvlink_flush(); // the views have the new row before the answer
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", serial));
    } else
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(b)", qv_actions_get().edit(serial, s) ? TRUE : FALSE));
}

// A view changed one of the engine's settings (its Preferences, the
// notifications switch): the engine's set_setting action takes it, if the
// value is one the setting's reader takes, and every view is told; a value
// it refuses is answered with why, and nothing is kept or told. Present
// false takes the setting back to its default.
void handle_set_setting(GDBusMethodInvocation *invocation, GVariant *parameters,
                        const gchar *sender)
{
    const gchar *group = nullptr;
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    gboolean present = FALSE;
    g_variant_get(parameters, "(&s&sb&s)", &group, &key, &present, &value);
    std::string why;
    const qvsettings_def *d = qvsettings_find(group, key);
    if (present ? !qv_actions_setting_ok(group, key, value, &why)
                : d == nullptr || d->owner != QVSET_ENGINE) {
        if (why.empty())
            why = d == nullptr ? _("no such setting") : _("each window keeps it for itself");
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", why.c_str());
        return;
    }
    setting_origin = sender != nullptr ? sender : "";
    if (present)
        (void)qv_actions_get().set_setting(group, key, value);
    else
        qvsettings_remove(group, key);
    setting_origin.clear();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

gboolean exit_cb(gpointer /*data*/)
{
    qvctl_quit();
    return G_SOURCE_REMOVE;
}

// One action of a view, by serial: the engine's own actions do it. A serial
// that names no client (one removed meanwhile, or never there) is an error.
void serial_action(const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation)
{
    guint32 serial = 0;
    g_variant_get(parameters, "(u)", &serial);
    if (qv_client_find_serial(serial) < 0) {
        refuse_serial(invocation, serial);
        return;
    }
    qv_actions &act = qv_actions_get();
    if (strcmp(method, "Remove") == 0) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(b)", act.remove(serial) ? TRUE : FALSE));
        return;
    }
    if (strcmp(method, "Start") == 0)
        act.start(serial);
    else if (strcmp(method, "Stop") == 0)
        act.stop(serial);
    else if (strcmp(method, "Suspend") == 0)
        act.suspend(serial);
    else if (strcmp(method, "Resume") == 0)
        act.resume(serial);
    else
        act.restart(serial);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void link_method_call(GDBusConnection * /*bus*/, const gchar *sender, const gchar * /*path*/,
                      const gchar * /*interface*/, const gchar *method, GVariant *parameters,
                      GDBusMethodInvocation *invocation, gpointer /*data*/)
{
    if (strcmp(method, "Attach") == 0) {
        handle_attach(invocation, parameters, sender);
    } else if (strcmp(method, "Heard") == 0) {
        guint64 seq = 0;
        g_variant_get(parameters, "(t)", &seq);
        if (sender != nullptr)
            heard(sender, seq);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "Start") == 0 || strcmp(method, "Stop") == 0 ||
               strcmp(method, "Restart") == 0 || strcmp(method, "Remove") == 0 ||
               strcmp(method, "Suspend") == 0 || strcmp(method, "Resume") == 0) {
        serial_action(method, parameters, invocation);
    } else if (strcmp(method, "StartAll") == 0) {
        qv_actions_get().start_all();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "StopAll") == 0) {
        qv_actions_get().stop_all();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "Add") == 0 || strcmp(method, "Edit") == 0) {
        handle_add_edit(invocation, parameters, strcmp(method, "Add") == 0);
    } else if (strcmp(method, "LinkStats") == 0) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ttu)", static_cast<guint64>(qvlink_bytes_sent),
                                      static_cast<guint64>(qvlink_rows_sent),
                                      static_cast<guint32>(views.size())));
    } else if (strcmp(method, "SetSetting") == 0) {
        handle_set_setting(invocation, parameters, sender);
    } else if (strcmp(method, "ReportIdle") == 0) {
        guint64 idle = 0;
        g_variant_get(parameters, "(t)", &idle);
        if (sender != nullptr)
            qvwatch_idle_reported(sender, static_cast<gint64>(std::min<guint64>(idle, G_MAXINT64)));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (strcmp(method, "Exit") == 0) {
        dbg(QV_LVL_INFO, _("A window asked the engine to stop every client and end.\n"));
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_idle_add(exit_cb, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

void link_call(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *interface,
               const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
               gpointer data)
{
    qvctl_same_user_only(link_method_call, bus, sender, path, interface, method, parameters,
                         invocation, data);
}

const GDBusInterfaceVTable link_vtable = {link_call, nullptr, nullptr, {nullptr}};

} // namespace

void qvlink_attention(unsigned serial)
{
    if (!views.empty())
        emit("Attention", g_variant_new("(u)", serial));
}

bool qvlink_show_client(unsigned serial)
{
    if (views.empty()) {
        show_pending = serial;
        show_pending_at = g_get_monotonic_time();
        return false;
    }
    qvlink_flush(); // the client is in the views' tables first
    emit("ShowClient", g_variant_new("(u)", serial));
    return true;
}

int qvlink_views()
{
    return static_cast<int>(views.size());
}

qv_rc qvlink_export(const char *object_path)
{
    GApplication *app = g_application_get_default();
    bus = app != nullptr ? g_application_get_dbus_connection(app) : nullptr;
    if (bus == nullptr) // not registered yet: the connection it will register on
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return QV_RC_OK;
    if (link_info == nullptr)
        link_info = g_dbus_node_info_new_for_xml(link_xml, nullptr);
    path = object_path;
    GError *error = nullptr;
    const guint id = g_dbus_connection_register_object(bus, object_path, link_info->interfaces[0],
                                                       &link_vtable, nullptr, nullptr, &error);
    if (id == 0) {
        dbg(QV_LVL_WARN, _("Windows cannot attach to this engine: %s\n"), error->message);
        g_error_free(error);
        return QV_RC_NO_BUS;
    }
    qv_listen(QV_STAGE_SHOW, listener, nullptr);
    qv_listen(QV_STAGE_SHOW, setting_listener, nullptr);
    return QV_RC_OK;
}
