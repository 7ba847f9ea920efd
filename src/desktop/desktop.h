// The desktop: the control object on the session bus, the command line that
// talks to it, and desktop notifications of trouble.
#ifndef QV_DESKTOP_H
#define QV_DESKTOP_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "core/core.h"
#include "history/history.h"

// ---------------------------------------------------------------- qvctl
// One instance per desktop session, and the command line that talks to it
// over the session bus (control.cpp: the instance's side; cli.cpp: the
// command line's side).

#define QVCTL_APP_ID "org.quorvane.Quorvane"
#define QVCTL_OBJECT_PATH "/org/quorvane/Quorvane"
#define QVCTL_INTERFACE "org.quorvane.Quorvane.Control"
#define QVCTL_ERROR_NO_CLIENT "org.quorvane.Quorvane.Control.Error.NoSuchClient"
// The history could not be read (there is none, or the file failed).
#define QVCTL_ERROR_NO_HISTORY "org.quorvane.Quorvane.Control.Error.NoHistory"

// qvctl_export could not put the control object on the bus.
enum { QV_RC_NO_BUS = 72 };

// What the control object's Quit runs (`quorvane --quit`): the Exit action
// unless the program sets another.
extern void (*qvctl_quit)();
// Exports the control object (Status, Start, Stop, Restart, Suspend, Resume,
// Quit, and the history's History and Figures) on the bus connection of the
// registered application; 0 also when there is none (nothing to answer then).
qv_rc qvctl_export(const char *object_path);
// A method call of one of this program's objects on the bus.
typedef void (*qvctl_method_fn)(GDBusConnection *bus, const gchar *sender, const gchar *path,
                                const gchar *interface, const gchar *method, GVariant *parameters,
                                GDBusMethodInvocation *invocation, gpointer data);
// Runs `fn` for a call once its caller is known to be the user this program
// runs as (asked of the bus once per connection; later calls of a connection
// being asked wait, in order); anyone else is answered AccessDenied and the
// refusal logged. The objects' method handlers go through it.
void qvctl_same_user_only(qvctl_method_fn fn, GDBusConnection *bus, const gchar *sender,
                          const gchar *path, const gchar *interface, const gchar *method,
                          GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data);
// Puts GApplication's own interfaces on the session bus (its actions, its
// activation) under the same rule: a call of another user is refused, one of
// this user is answered by GApplication as before. Before the application
// registers; once per process.
void qvctl_guard_app_interfaces();
// The clients that WHICH names: "all", a client index, or every client with
// that host label. Fills out (at most max) and returns how many; 0 for none.
int qvctl_resolve(const char *which, int *out, int max);
// The answer for a WHICH that names no client.
std::string qvctl_no_match_message(const char *which);
// A client's note for --status: empty while all is well.
std::string qvctl_note(int idx);
// The note on the program itself (what it has not saved) for the Program
// method: "(ss)", in English and in the user's language; empty while all is
// saved (program_note.cpp).
GVariant *qvctl_program_variant();
// 1 when the arguments ask for the command line (--status, --start, --stop,
// --restart, --suspend, --resume, --quit, --json, --help, --version,
// --history, --log) rather than the window.
int qvctl_wanted(int argc, char **argv);
// Runs that command line against the running instance: the exit status
// (0 done, 1 some of it failed, 2 bad arguments, 3 no running instance).
int qvctl_main(int argc, char **argv);

// The command line's options (history_cli.cpp): whether the argument is
// this option, alone or with its value after '='; and the option's value,
// after '=' or the next argument (i moves past it), null when missing.
bool qvcli_names(const char *arg, const char *option);
const char *qvcli_value_of(int argc, char **argv, int &i);
// A command line that cannot be taken (cli.cpp): says what is wrong on err,
// its control characters shown as '?', and where to look; returns 2.
int qvcli_bad_args(FILE *err, const std::string &what);

