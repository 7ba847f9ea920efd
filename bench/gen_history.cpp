// Writes a work-unit history database as quorvane would have recorded it over
// years of watching a farm of clients, for measuring the program against an
// old, large history (and, with --young, against a history a few days old).
//
//   g++ -O2 -std=c++20 bench/gen_history.cpp -lsqlite3 -o gen_history
//   ./gen_history --out old.db                 # 64 clients, five years
//   ./gen_history --out young.db --young       # the same farm, three days
//
// The file has the first release's schema, statement for statement, its
// user_version and WAL journal mode, and 0600 permissions. What is in it
// follows how the program records (src/history/):
//
// - units: one row per unit as the client worked on it in one process run.
//   A unit is begun when its download ends (pct_start 0) or, after a restart,
//   when the client resumes it from its checkpoint (pct_start the first
//   progress seen). Its row ends "done" (finished, wall, pct_end 100),
//   "stopped" (quorvane quit, or the user stopped the client), "crashed"
//   (the process died), or "unknown": a new unit began before this one's end
//   was seen (finished set), or quorvane itself died with the machine
//   (finished, wall and pct_end NULL, as the next start marks them).
// - exits: one row per process exit while quorvane runs, with the words of
//   the log's crash line ("killed by SIGINT" for a stop by the user,
//   "killed by SIGSEGV", "exit 1", "ssh failed: ..."). One client's machine
//   goes away for months and its ssh command fails every 10 s: the crash
//   loop of --exit-rows rows, in runs of identical causes.
// - totals: one row per totals line, which a client prints after each result
//   it sends; its units and CPU hours grow monotonically per client.
//
// quorvane itself runs in sessions of some days, quit by the user or (now and
// then) killed with the machine; clients are started one second apart at the
// start of each. Rows of the three tables are inserted in time order across
// all clients, as they would have been, so the tables' pages interleave in
// the file as in a real one. The same --seed and --now give the same file.
//
// Fast: one transaction, prepared statements, no journal while writing; the
// file is switched to WAL (as the program leaves it) at the end.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace
{

// The schema of the first release (user_version 1): the program brings it up
// to date on its first start, as it would a user's file.
const char *const schema_sql =
    "CREATE TABLE clients(id INTEGER PRIMARY KEY, hostname TEXT NOT NULL,"
    " seticmd TEXT NOT NULL);"
    "CREATE TABLE units(id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id), account TEXT,"
    " started INTEGER NOT NULL, finished INTEGER, wall REAL,"
    " pct_start REAL, pct_end REAL,"
    " source TEXT, recdate TEXT, coords TEXT, basefreq TEXT,"
    " ended TEXT CHECK(ended IN ('done','crashed','stopped','unknown')));"
    "CREATE INDEX units_by_client ON units(client, finished, ended);"
    "CREATE TABLE exits(id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id), at INTEGER NOT NULL,"
    " cause TEXT NOT NULL);"
    "CREATE TABLE totals(id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id), at INTEGER NOT NULL,"
    " units INTEGER NOT NULL, cpu_hours REAL NOT NULL);"
    "PRAGMA user_version = 1;";

const double day = 86400;
const double year = 365.25 * day;

// ---- the farm's habits (seconds unless said otherwise)

const double session_mean = 6 * day;     // quorvane runs this long on average
const double power_loss_share = 0.08;    // sessions that end with the machine
const double crash_mean = 60 * day;      // of a client's working time, between crashes
const double user_stop_mean = 150 * day; // ... between stops by the user
const double abandon_share = 0.0005;     // units left for a new one ("unknown")
const double restart_delay = 60;         // a client's delay before its restart
const int restart_tick = 10;             // restarts are checked every 10 s
const double loop_run_mean = 2000;       // exits in a run of "No route to host"
const double loop_other_mean = 30;       // ... then of "Connection refused"

// Deterministic everywhere (no <random> distributions, whose results differ
// between standard libraries).
struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed) {}
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() // [0, 1)
    {
        return static_cast<double>(next() >> 11) * 0x1.0p-53;
    }
    double range(double a, double b)
    {
        return a + (b - a) * uniform();
    }
    double log_range(double a, double b)
    {
        return a * std::exp(std::log(b / a) * uniform());
    }
    double exponential(double mean)
    {
        return -mean * std::log1p(-uniform());
    }
    double normal()
    {
        double u = 1 - uniform();
        return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * uniform());
    }
    bool chance(double p)
    {
        return uniform() < p;
    }
};

