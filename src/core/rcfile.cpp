// The run-control file ~/.quorvanerc: found (or created empty) and read once at
// start-up, rewritten in full whenever the list of clients changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"

namespace
{

constexpr size_t rc_path_max = 1024;  // longest settled path
constexpr size_t rc_home_max = 1009;  // characters of $HOME that are kept
constexpr size_t rc_line_size = 2048; // a line is read in pieces of 2047 characters
constexpr mode_t rc_file_mode = 0600; // the file may hold host names and commands
constexpr int rc_symlink_hops = 40;   // like the kernel's own limit on link chains

// The longest host label and command a client takes, at four bytes a
// character, read back whole on one line.
static_assert(size_t{QV_CLIENT_TEXT_MAX} * 4 + sizeof "  seticmd=" < rc_line_size,
              "a client's text must fit a line of the file");

char rc_path[rc_path_max + 1]; // empty until the first open settles it
char rc_line[rc_line_size];    // the reader's line buffer
FILE *rc_stream;               // the stream of the last open

// The file's lines that lay out the window, in the order they are written,
// with the numbers they hold before the file is read. The core keeps them for
// the window layer without giving them a meaning.
struct rc_layout_line {
    const char *key; // without its '='
    int start;
};
constexpr rc_layout_line rc_layout_lines[] = {
    {"window_width", 0},           {"window_height", 0},       {"hostname_column_width", 130},
    {"account_column_width", 150}, {"state_column_width", 80}, {"units_column_width", 50},
    {"complete_column_width", 50},
};
constexpr int rc_layout_count = sizeof rc_layout_lines / sizeof rc_layout_lines[0];
int rc_layout_values[rc_layout_count];

// The place of a layout line's key, or -1.
int rc_layout_place(const char *key)
{
    for (int i = 0; i < rc_layout_count; i++)
        if (strcmp(rc_layout_lines[i].key, key) == 0)
            return i;
    return -1;
}

// What a key line sets: a client's field or one of the layout lines.
struct rc_key {
    const char *key;
    qv_rc (*client_setter)(int idx, int value); // per-client numbers
    const char *layout;                         // else: the layout line's key
    const char *bogus_zero;                     // the warning for a 0 width, or null
};

// The number keys in the order they are tried; seticmd= (a text) comes first.
constexpr rc_key rc_number_keys[] = {
    {"autores=", qv_client_set_autores, nullptr, nullptr},
    {"delay=", qv_client_set_delay, nullptr, nullptr},
    {"remove_work=", qv_client_set_remove_work, nullptr, nullptr},
    {"hostname_column_width=", nullptr, "hostname_column_width",
     N_("rc: Bogus value for hostname_column_width.\n")},
    {"account_column_width=", nullptr, "account_column_width",
     N_("rc: Bogus value for account_column_width.\n")},
    {"state_column_width=", nullptr, "state_column_width",
     N_("rc: Bogus value for state_column_width.\n")},
    {"units_column_width=", nullptr, "units_column_width",
     N_("rc: Bogus value for units_column_width.\n")},
    {"complete_column_width=", nullptr, "complete_column_width",
     N_("Bogus value for complete_column_width.\n")},
    {"window_width=", nullptr, "window_width", nullptr},
    {"window_height=", nullptr, "window_height", nullptr},
};

// Settles the path from `alternatefile` or $HOME; false (reported) without HOME.
bool rc_settle_path(const char *alternatefile)
{
    if (alternatefile != nullptr) {
        (void)snprintf(rc_path, sizeof rc_path, "%.1024s", alternatefile);
        return true;
    }
    const char *home = getenv("HOME");
    if (home == nullptr) {
        dbg(QV_LVL_ERROR, "%s%s%s",
            _("You do not have $HOME set, so I could not find a good place to\n"),
            _("stick my rc file.  Try using the -f option to specify a path, or -n to skip\n"),
            _("it entirely (yuck!)\n"));
        return false;
    }
    (void)snprintf(rc_path, sizeof rc_path, "%.*s/.quorvanerc", static_cast<int>(rc_home_max),
                   home);
    return true;
}

// Reports an open-like failure of the run-control file with errno's text.
void rc_report_open_failure(int err)
{
    dbg(QV_LVL_ERROR, _("Couldn't open %s! (errno=%d [%s])\n"), rc_path, err, strerror(err));
}

// Reads a number the way strtol does in base 10, kept within the range of int.
int rc_number(const char *value)
{
    long n = strtol(value, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

// The level-8 warning for a host section that ended without a command.
void rc_warn_no_command(int current)
{
    if (current < 0 || qv_client_list[current].seticmd != nullptr)
        return;
    const char *host = qv_client_list[current].hostname;
    dbg(QV_LVL_ERROR, _("RC file entry for %s did not have a command set! %s"),
        host != nullptr ? host : "", _("You have been warned!\n"));
}

// A "[host]" line: warns about the previous section, then starts a new client.
int rc_host_section(char *bracket, int lineno, bool had_section, int current)
{
    if (had_section)
        rc_warn_no_command(current);
    int idx = -1;
    qv_client_new(&idx);
    char *name = bracket + 1;
    char *close = strrchr(name, ']');
    if (close != nullptr)
        *close = '\0';
    else
        dbg(QV_LVL_WARN, _("Malformed host section in rc file (line %d)\n"), lineno);
    qv_client_set_hostname(idx, name);
    return idx;
}

// A key line (or not): applies the first key found in the line.
void rc_key_line(char *line, int lineno, int current)
{
    char *value = getval(line, '=');
    if (strstr(line, "seticmd=") != nullptr) {
        qv_client_set_seticmd(current, value);
        return;
    }
    for (const rc_key &k : rc_number_keys) {
        if (strstr(line, k.key) == nullptr)
            continue;
        int n = rc_number(value);
        if (k.client_setter != nullptr) {
            k.client_setter(current, n);
            return;
        }
        qvrc_set_layout(k.layout, n);
        if (n == 0 && k.bogus_zero != nullptr)
            dbg(QV_LVL_WARN, "%s", _(k.bogus_zero));
        return;
    }
    dbg(QV_LVL_WARN, _("rc: line %d is total smack.\n"), lineno);
}

// Resolves a chain of symbolic links, so that a save replaces the file the
// user's link points to and keeps the link. A dangling link names the file
// that the save will create.
std::string rc_resolve_links(const std::string &path)
{
    std::string p = path;
    for (int hop = 0; hop < rc_symlink_hops; hop++) {
        struct stat st {
        };
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        std::string target(static_cast<size_t>(st.st_size) + PATH_MAX, '\0');
        ssize_t n = readlink(p.c_str(), target.data(), target.size());
        if (n <= 0)
            return p;
        target.resize(static_cast<size_t>(n));
        if (target[0] != '/') {
            size_t slash = p.rfind('/');
            target.insert(0, slash == std::string::npos ? std::string() : p.substr(0, slash + 1));
        }
        p = target;
    }
    return p;
}

// The folder that holds `path`, for its temporary file and its fsync.
std::string rc_folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// One "key=number" line of the file.
void rc_put_number(std::string &out, const char *key, int value)
{
    out += key;
    out += std::to_string(value);
    out += '\n';
}

// Appends a text value; a line feed inside it is written as a space, so that
// a value can never spill into a line of its own (read as a key or a header).
void rc_put_text(std::string &out, const char *text)
{
    size_t start = out.size();
    out += text != nullptr ? text : "";
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\n', ' ');
}

// The whole file in its fixed format, from the layout lines and the table.
std::string rc_contents()
{
    std::string out = "# quorvane options.  You probably don't need to edit this,\n";
    for (int i = 0; i < rc_layout_count; i++)
        rc_put_number(out, (std::string(rc_layout_lines[i].key) + "=").c_str(),
                      rc_layout_values[i]);
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t &c = qv_client_list[i];
        if (c.computer != 0)
            continue; // another computer's, kept by its own engine
        out += '[';
        rc_put_text(out, c.hostname);
        out += "]\n";
        // A client without a command gets no seticmd= line, so that reading
        // the file back gives the same table (and the same warning).
        if (c.seticmd != nullptr) {
            out += "  seticmd=";
            rc_put_text(out, c.seticmd);
            out += '\n';
        }
        rc_put_number(out, "  autores=", c.autores);
        rc_put_number(out, "  delay=", c.delay);
        rc_put_number(out, "  remove_work=", c.remove_work);
    }
    return out;
}

// Writes all of `text` to `fd` and flushes it to disk; false (errno set) on
// any failure, a short write on a full disk included.
bool rc_write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

// Makes a rename in `folder` durable; a failure here loses nothing already
// written, so it is not reported.
void rc_sync_folder(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
}

// Writes a new file beside `target` and renames it over `target`; on failure
// the old file is untouched, no temporary file is left and errno tells why.
bool rc_replace(const std::string &target)
{
    std::string tmp = target;
    tmp += ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, rc_file_mode) == 0 && rc_write_all(fd, rc_contents());
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), target.c_str()) == 0) {
        rc_sync_folder(rc_folder(target));
        return true;
    }
    if (ok)
        err = errno;
    unlink(tmp.c_str());
    errno = err;
    return false;
}

} // namespace

