// `quorvane --log [--follow] [--client WHICH] [--level LEVEL]`: the log file
// printed, oldest entry first, as Save log… writes entries; with --follow it
// goes on printing what is appended, across rotations, until interrupted. It
// reads the file only: with or without an engine, a window or a bus.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "desktop/desktop.h"

namespace
{

enum { CLI_DONE = 0, CLI_FAILED = 1 };

FILE *print_to = stdout; // where the entries are printed

// How often --follow looks for more (milliseconds).
constexpr int FOLLOW_POLL_MS = 200;

struct log_request {
    bool follow = false;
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

log_request parse(int argc, char **argv)
{
    log_request r;
    for (int i = 1; i < argc && r.error.empty(); i++) {
        const char *a = argv[i];
        if (strcmp(a, "--log") == 0) {
            // the command itself
        } else if (strcmp(a, "--follow") == 0) {
            r.follow = true;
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
    return r;
}

// Whether an entry of the file passes the filters.
bool wanted(const log_request &r, const qvlogfile_record &rec)
{
    if (rec.mark != 0)
        return false;
    if (!r.which.empty() && rec.host != r.which && std::to_string(rec.index) != r.which)
        return false;
    if (r.levels == QVLOG_LEVELS_ALL)
        return true;
    return (rec.level & ~r.levels) == 0;
}

// One entry as Save log… writes it: date, time, level, text.
void print_record(const qvlogfile_record &rec)
{
    qvlog_entry_t e{0, rec.time, rec.level, 0, g_strdup(rec.text.c_str()), 0};
    char *line = qvlog_format_entry(&e);
    g_free(e.text);
    // Fit for a terminal: no control character but the line ends and tabs
    // reaches it (an escape sequence in a client's output).
    for (char *p = line; *p != '\0'; p++)
        if ((static_cast<unsigned char>(*p) < 0x20 && *p != '\n' && *p != '\t') || *p == 0x7f)
            *p = '?';
    (void)fputs(line, print_to);
    g_free(line);
}

// Prints the complete lines of `chunk`; an unfinished last line stays in it.
void print_lines(const log_request &r, std::string &chunk)
{
    size_t from = 0;
    for (;;) {
        const size_t nl = chunk.find('\n', from);
        if (nl == std::string::npos)
            break;
        qvlogfile_record rec;
        if (qvlogfile_parse(chunk.substr(from, nl - from).c_str(), &rec) != 0 && wanted(r, rec))
            print_record(rec);
        from = nl + 1;
    }
    chunk.erase(0, from);
}

// Reads what a stream holds from where it stands and prints it.
void drain(const log_request &r, FILE *f, std::string &carry)
{
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        carry.append(buf, n);
        print_lines(r, carry);
    }
    clearerr(f);
    (void)fflush(print_to);
}

// Follows the file: more lines as they come; a new file after a rotation
// (another inode, or a shorter file) is read from its start.
int follow(const log_request &r, const std::string &path, FILE *f)
{
    std::string carry;
    for (;;) {
        if (f != nullptr)
            drain(r, f, carry);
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
            drain(r, f, carry); // what the old file got before it moved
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
    const std::string path = qvlogfile_path(dir);
    // The rotated files first, oldest first, then the file being written.
    for (int i = QVLOGFILE_KEEP; i >= 1; i--) {
        FILE *old = fopen((path + "." + std::to_string(i)).c_str(), "re");
        if (old == nullptr)
            continue;
        std::string carry;
        drain(r, old, carry);
        (void)fclose(old);
    }
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr && !r.follow) {
        if (access(path.c_str(), F_OK) == 0) {
            (void)fprintf(
                err, "quorvane: %s\n",
                qv_text_printf(_("cannot read %s: %s"), path.c_str(), g_strerror(errno)).c_str());
            return CLI_FAILED;
        }
        return CLI_DONE; // nothing was logged yet
    }
    if (!r.follow) {
        std::string carry;
        drain(r, f, carry);
        (void)fclose(f);
        return CLI_DONE;
    }
    return follow(r, path, f);
}
