// Desktop notifications and the window's call for attention: the
// notification itself (GNotification, through whatever notification service
// the desktop has), the urgency hint while trouble is unseen, the click that
// shows the client, and the switch that turns notifications off.
#include <algorithm>
#include <vector>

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

// One call to the bus itself; its answer's first value.
Glib::VariantBase bus_ask(const Glib::RefPtr<Gio::DBus::Connection> &bus, const char *method,
                          const Glib::VariantContainerBase &args)
{
    return bus
        ->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, {},
                    "org.freedesktop.DBus")
        .get_child(0);
}

// Whether a notification service is there to tell: one that runs, or one
// the bus starts when asked. Without one GLib would only complain on
// standard error at each notification.
bool notification_service_reachable(const Glib::RefPtr<Gio::Application> &app)
{
    auto bus = app->get_dbus_connection();
    if (!bus)
        return false;
    try {
        const auto name = Glib::VariantContainerBase::create_tuple(
            Glib::Variant<Glib::ustring>::create(notification_service));
        if (Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(bus_ask(bus, "NameHasOwner", name))
                .get())
            return true;
        const auto names =
            Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(
                bus_ask(bus, "ListActivatableNames", {}))
                .get();
        return std::find(names.begin(), names.end(), notification_service) != names.end();
    } catch (const Glib::Error &) {
        return false;
    }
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
    if (!notification_service_reachable(app)) {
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
    notify_switch = Gtk::make_managed<Gtk::CheckButton>("Desktop notifications");
    notify_switch->set_active(qvnotify_enabled() != 0);
    notify_switch->set_tooltip_text("Tell the desktop when a client crashes, cannot connect, "
                                    "makes no progress or prints nothing");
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
}