struct options {
    std::string out = "history.db";
    int clients = 64;
    double years = 5;
    double units_per_day = 6;
    long exit_rows = 1000000;
    uint64_t seed = 1;
    int64_t now = 0; // 0: the current time
    bool force = false;
};

struct session {
    int64_t start, end;
    bool power_loss; // ended with the machine: units left open
};

enum cause_kind { SIGINT_STOP, SEGV, EXIT1, SSH_CLOSED, SSH_NO_ROUTE, SSH_REFUSED };

struct event {
    enum kind_t { UNIT, EXIT, TOTALS } kind = UNIT;
    int64_t at = 0; // units: started
    int client = 0;
    // units
    int64_t finished = 0; // 0: NULL
    double wall = -1;     // < 0: NULL
    double pct_start = -1, pct_end = -1;
    const char *ended = nullptr;
    uint64_t data = 0;   // the unit's data lines, from this seed...
    int64_t data_at = 0; // ...and the time its first row began
    // exits
    cause_kind cause = EXIT1;
    // totals
    int64_t units = 0;
    double cpu_hours = 0;
};

struct profile {
    std::string host, cmd, account, ssh_host; // ssh_host empty: a local client
    double unit_mean;                         // seconds of work per unit
    double cpu_share;                         // CPU seconds per second of work
};

// A progress figure as the program keeps it: the client's "%.2f%% done"
// read into a float.
double as_recorded(double pct)
{
    return static_cast<double>(static_cast<float>(std::floor(pct * 100) / 100));
}

// One client's life: a stream of its rows in time order.
class client_sim
{
  public:
    client_sim(int idx, const profile &p, const std::vector<session> &sessions, rng r,
               int64_t loop_start, long loop_rows)
        : idx_(idx), p_(p), sessions_(sessions), r_(r), loop_start_(loop_start),
          loop_left_(loop_rows)
    {
        units_ = static_cast<int64_t>(r_.range(0, 2000)); // before the history began
        cpu_ = static_cast<double>(units_) * p_.unit_mean * p_.cpu_share / 3600;
        t_ = static_cast<double>(sessions_[0].start) + idx_ + 1;
    }

    // The next row, false when the client has nothing more to record.
    bool next(event &e)
    {
        while (out_.empty() && !done_)
            step();
        if (out_.empty())
            return false;
        e = out_.front();
        out_.pop_front();
        return true;
    }

    long loop_rows_left() const
    {
        return loop_left_;
    }

  private:
    int idx_;
    const profile &p_;
    const std::vector<session> &sessions_;
    rng r_;
    int64_t loop_start_;
    long loop_left_;
    cause_kind loop_cause_ = SSH_REFUSED; // the first run is of the other
    long loop_run_ = 0;

    size_t sess_ = 0;
    double t_;
    bool done_ = false;
    std::deque<event> out_;

    bool have_unit_ = false;
    bool fresh_ = false; // the unit in hand has not been worked on yet
    double unit_total_ = 0;
    double checkpoint_ = 0;
    uint64_t data_ = 0;
    int64_t data_at_ = 0;
    bool unsent_ = false; // a result waits to be sent at the next start
    int64_t units_;
    double cpu_;

    const session &s() const
    {
        return sessions_[sess_];
    }

    // Past the session's end: on to the next one, where quorvane starts the
    // client idx seconds in. False when there is none.
    bool in_session()
    {
        while (t_ >= static_cast<double>(s().end)) {
            if (++sess_ >= sessions_.size()) {
                done_ = true;
                return false;
            }
            t_ = static_cast<double>(s().start) + idx_ + 1;
        }
        return true;
    }

    void emit(event e)
    {
        e.client = idx_ + 1;
        out_.push_back(e);
    }

    void emit_exit(double at, cause_kind cause)
    {
        event e;
        e.kind = event::EXIT;
        e.at = static_cast<int64_t>(at);
        e.cause = cause;
        emit(e);
    }

    // The next restart check at or after `at`.
    double tick_after(double at)
    {
        return std::ceil(at / restart_tick) * restart_tick;
    }

