// `quorvane --log [-f] [-n N] [--client WHICH] [--level LEVEL]`: the log
// file printed, oldest entry first, each entry with its date, level, client
// and text; -n only the last N of them. With --follow (-f) it prints the last
// 10 (or N) and goes on printing what is appended, across rotations, until
// interrupted. It reads the file only: with or without an engine, a window or
// a bus.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <unistd.h>

#include "desktop/desktop.h"

namespace
{

enum { CLI_DONE = 0, CLI_FAILED = 1, CLI_NO_CLIENT = 2 };

FILE *print_to = stdout; // where the entries are printed

// How often --follow looks for more (milliseconds).
constexpr int FOLLOW_POLL_MS = 200;
// The entries --follow prints of what is in the file already, unless -n says.
constexpr long FOLLOW_LINES = 10;

struct log_request {
    bool follow = false;
    long lines = -1;   // the last this many entries; -1: every one
    std::string which; // empty: every client
    int levels = QVLOG_LEVELS_ALL;
    std::string error;
};

// The level filter of a name: the log pane's three choices.
bool read_levels(const char *name, int *out)
{
    if (strcmp(name, "all") == 0)
        *out = QVLOG_LEVELS_ALL;
    else if (strcmp(name, "warnings") == 0)
        *out = QVLOG_LEVELS_WARNINGS;
    else if (strcmp(name, "errors") == 0)
        *out = QVLOG_LEVELS_ERRORS;
    else
        return false;
    return true;
}

// A count of lines: digits only, at most nine of them.
bool read_lines(const char *text, long *out)
{
    const size_t n = strlen(text);
    if (n == 0 || n > 9 || strspn(text, "0123456789") != n)
        return false;
    *out = strtol(text, nullptr, 10);
    return true;
}

log_request parse(int argc, char **argv)
{
    log_request r;
    for (int i = 1; i < argc && r.error.empty(); i++) {
        const char *a = argv[i];
        if (strcmp(a, "--log") == 0) {
            // the command itself
        } else if (strcmp(a, "--follow") == 0 || strcmp(a, "-f") == 0) {
            r.follow = true;
        } else if (qvcli_names(a, "--lines") || strncmp(a, "-n", 2) == 0) {
            // -n N, -nN, --lines N, --lines=N
            const char *v = a[1] == 'n' && a[2] != '\0' ? a + 2 : qvcli_value_of(argc, argv, i);
            if (v == nullptr || !read_lines(v, &r.lines))
                r.error = _("--lines needs a number of entries: 0 or more");
        } else if (qvcli_names(a, "--client")) {
            const char *v = qvcli_value_of(argc, argv, i);
            if (v == nullptr || *v == '\0')
                r.error = _("--client needs WHICH: a client index or a host label");
            else
                r.which = v;
        } else if (qvcli_names(a, "--level")) {
            const char *v = qvcli_value_of(argc, argv, i);
            if (v == nullptr || !read_levels(v, &r.levels))
                r.error = _("--level needs all, warnings or errors");
        } else {
            r.error = qv_text_printf(_("unexpected argument '%s'"), a);
        }
    }
    if (r.follow && r.lines < 0)
        r.lines = FOLLOW_LINES;
    return r;
}

// Whether an entry of the file is about the client asked for.
bool names_client(const log_request &r, const qvlogfile_record &rec)
{
    return r.which.empty() || rec.host == r.which ||
           (rec.index >= 0 && std::to_string(rec.index) == r.which);
}

// Whether an entry of the file passes the filters.
bool wanted(const log_request &r, const qvlogfile_record &rec)
{
    if (rec.mark != 0 || !names_client(r, rec))
        return false;
    if (r.levels == QVLOG_LEVELS_ALL)
        return true;
    return (rec.level & ~r.levels) == 0;
}

// One entry: date, time, level, the client ("alpha[0]", or quorvane for the
// program's own), text.
std::string entry_line(const qvlogfile_record &rec)
{
    std::string who = "quorvane";
    if (rec.index >= 0)
        who = rec.host + "[" + std::to_string(rec.index) + "]";
    std::string line = qv_text_printf("%s %-6s %s: %s\n", qv_text_date_time(rec.time).c_str(),
                                      levelstr(rec.level), who.c_str(), rec.text.c_str());
    // Fit for a terminal: no control character but the line ends and tabs
    // reaches it (an escape sequence in a client's output).
    for (char &ch : line)
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f)
            ch = '?';
    return line;
}

