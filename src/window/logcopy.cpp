// The log's text taken out of the pane: the selected rows copied to the
// clipboard (Ctrl+C, the log's own menu), and the rows shown saved to a
// file (Save log…).
#include <string>

#include "window/logpane_internal.h"

using namespace logpane_internal;

namespace
{

// The log's menu and its Copy item, made once.
Gtk::Menu *log_menu = nullptr;
Gtk::MenuItem *log_menu_copy = nullptr;

// ---- copying

// Puts the selected rows on the clipboard, a line each, as shown.
void copy_selection()
{
    std::string text;
    for (const Gtk::TreeModel::Path &path : log_window->get_selection()->get_selected_rows()) {
        if (const shown_row *r = row_of(first_row + static_cast<gulong>(path[0]))) {
            text += row_text(*r);
            text += '\n';
        }
    }
    if (!text.empty())
        Gtk::Clipboard::get()->set_text(text);
}

// The log's own menu: Copy (with rows selected) and Select All.
void log_menu_popup(const GdkEvent *event)
{
    log_menu_copy->set_sensitive(log_window->get_selection()->count_selected_rows() > 0);
    if (event != nullptr)
        log_menu->popup_at_pointer(event);
    else
        log_menu->popup_at_widget(log_window, Gdk::GRAVITY_CENTER, Gdk::GRAVITY_CENTER, nullptr);
}

// A right click selects the row under the pointer (unless it is selected
// already, with others) and opens the log's menu.
bool log_view_button(GdkEventButton *event)
{
    if (event->type != GDK_BUTTON_PRESS || event->button != 3)
        return false;
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn *column = nullptr;
    int cell_x = 0;
    int cell_y = 0;
    auto selection = log_window->get_selection();
    if (log_window->get_path_at_pos(static_cast<int>(event->x), static_cast<int>(event->y), path,
                                    column, cell_x, cell_y) &&
        !selection->is_selected(path)) {
        selection->unselect_all();
        selection->select(path);
    }
    log_menu_popup(reinterpret_cast<const GdkEvent *>(event));
    return true;
}

// The Menu key (or Shift+F10) opens the log's menu.
bool log_view_popup_menu()
{
    log_menu_popup(nullptr);
    return true;
}

// Ctrl+C (and Ctrl+Insert) in the log copies the selected rows; Ctrl+F
// opens the find before the list's own search binding can take it.
bool log_view_key(GdkEventKey *event)
{
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods != GDK_CONTROL_MASK)
        return false;
    switch (event->keyval) {
    case GDK_KEY_c:
    case GDK_KEY_C:
    case GDK_KEY_Insert: copy_selection(); return true;
    case GDK_KEY_f:
    case GDK_KEY_F: qvwin_log_find_open(); return true;
    default: return false;
    }
}

void select_all_rows()
{
    log_window->get_selection()->select_all();
}

// ---- saving

// The error dialog of a failed save, while it is open.
Gtk::MessageDialog *save_error_dialog = nullptr;

void save_error_response(int /*response*/)
{
    qvwin_window_dispose(save_error_dialog);
    save_error_dialog = nullptr;
}

// Tells the user, in a dialog of its own, why the log was not saved.
void show_save_error(const char *path, const char *why)
{
    if (save_error_dialog != nullptr)
        save_error_response(0);
    save_error_dialog =
        new Gtk::MessageDialog(*qvwin_main_window(), _("The log was not saved"), false,
                               Gtk::MESSAGE_ERROR, Gtk::BUTTONS_CLOSE, false);
    save_error_dialog->set_secondary_text(
        Glib::ustring::compose(_("Couldn't save the log to %1: %2"), qvwin_utf8(path), why));
    save_error_dialog->signal_response().connect(sigc::ptr_fun(save_error_response));
    save_error_dialog->show();
}

Gtk::FileChooserDialog *save_chooser = nullptr;

void save_chooser_response(int response)
{
    std::string path;
    if (response == Gtk::RESPONSE_ACCEPT)
        path = save_chooser->get_filename();
    qvwin_window_dispose(save_chooser);
    save_chooser = nullptr;
    if (!path.empty())
        qvwin_log_save_to(path.c_str());
}

} // namespace

namespace logpane_internal
{

// The log's menu, made once: Copy and Select All.
void build_log_menu()
{
    log_menu = Gtk::make_managed<Gtk::Menu>();
    log_menu_copy = Gtk::make_managed<Gtk::MenuItem>(_("_Copy"), true);
    log_menu_copy->signal_activate().connect(sigc::ptr_fun(copy_selection));
    auto *all = Gtk::make_managed<Gtk::MenuItem>(_("Select _All"), true);
    all->signal_activate().connect(sigc::ptr_fun(select_all_rows));
    log_menu->append(*log_menu_copy);
    log_menu->append(*all);
    log_menu->show_all();
    log_menu->attach_to_widget(*log_window);
}

// The view's keys, right click and Menu key; the Save log… button.
void copy_connect_handlers()
{
    log_widgets.save->signal_clicked().connect(sigc::ptr_fun(qvwin_log_save_dialog));
    log_window->signal_key_press_event().connect(sigc::ptr_fun(log_view_key), false);
    log_window->signal_button_press_event().connect(sigc::ptr_fun(log_view_button), false);
    log_window->signal_popup_menu().connect(sigc::ptr_fun(log_view_popup_menu), false);
}

} // namespace logpane_internal

// "Save log…": the usual file chooser, asking before it replaces a file.
void qvwin_log_save_dialog()
{
    if (save_chooser != nullptr) {
        save_chooser->present();
        return;
    }
    save_chooser = new Gtk::FileChooserDialog(*qvwin_main_window(), _("Save Log"),
                                              Gtk::FILE_CHOOSER_ACTION_SAVE);
    save_chooser->add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
    save_chooser->add_button(_("_Save"), Gtk::RESPONSE_ACCEPT);
    save_chooser->set_default_response(Gtk::RESPONSE_ACCEPT);
    save_chooser->set_do_overwrite_confirmation(true);
    save_chooser->set_current_name("quorvane.log");
    save_chooser->signal_response().connect(sigc::ptr_fun(save_chooser_response));
    save_chooser->show();
}

// Writes the entries shown to path; a failure is said in a dialog, and in
// the log by the store.
qv_rc qvwin_log_save_to(const char *path)
{
    GError *err = nullptr;
    const qv_rc rc =
        qvlog_save(path, level_filter(),
                   client_filter_on() ? (selected_serial ? selected_serial : ~0U) : 0, &err);
    if (rc != QV_RC_OK) {
        show_save_error(path, err != nullptr ? err->message : _("unknown error"));
        if (err != nullptr)
            g_error_free(err);
    }
    return rc;
}

// The open error dialog of a failed save, or null (tests).
Gtk::MessageDialog *qvwin_log_save_error_dialog()
{
    return save_error_dialog;
}