    void step()
    {
        if (!in_session())
            return;
        if (loop_left_ > 0 && t_ >= static_cast<double>(loop_start_)) {
            crash_loop();
            return;
        }
        if (unsent_) { // the result of the last unit, sent after the restart
            unsent_ = false;
            totals(t_ + r_.range(20, 180));
            t_ += 180;
            return;
        }
        if (!have_unit_) {
            double download = r_.range(30, 240);
            if (t_ + download >= static_cast<double>(s().end)) {
                t_ = static_cast<double>(s().end);
                return;
            }
            t_ += download;
            have_unit_ = true;
            fresh_ = true;
            checkpoint_ = 0;
            unit_total_ = p_.unit_mean * std::clamp(1 + 0.12 * r_.normal(), 0.6, 1.6);
            data_ = r_.next();
            data_at_ = static_cast<int64_t>(t_);
        }
        work();
    }

    // The process started at t_ cannot reach its machine and ends within a
    // few seconds; the next restart check starts it again.
    void crash_loop()
    {
        double died = t_ + r_.range(1, 4);
        if (died >= static_cast<double>(s().end)) {
            t_ = static_cast<double>(s().end);
            return;
        }
        if (loop_run_ <= 0) {
            loop_cause_ = loop_cause_ == SSH_NO_ROUTE ? SSH_REFUSED : SSH_NO_ROUTE;
            loop_run_ = 1 + static_cast<long>(r_.exponential(
                                loop_cause_ == SSH_NO_ROUTE ? loop_run_mean : loop_other_mean));
        }
        loop_run_--;
        emit_exit(died, p_.ssh_host.empty() ? EXIT1 : loop_cause_);
        loop_left_--;
        t_ = tick_after(died + 1);
    }

    void totals(double at)
    {
        event e;
        e.kind = event::TOTALS;
        e.at = static_cast<int64_t>(at);
        e.units = units_;
        e.cpu_hours = static_cast<double>(static_cast<float>(cpu_)); // a float in the client
        emit(e);
    }

    // Works on the unit in hand from t_ until it is done or something ends
    // the process (or quorvane) first.
    void work()
    {
        double begin = fresh_ ? t_ : t_ + r_.range(2, 8); // a resumed unit: its data lines
        double pct0 = fresh_ ? 0 : std::min(99.0, checkpoint_ + r_.range(0.05, 0.5));
        double remaining = unit_total_ * (100 - pct0) / 100;
        double done_at = begin + remaining;
        double crash_at = begin + r_.exponential(crash_mean);
        double stop_at = begin + r_.exponential(user_stop_mean);
        double abandon_at = r_.chance(abandon_share) ? begin + r_.range(0, remaining) : INFINITY;
        double loop_at = loop_left_ > 0 && static_cast<double>(loop_start_) > begin
                             ? static_cast<double>(loop_start_)
                             : INFINITY;
        auto end = static_cast<double>(s().end);
        double first = std::min({done_at, crash_at, stop_at, abandon_at, loop_at, end});

        event u;
        u.at = static_cast<int64_t>(begin);
        u.data = data_;
        u.data_at = data_at_;
        u.pct_start = as_recorded(pct0);
        auto close_row = [&](const char *how, double at, double pct) {
            u.ended = how;
            u.finished = static_cast<int64_t>(at);
            u.wall = at - begin + r_.range(0, 0.01);
            u.pct_end = as_recorded(pct);
        };
        double pct_then = pct0 + (first - begin) / unit_total_ * 100;
        bool was_fresh = fresh_;
        fresh_ = false;
        checkpoint_ = std::max(checkpoint_, pct_then - r_.range(0, 1.5));

        if (first == done_at) {
            close_row("done", done_at, 100);
            emit(u);
            have_unit_ = false;
            units_++;
            cpu_ += unit_total_ * p_.cpu_share / 3600;
            double sent = done_at + r_.range(20, 180);
            if (sent < end) {
                totals(sent);
                t_ = sent;
            } else {
                unsent_ = true;
                t_ = end;
            }
        } else if (first == end) {
            if (s().power_loss) { // the row as the unit's start left it
                u.ended = "unknown";
                if (!was_fresh)
                    u.pct_start = -1;
            } else {
                close_row("stopped", end, pct_then);
            }
            emit(u);
            t_ = end;
        } else if (first == loop_at) { // the machine went away under it
            close_row("crashed", loop_at, pct_then);
            emit(u);
            emit_exit(loop_at, p_.ssh_host.empty() ? SEGV : SSH_CLOSED);
            t_ = tick_after(loop_at + 1);
            loop_start_ = static_cast<int64_t>(t_);
        } else if (first == crash_at) {
            close_row("crashed", crash_at, pct_then);
            emit(u);
            cause_kind why = r_.chance(0.7) ? SEGV : EXIT1;
            if (!p_.ssh_host.empty() && r_.chance(0.3))
                why = SSH_CLOSED;
            emit_exit(crash_at, why);
            t_ = tick_after(crash_at + restart_delay + 1);
        } else if (first == stop_at) {
            close_row("stopped", stop_at, pct_then);
            emit(u);
            emit_exit(stop_at + 1, SIGINT_STOP);
            t_ = stop_at + r_.log_range(300, 2 * day); // started again by the user
        } else {                                       // abandoned: a new unit begins
            close_row("unknown", abandon_at, pct_then);
            emit(u);
            have_unit_ = false;
            t_ = abandon_at;
        }
    }
};

