// The CSV export: every client's figures, every recorded unit and every
// recorded run of exits, to one file that replaces the old one atomically.
//
// The figures (one line a client) are read at once on the main loop. The
// units and exits, which grow with the years, are streamed by a thread of
// their own through a connection of its own, straight into a temporary file
// beside the target: memory stays flat whatever the size, the window goes on
// answering, the export can be cancelled, and the file is renamed over the
// old one only once it is complete. Numbers are written for machines (a
// point, whatever the locale; nothing for a number that is not finite), and
// local times are worked out once per day of data, not once per timestamp.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

namespace
{

void csv_number(std::string &out, double v, int decimals)
{
    (void)qv_machine_number(out, v, decimals); // a number that is not finite stays empty
}

gint64 floor_div(gint64 a, gint64 b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// The UTC offset of local time at t, in seconds; false when not known.
bool offset_at(gint64 t, long *offset)
{
    auto tt = static_cast<time_t>(t);
    struct tm tm {
    };
    if (localtime_r(&tt, &tm) == nullptr)
        return false;
    *offset = tm.tm_gmtoff;
    return true;
}

// Year, month and day of a count of days since 1970-01-01 (proleptic
// Gregorian calendar).
void civil_from_days(gint64 z, gint64 *y, unsigned *m, unsigned *d)
{
    z += 719468;
    const gint64 era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<gint64>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// One client's figures as a line of the statistics.
void csv_figures(std::string &out, const qvhist_stats_t &s, local_times &times)
{
    out += std::to_string(s.units_7d) + ',';
    if (s.units_per_day >= 0)
        csv_number(out, s.units_per_day, 2);
    out += ',';
    if (s.mean_unit >= 0)
        csv_number(out, s.mean_unit, 0);
    out += ',';
    times.append(out, s.last_finished);
    out += ',';
    if (s.totals_known) {
        out += std::to_string(s.total_units) + ',';
        csv_number(out, s.cpu_hours, 3);
    } else {
        out += ',';
    }
    out += "\r\n";
}

// The statistics, one line per client of this computer; with other
// computers (fleet not null), a first column says whose, and their clients
// follow.
void csv_statistics(std::string &out, const qvhist_fleet_export *fleet)
{
    out += "Statistics\r\n";
    if (fleet != nullptr)
        out += "computer,";
    out += "host,command,units in 7 days,units per day,mean time per unit (s),"
           "last unit finished,total units,CPU hours\r\n";
    local_times times;
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0)
            continue; // a copy: its own computer's figures follow
        qvhist_stats_t s;
        qvhist_client_stats(i, &s);
        if (fleet != nullptr) {
            csv_text(out, fleet->here.c_str());
            out += ',';
        }
        csv_text(out, c->hostname);
        out += ',';
        csv_text(out, c->seticmd);
        out += ',';
        csv_figures(out, s, times);
    }
    if (fleet == nullptr)
        return;
    for (const qvhist_other_figures &o : fleet->others) {
        for (const std::string *text : {&o.computer, &o.host, &o.command}) {
            csv_text(out, text->c_str());
            out += ',';
        }
        csv_figures(out, o.stats, times);
    }
}

const char *const sql_exits =
    "SELECT c.hostname, c.seticmd, e.cause, e.count, e.at, coalesce(e.last_at, e.at)"
    " FROM exits e JOIN clients c ON c.id = e.client ORDER BY e.id";

// One export: what the main loop prepared, and how far the thread has come.
struct export_job {
    unsigned id = 0;
    std::string path;
    std::string head;    // the statistics
    std::string db_path; // "" when history is off: no units to read
    std::string tmp;     // the file written, renamed to path once complete
    FILE *file = nullptr;
    std::atomic<bool> cancel{false};
    std::atomic<long long> done_rows{0}, all_rows{1};
    int how = QVHIST_EXPORT_DONE;
    std::string error;
    qvhist_export_done_fn done = nullptr;
    void *data = nullptr;
    std::thread thread;
};

// The exports under way, by number; only the main loop touches it.
std::map<unsigned, std::unique_ptr<export_job>> jobs;
unsigned next_job = 1;

bool put(FILE *f, const std::string &s)
{
    return fwrite(s.data(), 1, s.size(), f) == s.size();
}

// Streams the units and exits of the database into f.
bool stream_rows(export_job &job, FILE *f)
{
    std::string buf = "\r\nWork units\r\n";
    csv_units_heading(buf);
    if (!put(f, buf))
        return false;
    if (job.db_path.empty())
        return put(f, "\r\nExits\r\nhost,command,cause,times,first,last\r\n");
    sqlite3 *raw = nullptr;
    int rc =
        sqlite3_open_v2(job.db_path.c_str(), &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    auto c = std::make_shared<conn>(raw, job.db_path);
    if (rc != SQLITE_OK) {
        job.error = text_printf(_("cannot read %s: %s"), job.db_path.c_str(), sqlite3_errstr(rc));
        return false;
    }
    sqlite3_busy_timeout(raw, 1000);
    // One read transaction for both tables: a consistent picture.
    c->exec("BEGIN");
    gint64 last_unit = 0;
    gint64 last_exit = 0;
    {
        stmt q(c, "SELECT (SELECT max(id) FROM units), (SELECT max(id) FROM exits)");
        if (q.row()) {
            last_unit = q.i64(0);
            last_exit = q.i64(1);
        }
    }
    job.all_rows = std::max<long long>(1, last_unit + last_exit);
    local_times times;
    {
        stmt q(c, sql_units);
        while (!job.cancel && q.row()) {
            buf.clear();
            csv_unit(buf, q, times);
            if (!put(f, buf))
                return false;
            job.done_rows = q.i64(11);
        }
    }
    buf = "\r\nExits\r\nhost,command,cause,times,first,last\r\n";
    if (!put(f, buf))
        return false;
    {
        stmt q(c, sql_exits);
        for (long long n = 0; !job.cancel && q.row(); n++) {
            buf.clear();
            for (int col : {0, 1, 2}) {
                csv_text(buf, q.text(col));
                buf += ',';
            }
            buf += std::to_string(q.i64(3)) + ',';
            times.append(buf, q.i64(4));
            buf += ',';
            times.append(buf, q.i64(5));
            buf += "\r\n";
            if (!put(f, buf))
                return false;
            job.done_rows = last_unit + n;
        }
    }
    if (c->failed()) {
        job.error =
            text_printf(_("cannot read %s: %s"), job.db_path.c_str(), c->failed().message.c_str());
        return false;
    }
    return true;
}

// Makes the temporary file beside the target: false with job.error.
bool open_file(export_job &job)
{
    job.tmp = job.path + ".XXXXXX";
    int fd = g_mkstemp_full(job.tmp.data(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        job.error = strerror(errno);
        return false;
    }
    job.file = fdopen(fd, "w");
    if (job.file == nullptr) {
        job.error = strerror(errno);
        close(fd);
        (void)unlink(job.tmp.c_str());
        return false;
    }
    return true;
}

// Writes the whole file (in the export's thread, or the caller's) into the
// temporary file, renamed over the target once complete.
void write_export(export_job &job)
{
    FILE *f = job.file;
    job.file = nullptr;
    bool ok = put(f, job.head) && stream_rows(job, f);
    int err = ok ? 0 : errno;
    if (ok && (fflush(f) != 0 || fsync(fileno(f)) != 0)) {
        ok = false;
        err = errno;
    }
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && !job.cancel && rename(job.tmp.c_str(), job.path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok || job.cancel) {
        (void)unlink(job.tmp.c_str());
        if (job.cancel) {
            job.how = QVHIST_EXPORT_CANCELLED;
        } else {
            job.how = QVHIST_EXPORT_FAILED;
            if (job.error.empty())
                job.error = strerror(err != 0 ? err : EIO);
        }
        return;
    }
    job.done_rows = job.all_rows.load();
}

gboolean job_finished(gpointer data)
{
    auto it = jobs.find(GPOINTER_TO_UINT(data));
    if (it == jobs.end())
        return G_SOURCE_REMOVE; // stopped as the history closed
    std::unique_ptr<export_job> job = std::move(it->second);
    jobs.erase(it);
    job->thread.join();
    if (job->done != nullptr)
        job->done(job->how, job->error.c_str(), job->data);
    return G_SOURCE_REMOVE;
}

// What the main loop prepares for an export.
std::unique_ptr<export_job> new_job(const char *path, const qvhist_fleet_export *fleet)
{
    auto job = std::make_unique<export_job>();
    job->path = path;
    csv_statistics(job->head, fleet);
    if (qvhist_active() != 0)
        job->db_path = qvhist_path();
    return job;
}

} // namespace

namespace qvhist_internal
{

void local_times::append(std::string &out, gint64 t)
{
    if (t == 0)
        return;
    if (t < lo_ || t >= hi_) {
        long off = 0;
        if (!offset_at(t, &off)) {
            out += qv_text_date_time(static_cast<time_t>(t));
            return;
        }
        // The whole UTC day at one offset (nearly every day): kept for it.
        const gint64 day0 = floor_div(t, day_s) * day_s;
        long first = 0;
        long last = 0;
        bool whole_day = offset_at(day0, &first) && offset_at(day0 + day_s - 1, &last) &&
                         first == off && last == off;
        lo_ = whole_day ? day0 : t;
        hi_ = whole_day ? day0 + day_s : t + 1;
        offset_ = off;
    }
    const gint64 local = t + offset_;
    const gint64 days = floor_div(local, day_s);
    const gint64 secs = local - days * day_s;
    gint64 y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, &y, &m, &d);
    char buf[48];
    (void)snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m,
                   d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                   static_cast<int>(secs % 60));
    out += buf;
}

// One CSV field from outside text, as valid UTF-8 (what is not is replaced,
// as everywhere): quoted when it needs it, and a text that a spreadsheet
// would take for a formula is led by an apostrophe.
void csv_text(std::string &out, const char *text)
{
    std::string t = qv_text_valid(text); // bytes that are not UTF-8 replaced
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

const char *const sql_units =
    "SELECT c.hostname, c.seticmd, u.account, u.started, u.finished, u.wall, u.source,"
    " u.recdate, u.coords, u.basefreq, u.ended, u.id FROM units u JOIN clients c"
    " ON c.id = u.client ORDER BY u.id";

void csv_units_heading(std::string &out)
{
    out += "host,command,account,started,finished,wall time (s),source,"
           "recorded on,sky coordinates,base frequency,ended\r\n";
}

void csv_unit(std::string &out, const stmt &q, local_times &times)
{
    for (int col : {0, 1, 2}) {
        csv_text(out, q.text(col));
        out += ',';
    }
    times.append(out, q.i64(3));
    out += ',';
    times.append(out, q.i64(4));
    out += ',';
    if (!q.null(5))
        csv_number(out, q.real(5), 0);
    for (int col : {6, 7, 8, 9, 10}) {
        out += ',';
        csv_text(out, q.text(col));
    }
    out += "\r\n";
}

void csv_unit(std::string &out, const qvhist_unit_row &u, local_times &times)
{
    for (const std::string *text : {&u.host, &u.command, &u.account}) {
        csv_text(out, text->c_str());
        out += ',';
    }
    times.append(out, u.started);
    out += ',';
    times.append(out, u.finished);
    out += ',';
    if (u.has_wall)
        csv_number(out, u.wall, 0);
    for (const std::string *text : {&u.source, &u.recorded_on, &u.coords, &u.base_freq}) {
        out += ',';
        csv_text(out, text->c_str());
    }
    out += ',';
    if (u.has_ended)
        csv_text(out, u.ended.c_str());
    out += "\r\n";
}

void stop_exports()
{
    for (auto &[id, job] : jobs) {
        job->cancel = true;
        job->thread.join();
    }
    jobs.clear();
}

} // namespace qvhist_internal

qv_rc qvhist_export_csv(const char *path, char **error, const qvhist_fleet_export *fleet)
{
    std::unique_ptr<export_job> job = new_job(path, fleet);
    if (open_file(*job))
        write_export(*job);
    else
        job->how = QVHIST_EXPORT_FAILED;
    if (job->how == QVHIST_EXPORT_DONE)
        return QV_RC_OK;
    *error = g_strdup(job->error.c_str());
    return 1;
}

unsigned qvhist_export_start(const char *path, qvhist_export_done_fn done, void *data, char **error,
                             const qvhist_fleet_export *fleet)
{
    std::unique_ptr<export_job> job = new_job(path, fleet);
    if (!open_file(*job)) {
        *error = g_strdup(job->error.c_str());
        return 0;
    }
    job->id = next_job++;
    job->done = done;
    job->data = data;
    export_job *j = job.get();
    jobs.emplace(j->id, std::move(job));
    j->thread = std::thread([j] {
        write_export(*j);
        g_idle_add(job_finished, GUINT_TO_POINTER(j->id));
    });
    return j->id;
}

double qvhist_export_progress(unsigned job)
{
    auto it = jobs.find(job);
    if (it == jobs.end())
        return -1;
    const export_job &j = *it->second;
    return std::min(1.0, static_cast<double>(j.done_rows) / static_cast<double>(j.all_rows));
}

void qvhist_export_cancel(unsigned job)
{
    auto it = jobs.find(job);
    if (it != jobs.end())
        it->second->cancel = true;
}
