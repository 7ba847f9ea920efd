// The recorded units for the command line (`quorvane --history`): read
// straight from the file through a read-only connection, so that it works
// with or without a running instance and never changes the file; printed as
// aligned text for people or, with --csv, as the export's table of units,
// line for line. The same printing serves units an engine read from its
// file for another computer (read in pages by id, so that no answer grows
// with the years).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

namespace
{

const char *const sql_selected_units =
    "SELECT c.hostname, c.seticmd, u.account, u.started, u.finished, u.wall, u.source,"
    " u.recdate, u.coords, u.basefreq, u.ended, u.id FROM units u JOIN clients c"
    " ON c.id = u.client WHERE u.started >= ?1 AND (?2 IS NULL OR c.hostname = ?2"
    " OR c.seticmd = ?2) AND u.id > ?3 ORDER BY u.id LIMIT ?4";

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
std::string ended_text(const qvhist_unit_row &u)
{
    if (!u.has_ended)
        return _("in progress");
    const char *ended = u.ended.c_str();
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

std::string read_failure(const conn_ptr &c)
{
    return text_printf(_("cannot read %s: %s"), c->path().c_str(), c->failed().message.c_str());
}

// One unit as a JSON object: what the aligned text shows, for machines.
// Times are ISO 8601 with their offset, the time worked is seconds; what is
// not known yet (a unit in progress) is null.
void json_unit(std::string &out, const qvhist_unit_row &u)
{
    out += "{\"host\": ";
    qv_machine_json_string(out, u.host.c_str());
    out += ", \"started\": ";
    if (u.started != 0)
        qv_machine_json_string(out, qv_machine_time(static_cast<time_t>(u.started)).c_str());
    else
        out += "null";
    out += ", \"finished\": ";
    if (u.finished != 0)
        qv_machine_json_string(out, qv_machine_time(static_cast<time_t>(u.finished)).c_str());
    else
        out += "null";
    out += ", \"time\": ";
    if (!u.has_wall || !qv_machine_number(out, u.wall, 0))
        out += "null";
    out += ", \"ended\": ";
    if (u.has_ended)
        qv_machine_json_string(out, u.ended.c_str());
    else
        out += "null";
    out += ", \"account\": ";
    qv_machine_json_string(out, u.account.c_str());
    out += "}";
}

// One unit of sql_selected_units as a row.
qvhist_unit_row row_of(const stmt &q)
{
    qvhist_unit_row u;
    u.host = text_or_empty(q.text(0));
    u.command = text_or_empty(q.text(1));
    u.account = text_or_empty(q.text(2));
    u.started = q.i64(3);
    u.finished = q.i64(4);
    u.has_wall = !q.null(5);
    u.wall = q.real(5);
    u.source = text_or_empty(q.text(6));
    u.recorded_on = text_or_empty(q.text(7));
    u.coords = text_or_empty(q.text(8));
    u.base_freq = text_or_empty(q.text(9));
    u.has_ended = !q.null(10);
    u.ended = text_or_empty(q.text(10));
    u.id = q.i64(11);
    return u;
}

// The file opened for a listing, in one read transaction: 0, or 1 (or 2
// for a client it does not know) with *why.
int open_listing(const qvhist_listing &what, conn_ptr *out, std::string *why)
{
    const std::string path = what.path.empty() ? qvhist_default_path() : what.path;
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
        *why = text_printf(_("no work-unit history at %s"), path.c_str());
        return 1;
    }
    sqlite3 *raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    auto c = std::make_shared<conn>(raw, path);
    if (rc != SQLITE_OK) {
        *why = text_printf(_("cannot read %s: %s"), path.c_str(), sqlite3_errstr(rc));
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
        *why = read_failure(c);
        return 1;
    }
    if (version < 1 || version > schema_version) {
        *why = text_printf(_("%s has schema version %d; this quorvane reads versions 1 to %d"),
                           path.c_str(), version, schema_version);
        return 1;
    }
    if (!what.client.empty()) {
        stmt q(c, "SELECT EXISTS(SELECT 1 FROM clients WHERE hostname = ?1 OR seticmd = ?1)",
               {what.client});
        if (q.row() && q.i64(0) == 0) {
            *why = text_printf(_("no client '%s' in the history at %s"),
                               qv_text_printable(what.client.c_str()).c_str(), path.c_str());
            return 2;
        }
    }
    if (c->failed()) {
        *why = read_failure(c);
        return 1;
    }
    *out = c;
    return 0;
}

hist_val client_of(const qvhist_listing &what)
{
    return what.client.empty() ? hist_val(nullptr) : hist_val(what.client);
}

// The labels of the clients the listing selects.
std::vector<std::string> selected_hosts(const conn_ptr &c, const qvhist_listing &what)
{
    std::vector<std::string> hosts;
    stmt q(c, sql_selected_clients, {client_of(what)});
    while (q.row())
        hosts.emplace_back(text_or_empty(q.text(0)));
    return hosts;
}

} // namespace

