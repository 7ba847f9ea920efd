// The fleet: one connection per computer the window lists, each through the
// route (ssh running the bridge to that computer's session bus), on which
// its engine is attached as a view attaches to this session's: one mirror
// per computer copies its clients into the client table beside this
// computer's, marked with the computer's number.
//
// A connection that drops keeps its rows as last known and is tried again
// after a capped exponential back-off with jitter; the remote clients are
// never told anything on a drop or when the window closes. Every call is
// asynchronous with a timeout, so that a computer that answers slowly or
// not at all holds up neither the others nor the loop. Starting an engine
// there, and its start at boot, are in fleet_engine.cpp.
#include "desktop/fleet.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/fleet_internal.h"
#include "desktop/view_internal.h"

using namespace fleet_internal;
using namespace qvview_internal;

namespace
{

// The back-off between tries of one computer: from the first to the last,
// doubled at each failure, each wait drawn within a quarter of it either
// way.
constexpr int BACKOFF_FIRST_S = 5;
constexpr int BACKOFF_LAST_S = 300;
// How long a try may take, from starting ssh to hearing whether an engine
// owns the name there (ssh itself may wait on a host that never answers).
constexpr int ANSWER_TIMEOUT_S = 60;

std::vector<computer_conn *> fleet;         // computer N at [N - 1]
std::vector<computer_conn *> dropped_conns; // kept: late answers may still name them
// The label of every computer listed in this run, by origin (from 1): what
// names the log entries each one's engine made, even once it is renamed,
// removed or its number has passed to another.
std::vector<std::string> origins;
std::vector<std::function<void(int)>> watchers;
bool started = false;
bool closed = false;
qv_actions *under = nullptr; // the actions this computer's clients take

void tell_change(const computer_conn *c)
{
    for (const auto &w : watchers)
        w(c->number);
}

void set_state(computer_conn *c, qvfleet_state state, const std::string &why)
{
    const bool same = c->state == state && c->why == why;
    c->state = state;
    c->why = why;
    if (!same)
        tell_change(c);
}

void connect_now(computer_conn *c);

gboolean retry_cb(gpointer data)
{
    auto *c = static_cast<computer_conn *>(data);
    c->retry_source = 0;
    connect_now(c);
    return G_SOURCE_REMOVE;
}

// The next try after a failure, in ms: 5 s, 10 s, 20 s ... up to 5 min, each
// drawn over a quarter of it (down from the cap, up from the others), to the
// millisecond: computers lost together are then tried again spread out, not
// in one pass of the loop (a timer in whole seconds would gather them).
int next_wait_ms(computer_conn *c)
{
    static std::mt19937 draw{std::random_device{}()};
    const int shift = std::min(c->failures, 10);
    const int base = std::min(BACKOFF_LAST_S, BACKOFF_FIRST_S << shift) * 1000;
    c->failures++;
    const int last = BACKOFF_LAST_S * 1000;
    if (base + base / 4 > last)
        return std::uniform_int_distribution<int>(last - last / 4, last)(draw);
    return std::uniform_int_distribution<int>(base, base + base / 4)(draw);
}

void plan_retry(computer_conn *c)
{
    if (closed || c->dropped)
        return;
    if (c->retry_source != 0)
        g_source_remove(c->retry_source);
    const int wait = next_wait_ms(c);
    c->retry_at = g_get_monotonic_time() + gint64{wait} * 1000;
    c->retry_source = g_timeout_add(static_cast<guint>(wait), retry_cb, c);
}

void stop_answer_timer(computer_conn *c)
{
    if (c->answer_source != 0)
        g_source_remove(c->answer_source);
    c->answer_source = 0;
}

// Lets the connection go (its ssh ends with it); the rows stay.
void let_go(computer_conn *c)
{
    stop_answer_timer(c);
    if (c->cancel != nullptr) {
        g_cancellable_cancel(c->cancel);
        g_object_unref(c->cancel);
        c->cancel = nullptr;
    }
    if (c->name_watch != 0)
        g_bus_unwatch_name(c->name_watch);
    c->name_watch = 0;
    c->copy->detached();
    c->copy->use_bus(nullptr);
    if (c->conn != nullptr) {
        if (c->closed_handler != 0)
            g_signal_handler_disconnect(c->conn, c->closed_handler);
        c->closed_handler = 0;
        if (!g_dbus_connection_is_closed(c->conn))
            g_dbus_connection_close(c->conn, nullptr, nullptr, nullptr);
        g_object_unref(c->conn);
        c->conn = nullptr;
    }
}

// The computer is out of reach: its rows are kept (marked lost once it had
// been connected) and it is tried again later.
void out_of_reach(computer_conn *c, const std::string &why)
{
    const bool was_connected = c->state == qvfleet_state::connected;
    c->attempt++; // what this try still waits for is no longer awaited
    let_go(c);
    if (c->lost_since == 0 && (was_connected || !c->copy->slots().empty()))
        c->lost_since = qvproc_wall_clock(nullptr);
    plan_retry(c);
    const int in = static_cast<int>((c->retry_at - g_get_monotonic_time()) / G_USEC_PER_SEC);
    if (c->lost_since != 0)
        dbg(QV_LVL_WARN, _("%s: the connection was lost (%s); trying again in %d s.\n"),
            c->def.key.c_str(), why.c_str(), in);
    else
        dbg(QV_LVL_WARN, _("%s could not be reached (%s); trying again in %d s.\n"),
            c->def.key.c_str(), why.c_str(), in);
    set_state(c, c->lost_since != 0 ? qvfleet_state::lost : qvfleet_state::failed, why);
}

struct attach_call {
    computer_conn *c;
    unsigned attempt;
    std::string owner;
};

void attach_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *a = static_cast<attach_call *>(data);
    computer_conn *c = a->c;
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (closed || c->dropped || a->attempt != c->attempt || c->conn == nullptr) {
        // an answer to an earlier try, or the window closes
    } else if (reply != nullptr) {
        stop_answer_timer(c);
        const bool fresh = !c->copy->same_engine(a->owner, reply);
        c->copy->attached(a->owner, reply, fresh);
        if (!fresh)
            dbg(QV_LVL_INFO, _("%s is connected again.\n"), c->def.key.c_str());
        else
            dbg(QV_LVL_INFO, _("%s is connected.\n"), c->def.key.c_str());
        c->failures = 0;
        c->lost_since = 0;
        set_state(c, qvfleet_state::connected, "");
    } else if (another_release(error)) {
        stop_answer_timer(c);
        g_dbus_error_strip_remote_error(error);
        const std::string why =
            qv_text_printf(_("its engine is of another release of quorvane (%s)"), error->message);
        dbg(QV_LVL_ERROR, "%s: %s\n", c->def.key.c_str(), why.c_str());
        set_state(c, qvfleet_state::wrong_version, why);
    } else {
        g_dbus_error_strip_remote_error(error);
        out_of_reach(c, error->message);
    }
    if (reply != nullptr)
        g_variant_unref(reply);
    if (error != nullptr)
        g_error_free(error);
    delete a;
}