// quorvane's own sessions over [start, now): the last is quit at `now`.
std::vector<session> make_sessions(rng &r, int64_t start, int64_t now)
{
    std::vector<session> out;
    double t = static_cast<double>(start);
    while (true) {
        double len = std::max(3600.0, r.exponential(session_mean));
        session s{static_cast<int64_t>(t), static_cast<int64_t>(t + len),
                  r.chance(power_loss_share)};
        if (s.end >= now) {
            s.end = now;
            s.power_loss = false;
            out.push_back(s);
            break;
        }
        out.push_back(s);
        t = static_cast<double>(s.end) +
            (s.power_loss ? r.log_range(3600, 36 * 3600) : r.log_range(120, 14 * 3600));
        if (t >= static_cast<double>(now) - 3600) { // too late for another: this one goes on
            out.back().end = now;
            out.back().power_loss = false;
            break;
        }
    }
    return out;
}

// Session time in [from, now).
double uptime_after(const std::vector<session> &ss, double from)
{
    double up = 0;
    for (const session &s : ss)
        up += std::max(0.0,
                       static_cast<double>(s.end) - std::max(from, static_cast<double>(s.start)));
    return up;
}

std::vector<profile> make_profiles(rng &r, const options &o)
{
    std::vector<profile> out;
    const double transfer = 135 + 100; // mean download and upload
    for (int i = 0; i < o.clients; i++) {
        profile p;
        char buf[160];
        if (i % 16 == 15) { // a few run on the desktop itself
            (void)snprintf(buf, sizeof buf, "local-%d", i / 16 + 1);
            p.host = buf;
            (void)snprintf(buf, sizeof buf, "setistart /var/lib/seti/cpu%d", i / 16 + 1);
            p.cmd = buf;
        } else {
            (void)snprintf(buf, sizeof buf, "node%02d", i + 1);
            p.host = buf;
            p.ssh_host = buf;
            (void)snprintf(buf, sizeof buf, "ssh -t node%02d setistart /usr/local/seti", i + 1);
            p.cmd = buf;
        }
        p.account = i % 8 == 7 ? "carol@example.net" : "seti@example.org";
        double per_day = o.units_per_day * r.range(0.75, 1.25); // its speed
        p.unit_mean = std::max(600.0, day / per_day - transfer);
        p.cpu_share = r.range(0.85, 0.99);
        out.push_back(p);
    }
    return out;
}

// ---- writing

struct stmt {
    sqlite3_stmt *s = nullptr;
    stmt(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
            (void)fprintf(stderr, "gen_history: %s: %s\n", sql, sqlite3_errmsg(db));
            exit(1);
        }
    }
    stmt(const stmt &) = delete;
    stmt &operator=(const stmt &) = delete;
    ~stmt()
    {
        sqlite3_finalize(s);
    }
    void text(int n, const char *t)
    {
        sqlite3_bind_text(s, n, t, -1, SQLITE_TRANSIENT);
    }
    void integer(int n, int64_t v)
    {
        sqlite3_bind_int64(s, n, v);
    }
    void real_or_null(int n, double v)
    {
        if (v < 0)
            sqlite3_bind_null(s, n);
        else
            sqlite3_bind_double(s, n, v);
    }
    void run(sqlite3 *db)
    {
        if (sqlite3_step(s) != SQLITE_DONE) {
            (void)fprintf(stderr, "gen_history: %s\n", sqlite3_errmsg(db));
            exit(1);
        }
        sqlite3_reset(s);
    }
};

