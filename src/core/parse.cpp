// Output reader and parser: reads a client's console output from its
// pseudo-terminal, cuts it into lines and turns the SETI@home client's
// messages into client state and account totals.
//
// A client prints about a line a second, and drawing what a line changes
// costs far more than finding out what the line is, so the message table is
// walked plainly: every row in its order until one applies.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "core/core.h"

#ifndef QV_MAINTAINER
#define QV_MAINTAINER "quorvane-maintainers@quorvane.example.org"
#endif

namespace
{

// How a message's fixed text is matched against a line (after its CR cut).
enum test_kind {
    EQUALS,   // the whole line is the text
    BEGINS,   // the text occurs in the line: at its start the row applies,
              // anywhere else the line is reported as unrecognised
    CONTAINS, // the text occurs anywhere in the line
};

// What a recognised line does. Rows that are only recognised share IGNORED;
// for SET_REST, the row's text setter is given the rest of the line.
enum action {
    IGNORED,
    CLIENT_NAME,
    SET_REST,
    SENDING_RESULT,
    DATA_SENT,
    DONE_UNIT,
    LOGGED_IN,
    UNITS_PROCESSED,
    CPU_TIME,
    GETTING_DATA,
    RECEIVING,
    DATA_RECEIVED,
    TASK_IS_LINE,
    DOPPLER_STEP,
    DOPPLER_SHIFT,
    PERCENT_DONE,
    UNEXPECTED_END,
    SERVER_DOWN,
    ANOTHER_INSTANCE
};

struct message {
    const char *text = nullptr;
    test_kind kind = EQUALS;
    action act = IGNORED;
    qv_rc (*set_rest)(int idx, const char *text) = nullptr; // for SET_REST
};

// The client's messages in the order they are tried: the first row whose
// test applies decides the line. Row numbers (parse_row) count from 1.
const message messages[] = {
    {"SETI@home client", CONTAINS, CLIENT_NAME},
    {"Platform: ", BEGINS, SET_REST, qv_client_set_platform},
    {"Version: ", BEGINS, SET_REST, qv_client_set_version},
    {"Sending result - connecting to server.", EQUALS, SENDING_RESULT},
    {"All data sent.", EQUALS, DATA_SENT},
    {"Sending data: ", BEGINS, IGNORED},
    {"Done with work unit.", EQUALS, DONE_UNIT},
    {"Logged in as ", BEGINS, LOGGED_IN},
    {"Number of work units processed: ", BEGINS, UNITS_PROCESSED},
    {"Total CPU time: ", BEGINS, CPU_TIME},
    {"Found data file", BEGINS, IGNORED},
    {"Scanning checkpoint file.", EQUALS, IGNORED},
    {"Getting data - connecting to server.", EQUALS, GETTING_DATA},
    {"Receiving data: ", BEGINS, RECEIVING},
    {"All data received.", EQUALS, DATA_RECEIVED},
    {"Scanning data file", EQUALS, IGNORED},
    {"Scanning result header file.", EQUALS, IGNORED},
    {"Data Info:", EQUALS, IGNORED},
    {"Sky coordinates: ", BEGINS, SET_REST, qv_client_set_coords},
    {"Recorded on: ", BEGINS, SET_REST, qv_client_set_recdate},
    {"Source: ", BEGINS, SET_REST, qv_client_set_source},
    {"Base Frequency: ", BEGINS, SET_REST, qv_client_set_basefreq},
    {"Doing baseline smoothing.", EQUALS, TASK_IS_LINE},
    {"Starting work for Doppler shift rate ", BEGINS, DOPPLER_STEP},
    {"Doppler shifting data by ", BEGINS, DOPPLER_SHIFT},
    {"Starting Gaussian curve-fitting", BEGINS, TASK_IS_LINE},
    {" done", CONTAINS, PERCENT_DONE},
    {"Unexpected end of data from server", EQUALS, UNEXPECTED_END},
    {"Server is down; will retry in an hour.", EQUALS, SERVER_DOWN},
    {"Another instance of SETI@home is running in this directory", EQUALS, ANOTHER_INSTANCE},
};

// "Server is down; will retry in an hour.": the client tries again this
// many seconds after it said so.
constexpr int server_retry_s = 3600;

// The row after the messages: the start-up banner, whose lines carry no
// information. Each is recognised by a fragment it contains.
const int banner_row = static_cast<int>(std::size(messages)) + 1;

const char *const banner_fragments[] = {
    "SETI@home is sponsored",          "If you'd like to contribute",
    "please visit the SETI@home",      "http://setiathome.ssl.berkeley.edu",
    "The project is also sponsored",   "the University of California, Sun",
    "The Santa Cruz Operation (SCO)",  "Fujifilm Computer Products, Informix",
    "and the SETI Institute.",         "SETI@home was developed",
    "Dan Werthimer (Chief Scientist)", "Hiram Clawson, Jeff Cobb",
    "Eric Heien, Mike Hill",           "Woody Sullivan, and Adam Wight",
    "New software version - deleting"};

// The row that decides a line (cut at its first CR, not empty): 1 to 31, or
// 0 when the line is to be reported as unrecognised: no row applies, a
// begins-with text stands further on than the start, or the client's name
// stands inside a sentence (the line ends with a full stop).
int decide_row(const char *line)
{
    int row = 0;
    for (const message &m : messages) {
        row++;
        if (m.kind == EQUALS) {
            if (strcmp(line, m.text) == 0)
                return row;
            continue;
        }
        const char *at = strstr(line, m.text);
        if (at == nullptr)
            continue;
        if (m.kind == BEGINS)
            return at == line ? row : 0;
        if (m.act == CLIENT_NAME && at != line && line[strlen(line) - 1] == '.')
            return 0;
        return row;
    }
    for (const char *fragment : banner_fragments)
        if (strstr(line, fragment) != nullptr)
            return banner_row;
    return 0;
}

bool index_ok(const char *name, int idx)
{
    if (idx >= 0 && idx <= qv_client_idx)
        return true;
    dbg(QV_LVL_ERROR, _("%s() BAD INDEX! (%d)\n"), name, idx);
    return false;
}

// Numbers in client output always use a full stop, whatever the user's
// locale (GTK switches to it), so they are read in the C locale.
float read_float(const char *text)
{
    return static_cast<float>(g_ascii_strtod(text, nullptr));
}

gint64 read_integer(const char *text)
{
    return g_ascii_strtoll(text, nullptr, 10);
}

void client_reports(const char *line, int idx)
{
    dbgc(idx, QV_LVL_WARN, _("SETI@home client reports: %s\n"), line);
}

// The account is the text after the line's first opening parenthesis, less
// its last character (the closing parenthesis when the line ends with one).
// A line with nothing after its parenthesis holds no account.
qv_rc read_account(const char *line, int idx)
{
    const char *paren = strchr(line, '(');
    size_t len = paren != nullptr ? strlen(paren + 1) : 0;
    if (len > 256) {
        dbgc(idx, QV_LVL_ERROR, "%s", _("Erk.  Account line too long.\n"));
        return 1;
    }
    if (len == 0) {
        parse_bail(line);
        return QV_RC_OK;
    }
    char account[256];
    memcpy(account, paren + 1, len - 1);
    account[len - 1] = '\0';
    qv_client_set_account(idx, account);
    return QV_RC_OK;
}

// "Starting work for Doppler shift rate R, FFT length N": the rate, then the
// FFT length when the line gives one (otherwise the old length stays).
void read_doppler_step(const char *line, const char *rest, int idx)
{
    qv_client_set_dop_shift_rt(idx, read_float(rest));
    const char *length = strstr(line, "length ");
    if (length != nullptr)
        qv_client_set_fft_len(idx, static_cast<float>(read_integer(length + strlen("length "))));
    qv_client_set_task(idx, _("Working")); // a text for people: only shown
}

void report_totals(int idx)
{
    const char *account = qv_client_list[idx].account;
    dbgc(idx, QV_LVL_INFO, _("%s total units: %d, total cpu: %.2f hours\n"),
         account ? account : "(null)", total_complete, static_cast<double>(total_cpu));
    dbgc(idx, QV_LVL_INFO, _("Total units processed in this quorvane session: %d\n"),
         session_complete);
}

// Does what a recognised message asks.
qv_rc act_on(const message &m, const char *line, int idx)
{
    const char *rest = line + strlen(m.text);
    switch (m.act) {
    case IGNORED:
    case CLIENT_NAME: break;
    case SET_REST: m.set_rest(idx, rest); break;
    case SENDING_RESULT:
        qv_client_set_state(idx, QV_STATE_TRANSFERRING);
        qv_client_set_task(idx, line);
        break;
    case DATA_SENT: qv_client_set_state(idx, QV_STATE_WORKING); break;
    case DONE_UNIT:
        qv_client_set_completed(idx, 100);
        qv_client_increment_work(idx);
        break;
    case LOGGED_IN: return read_account(line, idx);
    case UNITS_PROCESSED:
        total_complete = static_cast<int>(read_integer(rest));
        qv_client_set_total_units(idx, total_complete);
        break;
    case CPU_TIME:
        total_cpu = read_float(rest);
        qv_client_set_cpu_time(idx, total_cpu); // the client's own, for its history
        report_totals(idx);
        break;
    case GETTING_DATA: qv_client_set_state(idx, QV_STATE_TRANSFERRING); break;
    case RECEIVING:
        qv_client_set_completed(idx, static_cast<float>(read_integer(rest) / 360.0 * 100.0));
        qv_client_set_task(idx, _("Receiving data"));
        break;
    case DATA_RECEIVED:
        qv_client_set_completed(idx, 0);
        qv_client_set_state(idx, QV_STATE_WORKING);
        break;
    case TASK_IS_LINE: qv_client_set_task(idx, line); break;
    case DOPPLER_STEP: read_doppler_step(line, rest, idx); break;
    case DOPPLER_SHIFT: qv_client_set_last_shift(idx, read_float(rest)); break;
    case PERCENT_DONE: {
        // "inf% done" or a number beyond a float's range is no progress: the
        // line is not one of the client's.
        const float pct = read_float(line);
        if (!std::isfinite(pct)) {
            parse_bail(line);
            break;
        }
        qv_client_set_completed(idx, pct);
        break;
    }
    case UNEXPECTED_END: client_reports(line, idx); break;
    case SERVER_DOWN:
        client_reports(line, idx);
        // The note reads the retry time; the change of state that follows
        // redraws the row with it (and the tick while the client waits).
        qv_client_set_retry_at(idx, static_cast<int>(qvproc_wall_clock(nullptr)) + server_retry_s);
        qv_client_set_state(idx, QV_STATE_WAITING);
        break;
    case ANOTHER_INSTANCE:
        client_reports(line, idx);
        dbgc(idx, QV_LVL_WARN, "%s", _("The client may not have exited properly last time..\n"));
        break;
    }
    return QV_RC_OK;
}

// Adds k bytes of output to the client's unfinished line: its first 160
// bytes are kept, the rest up to the newline is dropped.
void line_append(qvproc_child *c, const char *p, size_t k)
{
    if (k == 0)
        return;
    c->partial_open = 1;
    size_t room = QV_LINE_MAX - static_cast<size_t>(c->partial_len);
    size_t take = k < room ? k : room;
    memcpy(c->partial + c->partial_len, p, take);
    c->partial_len += static_cast<int>(take);
    c->partial[c->partial_len] = '\0';
    if (take < k)
        c->partial_full = 1;
}

// Hands the client's finished line (own: its entry) to the parser and starts
// a new one. The line is also kept, cut at its first CR, as the client's last
// output line when it is not empty.
void line_finish(int idx, qvproc_child *own)
{
    qv_client_t *c = &qv_client_list[idx];
    char line[QV_LINE_MAX + 1];
    memcpy(line, own->partial, sizeof line); // a NUL among the bytes ends the line
    size_t shown = strcspn(line, "\r");
    if (shown > 0) {
        memcpy(c->last_line, line, shown);
        c->last_line[shown] = '\0';
    }
    own->partial[0] = '\0';
    own->partial_len = 0;
    own->partial_full = 0;
    own->partial_open = 0;
    parse_line(line, idx);
}

} // namespace