// What the reading has met: whether the client asked for is in the file,
// and, while only the last entries are printed, those so far.
struct reading {
    const log_request &r;
    bool client_seen = false;
    bool keep_last = false; // hold the last r.lines entries back instead of printing
    std::deque<std::string> last;

    void take(const qvlogfile_record &rec)
    {
        if (rec.mark == 0 && names_client(r, rec))
            client_seen = true;
        if (!wanted(r, rec))
            return;
        if (!keep_last) {
            (void)fputs(entry_line(rec).c_str(), print_to);
            return;
        }
        if (r.lines == 0)
            return;
        last.push_back(entry_line(rec));
        if (last.size() > static_cast<size_t>(r.lines))
            last.pop_front();
    }
    void print_last()
    {
        for (const std::string &line : last)
            (void)fputs(line.c_str(), print_to);
        last.clear();
        (void)fflush(print_to);
    }
};

// Takes the complete lines of `chunk`; an unfinished last line stays in it.
void take_lines(reading &rd, std::string &chunk)
{
    size_t from = 0;
    for (;;) {
        const size_t nl = chunk.find('\n', from);
        if (nl == std::string::npos)
            break;
        qvlogfile_record rec;
        if (qvlogfile_parse(chunk.substr(from, nl - from).c_str(), &rec) != 0)
            rd.take(rec);
        from = nl + 1;
    }
    chunk.erase(0, from);
}

// Reads what a stream holds from where it stands.
void drain(reading &rd, FILE *f, std::string &carry)
{
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        carry.append(buf, n);
        take_lines(rd, carry);
    }
    clearerr(f);
    (void)fflush(print_to);
}

// Follows the file from where `f` stands: more lines as they come; a new file
// after a rotation (another inode, or a shorter file) is read from its start.
int follow(reading &rd, const std::string &path, FILE *f, std::string carry)
{
    for (;;) {
        if (f != nullptr)
            drain(rd, f, carry);
        g_usleep(static_cast<gulong>(FOLLOW_POLL_MS) * 1000);
        struct stat now {
        };
        if (stat(path.c_str(), &now) != 0)
            continue;
        struct stat was {
        };
        const bool moved = f == nullptr || fstat(fileno(f), &was) != 0 ||
                           was.st_ino != now.st_ino || now.st_size < ftello(f);
        if (!moved)
            continue;
        if (f != nullptr) {
            drain(rd, f, carry); // what the old file got before it moved
            (void)fclose(f);
        }
        carry.clear();
        f = fopen(path.c_str(), "re");
    }
}

} // namespace

int qvcli_log_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--log") == 0)
            return 1;
    return 0;
}

int qvcli_log_main(int argc, char **argv, FILE *out, FILE *err, const char *dir)
{
    print_to = out;
    const log_request r = parse(argc, argv);
    if (!r.error.empty())
        return qvcli_bad_args(err, r.error);
    if (!g_utf8_validate(r.which.c_str(), -1, nullptr))
        return qvcli_bad_args(err, _("WHICH is not valid UTF-8"));
    const std::string path = qvlogfile_path(dir);
    reading rd{r, false, r.lines >= 0, {}};
    // The rotated files first, oldest first, then the file being written.
    for (int i = QVLOGFILE_KEEP; i >= 1; i--) {
        FILE *old = fopen((path + "." + std::to_string(i)).c_str(), "re");
        if (old == nullptr)
            continue;
        std::string carry;
        drain(rd, old, carry);
        (void)fclose(old);
    }
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr && !r.follow && access(path.c_str(), F_OK) == 0) {
        (void)fprintf(
            err, "quorvane: %s\n",
            qv_text_printf(_("cannot read %s: %s"), path.c_str(), g_strerror(errno)).c_str());
        return CLI_FAILED;
    }
    std::string carry;
    if (f != nullptr)
        drain(rd, f, carry);
    if (!r.which.empty() && !rd.client_seen) {
        if (f != nullptr)
            (void)fclose(f);
        (void)fprintf(err, "quorvane: %s\n",
                      qv_text_printf(_("no client '%s' in the log at %s"),
                                     qv_text_printable(r.which.c_str()).c_str(), path.c_str())
                          .c_str());
        return CLI_NO_CLIENT;
    }
    rd.print_last();
    if (!r.follow) {
        if (f != nullptr)
            (void)fclose(f);
        return CLI_DONE;
    }
    rd.keep_last = false;
    return follow(rd, path, f, carry);
}
