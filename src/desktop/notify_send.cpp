// Notifications on their way to the desktop: the application's GNotification,
// through whatever notification service the session has, for the window and
// for the engine alike. Whether a service is there is followed without ever
// waiting on the bus from the main loop: a watch on its name (owned now, or
// not), and the names the bus can start, asked once at start-up. Without one
// GLib would only complain on standard error at each notification.
#include <cstring>

#include <gio/gio.h>

#include "desktop/desktop.h"

namespace
{

const char notification_service[] = "org.freedesktop.Notifications";
bool told_no_service = false;
bool service_owned = false;
bool service_activatable = false;

void service_appeared(GDBusConnection * /*bus*/, const gchar * /*name*/, const gchar * /*owner*/,
                      gpointer /*data*/)
{
    service_owned = true;
}

void service_vanished(GDBusConnection * /*bus*/, const gchar * /*name*/, gpointer /*data*/)
{
    service_owned = false;
}

void activatable_names(GObject *source, GAsyncResult *result, gpointer /*data*/)
{
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr)
        return;
    GVariantIter *names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar *name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name))
        if (strcmp(name, notification_service) == 0)
            service_activatable = true;
    g_variant_iter_free(names);
    g_variant_unref(reply);
}

} // namespace

// Starts following the notification service, and has GLib settle now, at
// start-up, how it will send notifications (it asks the bus once, waiting
// for the answer, when it first needs to know).
void qvnotify_follow_service(GApplication *app)
{
    GDBusConnection *bus = app != nullptr ? g_application_get_dbus_connection(app) : nullptr;
    if (bus == nullptr)
        return;
    g_bus_watch_name_on_connection(bus, notification_service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   service_appeared, service_vanished, nullptr, nullptr);
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           activatable_names, nullptr);
    g_application_withdraw_notification(app, "trouble-0");
}

void qvnotify_send(GApplication *app, const char *id, const char *title, const char *body,
                   unsigned serial)
{
    if (app == nullptr || !g_application_get_is_registered(app))
        return; // no application (a test of the window alone): nobody to notify
    if (!service_owned && !service_activatable) {
        if (!told_no_service)
            dbg(QV_LVL_DIAG, "No desktop notification service in this session: trouble is "
                             "shown in the window only.\n");
        told_no_service = true;
        return;
    }
    told_no_service = false;
    GNotification *n = g_notification_new(title);
    if (body != nullptr && *body != '\0')
        g_notification_set_body(n, body);
    g_notification_set_default_action_and_target_value(n, "app.show-client",
                                                       g_variant_new_uint32(serial));
    g_application_send_notification(app, id, n);
    g_object_unref(n);
}
