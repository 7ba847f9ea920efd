// `quorvane --history [--csv | --json] [--since DATE] [--client WHICH]`: the
// recorded work units, read straight from the history file. It needs no running
// instance (and no display, no session bus) and changes nothing; with an
// instance running it reads what that one has recorded so far. Another
// computer's history is read from its engine, a page at a time, and printed
// alike.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "history/history.h"

namespace
{

// A local date ("2026-12-01") or date and time ("2026-12-01 14:30",
// "2026-12-01T14:30:05") as seconds since the epoch; false when it is not one.
bool read_date(const char *text, gint64 *out)
{
    int y = 0;
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int s = 0;
    int used = 0;
    if (sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
        return false;
    const char *rest = text + used;
    if (*rest == ' ' || *rest == 'T') {
        rest++;
        if (sscanf(rest, "%2d:%2d%n", &h, &mi, &used) != 2 || used != 5)
            return false;
        rest += used;
        if (*rest == ':') {
            if (sscanf(rest + 1, "%2d%n", &s, &used) != 1 || used != 2)
                return false;
            rest += 1 + used;
        }
    }
    if (*rest != '\0')
        return false;
    GDateTime *t = g_date_time_new_local(y, mo, d, h, mi, s);
    if (t == nullptr)
        return false;
    *out = g_date_time_to_unix(t);
    g_date_time_unref(t);
    return true;
}

// A message made with a printf format (one marked for translation).
std::string with_value(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string with_value(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    std::string out = text;
    g_free(text);
    return out;
}

} // namespace

int qvcli_history_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--history") == 0)
            return 1;
    return 0;
}

namespace
{

// The listing the arguments ask for: "" and *what filled, or what is wrong.
std::string parse_listing(int argc, char **argv, qvhist_listing *what)
{
    std::string error;
    for (int i = 1; i < argc && error.empty(); i++) {
        const char *a = argv[i];
        if (strcmp(a, "--history") == 0) {
        } else if (strcmp(a, "--csv") == 0) {
            what->csv = true;
        } else if (strcmp(a, "--json") == 0) {
            what->json = true;
        } else if (qvcli_names(a, "--since")) {
            const char *v = qvcli_value_of(argc, argv, i);
            if (v == nullptr)
                error = _("--since needs a date: 2026-12-01, or 2026-12-01 14:30");
            else if (!read_date(v, &what->since))
                error = with_value(
                    _("--since needs a date: 2026-12-01, or 2026-12-01 14:30 (not '%s')"), v);
        } else if (qvcli_names(a, "--client")) {
            const char *v = qvcli_value_of(argc, argv, i);
            if (v == nullptr || v[0] == '\0')
                error = _("--client needs WHICH: a host label or a command");
            else
                what->client = v;
        } else {
            error = with_value(_("unexpected argument '%s' with --history"), a);
        }
    }
    if (error.empty() && what->csv && what->json)
        error = _("--csv and --json: one of them at a time");
    if (error.empty() && !g_utf8_validate(what->client.c_str(), -1, nullptr))
        error = _("WHICH is not valid UTF-8");
    return error;
}

// How long one page may take to come: a computer that does not answer is
// given up on rather than waited for.
constexpr int PAGE_TIMEOUT_MS = 60 * 1000;

// One page of the listing from the engine at the other end of bus: the
// reply, or null with *status and what went wrong said on err.
GVariant *ask_page(GDBusConnection *bus, const qvhist_listing &what, gint64 after, FILE *err,
                   int *status)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, QVCTL_APP_ID, QVCTL_OBJECT_PATH, QVCTL_INTERFACE, "History",
        g_variant_new("(xsxu)", what.since, what.client.c_str(), after, 0U),
        G_VARIANT_TYPE(QVCTL_UNITS_TYPE), G_DBUS_CALL_FLAGS_NO_AUTO_START, PAGE_TIMEOUT_MS, nullptr,
        &error);
    if (reply != nullptr)
        return reply;
    gchar *remote = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    if (remote != nullptr && strcmp(remote, QVCTL_ERROR_NO_CLIENT) == 0) {
        (void)fprintf(err, "quorvane: %s\n", qv_text_printable(error->message).c_str());
        *status = 2;
    } else if (remote != nullptr && strcmp(remote, QVCTL_ERROR_NO_HISTORY) == 0) {
        (void)fprintf(err, "quorvane: %s\n", qv_text_printable(error->message).c_str());
        *status = 1;
    } else {
        (void)fprintf(err, _("quorvane: the running instance did not answer: %s\n"),
                      qv_text_printable(error->message).c_str());
        *status = 1;
    }
    g_free(remote);
    g_error_free(error);
    return nullptr;
}

} // namespace

int qvcli_history_main(int argc, char **argv, FILE *out, FILE *err, const char *db_path)
{
    qvhist_listing what;
    if (db_path != nullptr)
        what.path = db_path;
    const std::string error = parse_listing(argc, argv, &what);
    if (!error.empty())
        return qvcli_bad_args(err, error);
    return qvhist_list_units(what, out, err);
}

int qvcli_history_over(GDBusConnection *bus, int argc, char **argv, FILE *out, FILE *err)
{
    qvhist_listing what;
    const std::string error = parse_listing(argc, argv, &what);
    if (!error.empty())
        return qvcli_bad_args(err, error);
    std::unique_ptr<qvhist_unit_printer> printer;
    std::vector<qvhist_unit_row> rows;
    std::vector<std::string> hosts;
    gint64 after = 0;
    for (bool more = true; more;) {
        int status = 0;
        GVariant *reply = ask_page(bus, what, after, err, &status);
        if (reply == nullptr) {
            if (printer)
                (void)fflush(out);
            return status;
        }
        (void)qvctl_units_read(reply, &rows, &hosts, &more);
        g_variant_unref(reply);
        if (!printer) // the first page says how wide the labels are
            printer = std::make_unique<qvhist_unit_printer>(what, out, hosts);
        for (const qvhist_unit_row &u : rows)
            if (!printer->put(u))
                return fflush(out) == 0 ? 0 : 1; // the reader went away
        if (!rows.empty())
            after = rows.back().id;
        else
            more = false; // a page that says more but holds none would never end
    }
    return printer->finish() ? 0 : 1;
}

bool qvcli_names(const char *arg, const char *option)
{
    const size_t n = strlen(option);
    return strncmp(arg, option, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

const char *qvcli_value_of(int argc, char **argv, int &i)
{
    const char *eq = strchr(argv[i], '=');
    if (eq != nullptr)
        return eq + 1;
    return i + 1 < argc ? argv[++i] : nullptr;
}
