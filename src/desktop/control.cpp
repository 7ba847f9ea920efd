// The running instance's control object on the session bus: the client list
// for `quorvane --status`, the starts, stops and restarts of `--start`,
// `--stop` and `--restart`, which run the very actions of the pop-up menu and
// of Start all / Stop all, the suspends and resumes of `--suspend` and
// `--resume`, and the history read for another computer
// (control_history.cpp). Which clients a request names is in
// control_which.cpp.
//
// The session bus belongs to one user, so whoever reaches the object may
// already run anything as that user: the object checks nothing more.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/fleet.h"

namespace
{

const char control_xml[] = "<node>"
                           "  <interface name='" QVCTL_INTERFACE "'>"
                           "    <method name='Status'>"
                           "      <arg type='a(isssids)' name='clients' direction='out'/>"
                           "    </method>"
                           "    <method name='Records'>"
                           "      <arg type='a(ua{sv})' name='clients' direction='out'/>"
                           "    </method>"
                           "    <method name='Notes'>"
                           "      <arg type='as' name='notes' direction='out'/>"
                           "    </method>"
                           "    <method name='Program'>"
                           "      <arg type='s' name='note' direction='out'/>"
                           "      <arg type='s' name='note_here' direction='out'/>"
                           "    </method>"
                           "    <method name='Start'>"
                           "      <arg type='s' name='which' direction='in'/>"
                           "      <arg type='a(issb)' name='done' direction='out'/>"
                           "    </method>"
                           "    <method name='Stop'>"
                           "      <arg type='s' name='which' direction='in'/>"
                           "      <arg type='a(issb)' name='done' direction='out'/>"
                           "    </method>"
                           "    <method name='Restart'>"
                           "      <arg type='s' name='which' direction='in'/>"
                           "      <arg type='a(issb)' name='done' direction='out'/>"
                           "    </method>"
                           "    <method name='Suspend'>"
                           "      <arg type='s' name='which' direction='in'/>"
                           "      <arg type='a(issb)' name='done' direction='out'/>"
                           "    </method>"
                           "    <method name='Resume'>"
                           "      <arg type='s' name='which' direction='in'/>"
                           "      <arg type='a(issb)' name='done' direction='out'/>"
                           "    </method>"
                           "    <method name='History'>"
                           "      <arg type='x' name='since' direction='in'/>"
                           "      <arg type='s' name='client' direction='in'/>"
                           "      <arg type='x' name='after' direction='in'/>"
                           "      <arg type='u' name='limit' direction='in'/>"
                           "      <arg type='a" QVCTL_UNIT_TYPE "' name='units' direction='out'/>"
                           "      <arg type='aay' name='hosts' direction='out'/>"
                           "      <arg type='b' name='more' direction='out'/>"
                           "    </method>"
                           "    <method name='Figures'>"
                           "      <arg type='i' name='read' direction='out'/>"
                           "      <arg type='s' name='why' direction='out'/>"
                           "      <arg type='a(uayaya{sv})' name='clients' direction='out'/>"
                           "    </method>"
                           "    <method name='Quit'/>"
                           "  </interface>"
                           "</node>";

GDBusNodeInfo *control_info = nullptr;

// What Quit runs unless the program says otherwise: the Exit action.
void exit_action()
{
    qv_actions_get().exit();
}

enum verb { START, STOP, RESTART };

// What one client was like just before an action, to tell what it did.
struct before {
    int idx;
    unsigned serial;
    int state;
    int pid;
    int start_phase;
    bool startable; // what Start would take
    bool has_command;
    bool user_stopped;
};

before snapshot(int idx)
{
    const qv_client_t *c = &qv_client_list[idx];
    return {idx,
            c->serial,
            c->state,
            c->pid,
            c->start_phase,
            qv_client_startable(c) != 0,
            c->seticmd != nullptr,
            c->user_stopped != 0};
}

// Whether a Restart of `all` takes the client: any the user has not stopped.
bool restart_takes(const before &b)
{
    return !b.user_stopped || b.start_phase != QV_START_IDLE;
}

// Whether client serial has come to rest: not waiting in the start queue,
// not in its first second, not waiting for its end to start again (or gone).
bool settled(unsigned serial)
{
    const int idx = qv_client_find_serial(serial);
    return idx < 0 || (qv_client_list[idx].start_phase == QV_START_IDLE &&
                       qvproc_restart_pending(serial) == 0);
}

// One line of an action's answer: which client, what became of it (in
// English, marked with N_(); the answer is in the user's language), whether
// that is what was asked, and words for people that `what` takes in its one
// %s (empty when it takes none).
struct outcome {
    int idx;
    std::string host;
    std::string what;
    bool ok;
    std::string detail;
};

// What a start did to one client, seen from before and after.
outcome start_outcome(const before &b)
{
    const int idx = qv_client_find_serial(b.serial);
    const qv_client_t *c = idx >= 0 ? &qv_client_list[idx] : nullptr;
    outcome o{idx >= 0 ? idx : b.idx, c ? qv_text_valid(c->hostname) : "", "", false, ""};
    if (c == nullptr) {
        o.what = N_("removed meanwhile");
    } else if (!b.startable) {
        o.what = N_("already started");
        o.ok = true;
    } else if (!b.has_command) {
        o.what = N_("not started: no command");
    } else if (c->pid > 0 && c->state != QV_STATE_STOPPED && c->state != QV_STATE_CRASHED) {
        o.what = N_("started");
        o.ok = true;
    } else if (c->user_stopped != 0) {
        o.what = N_("not started: stopped meanwhile");
    } else if (c->state == QV_STATE_CRASHED) {
        o.what = N_("not started: its process ended within its first second (see the log)");
    } else {
        o.what = N_("not started: could not be spawned (see the log)");
    }
    return o;
}

// A start's outcome in the words of a restart ("restarted" for "started").
std::string restart_words(const std::string &start_words)
{
    static const struct {
        const char *start, *restart;
    } words[] = {
        {"started", N_("restarted")},
        {"not started: no command", N_("not restarted: no command")},
        {"not started: stopped meanwhile", N_("not restarted: stopped meanwhile")},
        {"not started: its process ended within its first second (see the log)",
         N_("not restarted: its process ended within its first second (see the log)")},
        {"not started: could not be spawned (see the log)",
         N_("not restarted: could not be spawned (see the log)")},
    };
    for (const auto &w : words)
        if (start_words == w.start)
            return w.restart;
    return start_words;
}

// What a restart did to one client: a start's outcome, in the words of a
// restart when it had a process to restart.
outcome restart_outcome(const before &b, bool all)
{
    if (all && !restart_takes(b)) {
        const int idx = qv_client_find_serial(b.serial);
        const qv_client_t *c = idx >= 0 ? &qv_client_list[idx] : nullptr;
        return {idx >= 0 ? idx : b.idx, c ? qv_text_valid(c->hostname) : "",
                N_("stopped: not restarted"), true, ""};
    }
    before as_start = b;
    as_start.startable = true; // a running client is stopped first
    outcome o = start_outcome(as_start);
    const bool had_process = b.pid > 0 || b.start_phase != QV_START_IDLE;
    if (had_process)
        o.what = restart_words(o.what);
    return o;
}

// What a stop did to one client. Stop all only signals clients that have a
// process; each turns Stopped once its process has ended.
outcome stop_outcome(const before &b, bool mass)
{
    const int idx = qv_client_find_serial(b.serial);
    const qv_client_t *c = idx >= 0 ? &qv_client_list[idx] : nullptr;
    outcome o{idx >= 0 ? idx : b.idx, c ? qv_text_valid(c->hostname) : "", "", true, ""};
    if (c == nullptr) {
        o.what = N_("removed meanwhile");
        o.ok = false;
    } else if (mass) {
        o.what = b.pid > 0                          ? N_("stopping")
                 : b.start_phase == QV_START_QUEUED ? N_("stopped")
                                                    : N_("not running");
    } else if (b.state == QV_STATE_STOPPED && b.start_phase == QV_START_IDLE) {
        o.what = N_("already stopped");
    } else if (c->state == QV_STATE_NOT_RESPONDING) {
        o.what = N_("not stopped: no signal reached it (Not responding)");
        o.ok = false;
    } else {
        o.what = N_("stopped");
    }
    return o;
}

GVariant *outcomes_variant(const std::vector<outcome> &list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(issb)"));
    for (const outcome &o : list) {
        const std::string words = o.detail.empty()
                                      ? std::string(_(o.what.c_str()))
                                      : qv_text_printf(_(o.what.c_str()), o.detail.c_str());
        g_variant_builder_add(&b, "(issb)", o.idx, o.host.c_str(), words.c_str(),
                              o.ok ? TRUE : FALSE);
    }
    return g_variant_new("(@a(issb))", g_variant_builder_end(&b));
}

// A client's note in English, whatever the user's language: the Status
// answer is read by programs (--status --json), as its state names are.
// gettext leaves every text untranslated in the C locale, set for this
// thread alone while the note is made.
std::string english_note(int idx)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale == nullptr)
        return qvctl_note(idx);
    const locale_t was = uselocale(c_locale);
    std::string note = qvctl_note(idx);
    (void)uselocale(was);
    return note;
}