int qvrc_layout(const char *key)
{
    const int at = rc_layout_place(key);
    return at >= 0 ? rc_layout_values[at] : 0;
}

void qvrc_set_layout(const char *key, int value)
{
    const int at = rc_layout_place(key);
    if (at >= 0)
        rc_layout_values[at] = value;
}

void qvrc_layout_defaults()
{
    for (int i = 0; i < rc_layout_count; i++)
        rc_layout_values[i] = rc_layout_lines[i].start;
}

// The layout lines as they stand before the run-control file.
void qvmain_default_globals()
{
    qvrc_layout_defaults();
}

// Forgets the path, so that the next open settles it again.
qv_rc qvrc_init()
{
    rc_path[0] = '\0';
    return QV_RC_OK;
}

// Opens the file (default path unless one is given) and loads it.
qv_rc qvrc_read(const char *alternatefile)
{
    FILE *in = qvrc_open(alternatefile, "r");
    if (in == nullptr)
        return QV_RC_RC_FILE;
    return qvrc_parse(in);
}

// Settles the path if needed, creates the file (0600) when it is missing and
// opens it for reading ("r...") or for writing from an empty file.
FILE *qvrc_open(const char *alternatefile, const char *mode)
{
    if (rc_path[0] == '\0' && !rc_settle_path(alternatefile))
        return nullptr;
    int flags = (mode[0] == 'r' ? O_RDONLY : O_WRONLY | O_TRUNC) | O_CLOEXEC;
    struct stat st {
    };
    bool created = false;
    if (stat(rc_path, &st) != 0) {
        if (errno != ENOENT) {
            dbg(QV_LVL_ERROR, _("There is odd borkenness with %s.  (stat rc=%d)\n"), rc_path, -1);
            return nullptr;
        }
        dbg(QV_LVL_WARN, _("%s doesn't exist; creating it..\n"), rc_path);
        flags |= O_CREAT;
        created = true;
    }
    int fd = open(rc_path, flags, rc_file_mode);
    if (fd < 0) {
        rc_report_open_failure(errno);
        return nullptr;
    }
    if (created && chmod(rc_path, rc_file_mode) != 0)
        dbg(QV_LVL_WARN, _("Couldn't chmod() new rc file.  (errno=%d [%s])\n"), errno,
            strerror(errno));
    rc_stream = fdopen(fd, mode);
    if (rc_stream == nullptr) {
        dbg(QV_LVL_ERROR, _("fdopen() failed: errno=%d (%s)\n"), errno, strerror(errno));
        (void)close(fd);
    }
    return rc_stream;
}

