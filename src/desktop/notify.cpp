// Desktop notifications of trouble: a client that crashed, one whose ssh
// cannot connect, one that makes no progress or prints nothing, one that
// entered a crash loop or left it. Events that come within a few seconds of
// each other make one notification ("3 clients crashed"); a stop by the user,
// or Exit, makes none. Each trouble is heard once: a crash loop is told when
// it begins (not at each crash) and when it ends, and any other trouble of a
// client at most once per [notifications] min-minutes. The setting
// [notifications] enabled turns them off; the window still asks for attention.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop.h"

namespace
{

// One event of the batch being gathered.
struct event {
    unsigned serial;
    int kind;
    std::string host;
    std::string cause;
};

std::vector<event> batch;
guint batch_timer = 0;
unsigned sent_count = 0;
bool closed = false;        // the program is ending: clients it stops did not crash
qvnotify_sink sink;         // where attention and notifications go
std::set<unsigned> stalled; // serials of the clients whose stall was told
std::set<unsigned> silent;  // and those whose silence was
// When each client's last trouble was told (qvfacts_clock), by serial.
std::map<unsigned, gint64> last_told;

// What befell one client, as a format for its host label ("alpha crashed").
const char *kind_sentence(int kind)
{
    switch (kind) {
    case QVNOTIFY_SSH_FAILED: return _("%s cannot connect");
    case QVNOTIFY_STALLED: return _("%s makes no progress");
    case QVNOTIFY_SILENT: return _("%s prints nothing");
    case QVNOTIFY_LOOP: return _("%s is in a crash loop");
    case QVNOTIFY_RECOVERED: return _("%s recovered");
    default: return _("%s crashed");
    }
}

// What befell n clients alike ("3 clients crashed"), or n clients each in
// its own way.
std::string kind_sentence_plural(int kind, int n, bool same)
{
    const auto count = static_cast<unsigned long>(n);
    const char *format = nullptr;
    if (!same)
        format = qv_ngettext("%d client needs attention", "%d clients need attention", count);
    else if (kind == QVNOTIFY_SSH_FAILED)
        format = qv_ngettext("%d client cannot connect", "%d clients cannot connect", count);
    else if (kind == QVNOTIFY_STALLED)
        format = qv_ngettext("%d client makes no progress", "%d clients make no progress", count);
    else if (kind == QVNOTIFY_SILENT)
        format = qv_ngettext("%d client prints nothing", "%d clients print nothing", count);
    else if (kind == QVNOTIFY_LOOP)
        format =
            qv_ngettext("%d client is in a crash loop", "%d clients are in a crash loop", count);
    else if (kind == QVNOTIFY_RECOVERED)
        format = qv_ngettext("%d client recovered", "%d clients recovered", count);
    else
        format = qv_ngettext("%d client crashed", "%d clients crashed", count);
    return qv_text_printf(format, n);
}

// Whether trouble of this kind is told only once per min-minutes per client:
// all but a crash loop's beginning and end, which are told once each.
bool limited(int kind)
{
    return kind != QVNOTIFY_LOOP && kind != QVNOTIFY_RECOVERED;
}

// Whether the client's last limited trouble was told less than min-minutes
// ago; if not, this one is told and its time kept.
bool told_lately(unsigned serial)
{
    const gint64 now = qvfacts_clock();
    const gint64 span =
        static_cast<gint64>(qvsettings_int("notifications", "min-minutes")) * 60 * G_USEC_PER_SEC;
    auto it = last_told.find(serial);
    if (it != last_told.end() && now - it->second < span)
        return true;
    last_told[serial] = now;
    return false;
}

// The note of client idx, as the list shows it: the body of a loop's news.
std::string note_of(int idx)
{
    char buf[512];
    qv_client_note(idx, buf, sizeof buf);
    return buf;
}

// Outside text for a notification's body, which the desktop's notification
// service may read as markup: escaped, so it is only ever shown as text.
std::string body_text(const char *text)
{
    gchar *escaped = g_markup_escape_text(qv_text_valid(text).c_str(), -1);
    std::string out(escaped);
    g_free(escaped);
    return out;
}

std::string host_label(const char *host)
{
    return host != nullptr && *host != '\0' ? host : _("(no label)");
}

gboolean batch_timer_fired(gpointer /*data*/)
{
    batch_timer = 0;
    qvnotify_flush();
    return G_SOURCE_REMOVE;
}

// A crash is told unless it is one of a crash loop's (the loop is told when
// it begins); a loop's beginning and end are told with the client's note.
void notify_listener(const qv_event_t &ev, void * /*data*/)
{
    if (ev.idx < 0 || ev.idx > qv_client_idx)
        return;
    const qv_client_t *c = &qv_client_list[ev.idx];
    if (ev.kind == QV_EV_PROC_EXITED && c->user_stopped == 0) {
        if (c->loop.in_loop) {
            if (sink.attention != nullptr && !closed)
                sink.attention(c->serial);
        } else {
            qvnotify_crashed(ev.idx);
        }
    } else if (ev.kind == QV_EV_CLIENT_CHANGED && (ev.fields & QV_F_CRASH_LOOP) != 0) {
        if (ev.status == QV_LOOP_ENTERED)
            qvnotify_event(ev.idx, QVNOTIFY_LOOP, note_of(ev.idx).c_str());
        else if (ev.status == QV_LOOP_RECOVERED)
            qvnotify_event(ev.idx, QVNOTIFY_RECOVERED,
                           qv_text_printf(_("ran %d min without a crash"),
                                          qvsettings_int("restart", "loop-minutes"))
                               .c_str());
    }
}

} // namespace

void qvnotify_set_sink(const qvnotify_sink &s)
{
    sink = s;
}

