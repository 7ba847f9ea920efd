// The command line to a running instance: `quorvane --status [--json]`,
// `--start WHICH`, `--stop WHICH`, `--restart WHICH`, `--suspend WHICH`,
// `--resume WHICH`, `--help`, `--version`. It needs no display,
// only the session bus on which the instance runs; it starts no window and
// reads no run-control file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/cli_internal.h"
#include "desktop/desktop.h"
#include "desktop/fleet.h"

using namespace cli_internal;

namespace
{

// Exit statuses of the command line.
enum { CLI_DONE = 0, CLI_SOME_FAILED = 1, CLI_BAD_ARGS = 2, CLI_NO_INSTANCE = 3 };

// How long a start may take: each client's start takes its moment, and a
// start of every client waits for them all.
constexpr int CALL_TIMEOUT_MS = 10 * 60 * 1000;

// N_ only marks the text for the message catalogue; qvctl_main looks the translation up with _()
// when it prints it. The whole text is one catalogue key, so a change to any line of it leaves
// translations unmatched until they are updated.
const char *const help_text =
    N_("Usage: quorvane [-g]\n"
       "       quorvane --status [--json]\n"
       "       quorvane --start WHICH\n"
       "       quorvane --stop WHICH\n"
       "       quorvane --restart WHICH\n"
       "       quorvane --suspend WHICH\n"
       "       quorvane --resume WHICH\n"
       "       quorvane --quit\n"
       "       quorvane --headless [-g]\n"
       "       quorvane --history [--csv | --json] [--since DATE] [--client WHICH]\n"
       "       quorvane --log [-f] [-n N] [--client WHICH] [--level LEVEL]\n"
       "       quorvane --computer NAME COMMAND...\n"
       "       quorvane --bridge\n"
       "\n"
       "Without a command, opens the window (or, when quorvane already runs in this\n"
       "desktop session, brings its window forward; when an engine runs, opens a\n"
       "window on it).\n"
       "\n"
       "  -g               turn on debug diagnostics\n"
       "  --status         print the running instance's clients: index, host,\n"
       "                   account, state, units, complete and a note\n"
       "  --json           with --status: the same as JSON, one object per client,\n"
       "                   with its process id and start time (ISO 8601 with the\n"
       "                   offset), restarts, how it last ended and, for a local\n"
       "                   client, its CPU use (percent) and memory (KiB); null\n"
       "                   where not known\n"
       "  --start WHICH    start clients, as the pop-up Start or Start all does\n"
       "  --stop WHICH     stop clients, as the pop-up Stop or Stop all does\n"
       "  --restart WHICH  stop clients and start them again once they have ended;\n"
       "                   with all, every client not stopped by the user\n"
       "  --suspend WHICH  suspend running clients, as the pop-up Suspend does: their\n"
       "                   processes are stopped where they are, their work kept\n"
       "  --resume WHICH   resume clients that were suspended with Suspend\n"
       "  --quit           end the running instance as Exit does: every client is\n"
       "                   stopped\n"
       "  --headless       run the engine without a window or a display: it runs\n"
       "                   the clients, answers these commands, and windows started\n"
       "                   later attach to it; SIGTERM or --quit ends it\n"
       "  --history        print the recorded work units from the history file, with\n"
       "                   or without a running instance; --csv: as Export CSV...\n"
       "                   writes them; --json: as JSON, one object per unit;\n"
       "                   --since DATE: only units started since then (2026-12-01,\n"
       "                   or 2026-12-01 14:30, local time); --client WHICH: only a\n"
       "                   client's, by host label or command\n"
       "  --log            print the log file (oldest first), each entry with its\n"
       "                   client, with or without a running instance; -n N,\n"
       "                   --lines N: only the last N entries; -f, --follow: the\n"
       "                   last 10 (or N), then new entries as they come; --client\n"
       "                   WHICH: only a client's, by index or host label; --level\n"
       "                   LEVEL: all, warnings or errors\n"
       "  --computer NAME  run the command that follows (any of the above) on\n"
       "                   another computer, through ssh: NAME is a computer of\n"
       "                   [computers] in settings.ini or an ssh destination\n"
       "                   (host, user@host, ssh://user@host:port); exit status 3\n"
       "                   when it cannot be reached, with ssh's reason\n"
       "  --bridge         join standard input and output to this user's session\n"
       "                   bus (what another computer runs here through ssh)\n"
       "  --help           print this text\n"
       "  --version        print the version\n"
       "\n"
       "WHICH is a client index (as --status shows it), a host label (every client\n"
       "with that label) or all.\n"
       "\n"
       "Exit status: 0 done, 1 some of it failed, 2 bad arguments,\n"
       "3 no running instance.\n");

// What the command line asks for.
struct request {
    // NONE lets parse() tell that no command was given. The enum has no name of its own, so
    // set_action spells its type with decltype.
    enum { NONE, HELP, VERSION, STATUS, START, STOP, RESTART, SUSPEND, RESUME, QUIT } what = NONE;
    bool json = false;
    // Kept just as typed; empty for commands that take no WHICH. It must be checked as UTF-8
    // before run(), which puts it in a D-Bus string.
    std::string which;
    qvcomputer computer; // dest empty: this computer's instance
    std::string error;   // why the arguments are bad, or empty
};

// The argument is this option, alone or with its value after '='.
bool names_option(const char *arg, const char *option)
{
    // The character after the matched part decides: with "--start" n is 7, so "--start" and
    // "--start=3" match, while "--started" does not. Reading arg[n] stays within the string,
    // because strncmp has just found n equal characters there.
    const size_t n = strlen(option);
    return strncmp(arg, option, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

bool is_command_word(const char *arg)
{
    // --history and --log are not in this list; qvctl_wanted asks their own functions about them.
    // An option such as -g is absent too, so that alone it does not turn the program into the
    // command line.
    static const char *const words[] = {"--status",  "--json",    "--start",  "--stop",
                                        "--restart", "--suspend", "--resume", "--quit",
                                        "--help",    "--version", "--bridge", "--computer"};
    return std::ranges::any_of(words, [arg](const char *w) { return names_option(arg, w); });
}

// Sets the action once; a second one is an error.
void set_action(request &r, decltype(request::what) what, const char *arg)
{
    // The first error is kept, since it is the one the user should mend first. For "--status
    // --quit" the message names --quit.
    if (r.what != request::NONE && r.error.empty())
        r.error = qv_text_printf(_("only one command at a time (%s)"), arg);
    // Replaced even after an error; that does no harm, because the callers refuse a request with
    // an error before they reach run().
    r.what = what;
}

// Takes WHICH from "--start=WHICH" or from the next argument.
void take_which(request &r, int argc, char **argv, int &i, const char *word)
{
    // i is the loop counter of parse(), passed by reference. "--start=2" gives "2" and leaves i
    // alone; "--start 2" moves i onto the "2", so that the loop does not meet it again as an
    // unexpected argument.
    const char *eq = strchr(argv[i], '=');
    if (eq != nullptr) {
        r.which = eq + 1;
    } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, even one that begins with dashes.
        r.which = argv[++i];
    } else if (r.error.empty()) {
        r.error = qv_text_printf(_("%s needs WHICH: a client index, a host label or all"), word);
    }
    // Catches a value that is there but empty, as in "--start=". When the value was missing
    // altogether the error is already set, and this test leaves it alone.
    if (r.which.empty() && r.error.empty())
        r.error = qv_text_printf(_("%s needs WHICH: a client index, a host label or all"), word);
}

// Prints nothing and does not exit: what is wrong goes into r.error and the caller decides. The
// scan goes on after an error, so that a later --help is still found.
request parse(int argc, char **argv)
{
    request r;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0) {
            r.what = request::HELP; // wins over everything else
            // Returning here skips the checks after the loop, and r.error may already be set by an
            // earlier argument. A caller therefore has to look for HELP before it looks at the
            // error.
            return r;
        }
        if (strcmp(a, "--version") == 0) {
            set_action(r, request::VERSION, a);
        } else if (strcmp(a, "--status") == 0) {
            set_action(r, request::STATUS, a);
        } else if (strcmp(a, "--quit") == 0) {
            set_action(r, request::QUIT, a);
        } else if (strcmp(a, "--json") == 0) {
            r.json = true;
        } else if (strncmp(a, "--start", 7) == 0 && (a[7] == '\0' || a[7] == '=')) {
            set_action(r, request::START, a);
            take_which(r, argc, argv, i, "--start");
        } else if (strncmp(a, "--stop", 6) == 0 && (a[6] == '\0' || a[6] == '=')) {
            set_action(r, request::STOP, a);
            take_which(r, argc, argv, i, "--stop");
        } else if (names_option(a, "--suspend")) {
            set_action(r, request::SUSPEND, a);
            take_which(r, argc, argv, i, "--suspend");
        } else if (names_option(a, "--resume")) {
            set_action(r, request::RESUME, a);
            take_which(r, argc, argv, i, "--resume");
        } else if (names_option(a, "--restart")) {
            set_action(r, request::RESTART, a);
            take_which(r, argc, argv, i, "--restart");
        } else if (r.error.empty()) {
            // --computer, --history and --log end up here as well. qvctl_main deals with those
            // forms before it looks at r.error, so this message is shown for them only if none of
            // its earlier branches applies.
            r.error = qv_text_printf(_("unexpected argument '%s'"), a);
        }
    }
    // Tested before the missing command, so that "--json" alone is told what it goes with rather
    // than that no command was given.
    if (r.error.empty() && r.json && r.what != request::STATUS)
        r.error = _("--json goes with --status");
    if (r.error.empty() && r.what == request::NONE)
        r.error = _("no command given");
    return r;
}