// The clients' notes in the user's language, in the Status answer's order,
// for the table --status prints for people.
GVariant *notes_variant()
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (int i = 0; i <= qv_client_idx; i++)
        g_variant_builder_add(&b, "s", qv_text_valid(qvctl_note(i).c_str()).c_str());
    return g_variant_new("(@as)", g_variant_builder_end(&b));
}

// The client list as the bus carries it.
GVariant *status_variant()
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(isssids)"));
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        const char *state =
            c->state >= 0 && c->state < QV_STATE_COUNT ? qv_state_list[c->state] : "";
        const std::string note = english_note(i);
        g_variant_builder_add(&b, "(isssids)", i, qv_text_valid(c->hostname).c_str(),
                              qv_text_valid(c->account).c_str(), state, c->units_done,
                              static_cast<double>(c->completed),
                              qv_text_valid(note.c_str()).c_str());
    }
    return g_variant_new("(@a(isssids))", g_variant_builder_end(&b));
}

// Each client's serial and the fields of its record that --status --json
// adds to the rows of Status, as the link carries a record: its process
// (id, start, restarts, how it last ended) and what its processes cost.
GVariant *records_variant()
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ua{sv})"));
    const unsigned mask = QV_F_HOSTNAME | QV_F_SETICMD | QV_F_CPU_PCT | QV_F_MEM_KB | QV_WIRE_FACTS;
    // A window over several computers says whose each client is.
    const bool several = qvfleet_count() > 0;
    for (int i = 0; i <= qv_client_idx; i++) {
        GVariantBuilder values;
        g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
        qv_client_values_into(&values, i, mask);
        if (several)
            g_variant_builder_add(
                &values, "{sv}", "computer",
                g_variant_new_string(
                    qv_text_valid(qvfleet_label(qv_client_list[i].computer).c_str()).c_str()));
        g_variant_builder_add(&b, "(u@a{sv})", qv_client_list[i].serial,
                              g_variant_builder_end(&values));
    }
    return g_variant_new("(@a(ua{sv}))", g_variant_builder_end(&b));
}