void qvnotify_listen()
{
    qv_listen(QV_STAGE_SHOW, notify_listener, nullptr);
}

void qvnotify_start(const qvnotify_sink &s)
{
    qvnotify_set_sink(s);
    qvnotify_listen();
    g_timeout_add(
        5000,
        [](gpointer) -> gboolean {
            qvnotify_check_stalls();
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

int qvnotify_coalesce_ms = 3000;

// Composes the one notification for a batch of events.
qvnotify_message_t qvnotify_compose(const qvnotify_event_t *events, int n)
{
    qvnotify_message_t m;
    m.serial = n > 0 ? events[0].serial : 0;
    if (n <= 0)
        return m;
    if (n == 1) {
        m.title = qv_text_printf(kind_sentence(events[0].kind),
                                 qv_text_valid(host_label(events[0].host).c_str()).c_str());
        m.body = body_text(events[0].cause);
        return m;
    }
    bool same = true;
    for (int i = 1; i < n; i++)
        same = same && events[i].kind == events[0].kind;
    m.title = kind_sentence_plural(events[0].kind, n, same);
    for (int i = 0; i < n; i++) {
        if (i > 0)
            m.body += "\n";
        const std::string host = body_text(host_label(events[i].host).c_str());
        m.body += same ? host : qv_text_printf(kind_sentence(events[i].kind), host.c_str());
        if (events[i].cause != nullptr && *events[i].cause != '\0')
            m.body += ": " + body_text(events[i].cause);
    }
    return m;
}

// Records one event of client idx; it is told after the coalescing pause,
// together with any that follow within it. The window asks for attention at once.
void qvnotify_event(int idx, int kind, const char *cause)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr || closed || c->computer != 0)
        return; // another computer's trouble is its own engine's to tell
    if (sink.attention != nullptr && kind != QVNOTIFY_RECOVERED)
        sink.attention(c->serial);
    for (event &e : batch) {
        if (e.serial == c->serial && e.kind == kind) { // the same trouble again
            e.cause = cause != nullptr ? cause : "";
            return;
        }
    }
    if (limited(kind) && told_lately(c->serial))
        return; // the window asks for attention; the desktop heard of this client lately
    batch.push_back({c->serial, kind, c->hostname != nullptr ? c->hostname : "",
                     cause != nullptr ? cause : ""});
    if (batch_timer == 0)
        batch_timer =
            g_timeout_add(static_cast<guint>(qvnotify_coalesce_ms), batch_timer_fired, nullptr);
}

// Sends the gathered events as one notification now (unless notifications
// are turned off) and starts a new batch.
void qvnotify_flush()
{
    if (batch_timer != 0) {
        g_source_remove(batch_timer);
        batch_timer = 0;
    }
    if (batch.empty())
        return;
    std::vector<qvnotify_event_t> events;
    events.reserve(batch.size());
    for (const event &e : batch)
        events.push_back({e.serial, e.kind, e.host.c_str(), e.cause.c_str()});
    if (qvnotify_enabled()) {
        const qvnotify_message_t m =
            qvnotify_compose(events.data(), static_cast<int>(events.size()));
        const std::string id = "trouble-" + std::to_string(++sent_count);
        if (sink.show != nullptr)
            sink.show(id.c_str(), m.title.c_str(), m.body.c_str(), m.serial);
    }
    batch.clear();
}

// Forgets the events gathered and not yet told (Exit, tests).
void qvnotify_drop()
{
    if (batch_timer != 0) {
        g_source_remove(batch_timer);
        batch_timer = 0;
    }
    batch.clear();
}

// The program ends (Exit): nothing gathered is told, nothing more is gathered.
void qvnotify_close()
{
    qvnotify_drop();
    closed = true;
}

// Whether notifications are on: the setting, on unless turned off.
int qvnotify_enabled()
{
    return qvsettings_get_bool("notifications", "enabled", 1);
}

// Turns notifications on or off and keeps the choice: the engine's setting,
// changed through its action.
qv_rc qvnotify_set_enabled(int on)
{
    (void)qv_actions_get().set_setting("notifications", "enabled", on ? "true" : "false");
    return QV_RC_OK;
}

// Client idx's process ended without a stop by the user: a crash, or an ssh
// that could not connect, with the cause in the log's and the note's words.
void qvnotify_crashed(int idx)
{
    const qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return;
    const qv_client_facts_t &f = c->facts;
    char cause[256] = "";
    if (f.exited)
        qvfacts_exit_cause(cause, sizeof cause, f.exit_status, f.exec_errno, c->seticmd,
                           c->last_line);
    const bool ssh = f.exited && qvfacts_ssh_failed(f.exit_status, f.exec_errno, c->seticmd);
    qvnotify_event(idx, ssh ? QVNOTIFY_SSH_FAILED : QVNOTIFY_CRASHED, cause);
}

// Each stall and each silence is told once: when a client is first seen
// stalled, or silent. It is forgotten once the client makes progress (or
// prints) again, ends or is stopped, so that a later one is told anew. A
// silent client is not told as stalled too.
void qvnotify_check_stalls()
{
    std::set<unsigned> stalled_now;
    std::set<unsigned> silent_now;
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0)
            continue; // its clocks tick on its own computer
        char words[64];
        if (qvfacts_silence_text(c, words, sizeof words)) {
            silent_now.insert(c->serial);
            if (!silent.contains(c->serial))
                qvnotify_event(i, QVNOTIFY_SILENT, words);
        } else if (qvfacts_stall_text(c, words, sizeof words)) {
            stalled_now.insert(c->serial);
            if (!stalled.contains(c->serial))
                qvnotify_event(i, QVNOTIFY_STALLED, words);
        }
    }
    stalled = std::move(stalled_now);
    silent = std::move(silent_now);
}