// `quorvane --history [--csv] [--since DATE] [--client WHICH]`
// (history_cli.cpp): 1 when the arguments ask for it.
int qvcli_history_wanted(int argc, char **argv);
// Prints the recorded units of the history at db_path (null: the default)
// on out, what went wrong on err: 0 done, 1 the history could not be read,
// 2 bad arguments or no such client.
int qvcli_history_main(int argc, char **argv, FILE *out, FILE *err, const char *db_path = nullptr);

// The history on the bus (control_history.cpp). History(x since, s client,
// x after, u limit): a page of the recorded units a listing selects (since:
// started at or after, seconds; client: a label or command, "" for all),
// those whose id is above `after`, at most `limit` (0: the engine's most);
// the labels of the selected clients; whether more follow. Fails with
// QVCTL_ERROR_NO_CLIENT for a client the history does not know, with
// QVCTL_ERROR_NO_HISTORY when it cannot be read. Figures(): each client's
// figures, with how the read went (0, 71 history off, 73 unavailable for
// the moment) and why. Texts from outside are bytestrings.
#define QVCTL_UNIT_TYPE "(xayayayxxbdayayayaybay)"
#define QVCTL_UNIT_FORMAT "(x@ay@ay@ayxxbd@ay@ay@ay@ayb@ay)"
#define QVCTL_UNITS_TYPE "(a" QVCTL_UNIT_TYPE "aayb)"
#define QVCTL_FIGURES_TYPE "(isa(uayaya{sv}))"
// The control object's side: answers the call.
void qvctl_history_call(GDBusMethodInvocation *invocation, GVariant *parameters);
void qvctl_figures_call(GDBusMethodInvocation *invocation);
// One client's figures as an engine gave them; its serial is the engine's.
struct qvctl_client_figures {
    unsigned serial;
    std::string host, command;
    qvhist_stats_t stats;
};
struct qvctl_figures {
    int read = 0;    // 0, or why the figures may be missing (71, 73)...
    std::string why; // ...in words
    std::vector<qvctl_client_figures> clients;
};
// The other side: an answer read; false when it is not one.
bool qvctl_figures_read(GVariant *reply, qvctl_figures *out);
bool qvctl_units_read(GVariant *reply, std::vector<qvhist_unit_row> *rows,
                      std::vector<std::string> *hosts, bool *more);
// Asks the engine at the other end of `bus` for its figures, without
// waiting: `done` follows from the main loop, ok false with the reason when
// no answer came (within timeout_ms); never once `cancel` is cancelled.
void qvctl_figures_fetch(
    GDBusConnection *bus, GCancellable *cancel, int timeout_ms,
    std::function<void(bool ok, const std::string &why, const qvctl_figures &figures)> done);
// `quorvane --computer NAME --history [--csv | --json] [--since DATE]
// [--client WHICH]`: the same listing as qvcli_history_main, read a page at a
// time from the engine at the other end of `bus`: 0 done, 1 it could not be
// read (or the engine did not answer), 2 bad arguments or no such client.
int qvcli_history_over(GDBusConnection *bus, int argc, char **argv, FILE *out, FILE *err);

// `quorvane --log [--follow] [--client WHICH] [--level LEVEL]` (log_cli.cpp):
// 1 when the arguments ask for it.
int qvcli_log_wanted(int argc, char **argv);
// Prints the log file of `dir` (null: the default folder) on out, oldest
// entry first, what went wrong on err; with --follow goes on as entries are
// appended and never returns. 0 done, 1 the file could not be read, 2 bad
// arguments.
int qvcli_log_main(int argc, char **argv, FILE *out, FILE *err, const char *dir = nullptr);

// ---------------------------------------------------------------- qvengine
// `quorvane --headless` (startup.cpp, engine.cpp): the engine without a window.