void engine_appeared(GDBusConnection *bus, const gchar * /*name*/, const gchar *owner,
                     gpointer data)
{
    auto *c = static_cast<computer_conn *>(data);
    if (closed || c->dropped || bus != c->conn || !c->copy->owner().empty())
        return;
    g_dbus_connection_call(bus, owner, QVCTL_OBJECT_PATH, QVLINK_INTERFACE, "Attach", attach_args(),
                           G_VARIANT_TYPE(QVVIEW_SNAPSHOT_TYPE), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           ATTACH_TIMEOUT_MS, nullptr, attach_reply,
                           new attach_call{c, c->attempt, owner});
}

// No engine owns the name on that computer's bus (none ran, or it ended):
// its rows stay as it left them; one that starts there is attached.
void engine_vanished(GDBusConnection *bus, const gchar * /*name*/, gpointer data)
{
    auto *c = static_cast<computer_conn *>(data);
    if (closed || c->dropped || bus != c->conn)
        return;
    stop_answer_timer(c);
    c->copy->detached();
    if (c->state != qvfleet_state::no_engine)
        dbg(QV_LVL_WARN, _("%s: no engine runs there.\n"), c->def.key.c_str());
    set_state(c, qvfleet_state::no_engine, _("no engine runs there"));
}

void connection_closed(GDBusConnection *conn, gboolean /*remote*/, GError * /*error*/,
                       gpointer data)
{
    auto *c = static_cast<computer_conn *>(data);
    if (closed || c->dropped || conn != c->conn)
        return;
    std::string why = qvrsh_last_words(conn);
    if (why.empty())
        why = _("the connection closed");
    out_of_reach(c, why);
}