// Reads one chunk of a client's output (at most QVPARSE_READ_MAX bytes, one
// read, so the main loop never waits here) and hands it to the line splitter.
// The buffer holds whatever a terminal has gathered, so a busy client is
// served in one read instead of several wake-ups. The watch's data is the
// client's serial number: the client is looked up at every call, so its
// output lands in its own record even after earlier clients were removed. A
// client that is gone ends the watch.
gboolean input_callback(gint fd, GIOCondition /*condition*/, gpointer data)
{
    int idx = qv_client_find_serial(GPOINTER_TO_UINT(data));
    if (idx < 0)
        return FALSE;
    dbgc(idx, QV_LVL_DUMP, "Reading data from client %d\n", idx);
    static char buf[QVPARSE_READ_MAX]; // the main loop's alone; a chunk is parsed before the next
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
        int err = errno;
        dbgc(idx, QV_LVL_ERROR, _("read() failed with rc=%d\n"), err);
        if (err == EIO) // the client side of the terminal is closed
            parse_flush(idx);
        return TRUE;
    }
    if (n == 0) {
        parse_flush(idx);
        return TRUE;
    }
    // What the chunk's lines change is shown once, with the chunk.
    qv_gather_begin();
    qv_emit_client(QV_EV_OUTPUT, idx);
    parse_buffer(buf, static_cast<int>(n), idx);
    qv_gather_end();
    return TRUE;
}