// Runs a start, stop or restart on the clients that `which` names, the way
// the window does: `all` through Start all / Stop all (a restart of all:
// every client the user has not stopped), each other client through the
// pop-up menu's Start, Stop or Restart. Returns how they were before.
std::vector<before> run_action(verb what, const std::vector<int> &targets, bool all)
{
    std::vector<before> was;
    was.reserve(targets.size());
    for (int idx : targets)
        was.push_back(snapshot(idx));
    qv_actions &act = qv_actions_get();
    if (all && what == START) {
        act.start_all();
    } else if (all && what == STOP) {
        act.stop_all();
    } else {
        for (const before &b : was) {
            if (what == START)
                act.start(b.serial);
            else if (what == STOP)
                act.stop(b.serial);
            else if (!all || restart_takes(b))
                act.restart(b.serial);
        }
    }
    return was;
}

// A start (or restart) whose answer waits until each client has left the
// start queue and lived through (or died in) its first second.
struct pending_start {
    GDBusMethodInvocation *invocation;
    std::vector<before> was;
    bool restart;
    bool all;
};

std::vector<pending_start> pending; // in the order asked
guint pending_check = 0;            // the idle source that looks at them, 0: none

// Answers each pending start whose clients have all settled.
void answer_settled()
{
    std::erase_if(pending, [](const pending_start &p) {
        for (const before &b : p.was)
            if (!settled(b.serial))
                return false;
        std::vector<outcome> out;
        out.reserve(p.was.size());
        for (const before &b : p.was)
            out.push_back(p.restart ? restart_outcome(b, p.all) : start_outcome(b));
        g_dbus_method_invocation_return_value(p.invocation, outcomes_variant(out));
        return true;
    });
}

