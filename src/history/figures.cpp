// Figures drawn from the history: the time left for a client's current unit
// (from its own progress and its past units), the progress text, and the
// per-client statistics with their per-day counts.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "history/db.h"
#include "history/history.h"

using namespace qvhist_internal;

double qvhist_internal::covered(double pct_first, double pct_end)
{
    if (pct_first < 0 || pct_end < pct_first)
        return 0;
    return pct_end - pct_first;
}

namespace
{

// The client's rate in seconds per percent of a unit, or < 0 when not known:
// from this unit's own progress, leaning on the past units while this one has
// covered little.
double rate_of(const hist_client &h)
{
    const hist_unit &u = h.unit;
    double cov = covered(u.pct_first, u.pct_last);
    double cur = -1;
    if (cov > 0 && u.mono_last > u.mono_first)
        cur = static_cast<double>(u.mono_last - u.mono_first) / usec / cov;
    const client_ref &r = *h.ref;
    double past = r.past_pct >= min_covered ? r.past_wall / r.past_pct : -1;
    if (past < 0)
        return cov >= min_covered ? cur : -1;
    if (cur < 0)
        return past;
    double w = std::min(1.0, cov / 10.0); // this unit's own rate counts fully after 10%
    return w * cur + (1 - w) * past;
}

} // namespace

namespace
{

// The units of clients whose history another process keeps, by serial.
struct followed_unit {
    bool open;
    double pct;
    double left;
    gint64 at;      // when it was said (qvhist_mono_clock)
    double elapsed; // the unit's work time then, in seconds; -1: not said
    gint64 work_at; // the client's work clock then (work_us)
};
std::unordered_map<unsigned, followed_unit> followed;

const followed_unit *followed_of(const qv_client_t *c)
{
    auto it = followed.find(c->serial);
    return it == followed.end() ? nullptr : &it->second;
}

} // namespace

void qvhist_follow_unit(unsigned serial, int open, double pct, double left, double elapsed)
{
    const qv_client_t *c = client_at(qv_client_find_serial(serial));
    followed[serial] = {open != 0,           pct,     left,
                        qvhist_mono_clock(), elapsed, c != nullptr ? work_us(c) : 0};
}

int qvhist_unit_now(int idx, double *pct, double *left)
{
    *pct = -1;
    *left = -1;
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return 0;
    if (const followed_unit *f = followed_of(c)) {
        if (!f->open)
            return 0;
        *pct = f->pct;
        (void)qvhist_time_left(idx, left);
        return 1;
    }
    auto it = hclients.find(c->serial);
    if (it == hclients.end() || !it->second.unit.open)
        return 0;
    *pct = it->second.unit.pct_last;
    if (!qvhist_time_left(idx, left))
        *left = -1;
    return 1;
}

int qvhist_unit_elapsed(int idx, double *seconds)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return 0;
    // A view: what the engine said, grown by the work done since (a
    // suspension adds nothing, as it adds nothing there).
    if (const followed_unit *f = followed_of(c)) {
        if (!f->open || f->elapsed < 0)
            return 0;
        *seconds = f->elapsed + std::max(0.0, static_cast<double>(work_us(c) - f->work_at) / usec);
        return 1;
    }
    auto it = hclients.find(c->serial);
    if (it == hclients.end() || !it->second.unit.open)
        return 0;
    *seconds = std::max(0.0, static_cast<double>(work_us(c) - it->second.unit.started_mono) / usec);
    return 1;
}