// Cuts a chunk of client idx's output into lines and parses each complete
// one. A line is at most 160 characters (the rest up to its newline is
// dropped) and ends at a NUL byte; empty lines are skipped. Text after the
// chunk's last newline is kept (process control's own, by serial) and joined to the next
// chunk, so a line split over two reads arrives whole. The buffer is not
// changed. Returns 1 when such an unfinished line is kept, otherwise 0.
qv_rc parse_buffer(const char *buf, int len, int idx)
{
    if (!index_ok("parse_buffer", idx))
        return QV_RC_BAD_INDEX;
    const char *p = buf;
    const char *end = buf + (len > 0 ? len : 0);
    const unsigned serial = qv_client_list[idx].serial;
    // Looked up again after each line: what a line sets is told to the
    // listeners, and the entry is not theirs to keep.
    qvproc_child *own = &qvproc_child_of(serial);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        line_append(own, p, static_cast<size_t>((nl ? nl : end) - p));
        if (nl == nullptr)
            break;
        if (own->partial_open) {
            line_finish(idx, own);
            own = &qvproc_child_of(serial);
        }
        p = nl + 1;
    }
    return own->partial_open ? 1 : 0;
}

// Parses the unfinished line of client idx as a whole line: its output has
// ended, and its last line must not be lost.
void parse_flush(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c != nullptr && qvproc_child_of(c->serial).partial_open) {
        parse_buffer("\n", 1, idx);
    }
}

