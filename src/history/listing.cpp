// The recorded units for the command line (`quorvane --history`): read
// straight from the file through a read-only connection, so that it works
// with or without a running instance and never changes the file; printed as
// aligned text for people or, with --csv, as the export's table of units,
// line for line.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

namespace
{

const char *const sql_selected_units =
    "SELECT c.hostname, c.seticmd, u.account, u.started, u.finished, u.wall, u.source,"
    " u.recdate, u.coords, u.basefreq, u.ended, u.id FROM units u JOIN clients c"
    " ON c.id = u.client WHERE u.started >= ?1 AND (?2 IS NULL OR c.hostname = ?2"
    " OR c.seticmd = ?2) ORDER BY u.id";

const char *const sql_selected_clients =
    "SELECT hostname FROM clients WHERE ?1 IS NULL OR hostname = ?1 OR seticmd = ?1";

size_t width_of(const std::string &s)
{
    return static_cast<size_t>(g_utf8_strlen(s.c_str(), -1));
}

std::string pad(const std::string &s, size_t width, bool right = false)
{
    const size_t w = width_of(s);
    const std::string fill(w < width ? width - w : 0, ' ');
    return right ? fill + s : s + fill;
}

// A local time to the minute for people, "—" for none.
std::string minutes(local_times &times, gint64 t)
{
    if (t == 0)
        return "\u2014";
    std::string s;
    times.append(s, t);
    return s.substr(0, s.size() - 3);
}

// How a unit ended, for people: the file's word ("done", "crashed",
// "stopped", "unknown") in the user's language, "in progress" for none.
std::string ended_text(const char *ended)
{
    if (ended == nullptr)
        return _("in progress");
    if (strcmp(ended, "done") == 0)
        return C_("unit ended", "done");
    if (strcmp(ended, "crashed") == 0)
        return C_("unit ended", "crashed");
    if (strcmp(ended, "stopped") == 0)
        return C_("unit ended", "stopped");
    if (strcmp(ended, "unknown") == 0)
        return C_("unit ended", "unknown");
    return qv_text_printable(ended);
}

// "quorvane: " and the text, on the error stream.
void complain(FILE *err, const std::string &text)
{
    (void)fprintf(err, "quorvane: %s\n", text.c_str());
}

void complain_read(FILE *err, const conn_ptr &c)
{
    complain(err,
             text_printf(_("cannot read %s: %s"), c->path().c_str(), c->failed().message.c_str()));
}

// One unit as a JSON object: what the aligned text shows, for machines.
// Times are ISO 8601 with their offset, the time worked is seconds; what is
// not known yet (a unit in progress) is null.
void json_unit(std::string &out, const stmt &q)
{
    out += "{\"host\": ";
    qv_machine_json_string(out, q.text(0));
    out += ", \"started\": ";
    if (q.i64(3) != 0)
        qv_machine_json_string(out, qv_machine_time(static_cast<time_t>(q.i64(3))).c_str());
    else
        out += "null";
    out += ", \"finished\": ";
    if (q.i64(4) != 0)
        qv_machine_json_string(out, qv_machine_time(static_cast<time_t>(q.i64(4))).c_str());
    else
        out += "null";
    out += ", \"time\": ";
    if (q.null(5) || !qv_machine_number(out, q.real(5), 0))
        out += "null";
    out += ", \"ended\": ";
    if (q.text(10) != nullptr)
        qv_machine_json_string(out, q.text(10));
    else
        out += "null";
    out += ", \"account\": ";
    qv_machine_json_string(out, q.text(2));
    out += "}";
}

// Prints the selected units as a JSON array; false when the file could not
// be read.
bool print_units_json(const conn_ptr &c, const qvhist_listing &what, hist_val client, FILE *out)
{
    std::string line = "[";
    stmt q(c, sql_selected_units, {what.since, client});
    bool first = true;
    while (q.row()) {
        line += first ? "\n  " : ",\n  ";
        first = false;
        json_unit(line, q);
        if (fputs(line.c_str(), out) == EOF)
            return true; // the reader went away: nothing more to say
        line.clear();
    }
    line += first ? "]\n" : "\n]\n";
    (void)fputs(line.c_str(), out);
    return !c->failed();
}

// Prints the selected units; false when the file could not be read.
bool print_units(const conn_ptr &c, const qvhist_listing &what, hist_val client, FILE *out)
{
    // TRANSLATORS: the titles of the columns of --history's table (in capitals
    // in English).
    const std::string host_title = _("HOST");
    size_t host_w = width_of(host_title);
    {
        stmt q(c, sql_selected_clients, {client});
        while (q.row())
            host_w = std::max(host_w, width_of(qv_text_printable(q.text(0))));
    }
    std::string line;
    if (what.csv)
        csv_units_heading(line);
    else
        line = pad(host_title, host_w) + "  " + pad(_("STARTED"), 16) + "  " +
               pad(_("FINISHED"), 16) + "  " + pad(_("TIME"), 10, true) + "  " +
               pad(_("ENDED"), 11) + "  " + _("ACCOUNT") + "\n";
    (void)fputs(line.c_str(), out);
    local_times times;
    stmt q(c, sql_selected_units, {what.since, client});
    while (q.row()) {
        line.clear();
        if (what.csv) {
            csv_unit(line, q, times);
        } else {
            const char *ended = q.text(10);
            line = pad(qv_text_printable(q.text(0)), host_w) + "  " +
                   pad(minutes(times, q.i64(3)), 16) + "  " + pad(minutes(times, q.i64(4)), 16) +
                   "  " +
                   pad(q.null(5) ? "\u2014" : qv_text_duration(q.real(5), QV_DURATION_MEASURED), 10,
                       true) +
                   "  " + pad(ended_text(ended), 11) + "  " + qv_text_printable(q.text(2));
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            line += '\n';
        }
        if (fputs(line.c_str(), out) == EOF)
            return true; // the reader went away (a pager quit): nothing more to say
    }
    return !c->failed();
}

} // namespace