void exec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        (void)fprintf(stderr, "gen_history: %s: %s\n", sql, err);
        exit(1);
    }
}

// The data lines of a unit, as the client prints them.
struct unit_data {
    char coords[40], recdate[64], basefreq[32];
    unit_data(uint64_t seed, int64_t first_started)
    {
        rng r(seed);
        (void)snprintf(coords, sizeof coords, "%.3f RA, %.2f Dec", r.range(0, 24),
                       r.range(-1.5, 37.5));
        // Recorded months before the unit was sent out; "2451773.09197 (Wed
        // Aug 16 14:12:26 2000)": the Julian day, then the date in UTC.
        auto at = static_cast<time_t>(static_cast<double>(first_started) - r.range(60, 700) * day);
        struct tm tm_utc {
        };
        gmtime_r(&at, &tm_utc);
        char when[40];
        (void)strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tm_utc);
        (void)snprintf(recdate, sizeof recdate, "%.5f (%s)",
                       static_cast<double>(at) / day + 2440587.5, when);
        (void)snprintf(basefreq, sizeof basefreq, "%.9f GHz", r.range(1.4185, 1.4225));
    }
};

std::string cause_text(cause_kind c, const profile &p)
{
    switch (c) {
    case SIGINT_STOP: return "killed by SIGINT";
    case SEGV: return "killed by SIGSEGV";
    case EXIT1: return "exit 1";
    case SSH_CLOSED: return "ssh failed: Connection to " + p.ssh_host + " closed by remote host.";
    case SSH_NO_ROUTE:
        return "ssh failed: ssh: connect to host " + p.ssh_host + " port 22: No route to host";
    case SSH_REFUSED:
        return "ssh failed: ssh: connect to host " + p.ssh_host + " port 22: Connection refused";
    }
    return "exit 1";
}

[[noreturn]] void usage(int status)
{
    (void)fprintf(status == 0 ? stdout : stderr,
                  "usage: gen_history [--out PATH] [--clients N] [--years Y] [--units-per-day U]\n"
                  "                   [--exit-rows E] [--seed S] [--now EPOCH] [--young] "
                  "[--force]\n"
                  "  --out PATH         the database to write (default history.db)\n"
                  "  --clients N        clients of the farm (default 64)\n"
                  "  --years Y          length of the history (default 5)\n"
                  "  --units-per-day U  a client's mean units a day (default 6)\n"
                  "  --exit-rows E      exits of one client's crash loop (default 1000000)\n"
                  "  --seed S           the same seed and --now give the same file (default 1)\n"
                  "  --now EPOCH        when the history ends (default: now)\n"
                  "  --young            a history of three days and no crash loop; options\n"
                  "                     given with it still apply\n"
                  "  --force            replace PATH if it exists\n");
    exit(status);
}

options parse(int argc, char **argv)
{
    options o;
    std::optional<double> years;
    std::optional<long> exits;
    auto value = [&](int &i) -> const char * {
        if (i + 1 >= argc)
            usage(2);
        return argv[++i];
    };
    bool young = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--out")
            o.out = value(i);
        else if (a == "--clients")
            o.clients = atoi(value(i));
        else if (a == "--years")
            years = atof(value(i));
        else if (a == "--units-per-day")
            o.units_per_day = atof(value(i));
        else if (a == "--exit-rows")
            exits = atol(value(i));
        else if (a == "--seed")
            o.seed = strtoull(value(i), nullptr, 10);
        else if (a == "--now")
            o.now = strtoll(value(i), nullptr, 10);
        else if (a == "--young")
            young = true;
        else if (a == "--force")
            o.force = true;
        else if (a == "--help" || a == "-h")
            usage(0);
        else
            usage(2);
    }
    if (young) {
        o.years = 3 * day / year;
        o.exit_rows = 0;
    }
    if (years)
        o.years = *years;
    if (exits)
        o.exit_rows = *exits;
    if (o.clients < 1 || o.years <= 0 || o.units_per_day <= 0 || o.exit_rows < 0)
        usage(2);
    return o;
}

