// quorvane-standin: prints the console messages of a SETI@home command-line
// client at a chosen pace, without any network, so that quorvane can be run,
// tested and measured without the real client.
//
// Output goes to standard output, one message a line, each line (or each
// fragment, with --fragments) written with its own write() so that a reader on
// a pseudo-terminal sees it at once. Lines are paced against absolute
// deadlines on the monotonic clock, so a long run keeps its rate.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

struct options {
    double speed = 0.2; // seconds between lines
    long units = 0;     // 0: forever
    long steps = 10;    // progress lines per unit
    std::string account = "standin@example.org";
    std::string user = "Standin";
    double exit_after = -1; // < 0: never
    int exit_status = 1;
    bool ignore_sigint = false;
    bool stubborn = false;
    bool silent = false;
    double exit_at = -1; // wall-clock seconds since the epoch; < 0: none
    bool server_down = false;
    bool another_instance = false;
    bool fragments = false;
    bool bad_output = false;
    bool loop = false;
    std::string replay;
    long lines = -1; // < 0: no limit
    uint64_t seed = 0;
};

options opt;
// Every deadline is counted from here, so time lost in a slow write does not push later lines
// back. main sets it before anything is printed.
timespec start_time;         // the moment the first line was due
// Doubles as the index of the line being printed: its deadline is this count times the seconds per
// line. It also counts a line whose tail is still in carry.
long lines_written = 0;      // complete lines written so far
// Must be written out before a normal end or an endless wait, or the last line would miss its tail
// and its line end.
std::string carry;           // fragment held back to be joined to the next line
uint64_t rng_state = 0;      // the content of the messages
uint64_t fragment_state = 0; // where --fragments cuts (kept apart from the
                             // content, so fragments never change the text)

const char usage_text[] =
    "usage: quorvane-standin [options]\n"
    "Prints the console messages of a SETI@home command-line client, without a network.\n"
    "  --speed S           seconds between lines, fractions allowed (default 0.2; 0 = no pause)\n"
    "  --units N           work units to process, then exit 0 (default 0: forever)\n"
    "  --steps N           progress lines per work unit (default 10)\n"
    "  --account NAME      account shown in the log-in line (default standin@example.org)\n"
    "  --user NAME         user name shown in the log-in line (default Standin)\n"
    "  --exit-after S      exit after S seconds with --exit-status\n"
    "  --exit-status N     exit status for --exit-after (default 1)\n"
    "  --exit-at T         exit with --exit-status at wall-clock time T (seconds since\n"
    "                      the epoch, fractions allowed), so that many end together\n"
    "  --ignore-sigint     ignore SIGINT\n"
    "  --stubborn          ignore SIGINT, SIGHUP and SIGTERM, and run on when the\n"
    "                      terminal is gone (what cannot be written is dropped)\n"
    "  --silent            print nothing at all (until --exit-after, or for ever)\n"
    "  --server-down       report the server down and keep waiting\n"
    "  --another-instance  report another instance running in this directory and exit 0\n"
    "  --fragments         write the output in random fragments (lines split across writes)\n"
    "  --bad-output        also print invalid UTF-8, a NUL byte inside a line and a\n"
    "                      400-character line in every work unit\n"
    "  --replay FILE       print the lines of a recorded transcript instead\n"
    "  --loop              with --replay: start the transcript again at its end\n"
    "  --lines N           stop after exactly N lines of output and exit 0\n"
    "  --seed N            seed for repeatable runs (default: from the clock)\n"
    "  --help              print this text\n";