struct qvhist_unit_printer::state {
    qvhist_listing what;
    FILE *out = nullptr;
    size_t host_w = 0;
    bool first = true;
    bool gone = false; // the reader went away (a pager quit)
    local_times times;
};

qvhist_unit_printer::qvhist_unit_printer(const qvhist_listing &what, FILE *out,
                                         const std::vector<std::string> &hosts)
    : s_(std::make_unique<state>())
{
    s_->what = what;
    s_->out = out;
    // TRANSLATORS: the titles of the columns of --history's table (in capitals
    // in English).
    const std::string host_title = _("HOST");
    s_->host_w = width_of(host_title);
    for (const std::string &h : hosts)
        s_->host_w = std::max(s_->host_w, width_of(qv_text_printable(h.c_str())));
    std::string line;
    if (what.json)
        line = "[";
    else if (what.csv)
        csv_units_heading(line);
    else
        line = pad(host_title, s_->host_w) + "  " + pad(_("STARTED"), 16) + "  " +
               pad(_("FINISHED"), 16) + "  " + pad(_("TIME"), 10, true) + "  " +
               pad(_("ENDED"), 11) + "  " + _("ACCOUNT") + "\n";
    if (!what.json)
        (void)fputs(line.c_str(), out);
}

qvhist_unit_printer::~qvhist_unit_printer() = default;

bool qvhist_unit_printer::put(const qvhist_unit_row &u)
{
    if (s_->gone)
        return false;
    std::string line;
    if (s_->what.json) {
        line = s_->first ? "[\n  " : ",\n  ";
        json_unit(line, u);
    } else if (s_->what.csv) {
        csv_unit(line, u, s_->times);
    } else {
        line =
            pad(qv_text_printable(u.host.c_str()), s_->host_w) + "  " +
            pad(minutes(s_->times, u.started), 16) + "  " +
            pad(minutes(s_->times, u.finished), 16) + "  " +
            pad(u.has_wall ? qv_text_duration(u.wall, QV_DURATION_MEASURED) : "\u2014", 10, true) +
            "  " + pad(ended_text(u), 11) + "  " + qv_text_printable(u.account.c_str());
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        line += '\n';
    }
    s_->first = false;
    if (fputs(line.c_str(), s_->out) == EOF)
        s_->gone = true;
    return !s_->gone;
}

bool qvhist_unit_printer::finish()
{
    if (s_->what.json && !s_->gone)
        (void)fputs(s_->first ? "[]\n" : "\n]\n", s_->out);
    return fflush(s_->out) == 0;
}

int qvhist_read_units(const qvhist_listing &what, gint64 after, int limit,
                      std::vector<qvhist_unit_row> *rows, bool *more,
                      std::vector<std::string> *hosts, std::string *why)
{
    rows->clear();
    *more = false;
    conn_ptr c;
    const int rc = open_listing(what, &c, why);
    if (rc != 0)
        return rc;
    if (hosts != nullptr)
        *hosts = selected_hosts(c, what);
    const gint64 asked = limit > 0 ? static_cast<gint64>(limit) + 1 : -1;
    stmt q(c, sql_selected_units, {what.since, client_of(what), after, asked});
    while (q.row()) {
        if (limit > 0 && rows->size() == static_cast<size_t>(limit)) {
            *more = true;
            break;
        }
        rows->push_back(row_of(q));
    }
    if (c->failed()) {
        rows->clear();
        *more = false;
        *why = read_failure(c);
        return 1;
    }
    return 0;
}

int qvhist_list_units(const qvhist_listing &what, FILE *out, FILE *err)
{
    conn_ptr c;
    std::string why;
    const int rc = open_listing(what, &c, &why);
    if (rc != 0) {
        complain(err, why);
        return rc;
    }
    const std::vector<std::string> hosts = selected_hosts(c, what);
    if (c->failed()) {
        complain(err, read_failure(c));
        return 1;
    }
    qvhist_unit_printer printer(what, out, hosts);
    {
        stmt q(c, sql_selected_units, {what.since, client_of(what), gint64{0}, gint64{-1}});
        while (q.row())
            if (!printer.put(row_of(q)))
                return fflush(out) == 0 ? 0 : 1; // the reader went away: nothing more to say
    }
    const bool written = printer.finish();
    if (c->failed()) {
        complain(err, read_failure(c));
        return 1;
    }
    return written ? 0 : 1;
}