gboolean pending_check_cb(gpointer /*data*/)
{
    pending_check = 0;
    answer_settled();
    return G_SOURCE_REMOVE;
}

// The control object's listener: a start's phase moved, a restart's process
// ended (its start follows in the same turn), or a client went.
// The answer is given from the main loop once the change is complete (a
// start confirmed makes its client Working after its phase has moved).
void control_listener(const qv_event_t &ev, void * /*data*/)
{
    const bool moved = (ev.kind == QV_EV_CLIENT_CHANGED && (ev.fields & QV_F_START_PHASE) != 0) ||
                       ev.kind == QV_EV_CLIENT_REMOVED || ev.kind == QV_EV_PROC_EXITED;
    if (moved && !pending.empty() && pending_check == 0)
        pending_check = g_idle_add(pending_check_cb, nullptr);
}

// Start, Stop or Restart from the bus: resolves `which`, acts, answers one
// line per client (a start or restart once its clients have settled).
// The clients a request's `which` names, the request said in the log as
// "Command line: VERB WHICH."; false, with the request answered that no
// client matches, when it names none. *all: `which` was "all".
bool resolve_request(GDBusMethodInvocation *invocation, GVariant *parameters, const char *verb,
                     std::vector<int> *list, bool *all)
{
    const gchar *which = nullptr;
    g_variant_get(parameters, "(&s)", &which);
    std::vector<int> targets(static_cast<size_t>(qv_client_idx + 2)); // every client, and one
    const int n = qvctl_resolve(which, targets.data(), static_cast<int>(targets.size()));
    if (n <= 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, QVCTL_ERROR_NO_CLIENT,
            qvctl_no_match_message(qv_text_valid(which).c_str()).c_str());
        return false;
    }
    *all = strcmp(which, "all") == 0;
    dbg(QV_LVL_INFO, _("Command line: %s %s.\n"), verb, qv_text_valid(which).c_str());
    list->assign(targets.begin(), targets.begin() + n);
    return true;
}

void handle_action(GDBusMethodInvocation *invocation, GVariant *parameters, verb what)
{
    static const char *const names[] = {"start", "stop", "restart"};
    std::vector<int> list;
    bool all = false;
    if (!resolve_request(invocation, parameters, names[what], &list, &all))
        return;
    std::vector<before> was = run_action(what, list, all);
    if (what != STOP) {
        pending.push_back({invocation, std::move(was), what == RESTART, all});
        answer_settled(); // those that never left their rest are answered at once
        return;
    }
    std::vector<outcome> out;
    out.reserve(was.size());
    for (const before &b : was)
        out.push_back(stop_outcome(b, all));
    g_dbus_method_invocation_return_value(invocation, outcomes_variant(out));
}

// Quit from the bus: answered first, then the instance ends as Exit ends it
// (from the main loop, so that the answer leaves before the clients stop).
gboolean quit_cb(gpointer /*data*/)
{
    qvctl_quit();
    return G_SOURCE_REMOVE;
}

void handle_quit(GDBusMethodInvocation *invocation)
{
    dbg(QV_LVL_INFO, _("Command line: quit.\n"));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_idle_add(quit_cb, nullptr);
}

// What a suspend (suspend true) or resume did to client idx, from the reason
// it was refused (null: it was not).
outcome suspend_outcome(int idx, bool suspend, const char *refusal)
{
    const qv_client_t *c = &qv_client_list[idx];
    outcome o{idx, qv_text_valid(c->hostname), "", refusal == nullptr, ""};
    if (refusal != nullptr) {
        o.what = suspend ? N_("not suspended: %s") : N_("not resumed: %s");
        o.detail = _(refusal);
    } else if (suspend) {
        o.what = N_("suspended");
    } else if (c->suspend.stopped != 0) {
        o.what = N_("still suspended: %s");
        o.detail = qvsuspend_note(c);
    } else {
        o.what = N_("resumed");
    }
    return o;
}

