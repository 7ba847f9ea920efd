// Who may call this program's objects on the bus: the user it runs as, and
// nobody else. A session bus admits only its own user anyway; a bus set up
// to admit others (a shared socket, a forwarded one) does not make them
// trusted. The caller's user is asked of the bus once per connection and
// kept; calls that arrive meanwhile wait, in their order.
//
// That holds for what GApplication exports on its own too (its actions, its
// activation): a filter on the connection holds such a call back until its
// caller is known, refuses it for another user, and for this user hands it
// to GApplication by sending it to this connection itself, whose answer it
// passes on to the caller.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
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
// it without end; forgotten ones are asked again. The bus filter reads it
// from GDBus's own thread.
std::mutex same_user_lock;
std::set<std::string> same_user;
constexpr size_t SAME_USER_MAX = 4096;

bool known_same_user(const char *sender)
{
    std::lock_guard<std::mutex> hold(same_user_lock);
    return same_user.contains(sender);
}

void remember_same_user(const std::string &sender)
{
    std::lock_guard<std::mutex> hold(same_user_lock);
    if (same_user.size() >= SAME_USER_MAX)
        same_user.clear();
    same_user.insert(sender);
}

// What is done with a caller's calls once its user is known: true when it
// is this user.
using verdict_fn = std::function<void(bool same)>;
// Calls of connections whose user is being asked, by connection.
std::map<std::string, std::vector<verdict_fn>> waiting;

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
        if (!ok)
            dbg(QV_LVL_WARN, _("A call from %s on the bus was refused: it is not of this user.\n"),
                sender->c_str());
    } else {
        // Not trusted either way; but a caller that left before it could be
        // asked about is no sign of anyone else on the bus.
        gchar *remote = g_dbus_error_get_remote_error(error);
        if (remote != nullptr && strcmp(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0)
            dbg(QV_LVL_INFO,
                _("A call from %s on the bus was dropped: its caller left before it could be "
                  "checked.\n"),
                sender->c_str());
        else
            dbg(QV_LVL_WARN,
                _("A call from %s on the bus was refused: the bus did not say whose it is (%s).\n"),
                sender->c_str(), error->message);
        g_free(remote);
        g_error_free(error);
    }
    if (ok)
        remember_same_user(*sender);
    auto it = waiting.find(*sender);
    if (it != waiting.end()) {
        std::vector<verdict_fn> calls = std::move(it->second);
        waiting.erase(it);
        for (const verdict_fn &then : calls)
            then(ok);
    }
    delete sender;
}

// Runs `then` once the user of `sender` is known: at once when it is known
// to be this user, else after the bus said.
void once_known(GDBusConnection *bus, const char *sender, verdict_fn then)
{
    if (known_same_user(sender)) {
        then(true);
        return;
    }
    auto it = waiting.find(sender);
    const bool asking = it != waiting.end();
    waiting[sender].push_back(std::move(then));
    if (asking)
        return;
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, user_known, new std::string(sender));
}

// ---- GApplication's own interfaces

const char *const gated_interfaces[] = {"org.gtk.Actions", "org.gtk.Application",
                                        "org.freedesktop.Application"};

bool gated(GDBusMessage *message)
{
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return false;
    const char *interface = g_dbus_message_get_interface(message);
    if (interface == nullptr)
        return false;
    return std::ranges::any_of(
        gated_interfaces, [interface](const char *name) { return strcmp(interface, name) == 0; });
}

// A call held back from GApplication until its caller is known.
struct held_call {
    GDBusConnection *bus;
    GDBusMessage *call;
    held_call(GDBusConnection *b, GDBusMessage *c) : bus(b), call(c) {}
    held_call(const held_call &) = delete;
    held_call &operator=(const held_call &) = delete;
    held_call(held_call &&) = delete;
    held_call &operator=(held_call &&) = delete;
    ~held_call()
    {
        g_object_unref(call);
        g_object_unref(bus);
    }
};