// A small generator whose sequence is the same on every platform, so that a
// given --seed always gives the same output.
uint64_t rng_next(uint64_t &state = rng_state)
{
    // SplitMix64: the state only moves on by a constant, and the shifts and multiplications
    // scramble the copy that is returned, so a seed of 0 works too. It relies on unsigned
    // arithmetic wrapping round.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A whole number in [lo, hi].
long rng_range(long lo, long hi, uint64_t &state = rng_state)
{
    // The remainder is 0 to hi - lo, so (1, 3) gives 1, 2 or 3. hi must not be below lo. Each call
    // uses up one number of its stream, so an added or removed call changes all that follows for a
    // given seed.
    return lo + static_cast<long>(rng_next(state) % static_cast<uint64_t>(hi - lo + 1));
}

// A fraction in [0, 1).
double rng_unit()
{
    // The top 53 bits over 2 to the 53rd: each such fraction fits a double exactly, so the result
    // never rounds up to 1.
    return static_cast<double>(rng_next() >> 11) / 9007199254740992.0;
}

// fmt is itself a printf format and may take one %s, filled with arg. Callers count on this not
// returning: they go on as if the value were good.
[[noreturn]] void die_usage(const char *fmt, const char *arg)
{
    fprintf(stderr, "quorvane-standin: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n%s", usage_text);
    exit(2);
}

// The default limit keeps the sum with the clock well within range. --exit-at passes a higher one,
// because present-day epoch times are already above 1e9.
double parse_seconds(const char *name, const char *text, double most = 1e9)
{
    char *end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would refuse a good
    // number.
    errno = 0;
    double v = strtod(text, &end);
    // Refuses empty text (nothing consumed), trailing characters as in "1.5s", and overflow.
    // Written as !(v >= 0) so that "nan" fails too; "inf" fails against the upper limit.
    if (end == text || *end != '\0' || errno != 0 || !(v >= 0) || v > most)
        die_usage("bad number of seconds for %s", name);
    return v;
}

// Decimal only, the whole text must be the number, and values below lo or beyond a long end the
// program with the usage text.
long parse_count(const char *name, const char *text, long lo)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo)
        die_usage("bad number for %s", name);
    return v;
}

