// What the window shows of the other computers: their states in words, the
// rows of one whose connection is gone (its last known state, greyed, with
// the Note saying since when and when the next try comes), the question
// before Start all and Stop all act on several computers, and the computer
// a log entry came from. The fleet keeps the connections; this file only
// reads it, and hands its changes on to what the window has follow them
// and to the dialog.
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "window/computers.h"

namespace
{

const qvwin_fleet_source fleet_own = {qvfleet_count, qvfleet_get, qvfleet_connected,
                                      qvfleet_origin_label};
const qvwin_fleet_source *source = &fleet_own;

Gtk::MessageDialog *question = nullptr;
// What else follows the computers' changes (the list), as the window said.
std::function<void(int)> followers;

// The clients Start all or Stop all reaches (those of this computer and of
// every connected one) and on how many computers they are (this one
// counted when it has clients).
void mass_counts(int *clients, int *computers)
{
    std::set<int> connected = {0};
    for (int i = 1; i <= qvwin_fleet_count(); i++)
        if (qvwin_fleet_get(i).state == qvfleet_state::connected)
            connected.insert(i);
    std::set<int> reached;
    *clients = 0;
    for (int i = 0; i <= qv_client_idx; i++) {
        const int computer = qvwin_client_computer(i);
        if (connected.contains(computer)) {
            ++*clients;
            reached.insert(computer);
        }
    }
    *computers = static_cast<int>(reached.size());
}

void question_response(int response, bool start)
{
    if (question != nullptr)
        qvwin_window_dispose(question);
    question = nullptr;
    if (response != Gtk::RESPONSE_OK)
        return;
    if (start)
        qv_actions_get().start_all();
    else
        qv_actions_get().stop_all();
}

// "connection lost 2 min ago", or "" when it never was connected.
std::string lost_since_text(const qvfleet_computer_view &view, time_t now)
{
    if (view.lost_since <= 0)
        return {};
    const double ago = now > view.lost_since ? static_cast<double>(now - view.lost_since) : 0.0;
    return qv_text_printf(_("connection lost %s ago"),
                          qv_text_duration(ago, QV_DURATION_ELAPSED).c_str());
}

// "retrying in 0:30", or "" when no try is due.
std::string retry_text(const qvfleet_computer_view &view)
{
    if (view.retry_in_s < 0)
        return {};
    return qv_text_printf(_("retrying in %s"), qv_text_countdown(view.retry_in_s).c_str());
}

// Parts joined as the Note joins them.
std::string joined(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &p : parts)
        if (!p.empty())
            out += (out.empty() ? "" : " · ") + p;
    return out;
}

} // namespace

void qvwin_fleet_set_source(const qvwin_fleet_source *s)
{
    source = s != nullptr ? s : &fleet_own;
}

int qvwin_fleet_count()
{
    return source->count();
}

qvfleet_computer_view qvwin_fleet_get(int computer)
{
    return source->get(computer);
}

int qvwin_fleet_connected()
{
    return source->connected();
}

std::string qvwin_fleet_label(int computer)
{
    if (computer <= 0)
        return qvfleet_label(0);
    if (computer > qvwin_fleet_count())
        return {};
    return qvwin_fleet_get(computer).label;
}

int qvwin_client_computer(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    return c != nullptr ? c->computer : 0;
}

bool qvwin_fleet_stale(int computer)
{
    return computer > 0 && computer <= qvwin_fleet_count() &&
           qvwin_fleet_get(computer).state != qvfleet_state::connected;
}

std::string qvwin_fleet_state_text(const qvfleet_computer_view &view, time_t now)
{
    switch (view.state) {
    case qvfleet_state::connecting:
        // Trying again after a loss: since when it is gone, too.
        return joined({lost_since_text(view, now), _("connecting…")});
    case qvfleet_state::connected: return _("connected");
    case qvfleet_state::lost: return qvwin_fleet_lost_note(view, now);
    case qvfleet_state::no_engine: return joined({_("no engine"), retry_text(view)});
    case qvfleet_state::wrong_version: return _("wrong version");
    case qvfleet_state::failed:
        return joined(
            {view.why.empty() ? std::string(_("could not connect")) : view.why, retry_text(view)});
    }
    return {};
}

std::string qvwin_fleet_lost_note(const qvfleet_computer_view &view, time_t now)
{
    std::string first = lost_since_text(view, now);
    if (first.empty())
        first = _("connection lost");
    std::string next = retry_text(view);
    if (next.empty() && view.state == qvfleet_state::connecting)
        next = _("connecting…");
    return joined({first, next});
}

void qvwin_fleet_watch(std::function<void(int computer)> changed)
{
    followers = std::move(changed);
    qvlog_origin_of = qvwin_fleet_log_origin;
    qvfleet_on_change(qvwin_fleet_changed);
}

void qvwin_fleet_changed(int computer)
{
    if (followers)
        followers(computer);
    qvwin_computers_refresh();
}

std::string qvwin_fleet_mass_question(bool start)
{
    int clients = 0;
    int computers = 0;
    mass_counts(&clients, &computers);
    if (computers < 2)
        return {};
    const char *format = start ? qv_ngettext("Start all %d client on %d computers?",
                                             "Start all %d clients on %d computers?", clients)
                               : qv_ngettext("Stop all %d client on %d computers?",
                                             "Stop all %d clients on %d computers?", clients);
    return qv_text_printf(format, clients, computers);
}

void qvwin_fleet_start_stop_all(bool start)
{
    const std::string text = qvwin_fleet_mass_question(start);
    if (text.empty()) {
        question_response(Gtk::RESPONSE_OK, start);
        return;
    }
    if (question != nullptr) {
        question->present();
        return;
    }
    question = new Gtk::MessageDialog(*qvwin_main_window(), text, false, Gtk::MESSAGE_QUESTION,
                                      Gtk::BUTTONS_NONE, true);
    question->add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
    question->add_button(start ? _("_Start all") : _("St_op all"), Gtk::RESPONSE_OK);
    question->set_default_response(Gtk::RESPONSE_OK);
    question->signal_response().connect(
        [start](int response) { question_response(response, start); });
    question->show();
}

Gtk::MessageDialog *qvwin_fleet_question()
{
    return question;
}

std::string qvwin_fleet_log_origin(int computer)
{
    std::string label;
    if (computer > 0)
        label = source->origin_label != nullptr ? source->origin_label(computer)
                                                : qvwin_fleet_label(computer);
    if (label.empty())
        return {};
    return qvwin_utf8(label.c_str()).raw() + ": ";
}