// 1 when the arguments ask for the engine.
int qvengine_wanted(int argc, char **argv);
// Runs the engine until SIGTERM, `--quit` or a view's Exit (0), SIGINT (1),
// or another instance holding the name (1); 2 for bad arguments.
int qvengine_main(int argc, char **argv);
// The engine's own environment loses DISPLAY and WAYLAND_DISPLAY (it opens
// no display); the windows it opens get them back.
void qvengine_drop_display();
// The setting [engine] start: which clients the engine starts by itself.
enum { QVENGINE_START_NONE = 0, QVENGINE_START_ALL = 1, QVENGINE_START_PREVIOUS = 2 };
int qvengine_start_policy();
// Where the engine keeps which clients run: $XDG_STATE_HOME/quorvane/running.
std::string qvengine_running_path();
// Writes which clients run now (by host label and command).
void qvengine_record_running();
// Starts, paced, the clients a start policy names: how many.
int qvengine_resume(int policy);
// Ends the engine as Exit does, after recording which clients ran.
void qvengine_exit();

// ---------------------------------------------------------------- qvlink
// The engine's side of the windows that attach to it: the client table, the
// log and the totals as a snapshot at attach (link.cpp), then the engine's
// events themselves, in their order, gathered for QVLINK_FLUSH_MS into
// batches sent to each view as signals of the interface QVLINK_INTERFACE
// (link_events.cpp); the actions as its methods. The record as the bus
// carries it: link_values.cpp.

#define QVLINK_INTERFACE "org.quorvane.Quorvane.Engine"
// A view of another version is refused with this error, the engine's
// version in its message.
#define QVLINK_ERROR_VERSION "org.quorvane.Quorvane.Engine.Error.Version"
#define QVLINK_VERSION 2
enum { QVLINK_FLUSH_MS = 100 };
// Beside the record's own fields (QV_F_*): its process facts, process id and
// last line, which the events of process control change; and what a
// process's start, end and queueing change of the record besides.
enum : unsigned {
    QVLINK_F_FACTS = 1U << 30,
    QVLINK_F_ALL = QV_FIELDS_ALL | QVLINK_F_FACTS,
    QVLINK_F_PROCESS = QVLINK_F_FACTS | QV_F_DIED | QV_F_USER_STOPPED,
};
// The fields of client idx that `mask` names, as the bus carries them (a{sv}).
GVariant *qvlink_client_values(int idx, unsigned mask);
// Writes such values into client idx's record: the fields written (its
// texts copied, its moments taken to this machine's clock).
unsigned qvlink_apply_values(int idx, GVariant *values);
// Windows attached now.
int qvlink_views();
// Puts the engine's interface on the bus beside the control object: 0, or 72.
qv_rc qvlink_export(const char *object_path);
// Sends the events gathered so far now (tests).
void qvlink_flush();
// Trouble of a client, which the engine told the desktop: each view asks
// for attention as the window does.
void qvlink_attention(unsigned serial);
// A click on one of the engine's notifications: the views present their
// window with the client selected. With no view attached, the next one to
// attach within a minute does: false then.
bool qvlink_show_client(unsigned serial);
// Bytes of the signals sent so far (their serialised bodies), and how many
// client rows they carried: what a view costs the bus.
extern unsigned long long qvlink_bytes_sent;
extern unsigned long long qvlink_rows_sent;
// The most a view may have been sent and not yet taken (bytes): past it,
// the view is sent nothing more but word to fetch a fresh snapshot.
extern size_t qvlink_behind_bytes;

// ---------------------------------------------------------------- qvview
// A window attached to an engine: a copy of the engine's table and log, made
// from its snapshot and kept current from its events, which are told to the
// core's listeners as the core tells them (view_copy.cpp); the actions
// carried to the engine (view_actions.cpp); attaching, the engine's settings
// and losing the engine (view.cpp).

