// The window as a view of an engine: the bar that says the engine has gone
// and offers to start one, and the question of " Exit " (stop every client
// and end the engine, or only close this window).
#include "window/notify.h"

namespace
{

// Null until qvwin_attach_bar_build() runs, which is why the functions using it test it first;
// lost_label is set in the same call, so that one test covers both.
Gtk::InfoBar *lost_bar = nullptr;
Gtk::Label *lost_label = nullptr;
Gtk::MessageDialog *exit_question = nullptr;

// Positive, because GTK's own responses such as RESPONSE_CANCEL are negative and must not collide
// with these.
enum { RESPONSE_START_ENGINE = 1, RESPONSE_CLOSE_WINDOW = 2, RESPONSE_END_ENGINE = 3 };

// The process id of the engine that owns the application's name now; 0
// when none does or the bus cannot say.
guint32 engine_pid()
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return 0;
    GVariant *r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", QVCTL_APP_ID), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    guint32 pid = 0;
    if (r != nullptr) {
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
    }
    return pid;
}

// The engine this window shows, for its title; found again when another
// engine is attached.
guint32 shown_pid = 0;

// What the window does when its engine ends or comes back.
void (*engine_changed)() = nullptr;

void engine_lost()
{
    if (engine_changed != nullptr)
        engine_changed();
    if (lost_bar == nullptr)
        return;
    lost_label->set_text(_("The engine has ended: this window shows what it last knew."));
    lost_bar->show();
}

void engine_found()
{
    shown_pid = engine_pid();
    if (engine_changed != nullptr)
        engine_changed();
    if (lost_bar != nullptr)
        lost_bar->hide();
}

void lost_bar_response(int response)
{
    if (response != RESPONSE_START_ENGINE)
        return;
    std::string why;
    // Either result only changes the text: the bar stays up until engine_found() hides it.
    if (qvview_start_engine(&why))
        lost_label->set_text(_("Starting an engine…"));
    else
        lost_label->set_text(
            Glib::ustring::compose(_("No engine could be started: %1"), qvwin_utf8(why.c_str())));
}

void exit_question_response(int response)
{
    // This runs inside the dialog's own response signal, so the dialog is hidden now and deleted
    // later from an idle callback.
    if (exit_question != nullptr)
        qvwin_window_dispose(exit_question);
    exit_question = nullptr;
    // Cancel, or closing the question itself, matches neither branch and leaves window and engine
    // alone.
    if (response == RESPONSE_CLOSE_WINDOW)
        qvview_close();
    else if (response == RESPONSE_END_ENGINE)
        qv_actions_get().exit();
}

} // namespace

Gtk::Widget *qvwin_attach_bar_build(void (*changed)())
{
    engine_changed = changed;
    lost_bar = Gtk::make_managed<Gtk::InfoBar>();
    lost_bar->set_message_type(Gtk::MESSAGE_WARNING);
    lost_label = Gtk::make_managed<Gtk::Label>("");
    lost_label->set_line_wrap(true);
    dynamic_cast<Gtk::Container *>(lost_bar->get_content_area())->add(*lost_label);
    lost_bar->add_button(_("_Start an engine"), RESPONSE_START_ENGINE);
    lost_bar->signal_response().connect(sigc::ptr_fun(lost_bar_response));
    lost_bar->set_no_show_all(true);
    lost_label->show();
    qvview_sink sink;
    sink.lost = engine_lost;
    sink.found = engine_found;
    sink.attention = qvwin_attention; // the engine tells the desktop; the view asks for attention
    sink.show = qvwin_show_client;
    qvview_set_sink(sink);
    return lost_bar;
}

Glib::ustring qvwin_attach_title()
{
    if (qvview_connected() == 0)
        return _("quorvane \u2014 engine ended");
    if (shown_pid == 0)
        shown_pid = engine_pid();
    const Glib::ustring host = qvwin_utf8(g_get_host_name());
    if (shown_pid == 0)
        return Glib::ustring::compose(_("quorvane \u2014 engine on %1"), host);
    // TRANSLATORS: the host the engine runs on, and its process id.
    return Glib::ustring::compose(_("quorvane \u2014 engine on %1 (pid %2)"), host,
                                  Glib::ustring::format(shown_pid));
}

Glib::ustring qvwin_attach_bar_text()
{
    // The label keeps its last text after the bar is hidden, so visibility decides whether there
    // is any to return.
    if (lost_bar == nullptr || !lost_bar->get_visible())
        return "";
    return lost_label->get_text();
}

void qvwin_view_exit_question()
{
    if (exit_question != nullptr) {
        exit_question->present();
        return;
    }
    exit_question = new Gtk::MessageDialog(
        *qvwin_main_window(), _("Stop every client and end the engine, or only close this window?"),
        false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
    exit_question->set_secondary_text(
        _("When only this window closes, the engine goes on running its clients; "
          "quorvane opens a window on it again."));
    exit_question->add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
    exit_question->add_button(_("_Close this window"), RESPONSE_CLOSE_WINDOW);
    exit_question->add_button(_("_Stop all and end the engine"), RESPONSE_END_ENGINE);
    exit_question->set_default_response(RESPONSE_CLOSE_WINDOW);
    exit_question->signal_response().connect(sigc::ptr_fun(exit_question_response));
    exit_question->show();
}
