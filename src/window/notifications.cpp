// Desktop notifications and the window's call for attention: the
// notification itself (sent as the engine sends its own), the urgency hint
// while trouble is unseen, the click that shows the client, and the switch
// that turns notifications off.
#include <cstring>

#include "window/list.h"
#include "window/notify.h"

namespace
{

Gtk::CheckButton *notify_switch = nullptr;

// The user looks at the window: nothing is unseen any more.
bool main_window_focused(GdkEventFocus * /*event*/)
{
    qvwin_main_window()->set_urgency_hint(false);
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

} // namespace

// Presents the main window with the client of this serial selected (none
// when it is gone). A filter that hides the client is cleared: the user
// asked to see it.
void qvwin_show_client(unsigned serial)
{
    if (qvwin_main_window() == nullptr)
        return;
    const int idx = qv_client_find_serial(serial);
    if (idx >= 0 && qvwin_list_view() != nullptr) {
        qvwin_list_flush(); // a row added since the last frame is there to select
        qvwin_list_select(idx);
        if (qvwin_list_selected() != idx) {
            qvwin_list_filter("", QVWIN_SHOW_ALL);
            qvwin_list_select(idx);
        }
    }
    qvwin_main_window()->set_urgency_hint(false);
    qvwin_main_window()->present();
}

// Trouble came: unless the user is looking at the window, it asks for
// attention until it gets the focus.
void qvwin_attention(unsigned /*serial*/)
{
    if (qvwin_main_window() != nullptr && !qvwin_main_window()->is_active())
        qvwin_main_window()->set_urgency_hint(true);
}

// Sends one desktop notification; its click shows the client of `serial`.
void qvwin_notify(const char *id, const char *title, const char *body, unsigned serial)
{
    auto app = Gio::Application::get_default();
    qvnotify_send(app ? app->gobj() : nullptr, id, title, body, serial);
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
    qvwin_main_window()->signal_focus_in_event().connect(sigc::ptr_fun(main_window_focused), false);
    qvnotify_follow_service(G_APPLICATION(app->gobj()));
}