// Prints what a start or stop did; returns the exit status.
int print_outcomes(GVariant *reply)
{
    GVariantIter *iter = nullptr;
    // The iterator is allocated by this call and freed after the loop. An answer with no entries
    // runs the loop zero times and counts as done.
    g_variant_get(reply, "(a(issb))", &iter);
    gint32 index = 0;
    // The "&s" format lends pointers into the reply instead of copying, so these strings must not
    // be freed and are good only while the caller holds the reply.
    const gchar *host = nullptr;
    const gchar *what = nullptr;
    gboolean ok = FALSE;
    int failed = 0;
    while (g_variant_iter_loop(iter, "(i&s&sb)", &index, &host, &what, &ok)) {
        const std::string line =
            qv_text_printf(_("client %d (%s): %s"), index, qv_text_printable(host).c_str(),
                           qv_text_printable(what).c_str());
        // Successes go to standard output and failures to standard error with the program's name
        // in front, so a script can separate them. One failure among many is enough for exit
        // status 1.
        if (ok) {
            puts(line.c_str());
        } else {
            (void)fprintf(stderr, "quorvane: %s\n", line.c_str());
            failed++;
        }
    }
    g_variant_iter_free(iter);
    return failed > 0 ? CLI_SOME_FAILED : CLI_DONE;
}