gboolean answer_timeout(gpointer data)
{
    auto *c = static_cast<computer_conn *>(data);
    c->answer_source = 0;
    if (c->state != qvfleet_state::connected && c->state != qvfleet_state::no_engine &&
        c->state != qvfleet_state::wrong_version)
        out_of_reach(c, _("it did not answer in time"));
    return G_SOURCE_REMOVE;
}

void route_made(computer_conn *c, unsigned attempt, GDBusConnection *conn, const std::string &why)
{
    if (closed || c->dropped || attempt != c->attempt) {
        if (conn != nullptr) {
            g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
            g_object_unref(conn);
        }
        return;
    }
    if (c->cancel != nullptr) {
        g_object_unref(c->cancel);
        c->cancel = nullptr;
    }
    if (conn == nullptr) {
        out_of_reach(c, why);
        return;
    }
    c->conn = conn; // owned
    c->closed_handler = g_signal_connect(conn, "closed", G_CALLBACK(connection_closed), c);
    c->copy->use_bus(conn);
    c->name_watch =
        g_bus_watch_name_on_connection(conn, QVCTL_APP_ID, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       engine_appeared, engine_vanished, c, nullptr);
}

void connect_now(computer_conn *c)
{
    if (closed || c->dropped)
        return;
    if (c->retry_source != 0)
        g_source_remove(c->retry_source);
    c->retry_source = 0;
    c->retry_at = 0;
    let_go(c);
    const unsigned attempt = ++c->attempt;
    c->cancel = g_cancellable_new();
    c->answer_source = g_timeout_add_seconds(ANSWER_TIMEOUT_S, answer_timeout, c);
    if (c->lost_since == 0)
        set_state(c, qvfleet_state::connecting, "");
    else
        tell_change(c); // still lost, being tried
    qvrsh_connect(c->def.dest, c->cancel,
                  [c, attempt](GDBusConnection *conn, const std::string &why, GPid /*pid*/) {
                      route_made(c, attempt, conn, why);
                  });
}

// Lets a computer go for good: its connection and its rows.
void drop(computer_conn *c)
{
    c->dropped = true;
    if (c->retry_source != 0)
        g_source_remove(c->retry_source);
    c->retry_source = 0;
    let_go(c);
    c->copy->forget_clients();
    dropped_conns.push_back(c);
}

// The actions in use with computers listed: an action on a copy goes to
// its computer's engine, every other to this computer's actions; Start all
// and Stop all act on every client of this computer and of each connected
// one. Exit ends this program only.
class dispatcher final : public qv_actions
{
  public:
    void start(unsigned serial) override
    {
        to(serial).start(serial);
    }
    void stop(unsigned serial) override
    {
        to(serial).stop(serial);
    }
    void suspend(unsigned serial) override
    {
        to(serial).suspend(serial);
    }
    void resume(unsigned serial) override
    {
        to(serial).resume(serial);
    }
    void restart(unsigned serial) override
    {
        to(serial).restart(serial);
    }
    void start_all() override
    {
        under->start_all();
        for (computer_conn *c : fleet)
            if (c->state == qvfleet_state::connected)
                c->copy->actions().start_all();
    }
    void stop_all() override
    {
        under->stop_all();
        for (computer_conn *c : fleet)
            if (c->state == qvfleet_state::connected)
                c->copy->actions().stop_all();
    }
    unsigned add(const qv_client_settings &settings, int at) override
    {
        return under->add(settings, at);
    }
    bool edit(unsigned serial, const qv_client_settings &settings) override
    {
        return to(serial).edit(serial, settings);
    }
    bool remove(unsigned serial) override
    {
        return to(serial).remove(serial);
    }
    bool set_setting(const char *group, const char *key, const char *value) override
    {
        return under->set_setting(group, key, value);
    }
    void exit() override
    {
        under->exit();
    }

  private:
    static qv_actions &to(unsigned serial)
    {
        const int idx = qv_client_find_serial(serial);
        if (idx >= 0)
            if (computer_conn *c = conn_of(qv_client_list[idx].computer))
                return c->copy->actions();
        return *under;
    }
};

dispatcher dispatch;