// Suspend or Resume from the bus: resolves `which` and answers one line per
// client. With `all`, a client the action does not concern (not running, not
// suspended by the user) is left alone and named without a failure; a
// client named alone that cannot be suspended (or resumed) is a failure
// with its reason.
void handle_suspend(GDBusMethodInvocation *invocation, GVariant *parameters, bool suspend)
{
    std::vector<int> list;
    bool all = false;
    if (!resolve_request(invocation, parameters, suspend ? "suspend" : "resume", &list, &all))
        return;
    std::vector<unsigned> serials;
    serials.reserve(list.size());
    for (int idx : list)
        serials.push_back(qv_client_list[idx].serial);
    std::vector<outcome> out;
    for (unsigned serial : serials) {
        const int idx = qv_client_find_serial(serial);
        if (idx < 0)
            continue;
        const char *refusal = qvsuspend_refusal(&qv_client_list[idx], suspend ? 1 : 0);
        if (refusal == nullptr) {
            if (suspend)
                qv_actions_get().suspend(serial);
            else
                qv_actions_get().resume(serial);
        }
        outcome o = suspend_outcome(qv_client_find_serial(serial), suspend, refusal);
        if (all && refusal != nullptr && qvsuspend_possible(&qv_client_list[idx]))
            o.ok = true; // nothing to do for it
        out.push_back(o);
    }
    g_dbus_method_invocation_return_value(invocation, outcomes_variant(out));
}

void control_method_call(GDBusConnection * /*bus*/, const gchar * /*sender*/,
                         const gchar * /*path*/, const gchar * /*interface*/, const gchar *method,
                         GVariant *parameters, GDBusMethodInvocation *invocation, gpointer /*data*/)
{
    if (strcmp(method, "Status") == 0)
        g_dbus_method_invocation_return_value(invocation, status_variant());
    else if (strcmp(method, "Records") == 0)
        g_dbus_method_invocation_return_value(invocation, records_variant());
    else if (strcmp(method, "Notes") == 0)
        g_dbus_method_invocation_return_value(invocation, notes_variant());
    else if (strcmp(method, "Program") == 0)
        g_dbus_method_invocation_return_value(invocation, qvctl_program_variant());
    else if (strcmp(method, "Start") == 0)
        handle_action(invocation, parameters, START);
    else if (strcmp(method, "Stop") == 0)
        handle_action(invocation, parameters, STOP);
    else if (strcmp(method, "Restart") == 0)
        handle_action(invocation, parameters, RESTART);
    else if (strcmp(method, "Quit") == 0)
        handle_quit(invocation);
    else if (strcmp(method, "History") == 0)
        qvctl_history_call(invocation, parameters);
    else if (strcmp(method, "Figures") == 0)
        qvctl_figures_call(invocation);
    else if (strcmp(method, "Suspend") == 0)
        handle_suspend(invocation, parameters, true);
    else if (strcmp(method, "Resume") == 0)
        handle_suspend(invocation, parameters, false);
    else
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

void control_call(GDBusConnection *bus, const gchar *sender, const gchar *path,
                  const gchar *interface, const gchar *method, GVariant *parameters,
                  GDBusMethodInvocation *invocation, gpointer data)
{
    qvctl_same_user_only(control_method_call, bus, sender, path, interface, method, parameters,
                         invocation, data);
}

const GDBusInterfaceVTable control_vtable = {control_call, nullptr, nullptr, {nullptr}};

} // namespace

// A client's note for --status: empty while all is well.
std::string qvctl_note(int idx)
{
    char note[512];
    if (qv_client_note(idx, note, sizeof note) != QV_RC_OK)
        return std::string();
    return note;
}

void (*qvctl_quit)() = exit_action;

// Exports the control object at `object_path` on the connection of the
// registered application.
qv_rc qvctl_export(const char *object_path)
{
    GApplication *app = g_application_get_default();
    GDBusConnection *bus = app != nullptr ? g_application_get_dbus_connection(app) : nullptr;
    if (bus == nullptr) // not registered yet: the connection it will register on
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return QV_RC_OK; // no session bus: nothing to answer
    if (control_info == nullptr)
        control_info = g_dbus_node_info_new_for_xml(control_xml, nullptr);
    GError *error = nullptr;
    guint id = g_dbus_connection_register_object(bus, object_path, control_info->interfaces[0],
                                                 &control_vtable, nullptr, nullptr, &error);
    if (id == 0) {
        dbg(QV_LVL_WARN, _("The command line cannot reach this instance: %s\n"), error->message);
        g_error_free(error);
        return QV_RC_NO_BUS;
    }
    qv_listen(QV_STAGE_SHOW, control_listener, nullptr);
    return QV_RC_OK;
}