bool wants_reply(GDBusMessage *call)
{
    return (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
}

void answer(held_call *held, GDBusMessage *reply)
{
    if (wants_reply(held->call))
        (void)g_dbus_connection_send_message(held->bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, nullptr);
    g_object_unref(reply);
}

// GApplication's answer to the call this connection sent itself: passed on
// to the caller as its answer.
void passed_back(GObject *source, GAsyncResult *res, gpointer data)
{
    held_call *held = static_cast<held_call *>(data);
    GError *error = nullptr;
    GDBusMessage *got =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, &error);
    GDBusMessage *reply = got != nullptr ? g_dbus_message_copy(got, nullptr) : nullptr;
    if (reply != nullptr) {
        g_dbus_message_set_reply_serial(reply, g_dbus_message_get_serial(held->call));
        g_dbus_message_set_destination(reply, g_dbus_message_get_sender(held->call));
        g_dbus_message_set_sender(reply, nullptr);
    } else {
        reply = g_dbus_message_new_method_error_literal(
            held->call, "org.freedesktop.DBus.Error.Failed",
            error != nullptr ? error->message : "no answer");
    }
    answer(held, reply);
    if (got != nullptr)
        g_object_unref(got);
    if (error != nullptr)
        g_error_free(error);
    delete held;
}

// A call of this user: sent to this connection itself, past the filter,
// where GApplication answers it.
void pass_on(held_call *held)
{
    GDBusMessage *copy = g_dbus_message_copy(held->call, nullptr);
    if (copy == nullptr) {
        delete held;
        return;
    }
    g_dbus_message_set_destination(copy, g_dbus_connection_get_unique_name(held->bus));
    g_dbus_message_set_sender(copy, nullptr);
    if (wants_reply(held->call)) {
        g_dbus_connection_send_message_with_reply(held->bus, copy, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                  -1, nullptr, nullptr, passed_back, held);
    } else {
        (void)g_dbus_connection_send_message(held->bus, copy, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, nullptr);
        delete held;
    }
    g_object_unref(copy);
}

gboolean check_held(gpointer data)
{
    held_call *held = static_cast<held_call *>(data);
    once_known(held->bus, g_dbus_message_get_sender(held->call), [held](bool same) {
        if (same) {
            pass_on(held);
            return;
        }
        answer(held, g_dbus_message_new_method_error_literal(
                         held->call, "org.freedesktop.DBus.Error.AccessDenied",
                         _("only the user quorvane runs as may do this")));
        delete held;
    });
    return G_SOURCE_REMOVE;
}

// In GDBus's thread, for every message: a call to one of GApplication's
// interfaces from a connection not known to be of this user is taken out
// and checked in the main loop.
GDBusMessage *gate(GDBusConnection *bus, GDBusMessage *message, gboolean incoming,
                   gpointer /*data*/)
{
    if (!incoming || !gated(message))
        return message;
    const char *sender = g_dbus_message_get_sender(message);
    const char *self = g_dbus_connection_get_unique_name(bus);
    if (sender != nullptr &&
        (known_same_user(sender) || (self != nullptr && strcmp(sender, self) == 0)))
        return message;
    if (sender == nullptr) { // not a message bus: nobody to ask about
        g_object_unref(message);
        return nullptr;
    }
    g_main_context_invoke(
        nullptr, check_held,
        new held_call{static_cast<GDBusConnection *>(g_object_ref(bus)), message});
    return nullptr;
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
    if (known_same_user(sender)) {
        fn(bus, sender, path, interface, method, parameters, invocation, data);
        return;
    }
    once_known(bus, sender, [fn, data, invocation](bool same) {
        if (!same) {
            refuse(invocation);
            return;
        }
        GDBusMethodInvocation *inv = invocation;
        fn(g_dbus_method_invocation_get_connection(inv), g_dbus_method_invocation_get_sender(inv),
           g_dbus_method_invocation_get_object_path(inv),
           g_dbus_method_invocation_get_interface_name(inv),
           g_dbus_method_invocation_get_method_name(inv),
           g_dbus_method_invocation_get_parameters(inv), inv, data);
    });
}

void qvctl_guard_app_interfaces()
{
    static bool guarded = false;
    if (guarded)
        return;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return; // no session bus: GApplication exports nothing either
    guarded = true;
    (void)g_dbus_connection_add_filter(bus, gate, nullptr, nullptr);
    g_object_unref(bus); // the process keeps the shared connection
}
