// `quorvane --history [--csv | --json] [--since DATE] [--client WHICH]`: the
// recorded work units, read straight from the history file. It needs no running
// instance (and no display, no session bus) and changes nothing; with an
// instance running it reads what that one has recorded so far.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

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

int qvcli_history_main(int argc, char **argv, FILE *out, FILE *err, const char *db_path)
{
    qvhist_listing what;
    if (db_path != nullptr)
        what.path = db_path;
    std::string error;
    for (int i = 1; i < argc && error.empty(); i++) {
        const char *a = argv[i];
        if (strcmp(a, "--history") == 0) {
        } else if (strcmp(a, "--csv") == 0) {
            what.csv = true;
        } else if (strcmp(a, "--json") == 0) {
            what.json = true;
        } else if (qvcli_names(a, "--since")) {
            const char *v = qvcli_value_of(argc, argv, i);
            if (v == nullptr)
                error = _("--since needs a date: 2026-12-01, or 2026-12-01 14:30");
            else if (!read_date(v, &what.since))
                error = with_value(
                    _("--since needs a date: 2026-12-01, or 2026-12-01 14:30 (not '%s')"), v);
        } else if (qvcli_names(a, "--client")) {
            const char *v = qvcli_value_of(argc, argv, i);
            if (v == nullptr || v[0] == '\0')
                error = _("--client needs WHICH: a host label or a command");
            else
                what.client = v;
        } else {
            error = with_value(_("unexpected argument '%s' with --history"), a);
        }
    }
    if (error.empty() && what.csv && what.json)
        error = _("--csv and --json: one of them at a time");
    if (error.empty() && !g_utf8_validate(what.client.c_str(), -1, nullptr))
        error = _("WHICH is not valid UTF-8");
    if (!error.empty())
        return qvcli_bad_args(err, error);
    return qvhist_list_units(what, out, err);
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