// Seconds left for the client's current unit: 1 and *seconds, or 0 when no
// unit is open or nothing is known to estimate from.
int qvhist_time_left(int idx, double *seconds)
{
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return 0;
    if (const followed_unit *f = followed_of(c)) {
        if (!f->open || f->left < 0)
            return 0;
        const double since = static_cast<double>(qvhist_mono_clock() - f->at) / usec;
        *seconds = std::max(0.0, f->left - since);
        return 1;
    }
    auto it = hclients.find(c->serial);
    if (it == hclients.end() || !it->second.unit.open)
        return 0;
    const hist_client &h = it->second;
    double rate = rate_of(h);
    if (rate < 0)
        return 0;
    double pct = std::max(0.0, h.unit.pct_last);
    // Time worked since the last progress point: a suspension leaves the
    // estimate where it stood.
    const gint64 now = work_us(c);
    double since = static_cast<double>(now - h.unit.mono_last) / usec;
    if (h.unit.pct_last < 0)
        since = static_cast<double>(now - h.unit.started_mono) / usec;
    *seconds = std::max(0.0, (100.0 - pct) * rate - since);
    return 1;
}

// "41% · about 4 h 20 min left" for a unit in progress, "41% · time left not
// known yet" before there is anything to go on, "" with no unit open.
void qvhist_progress_text(int idx, char *buf, size_t size)
{
    buf[0] = '\0';
    double pct = -1;
    double unused = -1;
    if (!qvhist_unit_now(idx, &pct, &unused))
        return;
    pct = std::max(0.0, pct);
    char left[64];
    double seconds = 0;
    if (qvhist_time_left(idx, &seconds))
        (void)g_strlcpy(left, qv_text_time_left(seconds).c_str(), sizeof left);
    else
        (void)g_strlcpy(left, _("time left not known yet"), sizeof left);
    // TRANSLATORS: the progress of a unit and the time left ("42% · about 25 min left").
    (void)snprintf(buf, size, _("%.0f%% \u00b7 %s"), std::floor(pct), left);
}

// ---- figures

namespace
{

// The start (seconds since the epoch) of the local day `back` days before
// the one that holds `now`.
gint64 local_day_start(gint64 now, int back)
{
    GDateTime *t = g_date_time_new_from_unix_local(now);
    GDateTime *midnight = g_date_time_new_local(g_date_time_get_year(t), g_date_time_get_month(t),
                                                g_date_time_get_day_of_month(t), 0, 0, 0);
    GDateTime *day = g_date_time_add_days(midnight, -back);
    gint64 start = g_date_time_to_unix(day);
    g_date_time_unref(day);
    g_date_time_unref(midnight);
    g_date_time_unref(t);
    return start;
}

const char *const sql_done_since =
    "SELECT finished FROM units WHERE client = ?1 AND ended = 'done' AND finished >= ?2";
// Each of these is answered from the index, without reading all of a
// client's units.
const char *const sql_last_done = "SELECT finished FROM units WHERE client = ?1"
                                  " AND ended = 'done' ORDER BY finished DESC LIMIT 1";
const char *const sql_older_than =
    "SELECT EXISTS(SELECT 1 FROM units WHERE client = ?1 AND finished < ?2)";
const char *const sql_first_started = "SELECT min(started) FROM units WHERE client = ?1";
const char *const sql_last_totals = "SELECT at, units, cpu_hours FROM totals WHERE client = ?1"
                                    " ORDER BY at DESC, id DESC LIMIT 1";

// Counts the done units of the last 30 days into the periods and days of s.
void count_recent(const conn_ptr &c, gint64 id, gint64 now, qvhist_stats_t *s)
{
    gint64 bounds[QVHIST_DAYS + 1]; // bounds[k] starts day k, oldest first
    for (int k = 0; k < QVHIST_DAYS; k++)
        bounds[k] = local_day_start(now, QVHIST_DAYS - 1 - k);
    bounds[QVHIST_DAYS] = G_MAXINT64;
    stmt q(c, sql_done_since, {id, std::min(bounds[0], now - 30 * day_s)});
    while (q.row()) {
        gint64 t = q.i64(0);
        s->units_24h += t > now - day_s;
        s->units_7d += t > now - 7 * day_s;
        s->units_30d += t > now - 30 * day_s;
        for (int k = 0; k < QVHIST_DAYS; k++)
            if (t >= bounds[k] && t < bounds[k + 1])
                s->per_day[k]++;
    }
}

// The figures that come from the whole record of one client.
void count_all(const conn_ptr &c, gint64 id, gint64 now, qvhist_stats_t *s)
{
    {
        stmt q(c, sql_last_done, {id});
        if (q.row())
            s->last_finished = q.i64(0);
    }
    // Units per day over the last week, or over the time recorded when that
    // is shorter (but at least a day: no wild guess from one hour).
    double span = 7.0;
    bool older = false;
    {
        stmt q(c, sql_older_than, {id, now - 7 * day_s});
        older = q.row() && q.i64(0) != 0;
    }
    if (!older) { // all recorded within the week: few rows to look at
        stmt q(c, sql_first_started, {id});
        if (q.row() && !q.null(0))
            span = static_cast<double>(now - q.i64(0)) / day_s;
        else
            span = -1; // nothing recorded
    }
    if (span >= 0)
        s->units_per_day = s->units_7d / std::clamp(span, 1.0, 7.0);
    stmt q(c, sql_last_totals, {id});
    if (q.row()) {
        s->totals_known = 1;
        s->totals_at = q.i64(0);
        s->total_units = static_cast<int>(q.i64(1));
        s->cpu_hours = q.real(2);
    }
}

} // namespace

