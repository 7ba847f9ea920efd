// The CSV export: every client's figures and every recorded unit, written
// to one file that replaces the old one atomically.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

namespace
{

// One CSV field from outside text: quoted when it needs it, and a text that
// a spreadsheet would take for a formula is led by an apostrophe.
void csv_text(std::string &out, const char *text)
{
    std::string t = text_or_empty(text);
    if (!t.empty() && strchr("=+-@\t\r", t[0]) != nullptr)
        t.insert(0, 1, '\''); // not insert(0, "'"): GCC 12 takes that for an overlapping copy
    if (t.find_first_of(",\"\r\n") == std::string::npos && t.find('\'') != 0) {
        out += t;
        return;
    }
    out += '"';
    for (char ch : t) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
}

void csv_number(std::string &out, double v, int decimals)
{
    (void)qv_machine_number(out, v, decimals); // a number that is not finite stays empty
}

// A local time as "2026-12-16 03:40:00", or nothing for 0.
void csv_time(std::string &out, gint64 t)
{
    if (t != 0)
        out += qv_text_date_time(static_cast<time_t>(t));
}

// The statistics, one line per client of the table.
void csv_statistics(std::string &out)
{
    out += "Statistics\r\nhost,command,units in 7 days,units per day,mean time per unit (s),"
           "last unit finished,total units,CPU hours\r\n";
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        qvhist_stats_t s;
        qvhist_client_stats(i, &s);
        csv_text(out, c->hostname);
        out += ',';
        csv_text(out, c->seticmd);
        out += ',' + std::to_string(s.units_7d) + ',';
        if (s.units_per_day >= 0)
            csv_number(out, s.units_per_day, 2);
        out += ',';
        if (s.mean_unit >= 0)
            csv_number(out, s.mean_unit, 0);
        out += ',';
        csv_time(out, s.last_finished);
        out += ',';
        if (s.totals_known) {
            out += std::to_string(s.total_units) + ',';
            csv_number(out, s.cpu_hours, 3);
        } else {
            out += ',';
        }
        out += "\r\n";
    }
}

const char *const sql_all_units =
    "SELECT c.hostname, c.seticmd, u.account, u.started, u.finished, u.wall, u.source,"
    " u.recdate, u.coords, u.basefreq, u.ended FROM units u JOIN clients c ON c.id = u.client"
    " ORDER BY u.id";

// Every recorded unit, oldest first.
void csv_units(std::string &out)
{
    out += "\r\nWork units\r\nhost,command,account,started,finished,wall time (s),source,"
           "recorded on,sky coordinates,base frequency,ended\r\n";
    sqlite3_stmt *q = query(sql_all_units, {});
    while (q != nullptr && next_row(q)) {
        for (int col : {0, 1, 2}) {
            csv_text(out, reinterpret_cast<const char *>(sqlite3_column_text(q, col)));
            out += ',';
        }
        csv_time(out, sqlite3_column_int64(q, 3));
        out += ',';
        csv_time(out, sqlite3_column_int64(q, 4));
        out += ',';
        if (sqlite3_column_type(q, 5) != SQLITE_NULL)
            csv_number(out, sqlite3_column_double(q, 5), 0);
        for (int col : {6, 7, 8, 9, 10}) {
            out += ',';
            csv_text(out, reinterpret_cast<const char *>(sqlite3_column_text(q, col)));
        }
        out += "\r\n";
    }
    if (q != nullptr)
        sqlite3_reset(q);
}

} // namespace

// Writes the statistics of every client and every recorded unit to a CSV
// file, replacing it atomically: 0, or 1 with *error set (g_free it).
qv_rc qvhist_export_csv(const char *path, char **error)
{
    std::string out;
    csv_statistics(out);
    csv_units(out);
    GError *err = nullptr;
    if (!g_file_set_contents_full(path, out.data(), static_cast<gssize>(out.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &err)) {
        *error = g_strdup(err->message);
        g_error_free(err);
        return 1;
    }
    return QV_RC_OK;
}
