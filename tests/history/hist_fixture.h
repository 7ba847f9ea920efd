// What the history tests share: a driven wall and monotonic clock, a
// temporary folder for the database, a client's console output fed line by
// line through the real parser, and a second connection that reads what was
// recorded.
#ifndef HIST_FIXTURE_H
#define HIST_FIXTURE_H

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "history/history.h"

namespace hist_test
{

// 2026-12-10 12:00:00 UTC: the wall clock's start in every test.
constexpr gint64 start_wall = 1796904000;

inline gint64 wall_us = start_wall * G_USEC_PER_SEC;
inline gint64 mono_us = 1000 * G_USEC_PER_SEC;

inline gint64 fake_wall()
{
    return wall_us;
}
inline gint64 fake_mono()
{
    return mono_us;
}

// Moves both clocks on.
inline void advance(double seconds)
{
    auto d = static_cast<gint64>(seconds * G_USEC_PER_SEC);
    wall_us += d;
    mono_us += d;
}

inline void use_fake_clocks()
{
    wall_us = start_wall * G_USEC_PER_SEC;
    mono_us = 1000 * G_USEC_PER_SEC;
    qvhist_wall_clock = fake_wall;
    qvhist_mono_clock = fake_mono;
}

// A fresh temporary folder; removed by remove_tree.
inline std::string make_temp_dir()
{
    gchar *d = g_dir_make_tmp("qvhist-XXXXXX", nullptr);
    std::string dir = d;
    g_free(d);
    return dir;
}

inline void remove_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Feeds lines of console output to client idx, `gap` seconds apart.
inline void feed(int idx, const std::vector<std::string> &lines, double gap = 1.0)
{
    for (const auto &l : lines) {
        advance(gap);
        char buf[QV_LINE_MAX + 1];
        snprintf(buf, sizeof buf, "%s", l.c_str());
        parse_line(buf, idx);
    }
}

// The start of a unit as the client prints it: download, data lines.
inline std::vector<std::string> unit_start(const std::string &source = "Arecibo Radio Observatory")
{
    return {"Getting data - connecting to server.",
            "Receiving data: 180 KB",
            "All data received.",
            "Data Info:",
            "Sky coordinates: 12.345 RA, 4.50 Dec",
            "Recorded on: 2451234.56789 (Mon Mar 01 01:38:03 1999)",
            "Source: " + source,
            "Base Frequency: 1.418945312 GHz",
            "Doing baseline smoothing."};
}

// Progress lines from `from` to `to` percent in `steps` steps.
inline std::vector<std::string> progress(double from, double to, int steps)
{
    std::vector<std::string> out;
    for (int i = 1; i <= steps; i++) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.2f%% done", from + (to - from) * i / steps);
        out.push_back(buf);
    }
    return out;
}

// The end of a unit: done, result sent, the totals lines.
inline std::vector<std::string> unit_end(int total_units, double cpu_hours)
{
    char units[64], cpu[64];
    snprintf(units, sizeof units, "Number of work units processed: %d", total_units);
    snprintf(cpu, sizeof cpu, "Total CPU time: %.3f hours", cpu_hours);
    return {"Done with work unit.",
            "Sending result - connecting to server.",
            "Sending data: 2 KB",
            "All data sent.",
            units,
            cpu};
}

// One whole unit: start, ten progress lines `step` seconds apart, end.
inline void whole_unit(int idx, int total_units, double step = 60)
{
    feed(idx, unit_start());
    feed(idx, progress(0, 100, 10), step);
    feed(idx, unit_end(total_units, total_units * 2.5));
}

// Rows of a query on the database at path, each column as text ("NULL"
// for none), read through a connection of its own.
inline std::vector<std::vector<std::string>> db_rows(const std::string &path,
                                                     const std::string &sql)
{
    std::vector<std::vector<std::string>> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); i++) {
                const unsigned char *t = sqlite3_column_text(s, i);
                row.push_back(t ? reinterpret_cast<const char *>(t) : "NULL");
            }
            out.push_back(row);
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Runs SQL on the database at path through a connection of its own.
inline bool db_exec(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

} // namespace hist_test

#endif