// The figures of client idx from the history (and, for the time per unit,
// from this run's units when history is off).
qv_rc qvhist_client_stats(int idx, qvhist_stats_t *s)
{
    *s = qvhist_stats_t{};
    s->units_per_day = -1;
    s->mean_unit = -1;
    const qv_client_t *c = client_at(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    if (c->computer != 0)
        return QV_RC_OK; // a copy: its units are in its own computer's history
    auto it = hclients.find(c->serial);
    if (it != hclients.end() && it->second.ref->past_pct >= min_covered)
        s->mean_unit = it->second.ref->past_wall / it->second.ref->past_pct * 100;
    conn_ptr db = reader();
    if (!db)
        return qvhist_active() ? static_cast<qv_rc>(QV_RC_HISTORY_UNAVAILABLE)
                               : static_cast<qv_rc>(QV_RC_NO_HISTORY);
    bool exact = false;
    gint64 id =
        find_client(db, c->serial, text_or_empty(c->hostname), text_or_empty(c->seticmd), &exact);
    if (id != 0 && !db->failed()) {
        gint64 now = wall_s();
        qvhist_stats_t got = *s;
        count_recent(db, id, now, &got);
        count_all(db, id, now, &got);
        // The recorded past, as the time left uses it from the next unit on.
        double wall = 0;
        double pct = 0;
        load_past(db, id, &wall, &pct);
        got.mean_unit = pct >= min_covered ? wall / pct * 100 : -1;
        if (!db->failed())
            *s = got;
    }
    return finish_read(db);
}

qvhist_stats_t qvhist_stats_sum(const std::vector<qvhist_stats_t> &each)
{
    qvhist_stats_t sum{};
    sum.units_per_day = -1;
    sum.mean_unit = -1;
    double weighted = 0;
    double weight = 0;
    double plain = 0;
    int means = 0;
    for (const qvhist_stats_t &s : each) {
        sum.units_24h += s.units_24h;
        sum.units_7d += s.units_7d;
        sum.units_30d += s.units_30d;
        for (int k = 0; k < QVHIST_DAYS; k++)
            sum.per_day[k] += s.per_day[k];
        if (s.units_per_day >= 0)
            sum.units_per_day = std::max(0.0, sum.units_per_day) + s.units_per_day;
        if (s.mean_unit >= 0) {
            weighted += s.mean_unit * s.units_7d;
            weight += s.units_7d;
            plain += s.mean_unit;
            means++;
        }
        sum.last_finished = std::max(sum.last_finished, s.last_finished);
        if (s.totals_known != 0) {
            sum.totals_known = 1;
            sum.total_units += s.total_units;
            sum.cpu_hours += s.cpu_hours;
            sum.totals_at = std::max(sum.totals_at, s.totals_at);
        }
    }
    if (weight > 0)
        sum.mean_unit = weighted / weight;
    else if (means > 0)
        sum.mean_unit = plain / means;
    return sum;
}
