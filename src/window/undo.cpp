// Remove, and the bar that undoes it. A removed client's settings are kept
// for a while; Undo puts the client back at its place in the table, the list
// and the run-control file, stopped. Several removals in a row are undone
// one after the other, the latest first.
#include <string>
#include <vector>

#include "window/list.h"

namespace
{

// How long the bar offers an Undo after the last removal or undo.
constexpr unsigned undo_seconds = 10;
constexpr int undo_response = 1;

// What a removed client needs to come back as it was in the file: its
// place and every setting the file holds, byte for byte.
struct removed_client {
    int place = 0;
    bool has_host = false;
    bool has_cmd = false;
    std::string hostname, seticmd;
    int autores = 0;
    int delay = 0;
    int remove_work = 0;
    int priority = 0;
};

std::vector<removed_client> removed; // the latest last
Gtk::InfoBar *undo_bar = nullptr;
Gtk::Label *undo_label = nullptr;
sigc::connection undo_timer;

void undo_refresh();

// The time to undo is over: every removal so far stays done.
bool undo_expired()
{
    undo_timer = sigc::connection(); // ends with this call; nothing to disconnect
    qvwin_undo_forget();
    return false;
}

// Shows the bar for the latest removal, or hides it when there is none, and
// gives the user the full time again.
void undo_refresh()
{
    undo_timer.disconnect();
    if (undo_bar == nullptr)
        return;
    if (removed.empty()) {
        undo_bar->hide();
        return;
    }
    const removed_client &r = removed.back();
    undo_label->set_text(
        Glib::ustring::compose(_("Removed %1."), qvwin_utf8(r.has_host ? r.hostname.c_str() : "")));
    undo_bar->show();
    undo_timer = Glib::signal_timeout().connect_seconds(sigc::ptr_fun(undo_expired), undo_seconds);
}

void undo_response_cb(int response)
{
    if (response == undo_response)
        qvwin_undo_remove();
    else
        qvwin_undo_forget(); // the bar's close button
}

// Takes down what the file holds of client c, for an undo.
removed_client remember(int idx, const qv_client_t *c)
{
    removed_client r;
    r.place = idx;
    r.has_host = c->hostname != nullptr;
    r.has_cmd = c->seticmd != nullptr;
    r.hostname = r.has_host ? c->hostname : "";
    r.seticmd = r.has_cmd ? c->seticmd : "";
    r.autores = c->autores;
    r.delay = c->delay;
    r.remove_work = c->remove_work;
    r.priority = c->priority;
    return r;
}

// The client came back as `serial` (0: the table is full): its row is
// selected, or the removal is kept for another try. An answer that came
// `later`, from an engine, offers it again; one that did not come at all
// (`answered` false, the log says why) keeps the removal too.
bool put_back(const removed_client &r, unsigned serial, bool later = false, bool answered = true)
{
    if (serial == 0) {
        if (answered)
            dbg(QV_LVL_ERROR, _("Couldn't put %s back: the client table is full.\n"),
                r.hostname.c_str());
        removed.push_back(r);
        if (later)
            undo_refresh();
        return false;
    }
    qvwin_list_select(qv_client_find_serial(serial));
    undo_refresh();
    return true;
}

} // namespace

void qvwin_remove_client(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    removed_client r = remember(idx, c);
    if (!qv_actions_get().remove(c->serial))
        return;
    removed.push_back(std::move(r));
    undo_refresh();
}

bool qvwin_undo_remove()
{
    if (removed.empty())
        return false;
    const removed_client r = removed.back();
    removed.pop_back();
    // Its place, or the end of a table that has since grown shorter.
    const int place = r.place <= qv_client_idx + 1 ? r.place : qv_client_idx + 1;
    qv_client_settings s;
    s.fields = QV_FIELDS_RC | QV_F_PRIORITY;
    s.priority = r.priority;
    s.has_hostname = r.has_host;
    s.has_seticmd = r.has_cmd;
    s.hostname = r.hostname;
    s.seticmd = r.seticmd;
    s.autores = r.autores;
    s.delay = r.delay;
    s.remove_work = r.remove_work;
    const unsigned serial = qv_actions_get().add(s, place);
    if (serial == QVVIEW_PENDING) {
        // A view: the engine adds it, and the row is selected once both its
        // answer and the row are here.
        qvview_when_added(
            [r](unsigned added, bool answered) { (void)put_back(r, added, true, answered); });
        undo_refresh();
        return true;
    }
    return put_back(r, serial);
}

Glib::ustring qvwin_undo_text()
{
    if (undo_bar == nullptr || !undo_bar->get_visible())
        return "";
    return undo_label->get_text();
}

void qvwin_undo_forget()
{
    removed.clear();
    undo_refresh();
}

Gtk::Widget *qvwin_undo_build()
{
    undo_bar = Gtk::make_managed<Gtk::InfoBar>();
    undo_bar->set_message_type(Gtk::MESSAGE_INFO);
    undo_bar->set_show_close_button(true);
    undo_label = Gtk::make_managed<Gtk::Label>("");
    undo_label->set_xalign(0.0);
    undo_label->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    dynamic_cast<Gtk::Container *>(undo_bar->get_content_area())->add(*undo_label);
    undo_bar->add_button(_("_Undo"), undo_response);
    undo_bar->signal_response().connect(sigc::ptr_fun(undo_response_cb));
    undo_bar->set_no_show_all(true); // shown only while there is something to undo
    undo_label->show();
    return undo_bar;
}