int qvhist_list_units(const qvhist_listing &what, FILE *out, FILE *err)
{
    const std::string path = what.path.empty() ? qvhist_default_path() : what.path;
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
        complain(err, text_printf(_("no work-unit history at %s"), path.c_str()));
        return 1;
    }
    sqlite3 *raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    auto c = std::make_shared<conn>(raw, path);
    if (rc != SQLITE_OK) {
        complain(err, text_printf(_("cannot read %s: %s"), path.c_str(), sqlite3_errstr(rc)));
        return 1;
    }
    sqlite3_busy_timeout(raw, 2000);
    c->exec("BEGIN"); // one picture of the file, whatever a running instance writes meanwhile
    int version = -1;
    {
        stmt q(c, "PRAGMA user_version");
        if (q.row())
            version = static_cast<int>(q.i64(0));
    }
    if (c->failed()) {
        complain_read(err, c);
        return 1;
    }
    if (version < 1 || version > schema_version) {
        complain(err,
                 text_printf(_("%s has schema version %d; this quorvane reads versions 1 to %d"),
                             path.c_str(), version, schema_version));
        return 1;
    }
    hist_val client = what.client.empty() ? hist_val(nullptr) : hist_val(what.client);
    if (!what.client.empty()) {
        stmt q(c, "SELECT EXISTS(SELECT 1 FROM clients WHERE hostname = ?1 OR seticmd = ?1)",
               {client});
        if (q.row() && q.i64(0) == 0) {
            complain(err,
                     text_printf(_("no client '%s' in the history at %s"),
                                 qv_text_printable(what.client.c_str()).c_str(), path.c_str()));
            return 2;
        }
    }
    if (!c->failed() &&
        (what.json ? print_units_json(c, what, client, out) : print_units(c, what, client, out)) &&
        fflush(out) == 0)
        return 0;
    if (c->failed())
        complain_read(err, c);
    return 1;
}