// Applies every line of `in` to the table and the globals, then closes it.
qv_rc qvrc_parse(FILE *in)
{
    int lineno = 0;
    int current = -1;
    bool had_section = false;
    while (fgets(rc_line, sizeof rc_line, in) != nullptr) {
        lineno++;
        rc_line[strcspn(rc_line, "\n")] = '\0';
        char *p = rc_line + strspn(rc_line, " \t");
        if (*p == '#')
            continue;
        if (*p == '[') {
            current = rc_host_section(p, lineno, had_section, current);
            had_section = true;
            continue;
        }
        rc_key_line(rc_line, lineno, current);
    }
    (void)fclose(in);
    if (in == rc_stream)
        rc_stream = nullptr;
    if (had_section)
        rc_warn_no_command(current);
    return QV_RC_OK;
}

namespace
{

// The timer's new try of a save that failed.
void rc_retry()
{
    (void)qvrc_save();
}

// A save failed with errno `err`: kept pending and tried again; said (by
// `say`) only when it is news, not at every try of the same fault.
qv_rc rc_save_failed(int err, void (*say)(int err))
{
    if (qvsaves_failed(QVSAVES_CLIENTS, err, rc_retry))
        say(err);
    return QV_RC_RC_FILE;
}

void rc_say_borkenness(int /*err*/)
{
    dbg(QV_LVL_ERROR, _("There is odd borkenness with %s.  (stat rc=%d)\n"), rc_path, -1);
}

} // namespace

// Rewrites the whole file: a new file beside the old one, flushed to disk and
// renamed over it, so that a failed save leaves the old file as it was. The
// table is what counts: a save that failed is tried again on a timer and at
// the next change, each writing the table as it is then.
qv_rc qvrc_save()
{
    if (rc_path[0] == '\0') {
        (void)qvsaves_ok(QVSAVES_CLIENTS); // nothing to write
        return QV_RC_OK;
    }
    std::string target = rc_resolve_links(rc_path);
    struct stat st {
    };
    if (stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return rc_save_failed(errno, rc_say_borkenness);
        if (qvsaves_error(QVSAVES_CLIENTS) == 0)
            dbg(QV_LVL_WARN, _("%s doesn't exist; creating it..\n"), rc_path);
    }
    if (!rc_replace(target))
        return rc_save_failed(errno, rc_report_open_failure);
    if (qvsaves_ok(QVSAVES_CLIENTS))
        dbg(QV_LVL_INFO, _("The clients are saved in %s again.\n"), rc_path);
    return QV_RC_OK;
}

// The text after the first `token` in `string`, or null when there is none.
char *getval(char *string, int token)
{
    char *at = strchr(string, token);
    return at != nullptr ? at + 1 : nullptr;
}
