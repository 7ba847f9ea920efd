// Who may call this program's objects on the bus: the user it runs as, and
// nobody else. A session bus admits only its own user anyway; a bus set up
// to admit others (a shared socket, a forwarded one) does not make them
// trusted. The caller's user is asked of the bus once per connection and
// kept; calls that arrive meanwhile wait, in their order.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/text.h"
#include "desktop/desktop.h"

namespace
{

// Connections known to be of this user (unique names are never reused on
// a bus). Bounded: a command line run every minute for a year must not grow
// it without end; forgotten ones are asked again.
std::set<std::string> same_user;
constexpr size_t SAME_USER_MAX = 4096;

struct waiting_call {
    qvctl_method_fn fn;
    gpointer data;
    GDBusMethodInvocation *invocation;
};
// Calls of connections whose user is being asked, by connection.
std::map<std::string, std::vector<waiting_call>> waiting;

void run(const waiting_call &w)
{
    GDBusMethodInvocation *inv = w.invocation;
    w.fn(g_dbus_method_invocation_get_connection(inv), g_dbus_method_invocation_get_sender(inv),
         g_dbus_method_invocation_get_object_path(inv),
         g_dbus_method_invocation_get_interface_name(inv),
         g_dbus_method_invocation_get_method_name(inv),
         g_dbus_method_invocation_get_parameters(inv), inv, w.data);
}

void refuse(GDBusMethodInvocation *invocation)
{
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.AccessDenied",
                                               _("only the user quorvane runs as may do this"));
}

void user_known(GObject *source, GAsyncResult *res, gpointer data)
{
    std::string *sender = static_cast<std::string *>(data);
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    guint32 uid = 0;
    bool ok = false;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &uid);
        g_variant_unref(reply);
        ok = uid == static_cast<guint32>(getuid());
    } else {
        g_error_free(error); // gone already, or the bus would not say: not trusted
    }
    if (ok) {
        if (same_user.size() >= SAME_USER_MAX)
            same_user.clear();
        same_user.insert(*sender);
    } else {
        dbg(QV_LVL_WARN, _("A call from %s on the bus was refused: it is not of this user.\n"),
            sender->c_str());
    }
    auto it = waiting.find(*sender);
    if (it != waiting.end()) {
        std::vector<waiting_call> calls = std::move(it->second);
        waiting.erase(it);
        for (const waiting_call &w : calls)
            if (ok)
                run(w);
            else
                refuse(w.invocation);
    }
    delete sender;
}

} // namespace

void qvctl_same_user_only(qvctl_method_fn fn, GDBusConnection *bus, const gchar *sender,
                          const gchar *path, const gchar *interface, const gchar *method,
                          GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data)
{
    if (sender == nullptr) { // a connection of its own: its peer's credentials
        GCredentials *peer = g_dbus_connection_get_peer_credentials(bus);
        if (peer != nullptr && g_credentials_get_unix_user(peer, nullptr) == getuid())
            fn(bus, sender, path, interface, method, parameters, invocation, data);
        else
            refuse(invocation);
        return;
    }
    if (same_user.contains(sender)) {
        fn(bus, sender, path, interface, method, parameters, invocation, data);
        return;
    }
    auto it = waiting.find(sender);
    const bool asking = it != waiting.end();
    waiting[sender].push_back({fn, data, invocation});
    if (asking)
        return;
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, user_known, new std::string(sender));
}