// Whether the program (an engine or a window) owns its name on this bus.
bool quorvane_on(GDBusConnection *bus)
{
    // The question goes to the bus daemon itself, which answers without starting anything. An
    // error is not reported: no answer counts as no owner.
    GVariant *has = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", QVCTL_APP_ID), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (has != nullptr) {
        g_variant_get(has, "(b)", &owned);
        g_variant_unref(has);
    }
    return owned != FALSE;
}

// The running instance on the session bus, or null (said why, exit 3).
GDBusConnection *reach_instance()
{
    GError *error = nullptr;
    // This gives a reference to the connection, which passes to the caller on success; run() drops
    // it at its end. The failing path below drops it here.
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        (void)fprintf(stderr, _("quorvane: no running instance (no session bus: %s)\n"),
                      error->message);
        g_error_free(error);
        return nullptr;
    }
    if (!quorvane_on(bus)) {
        (void)fputs(_("quorvane: no running instance of quorvane in this session\n"), stderr);
        g_object_unref(bus);
        return nullptr;
    }
    return bus;
}

// Calls one method of the instance's control object; prints a failure.
GVariant *call(GDBusConnection *bus, const char *method, GVariant *args, const char *type,
               int *status)
{
    // Returns a reply the caller must unref, or null. *status is written only on failure, so the
    // caller's initial value stands when the call succeeds. A floating args is consumed by the
    // call.
    GError *error = nullptr;
    // The reply must have the given type, or GDBus reports an error instead of returning it; the
    // code that unpacks replies relies on that. The long timeout, 600000 ms, is for starts, but
    // every method called through here shares it.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, QVCTL_APP_ID, QVCTL_OBJECT_PATH, QVCTL_INTERFACE, method, args, G_VARIANT_TYPE(type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
    if (reply != nullptr)
        return reply;
    // The error's D-Bus name has to be read before the next line strips it from the message;
    // afterwards it may no longer be found. It is null for a failure that did not come from the
    // other side.
    gchar *remote = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    // An unknown WHICH is the user's mistake, hence status 2. The two bus errors after it mean
    // that the instance went away between quorvane_on() and this call, hence 3. Anything else, a
    // timeout included, is 1.
    if (remote != nullptr && strcmp(remote, QVCTL_ERROR_NO_CLIENT) == 0) {
        (void)fprintf(stderr, "quorvane: %s\n", error->message);
        *status = CLI_BAD_ARGS;
    } else if (remote != nullptr &&
               (strcmp(remote, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
                strcmp(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0)) {
        (void)fputs(_("quorvane: no running instance of quorvane in this session\n"), stderr);
        *status = CLI_NO_INSTANCE;
    } else {
        (void)fprintf(stderr, _("quorvane: the running instance did not answer: %s\n"),
                      error->message);
        *status = CLI_SOME_FAILED;
    }
    g_free(remote);
    g_error_free(error);
    return nullptr;
}

// The notes in the running instance's language for the people's table, in
// place of the English ones Status carries; an instance that cannot say them
// leaves the English.
void people_notes(GDBusConnection *bus, std::vector<row> &rows)
{
    GVariant *reply = g_dbus_connection_call_sync(
        bus, QVCTL_APP_ID, QVCTL_OBJECT_PATH, QVCTL_INTERFACE, "Notes", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr)
        return;
    GVariant *notes = g_variant_get_child_value(reply, 0);
    // Notes are matched to rows by position alone. Status and Notes are two separate calls, so if
    // the number of clients changed in between, the notes already in the rows are kept.
    if (g_variant_n_children(notes) == rows.size())
        for (size_t i = 0; i < rows.size(); i++) {
            const gchar *note = nullptr;
            g_variant_get_child(notes, i, "&s", &note);
            // Copied into the row's string, since the lent pointer ends with the unref below.
            rows[i].note = note;
        }
    g_variant_unref(notes);
    g_variant_unref(reply);
}

// The records behind the rows, for --json: read into a table of this
// process as the link reads them, so that each field means here what it
// means in the instance. An instance that cannot say them (an older one)
// leaves every row's facts unknown; so does a table that changed between
// the two answers.
void record_facts_of(GDBusConnection *bus, std::vector<row> &rows)
{
    GVariant *reply = g_dbus_connection_call_sync(
        bus, QVCTL_APP_ID, QVCTL_OBJECT_PATH, QVCTL_INTERFACE, "Records", nullptr,
        G_VARIANT_TYPE("(a(ua{sv}))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    if (reply == nullptr)
        return;
    GVariant *records = g_variant_get_child_value(reply, 0);
    if (g_variant_n_children(records) == rows.size()) {
        // The global client table serves as scratch space here. It is emptied before use and again
        // after the loop, so no record read from the bus stays behind in it.
        qv_client_reset_table();
        for (size_t i = 0; i < rows.size(); i++) {
            guint32 serial = 0;
            GVariant *values = nullptr;
            g_variant_get_child(records, i, "(u@a{sv})", &serial, &values);
            const gchar *computer = nullptr;
            // Taken straight from the values, since the computer is part of the row and not of the
            // record's facts. Without this key the row's computer stays empty, and the COMPUTER
            // column appears only if some row has one.
            if (g_variant_lookup(values, "computer", "&s", &computer))
                rows[i].computer = computer;
            int idx = -1;
            // When the table has no room for another client, the row's facts stay unknown and are
            // printed as null.
            if (qv_client_new(&idx) == QV_RC_OK) {
                qv_client_apply_values(idx, values);
                const qv_client_t *c = &qv_client_list[idx];
                // Equal counts do not prove equal clients: one may have gone and another come
                // between the two answers. A row whose host differs from the record's keeps known
                // at false. The record's host is made valid UTF-8 first, as the row's text already
                // is.
                if (qv_text_valid(c->hostname) == rows[i].host) {
                    record_facts &f = rows[i].facts;
                    f.known = true;
                    f.pid = c->pid;
                    f.started = c->facts.started_at;
                    f.restarts = c->facts.restarts;
                    // Without an ended process the cause stays empty, which the JSON prints as
                    // null.
                    if (c->facts.exited != 0) {
                        char cause[256];
                        qvfacts_exit_cause(cause, sizeof cause, c->facts.exit_status,
                                           c->facts.exec_errno, c->seticmd, c->last_line, 0);
                        f.exit_cause = cause;
                    }
                    f.cpu_pct = c->cpu_pct;
                    f.mem_kb = c->mem_kb;
                }
            }
            // "@a{sv}" hands out a new reference on each pass, so it is dropped on each pass. The
            // computer's name was lent from it and has been copied by now.
            g_variant_unref(values);
        }
        qv_client_reset_table();
    }
    g_variant_unref(records);
    g_variant_unref(reply);
}

// The running instance's note on itself (what it has not saved), after the
// clients: a line of the table's output, or on standard error beside the
// JSON, which keeps its form. Nothing while all is saved, or from an
// instance that cannot say.
void program_note(GDBusConnection *bus, bool json)
{
    GVariant *reply = g_dbus_connection_call_sync(
        bus, QVCTL_APP_ID, QVCTL_OBJECT_PATH, QVCTL_INTERFACE, "Program", nullptr,
        G_VARIANT_TYPE("(ss)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr)
        return;
    const gchar *here = nullptr;
    // The first of the two strings is skipped by passing null for it; the second is lent by the
    // reply, so it is printed before the unref.
    g_variant_get(reply, "(&s&s)", nullptr, &here);
    if (*here != '\0')
        (void)fprintf(json ? stderr : stdout, "quorvane: %s\n", qv_text_printable(here).c_str());
    g_variant_unref(reply);
}

// Another computer's engine through the route, or null (said why, exit 3).
GDBusConnection *reach_computer(const qvcomputer &c)
{
    std::string why;
    GDBusConnection *bus = qvrsh_connect_sync(c.dest, &why);
    if (bus == nullptr) {
        (void)fprintf(stderr, _("quorvane: cannot reach %s: %s\n"),
                      qv_text_printable(c.key.c_str()).c_str(), why.c_str());
        return nullptr;
    }
    // A working route proves only that the other computer's session bus answers, not that an
    // engine runs there, so its owner is asked for separately.
    if (!quorvane_on(bus)) {
        (void)fprintf(stderr, _("quorvane: no engine runs on %s\n"),
                      qv_text_printable(c.key.c_str()).c_str());
        g_object_unref(bus);
        return nullptr;
    }
    return bus;
}

// Callers must have dealt with HELP, VERSION, NONE and a bad request already: whatever is not
// named below falls through to "Resume".
int run(const request &r)
{
    GDBusConnection *bus = r.computer.dest.empty() ? reach_instance() : reach_computer(r.computer);
    if (bus == nullptr)
        return CLI_NO_INSTANCE;
    int status = CLI_DONE;
    // Shared by all three branches and released once below; it stays null when the call failed,
    // and status then holds the reason.
    GVariant *reply = nullptr;
    if (r.what == request::STATUS) {
        reply = call(bus, "Status", nullptr, "(a(isssids))", &status);
        if (reply != nullptr) {
            std::vector<row> rows = status_rows(reply);
            if (r.json) {
                record_facts_of(bus, rows);
                print_status_json(rows);
            } else {
                // Only the table gets translated notes. The JSON keeps those that came with
                // Status, so its text does not change with the instance's language.
                people_notes(bus, rows);
                record_facts_of(bus, rows); // whose each client is, when it says
                print_status_text(rows);
            }
            program_note(bus, r.json);
        }
    } else if (r.what == request::QUIT) {
        reply = call(bus, "Quit", nullptr, "()", &status);
    } else {
        const char *method = r.what == request::START     ? "Start"
                             : r.what == request::STOP    ? "Stop"
                             : r.what == request::RESTART ? "Restart"
                             : r.what == request::SUSPEND ? "Suspend"
                                                          : "Resume";
        reply = call(bus, method, g_variant_new("(s)", r.which.c_str()), "(a(issb))", &status);
        if (reply != nullptr)
            status = print_outcomes(reply);
    }
    if (reply != nullptr)
        g_variant_unref(reply);
    g_object_unref(bus);
    (void)fflush(stdout);
    return status;
}

} // namespace

// Whether the arguments ask for the command line rather than the window.
int qvctl_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (is_command_word(argv[i]))
            return 1;
    // These two take their own options, which parse() does not know, so they are recognised by
    // their own functions.
    return qvcli_history_wanted(argc, argv) != 0 || qvcli_log_wanted(argc, argv) != 0 ? 1 : 0;
}

// Returns the status as well, so that a caller can print and leave in one statement. The text may
// repeat an argument as typed, hence the pass through qv_text_printable.
int qvcli_bad_args(FILE *err, const std::string &what)
{
    (void)fprintf(err, _("quorvane: %s\nTry 'quorvane --help'.\n"),
                  qv_text_printable(what.c_str()).c_str());
    return CLI_BAD_ARGS;
}

namespace
{

// Takes `--computer NAME` (or --computer=NAME) out of the arguments: the
// others, in order, in *rest; the name in *name (empty when not given).
// False with why when it is given without a name or twice.
bool take_computer(int argc, char **argv, std::vector<char *> *rest, std::string *name,
                   std::string *why)
{
    bool given = false;
    for (int i = 0; i < argc; i++) {
        // The program's name is kept unexamined, so *rest has the shape of argv: "quorvane
        // --computer box --status" becomes "quorvane", "--status" and a closing null.
        if (i == 0 || !names_option(argv[i], "--computer")) {
            rest->push_back(argv[i]);
            continue;
        }
        const char *value = qvcli_value_of(argc, argv, i);
        // An empty name is refused, because qvctl_main reads an empty name as --computer not
        // given.
        if (given || value == nullptr || *value == '\0') {
            *why = given ? _("only one --computer at a time")
                         : _("--computer needs NAME: a computer's name or an ssh destination");
            return false;
        }
        given = true;
        *name = value;
    }
    rest->push_back(nullptr);
    return true;
}

// The command line with --computer NAME: the same commands, to that computer.
int computer_main(int argc, char **argv, const std::string &name)
{
    qvcomputer c;
    if (!qvcomputers_find(name, &c)) {
        std::string why;
        // The name has the form of an ssh destination and was still not accepted, so the trouble
        // is its entry in settings.ini. Otherwise it is neither a known name nor a destination,
        // and why says what ssh would not take.
        if (qvcomputers_check_destination(name, &why))
            return qvcli_bad_args(
                stderr, qv_text_printf(_("computer %s has no destination ssh takes in [computers] "
                                         "of settings.ini"),
                                       name.c_str()));
        return qvcli_bad_args(
            stderr, qv_text_printf(_("no computer named %s, nor a destination ssh takes (%s)"),
                                   name.c_str(), why.c_str()));
    }
    // These commands do not go through run() and its bus calls; their arguments are handed on as
    // they are. argv + 1 leaves out the program's name, and argc does not count the closing null,
    // so neither is sent.
    if (qvcli_history_wanted(argc, argv) != 0 || qvcli_log_wanted(argc, argv) != 0)
        return qvcli_remote_run(c.dest, std::vector<std::string>(argv + 1, argv + argc));
    // Parsed again from the reduced arguments, since the first parse, in qvctl_main, saw
    // --computer and recorded it as unexpected.
    request r = parse(argc, argv);
    if (!r.error.empty())
        return qvcli_bad_args(stderr, r.error);
    // Answered by this program, without a connection to the other computer.
    if (r.what == request::VERSION) {
        puts("quorvane " QV_VERSION);
        return CLI_DONE;
    }
    if (!g_utf8_validate(r.which.c_str(), -1, nullptr)) {
        (void)fputs(_("quorvane: WHICH is not valid UTF-8\n"), stderr);
        return CLI_BAD_ARGS;
    }
    r.computer = c;
    return run(r);
}

} // namespace

// Runs the command line to a running instance; returns the exit status.
int qvctl_main(int argc, char **argv)
{
    // Comes first, with the arguments untouched: the bridge uses standard output for bus traffic,
    // so nothing may be printed there before it. It also counts the arguments itself and refuses
    // any beside --bridge.
    if (qvbridge_wanted(argc, argv) != 0)
        return qvbridge_main(argc, argv);
    const request r = parse(argc, argv);
    // Tested before --computer is taken out, so the help is printed even when that option is
    // wrong.
    if (r.what == request::HELP) {
        (void)fputs(_(help_text), stdout);
        return CLI_DONE;
    }
    // Holds pointers to the strings of argv, not copies, followed by a null.
    std::vector<char *> rest;
    std::string name;
    std::string why;
    if (!take_computer(argc, argv, &rest, &name, &why))
        return qvcli_bad_args(stderr, why);
    // The closing null is in rest.size() but must not be counted in argc: three elements, the last
    // one null, give an argc of 2.
    if (!name.empty())
        return computer_main(static_cast<int>(rest.size()) - 1, rest.data(), name);
    if (qvcli_history_wanted(argc, argv) != 0)
        return qvcli_history_main(argc, argv, stdout, stderr);
    if (qvcli_log_wanted(argc, argv) != 0)
        return qvcli_log_main(argc, argv, stdout, stderr);
    // Not earlier: the first parse sets an error for the forms handled above, and testing it
    // sooner would refuse valid commands.
    if (!r.error.empty())
        return qvcli_bad_args(stderr, r.error);
    if (r.what == request::VERSION) {
        puts("quorvane " QV_VERSION);
        return CLI_DONE;
    }
    // D-Bus strings must be valid UTF-8, and g_variant_new in run() requires it of its caller,
    // while an argument may hold any bytes.
    if (!g_utf8_validate(r.which.c_str(), -1, nullptr)) {
        (void)fputs(_("quorvane: WHICH is not valid UTF-8\n"), stderr);
        return CLI_BAD_ARGS;
    }
    // r.computer was never filled in here, so its destination is empty and run() goes to this
    // session's instance.
    return run(r);
}
