// Other computers' figures for the statistics room: each computer's as its
// engine last gave them (the Figures call over the computer's connection),
// asked again at most every 30 s while something shows them, and never
// waited for: a slow computer answers when it can, one that does not
// answer within the timeout is said to, and a computer that cannot be
// reached keeps its last figures, marked with their time.
#include <algorithm>
#include <map>
#include <string>

#include "desktop/fleet.h"
#include "window/stats.h"

namespace
{

const gint64 stale_us = static_cast<gint64>(30) * G_USEC_PER_SEC;
const int answer_ms = 20 * 1000;

// By the computer's label: a computer renamed or listed in another place
// is asked afresh.
std::map<std::string, qvwin_remote_figures> known;

void ask(int computer, const std::string &label, qvwin_remote_figures &k)
{
    GDBusConnection *bus = qvfleet_connection(computer);
    if (bus == nullptr || k.asking)
        return;
    k.asking = true;
    k.asked_at = g_get_monotonic_time();
    qvctl_figures_fetch(bus, nullptr, answer_ms,
                        [label](bool ok, const std::string &why, const qvctl_figures &f) {
                            auto it = known.find(label);
                            if (it == known.end())
                                return;
                            qvwin_remote_figures &got = it->second;
                            got.asking = false;
                            if (ok) {
                                got.have = true;
                                got.at = time(nullptr);
                                got.failed.clear();
                                got.figures = f;
                            } else {
                                got.failed = why.empty() ? std::string("?") : why;
                            }
                            qvwin_stats_refresh(false);
                        });
}

} // namespace

const qvwin_remote_figures &qvwin_remote_figures_of(int computer)
{
    static const qvwin_remote_figures none{};
    if (computer < 1 || computer > qvfleet_count())
        return none;
    const std::string label = qvfleet_label(computer);
    qvwin_remote_figures &k = known[label];
    if (!k.asking && (!k.have || g_get_monotonic_time() - k.asked_at >= stale_us))
        ask(computer, label, k);
    return k;
}

bool qvwin_remote_client_figures(int idx, qvhist_stats_t *s)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || c->computer == 0)
        return false;
    const qvwin_remote_figures &k = qvwin_remote_figures_of(c->computer);
    const std::string host = c->hostname != nullptr ? c->hostname : "";
    const std::string command = c->seticmd != nullptr ? c->seticmd : "";
    const auto found = std::ranges::find_if(k.figures.clients, [&](const qvctl_client_figures &f) {
        return f.host == host && f.command == command;
    });
    if (found == k.figures.clients.end())
        return false;
    *s = found->stats;
    return true;
}

Glib::ustring qvwin_remote_state_text(int computer)
{
    const qvwin_remote_figures &k = qvwin_remote_figures_of(computer);
    const qvfleet_computer_view v = qvfleet_get(computer);
    const Glib::ustring when = k.have ? Glib::ustring(qv_text_date_minutes(k.at)) : Glib::ustring();
    if (v.state != qvfleet_state::connected) {
        if (k.have)
            return Glib::ustring::compose(_("Cannot be reached: figures of %1"), when);
        if (!v.why.empty())
            return Glib::ustring::compose(_("Cannot be reached: %1"), qvwin_utf8(v.why.c_str()));
        return _("Cannot be reached");
    }
    if (!k.failed.empty())
        return k.have ? Glib::ustring::compose(_("No answer (%1): figures of %2"),
                                               qvwin_utf8(k.failed.c_str()), when)
                      : Glib::ustring::compose(_("No answer: %1"), qvwin_utf8(k.failed.c_str()));
    if (!k.have)
        return _("Asking its engine\u2026");
    if (k.figures.read == QV_RC_NO_HISTORY)
        return Glib::ustring::compose(_("Work-unit history is off there: %1"),
                                      qvwin_utf8(k.figures.why.c_str()));
    if (k.figures.read == QV_RC_HISTORY_UNAVAILABLE)
        return Glib::ustring::compose(_("History unavailable there for the moment: %1"),
                                      qvwin_utf8(k.figures.why.c_str()));
    return "";
}
