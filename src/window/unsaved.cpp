// The bar that says what is not saved ("changes not saved: disk full"): shown
// above the list while a write of this process, or of the engine a view is
// attached to, is failing, and gone once everything is saved again. It
// looks once a second; a fault is said in the log by its writer.
#include "window/notify.h"

namespace
{

Gtk::InfoBar *unsaved_bar = nullptr;
Gtk::Label *unsaved_label = nullptr;

bool unsaved_tick()
{
    const std::string note = qvsaves_note();
    qvwin_label_set(unsaved_label, qvwin_utf8(note.c_str()).c_str());
    if (note.empty() == unsaved_bar->get_visible())
        unsaved_bar->set_visible(!note.empty());
    return true;
}

} // namespace

Gtk::Widget *qvwin_unsaved_bar_build()
{
    unsaved_bar = Gtk::make_managed<Gtk::InfoBar>();
    unsaved_bar->set_message_type(Gtk::MESSAGE_WARNING);
    unsaved_label = Gtk::make_managed<Gtk::Label>("");
    unsaved_label->set_line_wrap(true);
    dynamic_cast<Gtk::Container *>(unsaved_bar->get_content_area())->add(*unsaved_label);
    unsaved_bar->set_no_show_all(true);
    unsaved_label->show();
    qvview_follow_program_note(); // a view shows what its engine has not saved too
    Glib::signal_timeout().connect_seconds(sigc::ptr_fun(unsaved_tick), 1);
    return unsaved_bar;
}

Glib::ustring qvwin_unsaved_bar_text()
{
    if (unsaved_bar == nullptr)
        return "";
    unsaved_tick(); // as it is now, not as of the last tick
    return unsaved_bar->get_visible() ? unsaved_label->get_text() : "";
}
