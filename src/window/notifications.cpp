// Desktop notifications and the window's call for attention: the
// notification itself (GNotification, through whatever notification service
// the desktop has), the urgency hint while trouble is unseen, the click that
// shows the client, and the switch that turns notifications off.
#include <cstring>

#include "window/window.h"

namespace
{

Gtk::CheckButton *notify_switch = nullptr;

// The user looks at the window: nothing is unseen any more.
bool main_window_focused(GdkEventFocus * /*event*/)
{
    main_window->set_urgency_hint(false);
    return false;
}

void notify_switch_toggled()
{
    if (notify_switch->get_active() != (qvnotify_enabled() != 0))
        qvnotify_set_enabled(notify_switch->get_active() ? 1 : 0);
}

// "app.show-client" with a client's serial: a notification was clicked.
void show_client_activated(const Glib::VariantBase &parameter)
{
    if (!parameter.is_of_type(Glib::VariantType("u")))
        return;
    qvwin_show_client(Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(parameter).get());
}

const char notification_service[] = "org.freedesktop.Notifications";
bool told_no_service = false;

// Whether a notification service is there to tell, kept up to date without
// ever waiting on the bus from the main loop: a watch on its name (owned
// now, or not), and the names the bus can start, asked once at start-up.
// Without one GLib would only complain on standard error at each
// notification.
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

// Starts following the notification service, and has GLib settle now, at
// start-up, how it will send notifications (it asks the bus once, waiting
// for the answer, when it first needs to know).
void follow_service(const Glib::RefPtr<Gtk::Application> &app)
{
    GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(app->gobj()));
    if (bus == nullptr)
        return;
    g_bus_watch_name_on_connection(bus, notification_service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   service_appeared, service_vanished, nullptr, nullptr);
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           activatable_names, nullptr);
    g_application_withdraw_notification(G_APPLICATION(app->gobj()), "trouble-0");
}

} // namespace

// Presents the main window with the client of this serial selected (none
// when it is gone). A filter that hides the client is cleared: the user
// asked to see it.
void qvwin_show_client(unsigned serial)
{
    if (main_window == nullptr)
        return;
    const int idx = qv_client_find_serial(serial);
    if (idx >= 0 && clist != nullptr) {
        qvwin_list_flush(); // a row added since the last frame is there to select
        qvwin_list_select(idx);
        if (qvwin_list_selected() != idx) {
            qvwin_list_filter("", QVWIN_SHOW_ALL);
            qvwin_list_select(idx);
        }
    }
    main_window->set_urgency_hint(false);
    main_window->present();
}

// Trouble came: unless the user is looking at the window, it asks for
// attention until it gets the focus.
void qvwin_attention(unsigned /*serial*/)
{
    if (main_window != nullptr && !main_window->is_active())
        main_window->set_urgency_hint(true);
}

// Sends one desktop notification; its click shows the client of `serial`.
void qvwin_notify(const char *id, const char *title, const char *body, unsigned serial)
{
    auto app = Gio::Application::get_default();
    if (!app || !app->is_registered())
        return; // no application (a test of the window alone): nobody to notify
    if (!service_owned && !service_activatable) {
        if (!told_no_service)
            dbg(QV_LVL_DIAG, "No desktop notification service in this session: trouble is "
                             "shown in the window only.\n");
        told_no_service = true;
        return;
    }
    told_no_service = false;
    auto notification = Gio::Notification::create(title);
    if (body != nullptr && *body != '\0')
        notification->set_body(body);
    notification->set_default_action_variant("app.show-client",
                                             Glib::Variant<guint32>::create(serial));
    app->send_notification(id, notification);
}

void qvwin_notify_switch_sync()
{
    const bool on = qvnotify_enabled() != 0;
    if (notify_switch != nullptr && notify_switch->get_active() != on)
        notify_switch->set_active(on);
}

// The "Desktop notifications" switch, set from the kept setting.
Gtk::Widget *qvwin_build_notify_switch()
{
    notify_switch = Gtk::make_managed<Gtk::CheckButton>(_("Desktop notifications"));
    notify_switch->set_active(qvnotify_enabled() != 0);
    notify_switch->set_tooltip_text(_("Tell the desktop when a client crashes, cannot connect, "
                                      "makes no progress or prints nothing"));
    notify_switch->signal_toggled().connect(sigc::ptr_fun(notify_switch_toggled));
    return notify_switch;
}

// Gives the application the action behind a notification's click, and the
// window the focus handling that ends its call for attention.
void qvwin_notify_setup(const Glib::RefPtr<Gtk::Application> &app)
{
    auto action = Gio::SimpleAction::create("show-client", Glib::VariantType("u"));
    action->signal_activate().connect(sigc::ptr_fun(show_client_activated));
    app->add_action(action);
    main_window->signal_focus_in_event().connect(sigc::ptr_fun(main_window_focused), false);
    follow_service(app);
}