// Forgets a client's unfinished and last lines; a new process starts with
// none.
void parse_reset(qv_client_t *client)
{
    qvproc_child &own = qvproc_child_of(client->serial);
    own.partial[0] = '\0';
    own.partial_len = 0;
    own.partial_full = 0;
    own.partial_open = 0;
    client->last_line[0] = '\0';
}

// Turns one line of client output into changes of client idx and the
// account totals. `line` is terminated; it is cut at its first CR in place.
// Returns 1 after an over-long account line (or a bad index), otherwise 0.
qv_rc parse_line(char *line, int idx)
{
    dbgc(idx, QV_LVL_DIAG, "got(%d): %s\n", idx, line);
    if (!index_ok("parse_line", idx))
        return QV_RC_BAD_INDEX;
    line[strcspn(line, "\r")] = '\0';
    if (line[0] == '\0')
        return QV_RC_OK;
    int row = decide_row(line);
    if (row == 0) {
        parse_bail(line);
        return QV_RC_OK;
    }
    if (row == banner_row)
        return QV_RC_OK;
    return act_on(messages[row - 1], line, idx);
}

// The row that decides a line, without acting on it: 1 to 31, 0 for a line
// that would be reported as unrecognised, -1 for one that is empty once cut
// at its first CR.
int parse_row(const char *line)
{
    std::string cut(line, strcspn(line, "\r"));
    return cut.empty() ? -1 : decide_row(cut.c_str());
}

// Prints the report for a line no message matches, on standard output
// whatever the diagnostic mask, asking the user to send it in.
void parse_bail(const char *line)
{
    (void)printf(_("input: got weird string: `%s'\n"), line);
    // TRANSLATORS: %s is the maintainers' e-mail address.
    (void)printf(_("If this came from the actual seti@home client, please send it to\n%s with a "
                   "description of the circumstances\nthat led to it.  Thanks.\n\n"),
                 QV_MAINTAINER);
    (void)fflush(stdout);
}