// What the window does when the engine goes and when one comes back.
struct qvview_sink {
    void (*lost)() = nullptr;
    void (*found)() = nullptr;
    void (*attention)(unsigned serial) = nullptr; // the engine told trouble of this client
    void (*show)(unsigned serial) = nullptr;      // its notification was clicked
};
// What a view's add returns at once: the engine's answer comes later.
enum : unsigned { QVVIEW_PENDING = ~0U };
// In a view: `then` is called with the serial of the client the latest add
// asked for once the engine has answered and the client is in this window's
// table; with 0 when the engine added none (its memory is short). `answered`
// is false when the engine did not answer (no engine, or the call failed:
// the log says why).
void qvview_when_added(std::function<void(unsigned serial, bool answered)> then);
// When the application's name is owned by an engine: sets the view's mode
// (its actions in use, `quit` ending it), takes the engine's snapshot
// (waiting for it: before the main loop) and watches the engine: 1. 0 when
// no engine answers (no bus, the name's owner is a window, or an engine of
// another release, which is said).
int qvview_attach(void (*quit)());
// 1 in a view; 1 while its engine is there.
int qvview_active();
int qvview_connected();
void qvview_set_sink(const qvview_sink &sink);
// Ends the view; the engine and its clients go on.
void qvview_close();
// Starts an engine (this program with --headless) in a session of its own:
// true, or false with why.
bool qvview_start_engine(std::string *why);
// In a view: asks the engine for its note on itself now and every few
// seconds, and keeps it for the window beside this process's own
// (qvsaves_note); once is enough.
void qvview_follow_program_note();
// ---------------------------------------------------------------- qvwatch
// What the computer is doing, for the computing preferences (watch.cpp): the
// power source from UPower on the system bus, and the idle time from the X
// server's screen-saver extension or, without a display, from logind. Starts
// the watchers and the core's decisions (qvpolicy_start); safe to call again.
void qvwatch_start();
// The headless engine never opens a display: its idle time is logind's and
// what the windows attached to it report (the least of them).
void qvwatch_no_display();
// A window attached to the engine (`sender` on the bus) reports how long its
// display has had no input (us); a report older than a few seconds, or of a
// window gone, no longer counts.
void qvwatch_idle_reported(const char *sender, gint64 idle_us);
// The idle time of this process's X display (us), -1 when it cannot be
// known (no display, no screen-saver extension). Opens the display once.
gint64 qvwatch_x_idle();
// In a view: reports the display's idle time to the engine while the engine
// suspends its clients when the computer is in use.
void qvview_report_idle();

// ---------------------------------------------------------------- qvnotify
// Desktop notifications of trouble, gathered over a few seconds into one.

// Kinds of trouble a notification tells (and the good news of a loop's end).
enum {
    QVNOTIFY_CRASHED = 1,
    QVNOTIFY_SSH_FAILED = 2,
    QVNOTIFY_STALLED = 3,
    QVNOTIFY_SILENT = 4,    // prints nothing for [watch] silence-minutes
    QVNOTIFY_LOOP = 5,      // entered a crash loop
    QVNOTIFY_RECOVERED = 6, // ran long enough without a crash to leave its loop
};

// One event as qvnotify_compose reads it.
typedef struct qvnotify_event {
    unsigned serial; // the client's serial
    int kind;        // QVNOTIFY_*
    const char *host;
    const char *cause; // a few words, or empty
} qvnotify_event_t;

// A notification: its title, its body, the client its click shows.
struct qvnotify_message_t {
    std::string title;
    std::string body;
    unsigned serial = 0;
};

// Where notifications go: the window asks for attention and shows them on the
// desktop. Either may be null (nothing done).
struct qvnotify_sink {
    void (*attention)(unsigned serial) = nullptr;
    void (*show)(const char *id, const char *title, const char *body, unsigned serial) = nullptr;
};
void qvnotify_set_sink(const qvnotify_sink &sink);
// Registers the notifier's listener: a client's process that ended without a
// stop by the user is told (qvnotify_crashed) unless it is in a crash loop,
// and a crash loop's beginning and end are told. Safe to call again.
void qvnotify_listen();
// Both, and the 5-second check of clients that stopped making progress or
// fell silent (qvnotify_check_stalls): what the window and the engine do.
void qvnotify_start(const qvnotify_sink &sink);

// How long events are gathered after the first one (milliseconds).
extern int qvnotify_coalesce_ms;