// s must not be negative, since only an overflow of the nanoseconds is put right. For example 5 s
// 700000000 ns plus 2.5 gives 7 s 1200000000 ns, carried to 8 s 200000000 ns. Both parts are below
// one second, so one carry is enough.
timespec add_seconds(timespec t, double s)
{
    double whole = 0;
    double frac = modf(s, &whole);
    t.tv_sec += static_cast<time_t>(whole);
    t.tv_nsec += static_cast<long>(frac * 1e9);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps until the absolute monotonic time `due`, whatever signals arrive.
void sleep_until(const timespec &due)
{
    // clock_nanosleep returns the error number instead of setting errno. The deadline is absolute,
    // so starting again after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// Waits until `offset` seconds after the start; exits with --exit-status
// instead when --exit-after comes first. A negative offset waits for ever.
void wait_for(double offset)
{
    if (opt.exit_after >= 0 && (offset < 0 || offset >= opt.exit_after)) {
        // Sleeps up to the exit time first, so the process ends on time and not at the last line
        // before it.
        sleep_until(add_seconds(start_time, opt.exit_after));
        exit(opt.exit_status);
    }
    if (offset < 0) {
        // pause returns whenever a signal handler has run, hence the loop.
        for (;;)
            pause();
    }
    timespec due = add_seconds(start_time, offset);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A line already overdue goes out at once, so after a stalled reader the output catches up
    // with its schedule.
    if (before(now, due))
        sleep_until(due);
}

// Writes all bytes to standard output; a reader that went away ends the run.
void write_all(const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        // Drops what is left and reports nothing: the caller counts the line as written, and the
        // pace goes on as before.
        if (n <= 0 && opt.stubborn)
            return;
        if (n <= 0)
            _exit(1);
        // write may take only part of the data, as a pipe or terminal can; the loop goes on from
        // the first byte not taken.
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Writes one line split into 1 to 4 random pieces, each at its own deadline
// inside the line's time slot. The last piece is sometimes held back and
// written together with the start of the next line.
void write_fragments(const std::string &text, double slot)
{
    std::string rest = carry + text;
    carry.clear();
    // An upper limit: an earlier piece may happen to take all that is left, which ends the loop
    // below.
    int pieces = static_cast<int>(rng_range(1, 4, fragment_state));
    // Needs two bytes, so that one can be held back and one still written now.
    bool hold_last = rest.size() > 1 && rng_range(0, 1, fragment_state) == 1;
    if (hold_last) {
        long most = static_cast<long>(rest.size()) - 1;
        // Of 10 bytes, 1 to 9 are kept; with 3 kept, 7 go out now. The text ends in its newline,
        // so a held tail always contains it and the reader sees the line end only with the next
        // write.
        size_t keep = static_cast<size_t>(rng_range(1, most, fragment_state));
        carry = rest.substr(rest.size() - keep);
        rest.resize(rest.size() - keep);
    }
    // lines_written is not yet raised for this line, so this is the start of the line's own slot.
    double due = static_cast<double>(lines_written) * slot;
    for (int i = 0; i < pieces && !rest.empty(); i++) {
        size_t n = rest.size();
        // Only the last allowed piece takes everything left; the others are cut at random.
        if (i + 1 < pieces)
            n = static_cast<size_t>(rng_range(1, static_cast<long>(rest.size()), fragment_state));
        // With a 0.2 s slot and 4 pieces they are due 0, 0.05, 0.10 and 0.15 s into it, so all of
        // them come before the next line's slot.
        wait_for(due + slot * i / pieces);
        write_all(rest.data(), n);
        rest.erase(0, n);
    }
}

// Prints one message line (the line end is added here) at its deadline.
// Stops the run once --lines lines have been written.
void emit_bytes(const std::string &line)
{
    // Kept as a string with its length, never as a C string, so a NUL inside a line reaches the
    // output.
    std::string text = line + "\n";
    double slot = opt.speed;
    if (opt.fragments) {
        write_fragments(text, slot);
    } else {
        wait_for(static_cast<double>(lines_written) * slot);
        write_all(text.data(), text.size());
    }
    // Raised only after the write, because the deadlines above are computed from the old count.
    lines_written++;
    if (opt.lines >= 0 && lines_written >= opt.lines) {
        // The last line is already counted though --fragments may still hold its tail; without
        // this it would end unfinished.
        write_all(carry.data(), carry.size());
        exit(0);
    }
    // At speed 0 every line is due at offset 0, so wait_for would never see a later exit time. The
    // clock is read after each line instead.
    if (opt.exit_after >= 0 && opt.speed == 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!before(now, add_seconds(start_time, opt.exit_after)))
            exit(opt.exit_status);
    }
}

// Formats into a fixed buffer: anything beyond 511 bytes is cut, such as a very long --user. Text
// with a NUL inside has to go to emit_bytes directly, as it would end at the NUL here.
__attribute__((format(printf, 1, 2))) void emit(const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    emit_bytes(buf);
}

// Each banner line takes a slot of its own and counts towards --lines: the 17 lines fill slots 0
// to 16, so at the default pace the log-in line is due after 3.4 s.
void print_banner()
{
    static const char *const banner[] = {
        "SETI@home client.",
        "Platform: i686-pc-linux-gnu",
        "Version: 3.03",
        "SETI@home is sponsored by The Planetary Society, Paramount Pictures,",
        "the University of California, Sun Microsystems,",
        "The Santa Cruz Operation (SCO), Intel, Quantum Corporation,",
        "Fujifilm Computer Products, Informix, Network Appliance",
        "and the SETI Institute.",
        "The project is also sponsored by thousands of volunteers.",
        "If you'd like to contribute to SETI@home,",
        "please visit the SETI@home web site at",
        "http://setiathome.ssl.berkeley.edu.",
        "SETI@home was developed by David Gedye (Founder),",
        "David Anderson (Director), Dan Werthimer (Chief Scientist),",
        "Leonard Chung, Hiram Clawson, Jeff Cobb, Charles Congdon, Charlie Fenton,",
        "Kyle Granger, Eric Heien, Mike Hill, Michael Kang, Eric Korpela,",
        "Matt Lebofsky, Peter Leiser, Brad Silen, Woody Sullivan, and Adam Wight.",
    };
    for (const char *line : banner)
        emit_bytes(line);
}

void print_login()
{
    emit("Logged in as %s (%s)", opt.user.c_str(), opt.account.c_str());
}

// The deliberately broken lines of --bad-output.
void print_bad_output()
{
    // The bytes ff and fe occur nowhere in UTF-8, and c3 opens a two-byte sequence that the
    // following space breaks.
    emit_bytes("Source: Arecibo \xff\xfe Radio \xc3 Observatory");
    static const char nul_line[] = "Scanning data file\0 and what followed the NUL";
    // The length is given because a string built from the bare pointer would stop at the inner
    // NUL; the 1 taken off is the closing NUL.
    emit_bytes(std::string(nul_line, sizeof nul_line - 1));
    std::string longline = "Overlong line:";
    while (longline.size() < 400)
        longline += " 0123456789";
    // The loop stops at 410 characters (14 and 36 times 11), so the line is cut to exactly 400.
    longline.resize(400);
    emit_bytes(longline);
}

void get_work_unit()
{
    emit_bytes("Getting data - connecting to server.");
    // Multiplying before dividing keeps the steps even and the last one exact: 350 KB gives 58,
    // 116, 175, 233, 291, 350.
    long size = rng_range(340, 360);
    for (int i = 1; i <= 6; i++)
        emit("Receiving data: %ld KB", size * i / 6);
    emit_bytes("All data received.");
    emit_bytes("Scanning data file");
}

void print_data_info()
{
    emit_bytes("Data Info:");
    emit("Sky coordinates: %.3f RA, %.2f Dec", rng_unit() * 24, rng_unit() * 50 - 10);
    // The base is the start of 1 January 1999 UTC; 1095 days on, with the leap day of 2000, is the
    // start of 31 December 2001, the latest possible date.
    time_t when = 915148800 + rng_range(0, 3 * 365 * 86400L); // 1999 to 2001
    // 2440587.5 is the Julian date of the Unix epoch. For the base date above, 915148800 / 86400 =
    // 10592 days, giving 2451179.5.
    double julian = 2440587.5 + static_cast<double>(when) / 86400.0;
    char date[64];
    struct tm tm_utc;
    // UTC, so that the same seed prints the same date in every time zone.
    gmtime_r(&when, &tm_utc);
    strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tm_utc);
    emit("Recorded on: %.5f (%s)", julian, date);
    emit_bytes("Source: Arecibo Radio Observatory");
    emit("Base Frequency: %.9f GHz", 1.418 + rng_unit() * 0.005);
    if (opt.bad_output)
        print_bad_output();
}

// The science part: Doppler steps, curve fitting and the progress lines.
void analyse_work_unit()
{
    emit_bytes("Doing baseline smoothing.");
    // One Doppler step for every three progress lines, rounded up: 10 steps give 4, at i = 0, 3, 6
    // and 9.
    long dopplers = (opt.steps + 2) / 3;
    double rate = -10.0 + rng_unit();
    for (long i = 0; i < opt.steps; i++) {
        if (i % 3 == 0) {
            long k = i / 3;
            // The length doubles from 8 to 131072 over 15 Doppler steps and then starts again at
            // 8, which also keeps the shift small in long runs.
            emit("Starting work for Doppler shift rate %.4f, FFT length %ld", rate, 8L << (k % 15));
            emit("Doppler shifting data by %.4f", rate);
            // Spreads the steps over a span of 20: with 4 of them the rate grows by 6.67 each
            // time, from about -10 to about 10. With a single one there is nothing to spread, and
            // the division would be by zero.
            rate += dopplers > 1 ? 20.0 / static_cast<double>(dopplers - 1) : 0;
        }
        // Comes up exactly once for any number of steps, even 1, where the half is 0.
        if (i == opt.steps / 2)
            emit_bytes("Starting Gaussian curve-fitting");
        emit("%.2f%% done", 100.0 * static_cast<double>(i + 1) / static_cast<double>(opt.steps));
    }
}

void send_result(long units_total, double cpu_hours)
{
    emit_bytes("Done with work unit.");
    emit_bytes("Sending result - connecting to server.");
    emit("Sending data: %ld KB", rng_range(1, 3));
    emit_bytes("All data sent.");
    emit("Number of work units processed: %ld", units_total);
    emit("Total CPU time: %.3f hours", cpu_hours);
}

int run_client()
{
    print_banner();
    print_login();
    if (opt.another_instance) {
        emit_bytes("Another instance of SETI@home is running in this directory");
        return 0;
    }
    if (opt.server_down) {
        emit_bytes("Getting data - connecting to server.");
        emit_bytes("Server is down; will retry in an hour.");
        // wait_for(-1) never returns, so a held tail must go out first or the reader would not see
        // the end of the message.
        write_all(carry.data(), carry.size());
        carry.clear();
        wait_for(-1);
    }
    // Starts as an account with past work: 10 to 500 units at 6 to 10 hours each on average. Each
    // unit below then adds one to the count and 6 to 10 hours.
    long units_total = rng_range(10, 500);
    double cpu_hours = static_cast<double>(units_total) * (6 + rng_unit() * 4);
    for (long unit = 0; opt.units == 0 || unit < opt.units; unit++) {
        get_work_unit();
        print_data_info();
        analyse_work_unit();
        cpu_hours += 6 + rng_unit() * 4;
        send_result(++units_total, cpu_hours);
    }
    write_all(carry.data(), carry.size());
    return 0;
}

// Prints a recorded transcript line by line (trailing CRs dropped).
int run_replay()
{
    FILE *in = fopen(opt.replay.c_str(), "rb");
    if (in == nullptr) {
        fprintf(stderr, "quorvane-standin: cannot open %s: %s\n", opt.replay.c_str(),
                strerror(errno));
        return 2;
    }
    // The whole file is read before the first line is printed, so --loop repeats from memory
    // without opening it again.
    std::vector<std::string> lines;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, in)) >= 0) {
        // Built with the length getline returns, so NUL bytes in the transcript survive.
        std::string line(buf, static_cast<size_t>(n));
        // emit_bytes adds the line end again, so a last line recorded without one gets it as well.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    free(buf);
    fclose(in);
    // Runs once without --loop. The test for an empty transcript keeps --loop from spinning for
    // ever without printing.
    do {
        for (const auto &line : lines)
            emit_bytes(line);
    } while (opt.loop && !lines.empty());
    write_all(carry.data(), carry.size());
    return 0;
}

