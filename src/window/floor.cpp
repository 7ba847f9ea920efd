// The floor of the window: the main window's pointer, whether the window
// draws yet, and the helpers every part shares.
#include "window/floor.h"

namespace
{

Gtk::Window *main_window = nullptr;
bool drawing_on = false;

// Deletes a window that was hidden earlier (an idle callback).
void delete_window(Gtk::Window *window)
{
    delete window;
}

} // namespace

Gtk::Window *qvwin_main_window()
{
    return main_window;
}

void qvwin_set_main_window(Gtk::Window *window)
{
    main_window = window;
}

bool qvwin_drawing()
{
    return drawing_on;
}

void qvwin_set_drawing(bool drawing)
{
    drawing_on = drawing;
}

Glib::ustring qvwin_utf8(const char *text)
{
    return Glib::ustring(qv_text_valid(text));
}

void qvwin_window_dispose(Gtk::Window *window)
{
    window->hide();
    Glib::signal_idle().connect_once(sigc::bind(sigc::ptr_fun(&delete_window), window));
}

namespace
{
// The keys of a window the main window opened. Runs before the window's own
// handling: an Escape in a field of the window closes the window too.
bool close_key(GdkEventKey *event, const sigc::slot<void> &close)
{
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    if ((key == GDK_KEY_Escape && mods == 0) || (key == GDK_KEY_w && mods == GDK_CONTROL_MASK)) {
        close();
        return true;
    }
    if (key == GDK_KEY_q && mods == GDK_CONTROL_MASK && qvwin_main_window() != nullptr) {
        // The main window's own action, as its Ctrl+Q runs it.
        GActionGroup *actions =
            gtk_widget_get_action_group(GTK_WIDGET(qvwin_main_window()->gobj()), "list");
        if (actions != nullptr && g_action_group_has_action(actions, "quit"))
            g_action_group_activate_action(actions, "quit", nullptr);
        return true;
    }
    return false;
}
} // namespace

void qvwin_close_keys(Gtk::Window *window, const sigc::slot<void> &close)
{
    window->signal_key_press_event().connect(
        [close](GdkEventKey *event) { return close_key(event, close); }, false);
}

bool qvwin_window_shown(Gtk::Window *window)
{
    if (window == nullptr || !window->get_visible())
        return false;
    Glib::RefPtr<Gdk::Window> gw = window->get_window();
    return gw && (gw->get_state() & Gdk::WINDOW_STATE_ICONIFIED) == 0;
}

void qvwin_pad(Gtk::Widget &w, int xpad, int ypad)
{
    w.set_margin_start(xpad);
    w.set_margin_end(xpad);
    w.set_margin_top(ypad);
    w.set_margin_bottom(ypad);
}

void qvwin_label_set(Gtk::Label *label, const char *text)
{
    const Glib::ustring valid = qvwin_utf8(text);
    if (label->get_text() != valid)
        label->set_text(valid);
}

void qvwin_name_widget(Gtk::Widget *w, const char *name, const char *tip)
{
    w->get_accessible()->set_name(name);
    if (tip != nullptr)
        w->set_tooltip_text(tip);
}