// The one notification for n events: "alpha crashed" for one, "3 clients
// crashed" (or "3 clients need attention" for mixed kinds) for several.
qvnotify_message_t qvnotify_compose(const qvnotify_event_t *events, int n);
// Records trouble of client idx; the window asks for attention at once, the
// notification follows after the gathering pause. Trouble other than a crash
// loop's beginning and end is dropped when the client's last was told less
// than [notifications] min-minutes ago.
void qvnotify_event(int idx, int kind, const char *cause);
// Client idx's process ended without a stop by the user: a crash, or an ssh
// that could not connect, told with the cause the log and the note give.
void qvnotify_crashed(int idx);
// Tells each client that has just stopped making progress or fallen silent,
// once for each time it does (the 5-second timer).
void qvnotify_check_stalls();
// Tells the gathered events now, as one notification (unless turned off).
void qvnotify_flush();
// Forgets the gathered events without telling them.
void qvnotify_drop();
// The program ends: drops what was gathered and gathers nothing more.
void qvnotify_close();
// 1 when notifications are on (the setting [notifications] enabled, on by default).
int qvnotify_enabled();
// Turns notifications on or off and keeps the choice in the settings.
qv_rc qvnotify_set_enabled(int on);

// Notifications on their way to the desktop (notify_send.cpp), for the
// window and the engine alike. Follows whether the session has a
// notification service, without waiting on the bus from the main loop.
void qvnotify_follow_service(GApplication *app);
// Sends one notification through the application (nothing when it is not
// registered, or no service is there); its click activates the action
// "app.show-client" with the client's serial.
void qvnotify_send(GApplication *app, const char *id, const char *title, const char *body,
                   unsigned serial);

// ---------------------------------------------------------------- qvkeep
// Keep crunching after the window closes (keep.cpp).
// Whether [engine] keep-running asks for the window to be a view of an engine.
bool qvkeep_wanted();
// Makes sure an engine runs in this session before the window starts: one
// that runs already, else one started now (the systemd user unit when it is
// installed, else quorvane --headless in a session of its own), waited for
// until it owns the application's name. True when one owns it now (another
// window may own it too: the start-up finds out); false, said why in the
// log, when none could be started.
bool qvkeep_engine_for_window();

// ---------------------------------------------------------------- qvstartup
// Start-up and end (startup.cpp): one function builds the engine, for
// `quorvane --headless` and for the standalone program, which is the engine
// and its window in one process; a view's mode is set when it attaches.

// What the start-up builds.
struct qvstartup {
    qv_role role = QV_ROLE_ENGINE; // QV_ROLE_ENGINE or QV_ROLE_ALONE
    const char *argv0 = "quorvane";
    GApplication *app = nullptr; // the application that owns the name; null: none
    // The standalone program's window: built once process control runs and
    // before the history opens (whose trouble its log pane then shows),
    // attached to the engine in this process. 0, or the code of its failure.
    qv_rc (*window)() = nullptr;
    // How the window tells of trouble (headless, the engine tells the desktop).
    qvnotify_sink sink;
    void (*quit)() = nullptr;        // leaves the main loop, once Exit stopped every client
    void (*window_gone)() = nullptr; // at the end, before the clients' stops are seen through
};
// Builds the engine: the run-control file, the settings, the log file,
// process control and its signals (SIGTERM ends it as --quit does), the
// window if any, the notifier, the control object (and headless the link
// to the views) on the bus, the history, the restart check, the computing
// preferences and headless the clients [engine] start names. 0, or the
// failed step's code (said at level fatal).
int qvengine_build(const qvstartup &start);
// The end, once the main loop has returned: the pending settings written,
// the clients' stops seen through, the views told, the history and the log
// file closed.
void qvengine_finish(const qvstartup &start);
// Puts the control object (and for the engine the link) on the bus, once.
void qvstartup_export(qv_role role);
// The mode of a view that has attached: the engine's actions carried to it,
// `quit` to end the window.
void qvstartup_view(qv_actions *actions, void (*quit)());

// The engine's own parts of its start-up (engine.cpp): its log entries on
// standard output, the record of which clients run kept current, the
// desktop told of trouble (and a click on it shown), and the clients the
// [engine] start setting names started.
void qvengine_echo_listener(const qv_event_t &ev, void *data);
void qvengine_running_listener(const qv_event_t &ev, void *data);
qvnotify_sink qvengine_notify_setup(GApplication *app);
void qvengine_start_clients();

#endif // QV_DESKTOP_H
