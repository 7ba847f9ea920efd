// The desktop: the control object on the session bus, the command line that
// talks to it, and desktop notifications of trouble.
#ifndef QV_DESKTOP_H
#define QV_DESKTOP_H

#include <cstdio>
#include <string>

#include "core/core.h"

// ---------------------------------------------------------------- qvctl
// One instance per desktop session, and the command line that talks to it
// over the session bus (control.cpp: the instance's side; cli.cpp: the
// command line's side).

#define QVCTL_APP_ID "org.quorvane.Quorvane"
#define QVCTL_OBJECT_PATH "/org/quorvane/Quorvane"
#define QVCTL_INTERFACE "org.quorvane.Quorvane.Control"
#define QVCTL_ERROR_NO_CLIENT "org.quorvane.Quorvane.Control.Error.NoSuchClient"

// qvctl_export could not put the control object on the bus.
enum { QV_RC_NO_BUS = 72 };

// Exports the control object (Status, Start, Stop, Restart, Suspend, Resume)
// on the bus connection of the registered application; 0 also when there is
// none (nothing to answer then).
qv_rc qvctl_export(const char *object_path);
// The clients that WHICH names: "all", a client index, or every client with
// that host label. Fills out (at most max) and returns how many; 0 for none.
int qvctl_resolve(const char *which, int *out, int max);
// The answer for a WHICH that names no client.
std::string qvctl_no_match_message(const char *which);
// A client's note for --status: empty while all is well.
std::string qvctl_note(int idx);
// 1 when the arguments ask for the command line (--status, --start, --stop,
// --restart, --suspend, --resume, --json, --help, --version) rather than the
// window.
int qvctl_wanted(int argc, char **argv);
// Runs that command line against the running instance: the exit status
// (0 done, 1 some of it failed, 2 bad arguments, 3 no running instance).
int qvctl_main(int argc, char **argv);

// `quorvane --history [--csv] [--since DATE] [--client WHICH]`
// (history_cli.cpp): 1 when the arguments ask for it.
int qvcli_history_wanted(int argc, char **argv);
// Prints the recorded units of the history at db_path (null: the default)
// on out, what went wrong on err: 0 done, 1 the history could not be read,
// 2 bad arguments or no such client.
int qvcli_history_main(int argc, char **argv, FILE *out, FILE *err, const char *db_path = nullptr);

// ---------------------------------------------------------------- qvwatch
// What the computer is doing, for the computing preferences (watch.cpp): the
// power source from UPower on the system bus, and the idle time from the X
// server's screen-saver extension or, without a display, from logind. Starts
// the watchers and the core's decisions (qvpolicy_start); safe to call again.
void qvwatch_start();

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

#endif // QV_DESKTOP_H