// Creates the file as the program does: 0600, for it holds the commands.
void create_file(const options &o)
{
    if (o.force)
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            (void)unlink((o.out + suffix).c_str());
    int fd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        (void)fprintf(stderr, "gen_history: cannot create %s: %s%s\n", o.out.c_str(),
                      strerror(errno), errno == EEXIST ? " (--force replaces it)" : "");
        exit(1);
    }
    close(fd);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    auto t_start = std::chrono::steady_clock::now();
    int64_t now = o.now != 0 ? o.now : static_cast<int64_t>(time(nullptr));
    auto span = static_cast<int64_t>(o.years * year);
    int64_t first = now - span;

    rng farm(o.seed);
    std::vector<session> sessions = make_sessions(farm, first, now);
    std::vector<profile> profiles = make_profiles(farm, o);

    // The crash loop: an ssh client (the 18th, or the next one over ssh) whose machine is
    // away for as long as E exits take, starting between a fifth of the way
    // in and the latest start that still fits.
    int loop_client = -1;
    int64_t loop_start = now;
    long loop_rows = o.exit_rows;
    if (loop_rows > 0) {
        for (int i = 0; i < o.clients && loop_client < 0; i++)
            if (!profiles[(i + 17) % o.clients].ssh_host.empty())
                loop_client = (i + 17) % o.clients;
        if (loop_client < 0)
            loop_client = 0;
        double needed = static_cast<double>(loop_rows) * restart_tick * 1.02;
        double latest = static_cast<double>(first);
        if (uptime_after(sessions, latest) < needed) {
            loop_rows = static_cast<long>(uptime_after(sessions, latest) / restart_tick * 0.9);
            (void)printf("note: %.1f days of history hold a crash loop of %ld exits, not %ld\n",
                         static_cast<double>(span) / day, loop_rows, o.exit_rows);
        } else {
            double lo = static_cast<double>(first), hi = static_cast<double>(now);
            for (int k = 0; k < 60; k++) { // the latest start that leaves enough time
                double mid = (lo + hi) / 2;
                (uptime_after(sessions, mid) >= needed ? lo : hi) = mid;
            }
            latest = lo;
        }
        double earliest =
            std::min(latest, static_cast<double>(first) + 0.2 * static_cast<double>(span));
        loop_start = static_cast<int64_t>(farm.range(earliest, latest));
    }

    std::vector<client_sim> sims;
    sims.reserve(profiles.size());
    for (int i = 0; i < o.clients; i++)
        sims.emplace_back(i, profiles[i], sessions,
                          rng(o.seed * 1000003 + static_cast<uint64_t>(i)),
                          i == loop_client ? loop_start : now, i == loop_client ? loop_rows : 0);

    create_file(o);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(o.out.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        (void)fprintf(stderr, "gen_history: cannot open %s: %s\n", o.out.c_str(),
                      sqlite3_errmsg(db));
        return 1;
    }
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
             " PRAGMA cache_size=-32768");
    exec(db, "BEGIN");
    exec(db, schema_sql);
    long counts[3] = {0, 0, 0};
    long ended_counts[5] = {0, 0, 0, 0, 0}; // done, crashed, stopped, unknown (+NULL finished)
    {
        stmt client_ins(db, "INSERT INTO clients(id, hostname, seticmd) VALUES(?1, ?2, ?3)");
        stmt unit_ins(db, "INSERT INTO units(client, account, started, finished, wall, pct_start,"
                          " pct_end, source, recdate, coords, basefreq, ended)"
                          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        stmt exit_ins(db, "INSERT INTO exits(client, at, cause) VALUES(?1, ?2, ?3)");
        stmt totals_ins(db,
                        "INSERT INTO totals(client, at, units, cpu_hours) VALUES(?1, ?2, ?3, ?4)");
        for (int i = 0; i < o.clients; i++) {
            client_ins.integer(1, i + 1);
            client_ins.text(2, profiles[i].host.c_str());
            client_ins.text(3, profiles[i].cmd.c_str());
            client_ins.run(db);
        }

        // Every client's rows, merged in time order.
        using head = std::pair<std::pair<int64_t, int>, int>; // ((at, kind), client)
        std::priority_queue<head, std::vector<head>, std::greater<>> heads;
        std::vector<event> pending(sims.size());
        for (size_t i = 0; i < sims.size(); i++)
            if (sims[i].next(pending[i]))
                heads.push({{pending[i].at, pending[i].kind}, static_cast<int>(i)});
        while (!heads.empty()) {
            int i = heads.top().second;
            heads.pop();
            const event &e = pending[i];
            const profile &p = profiles[i];
            switch (e.kind) {
            case event::UNIT: {
                unit_data d(e.data, e.data_at);
                unit_ins.integer(1, e.client);
                unit_ins.text(2, p.account.c_str());
                unit_ins.integer(3, e.at);
                if (e.finished != 0)
                    unit_ins.integer(4, e.finished);
                else
                    sqlite3_bind_null(unit_ins.s, 4);
                unit_ins.real_or_null(5, e.wall);
                unit_ins.real_or_null(6, e.pct_start);
                unit_ins.real_or_null(7, e.pct_end);
                unit_ins.text(8, "Arecibo Radio Observatory");
                unit_ins.text(9, d.recdate);
                unit_ins.text(10, d.coords);
                unit_ins.text(11, d.basefreq);
                unit_ins.text(12, e.ended);
                unit_ins.run(db);
                const char *kinds[] = {"done", "crashed", "stopped", "unknown"};
                for (int k = 0; k < 4; k++)
                    ended_counts[k] += strcmp(e.ended, kinds[k]) == 0;
                ended_counts[4] += e.finished == 0;
                break;
            }
            case event::EXIT:
                exit_ins.integer(1, e.client);
                exit_ins.integer(2, e.at);
                exit_ins.text(3, cause_text(e.cause, p).c_str());
                exit_ins.run(db);
                break;
            case event::TOTALS:
                totals_ins.integer(1, e.client);
                totals_ins.integer(2, e.at);
                totals_ins.integer(3, e.units);
                sqlite3_bind_double(totals_ins.s, 4, e.cpu_hours);
                totals_ins.run(db);
                break;
            }
            counts[e.kind]++;
            if (sims[i].next(pending[i]))
                heads.push({{pending[i].at, pending[i].kind}, i});
        }
    }
    double t_rows = seconds_since(t_start);
    exec(db, "COMMIT");
    double t_commit = seconds_since(t_start);
    // As the program leaves it: WAL, the journal mode it sets on every open.
    exec(db, "PRAGMA locking_mode=NORMAL; PRAGMA journal_mode=WAL");
    sqlite3_close(db);
    double t_total = seconds_since(t_start);

    struct stat st {
    };
    stat(o.out.c_str(), &st);
    char from[32], to[32];
    auto first_t = static_cast<time_t>(first), now_t = static_cast<time_t>(now);
    struct tm tm_from {
    }, tm_to{};
    gmtime_r(&first_t, &tm_from);
    gmtime_r(&now_t, &tm_to);
    (void)strftime(from, sizeof from, "%Y-%m-%d %H:%M", &tm_from);
    (void)strftime(to, sizeof to, "%Y-%m-%d %H:%M", &tm_to);
    (void)printf("%s: %d clients, %s to %s UTC (%.1f days), %zu sessions, seed %llu, now %lld\n",
                 o.out.c_str(), o.clients, from, to, static_cast<double>(span) / day,
                 sessions.size(), static_cast<unsigned long long>(o.seed),
                 static_cast<long long>(now));
    (void)printf("units   %9ld  (done %ld, crashed %ld, stopped %ld, unknown %ld; "
                 "%ld without an end time)\n",
                 counts[event::UNIT], ended_counts[0], ended_counts[1], ended_counts[2],
                 ended_counts[3], ended_counts[4]);
    (void)printf("totals  %9ld\n", counts[event::TOTALS]);
    if (loop_client >= 0)
        (void)printf("exits   %9ld  (crash loop of client %d, %s: %ld)\n", counts[event::EXIT],
                     loop_client + 1, profiles[loop_client].host.c_str(),
                     loop_rows - sims[loop_client].loop_rows_left());
    else
        (void)printf("exits   %9ld  (no crash loop)\n", counts[event::EXIT]);
    (void)printf("file    %9.1f MB (%lld bytes)\n", static_cast<double>(st.st_size) / 1e6,
                 static_cast<long long>(st.st_size));
    (void)printf("time    %9.2f s  (rows %.2f s, commit %.2f s, to WAL and closed %.2f s)\n",
                 t_total, t_rows, t_commit - t_rows, t_total - t_commit);
    return 0;
}