void parse_options(int argc, char **argv)
{
    enum {
        // Above every character code, so no option can be mistaken for the '?' that getopt_long
        // returns on an error.
        SPEED = 256,
        UNITS,
        STEPS,
        ACCOUNT,
        USER,
        EXIT_AFTER,
        EXIT_STATUS,
        IGNORE_SIGINT,
        STUBBORN,
        SILENT,
        EXIT_AT,
        SERVER_DOWN,
        ANOTHER,
        FRAGMENTS,
        BAD_OUTPUT,
        REPLAY,
        LOOP,
        LINES,
        SEED,
        HELP
    };
    static const option longopts[] = {
        {"speed", required_argument, nullptr, SPEED},
        {"units", required_argument, nullptr, UNITS},
        {"steps", required_argument, nullptr, STEPS},
        {"account", required_argument, nullptr, ACCOUNT},
        {"user", required_argument, nullptr, USER},
        {"exit-after", required_argument, nullptr, EXIT_AFTER},
        {"exit-status", required_argument, nullptr, EXIT_STATUS},
        {"ignore-sigint", no_argument, nullptr, IGNORE_SIGINT},
        {"stubborn", no_argument, nullptr, STUBBORN},
        {"silent", no_argument, nullptr, SILENT},
        {"exit-at", required_argument, nullptr, EXIT_AT},
        {"server-down", no_argument, nullptr, SERVER_DOWN},
        {"another-instance", no_argument, nullptr, ANOTHER},
        {"fragments", no_argument, nullptr, FRAGMENTS},
        {"bad-output", no_argument, nullptr, BAD_OUTPUT},
        {"replay", required_argument, nullptr, REPLAY},
        {"loop", no_argument, nullptr, LOOP},
        {"lines", required_argument, nullptr, LINES},
        {"seed", required_argument, nullptr, SEED},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    bool seeded = false;
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case SPEED: opt.speed = parse_seconds("--speed", optarg); break;
        case UNITS: opt.units = parse_count("--units", optarg, 0); break;
        // At least 1, because the progress percentage divides by it.
        case STEPS: opt.steps = parse_count("--steps", optarg, 1); break;
        case ACCOUNT: opt.account = optarg; break;
        case USER: opt.user = optarg; break;
        case EXIT_AFTER: opt.exit_after = parse_seconds("--exit-after", optarg); break;
        case EXIT_STATUS:
            // Only the low 8 bits of an exit status reach the parent through wait, so 256 becomes
            // 0 here already.
            opt.exit_status = static_cast<int>(parse_count("--exit-status", optarg, 0) & 255);
            break;
        case IGNORE_SIGINT: opt.ignore_sigint = true; break;
        case STUBBORN: opt.stubborn = true; break;
        case SILENT: opt.silent = true; break;
        case EXIT_AT: opt.exit_at = parse_seconds("--exit-at", optarg, 1e11); break;
        case SERVER_DOWN: opt.server_down = true; break;
        case ANOTHER: opt.another_instance = true; break;
        case FRAGMENTS: opt.fragments = true; break;
        case BAD_OUTPUT: opt.bad_output = true; break;
        case REPLAY: opt.replay = optarg; break;
        case LOOP: opt.loop = true; break;
        case LINES: opt.lines = parse_count("--lines", optarg, 0); break;
        case SEED:
            opt.seed = static_cast<uint64_t>(parse_count("--seed", optarg, 0));
            seeded = true;
            break;
        case HELP: fputs(usage_text, stdout); exit(0);
        // Also reached when an option lacks its argument; getopt_long has by then printed its own
        // message naming the option.
        default: die_usage("%s", "unknown option");
        }
    }
    if (optind < argc)
        die_usage("unexpected argument %s", argv[optind]);
    // A flag of its own, because 0 is a valid --seed.
    if (!seeded) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // The nanoseconds stay below 2 to the 30th and the process id sits above them, so clients
        // started at the same instant still differ.
        opt.seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    }
}

} // namespace

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    rng_state = opt.seed;
    // A different start from the same seed: the cuts repeat with --seed yet do not follow the
    // content's sequence.
    fragment_state = opt.seed ^ 0x5bd1e9955bd1e995ULL;
    if (opt.ignore_sigint || opt.stubborn)
        signal(SIGINT, SIG_IGN);
    if (opt.stubborn) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGPIPE, SIG_IGN); // a reader that went away: its writes fail instead
    }
    clock_gettime(CLOCK_MONOTONIC, &start_time);
    if (opt.exit_at >= 0) {
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        const double now =
            static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
        // Replaces any --exit-after by the time left: at 1000.25 with T = 1003 that is 2.75 s. A
        // time already past becomes 0, which ends the run at its first wait.
        opt.exit_after = opt.exit_at > now ? opt.exit_at - now : 0;
    }
    // Has to be tested here, since emit_bytes checks the limit only after it has written a line.
    if (opt.lines == 0)
        return 0;
    // Does not return: the process ends through --exit-after, --exit-at or a signal.
    if (opt.silent)
        wait_for(-1);
    if (!opt.replay.empty())
        return run_replay();
    return run_client();
}