// The computers of [computers] from the first that differs from those
// connected on are dropped, and the rest connected anew: a computer's
// number is its place in the list, which its rows are marked with.
void follow_list()
{
    const std::vector<qvcomputer> listed = qvcomputers_list();
    size_t same = 0;
    while (same < fleet.size() && same < listed.size() &&
           fleet[same]->def.key == listed[same].key && fleet[same]->def.dest == listed[same].dest)
        same++;
    while (fleet.size() > same) {
        computer_conn *c = fleet.back();
        fleet.pop_back();
        drop(c);
        tell_change(c);
    }
    for (size_t i = same; i < listed.size(); i++) {
        auto *c = new computer_conn;
        c->number = static_cast<int>(i) + 1;
        c->def = listed[i];
        origins.push_back(c->def.key);
        c->copy = new mirror(c->number, static_cast<int>(origins.size()));
        fleet.push_back(c);
        connect_now(c);
    }
}

} // namespace

namespace fleet_internal
{

computer_conn *conn_of(int computer)
{
    if (computer < 1 || computer > static_cast<int>(fleet.size()))
        return nullptr;
    return fleet[static_cast<size_t>(computer - 1)];
}

} // namespace fleet_internal

int qvfleet_count()
{
    return static_cast<int>(fleet.size());
}

qvfleet_computer_view qvfleet_get(int computer)
{
    qvfleet_computer_view v;
    v.lost_since = 0;
    const computer_conn *c = conn_of(computer);
    if (c == nullptr) {
        v.label = qvfleet_label(0);
        v.state = qvfleet_state::connected;
        for (int i = 0; i <= qv_client_idx; i++)
            if (qv_client_list[i].computer == 0)
                v.clients++;
        return v;
    }
    v.label = c->def.key;
    v.dest = c->def.dest;
    v.state = c->state;
    v.why = c->why;
    v.lost_since = c->lost_since;
    if (c->retry_source != 0)
        v.retry_in_s = std::max(
            0, static_cast<int>((c->retry_at - g_get_monotonic_time() + G_USEC_PER_SEC - 1) /
                                G_USEC_PER_SEC));
    v.clients = static_cast<int>(c->copy->slots().size());
    return v;
}

std::string qvfleet_label(int computer)
{
    const computer_conn *c = conn_of(computer);
    return c != nullptr ? c->def.key : std::string(_("this computer"));
}

std::string qvfleet_origin_label(int origin)
{
    if (origin < 1 || origin > static_cast<int>(origins.size()))
        return {};
    return origins[static_cast<size_t>(origin - 1)];
}

void qvfleet_reload()
{
    if (!started) {
        qvfleet_start();
        return;
    }
    if (!closed)
        follow_list();
}

void qvfleet_retry_now(int computer)
{
    computer_conn *c = conn_of(computer);
    if (c != nullptr && c->state != qvfleet_state::connected)
        connect_now(c);
}

void qvfleet_on_change(std::function<void(int computer)> changed)
{
    watchers.push_back(std::move(changed));
}

int qvfleet_connected()
{
    int n = 0;
    for (const computer_conn *c : fleet)
        if (c->state == qvfleet_state::connected)
            n++;
    return n;
}

unsigned qvfleet_add(int computer, const qv_client_settings &settings, int at)
{
    computer_conn *c = conn_of(computer);
    if (c == nullptr)
        return qv_actions_get().add(settings, at);
    return c->copy->actions().add(settings, at);
}

GDBusConnection *qvfleet_connection(int computer)
{
    const computer_conn *c = conn_of(computer);
    return c != nullptr && c->state == qvfleet_state::connected ? c->conn : nullptr;
}

void qvfleet_reach(int *clients, int *computers)
{
    std::vector<int> of(fleet.size() + 1, 0);
    for (int i = 0; i <= qv_client_idx; i++) {
        const int n = qv_client_list[i].computer;
        if (n >= 0 && static_cast<size_t>(n) < of.size())
            of[static_cast<size_t>(n)]++;
    }
    *clients = of[0];
    *computers = of[0] > 0 ? 1 : 0;
    for (const computer_conn *c : fleet)
        if (c->state == qvfleet_state::connected && of[static_cast<size_t>(c->number)] > 0) {
            *clients += of[static_cast<size_t>(c->number)];
            (*computers)++;
        }
}

void qvfleet_start()
{
    if (started || closed || qvcomputers_list().empty())
        return;
    started = true;
    under = &qv_actions_get();
    qv_actions_use(&dispatch);
    follow_list();
}

void qvfleet_close()
{
    if (closed)
        return;
    closed = true;
    for (computer_conn *c : fleet) {
        if (c->retry_source != 0)
            g_source_remove(c->retry_source);
        c->retry_source = 0;
        let_go(c); // the remote clients go on: nothing is sent to them
    }
}
