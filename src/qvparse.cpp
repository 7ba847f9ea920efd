// Output reader and parser: reads a client's console output from its
// pseudo-terminal, cuts it into lines and turns the SETI@home client's
// messages into client state and account totals.
//
// No allocation happens on this path: one read per wake-up into a stack
// buffer, each line assembled in a fixed stack buffer, and an unfinished line
// kept in the client's own record until its newline arrives.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorvane.h"

#ifndef QV_MAINTAINER
#define QV_MAINTAINER "quorvane-maintainers@localhost"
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

// One row of the message table. Rows are tried in the order of `row`; the
// first one whose test applies decides what happens to the line.
struct message {
    int row;
    const char *text;
    size_t len;
    test_kind kind;
};

template <size_t N>
constexpr message msg(int row, const char (&text)[N], test_kind kind)
{
    return message{row, text, N - 1, kind};
}

enum row_id {
    R_CLIENT = 1,
    R_PLATFORM,
    R_VERSION,
    R_SENDING_RESULT,
    R_DATA_SENT,
    R_SENDING_DATA,
    R_DONE_UNIT,
    R_LOGGED_IN,
    R_UNITS_PROCESSED,
    R_CPU_TIME,
    R_FOUND_DATA,
    R_SCAN_CHECKPOINT,
    R_GETTING_DATA,
    R_RECEIVING,
    R_DATA_RECEIVED,
    R_SCAN_DATA,
    R_SCAN_RESULT,
    R_DATA_INFO,
    R_SKY,
    R_RECORDED,
    R_SOURCE,
    R_BASEFREQ,
    R_SMOOTHING,
    R_DOPPLER_STEP,
    R_DOPPLER_SHIFT,
    R_GAUSSIAN,
    R_PERCENT_DONE,
    R_UNEXPECTED_END,
    R_SERVER_DOWN,
    R_ANOTHER_INSTANCE,
    R_BANNER,
    R_NONE, // no row applies
};

constexpr message messages[] = {
    msg(R_CLIENT, "SETI@home client", CONTAINS),
    msg(R_PLATFORM, "Platform: ", BEGINS),
    msg(R_VERSION, "Version: ", BEGINS),
    msg(R_SENDING_RESULT, "Sending result - connecting to server.", EQUALS),
    msg(R_DATA_SENT, "All data sent.", EQUALS),
    msg(R_SENDING_DATA, "Sending data: ", BEGINS),
    msg(R_DONE_UNIT, "Done with work unit.", EQUALS),
    msg(R_LOGGED_IN, "Logged in as ", BEGINS),
    msg(R_UNITS_PROCESSED, "Number of work units processed: ", BEGINS),
    msg(R_CPU_TIME, "Total CPU time: ", BEGINS),
    msg(R_FOUND_DATA, "Found data file", BEGINS),
    msg(R_SCAN_CHECKPOINT, "Scanning checkpoint file.", EQUALS),
    msg(R_GETTING_DATA, "Getting data - connecting to server.", EQUALS),
    msg(R_RECEIVING, "Receiving data: ", BEGINS),
    msg(R_DATA_RECEIVED, "All data received.", EQUALS),
    msg(R_SCAN_DATA, "Scanning data file", EQUALS),
    msg(R_SCAN_RESULT, "Scanning result header file.", EQUALS),
    msg(R_DATA_INFO, "Data Info:", EQUALS),
    msg(R_SKY, "Sky coordinates: ", BEGINS),
    msg(R_RECORDED, "Recorded on: ", BEGINS),
    msg(R_SOURCE, "Source: ", BEGINS),
    msg(R_BASEFREQ, "Base Frequency: ", BEGINS),
    msg(R_SMOOTHING, "Doing baseline smoothing.", EQUALS),
    msg(R_DOPPLER_STEP, "Starting work for Doppler shift rate ", BEGINS),
    msg(R_DOPPLER_SHIFT, "Doppler shifting data by ", BEGINS),
    msg(R_GAUSSIAN, "Starting Gaussian curve-fitting", BEGINS),
    msg(R_PERCENT_DONE, " done", CONTAINS),
    msg(R_UNEXPECTED_END, "Unexpected end of data from server", EQUALS),
    msg(R_SERVER_DOWN, "Server is down; will retry in an hour.", EQUALS),
    msg(R_ANOTHER_INSTANCE, "Another instance of SETI@home is running in this directory", EQUALS),
};

constexpr bool rows_in_order()
{
    int expected = 1;
    for (const message &m : messages)
        if (m.row != expected++)
            return false;
    return expected == R_BANNER;
}
static_assert(rows_in_order(), "messages[row - 1] is the message of row `row`");

// Lines of the client's start-up banner that carry no information; each is
// recognised by a fragment that it contains.
constexpr const char *banner_fragments[] = {
    "SETI@home is sponsored",          "If you'd like to contribute",
    "please visit the SETI@home",      "http://setiathome.ssl.berkeley.edu",
    "The project is also sponsored",   "the University of California, Sun",
    "The Santa Cruz Operation (SCO)",  "Fujifilm Computer Products, Informix",
    "and the SETI Institute.",         "SETI@home was developed",
    "Dan Werthimer (Chief Scientist)", "Hiram Clawson, Jeff Cobb",
    "Eric Heien, Mike Hill",           "Woody Sullivan, and Adam Wight",
    "New software version - deleting",
};

// The texts that can apply anywhere in a line (begins-with and contains
// rows), bucketed by their first byte so that a line is scanned once and
// most of its bytes cost one table look-up.
struct scan_table {
    unsigned char bucket_of[256] = {}; // 0: no text begins with this byte
    const message *buckets[16][8] = {};
    int bucket_size[16] = {};
    int nbuckets = 1;

    scan_table()
    {
        for (const message &m : messages) {
            if (m.kind == EQUALS)
                continue;
            unsigned char first = static_cast<unsigned char>(m.text[0]);
            if (bucket_of[first] == 0)
                bucket_of[first] = static_cast<unsigned char>(nbuckets++);
            int b = bucket_of[first];
            buckets[b][bucket_size[b]++] = &m; // in row order
        }
    }
};

const scan_table scan_texts;

// Where the earliest-row anywhere-text was found.
struct hit {
    int row;
    size_t pos; // its first occurrence
};

// The row of the equals message that the whole line is, or R_NONE.
int find_equals(const char *line, size_t n)
{
    for (const message &m : messages)
        if (m.kind == EQUALS && m.len == n && line[0] == m.text[0] && memcmp(line, m.text, n) == 0)
            return m.row;
    return R_NONE;
}

// The begins-with or contains message of the lowest row below `limit` that
// occurs in the line, with the place of its first occurrence.
hit find_anywhere(const char *line, size_t n, int limit)
{
    hit best{limit, 0};
    for (size_t p = 0; p < n; p++) {
        int b = scan_texts.bucket_of[static_cast<unsigned char>(line[p])];
        if (b == 0)
            continue;
        for (int i = 0; i < scan_texts.bucket_size[b]; i++) {
            const message &m = *scan_texts.buckets[b][i];
            if (m.row >= best.row)
                break;
            if (m.len <= n - p && memcmp(line + p, m.text, m.len) == 0) {
                best = hit{m.row, p};
                break;
            }
        }
    }
    return best;
}

bool is_banner(const char *line)
{
    for (const char *fragment : banner_fragments)
        if (strstr(line, fragment) != nullptr)
            return true;
    return false;
}

// Numbers in client output always use a full stop, whatever the user's locale.
double read_double(const char *text)
{
    return g_ascii_strtod(text, nullptr);
}

long read_long(const char *text)
{
    return strtol(text, nullptr, 10);
}

void client_reports(const char *line)
{
    dbg(QV_LVL_WARN, "SETI@home client reports: %s\n", line);
}

// The account is the text after the line's first opening parenthesis, less
// its last character (the closing parenthesis when the line ends with one).
qv_rc read_account(const char *line, size_t n, int idx)
{
    const char *paren = static_cast<const char *>(memchr(line, '(', n));
    size_t len = paren ? n - static_cast<size_t>(paren + 1 - line) : 0;
    if (len > 256) {
        dbg(QV_LVL_ERROR, "Erk.  Account line too long.\n");
        return 1;
    }
    if (len == 0) { // no parenthesis, or nothing after it: no account here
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
void read_doppler_step(const char *rest, const char *line, int idx)
{
    qv_client_set_dop_shift_rt(idx, static_cast<float>(read_double(rest)));
    const char *length = strstr(line, "length ");
    if (length != nullptr)
        qv_client_set_fft_len(idx, static_cast<float>(read_long(length + 7)));
    qv_client_set_task(idx, "Working");
}

void report_totals(int idx)
{
    const char *account = qv_client_list[idx].account;
    dbg(QV_LVL_INFO, "%s total units: %d, total cpu: %.2f hours\n", account ? account : "(null)",
        total_complete, static_cast<double>(total_cpu));
    dbg(QV_LVL_INFO, "Total units processed in this quorvane session: %d\n", session_complete);
}

// Messages whose action reads nothing from the line.
void act_fixed(int row, const char *line, int idx)
{
    switch (row) {
    case R_SENDING_RESULT:
        qv_client_set_state(idx, QV_STATE_TRANSFERRING);
        qv_client_set_task(idx, line);
        break;
    case R_DATA_SENT: qv_client_set_state(idx, QV_STATE_WORKING); break;
    case R_DONE_UNIT:
        qv_client_set_completed(idx, 100);
        qv_client_increment_work(idx);
        break;
    case R_GETTING_DATA: qv_client_set_state(idx, QV_STATE_TRANSFERRING); break;
    case R_DATA_RECEIVED:
        qv_client_set_completed(idx, 0);
        qv_client_set_state(idx, QV_STATE_WORKING);
        break;
    case R_SMOOTHING:
    case R_GAUSSIAN: qv_client_set_task(idx, line); break;
    case R_UNEXPECTED_END: client_reports(line); break;
    case R_SERVER_DOWN:
        client_reports(line);
        qv_client_set_state(idx, QV_STATE_WAITING);
        break;
    case R_ANOTHER_INSTANCE:
        client_reports(line);
        dbg(QV_LVL_WARN, "The client may not have exited properly last time..\n");
        break;
    default: break; // known, and of no use
    }
}

// Messages that carry a value after their fixed text (`rest`).
qv_rc act_value(int row, char *line, size_t n, int idx)
{
    const char *rest = line + messages[row - 1].len;
    switch (row) {
    case R_PLATFORM: qv_client_set_platform(idx, rest); break;
    case R_VERSION: qv_client_set_version(idx, rest); break;
    case R_LOGGED_IN: return read_account(line, n, idx);
    case R_UNITS_PROCESSED: total_complete = static_cast<int>(read_long(rest)); break;
    case R_CPU_TIME:
        total_cpu = static_cast<float>(read_double(rest));
        report_totals(idx);
        break;
    case R_RECEIVING:
        qv_client_set_completed(idx, static_cast<float>(read_long(rest) / 360.0 * 100.0));
        qv_client_set_task(idx, "Receiving data");
        break;
    case R_SKY: qv_client_set_coords(idx, rest); break;
    case R_RECORDED: qv_client_set_recdate(idx, rest); break;
    case R_SOURCE: qv_client_set_source(idx, rest); break;
    case R_BASEFREQ: qv_client_set_basefreq(idx, rest); break;
    case R_DOPPLER_STEP: read_doppler_step(rest, line, idx); break;
    case R_DOPPLER_SHIFT:
        qv_client_set_last_shift(idx, static_cast<float>(read_double(rest)));
        break;
    case R_PERCENT_DONE: qv_client_set_completed(idx, static_cast<float>(read_double(line))); break;
    default: act_fixed(row, line, idx); break;
    }
    return QV_RC_OK;
}

// The client's unfinished line while a chunk is being split.
struct line_state {
    char text[QV_LINE_MAX + 1];
    size_t len; // characters kept
    bool full;  // cut at 160 characters or at a NUL: drop the rest
    bool open;  // a line has begun (bytes arrived since the last newline)
};

// Adds the bytes of one chunk up to (not including) its next newline.
void line_append(line_state &st, const char *p, size_t k)
{
    if (k == 0)
        return;
    st.open = true;
    if (st.full)
        return;
    const char *nul = static_cast<const char *>(memchr(p, '\0', k));
    size_t avail = nul ? static_cast<size_t>(nul - p) : k;
    size_t take = avail < QV_LINE_MAX - st.len ? avail : QV_LINE_MAX - st.len;
    memcpy(st.text + st.len, p, take);
    st.len += take;
    if (take < k)
        st.full = true;
}

void line_load(line_state &st, const qv_client_t *c)
{
    st.len = c->partial_len > 0 && c->partial_len <= QV_LINE_MAX ? c->partial_len : 0;
    memcpy(st.text, c->partial, st.len);
    st.full = c->partial_full != 0;
    st.open = c->partial_open != 0;
}

void line_store(const line_state &st, qv_client_t *c)
{
    memcpy(c->partial, st.text, st.len);
    c->partial[st.len] = '\0';
    c->partial_len = static_cast<int>(st.len);
    c->partial_full = st.full;
    c->partial_open = st.open;
}

bool index_ok(const char *name, int idx)
{
    if (idx >= 0 && idx <= qv_client_idx)
        return true;
    dbg(QV_LVL_ERROR, "%s() BAD INDEX! (%d)\n", name, idx);
    return false;
}

} // namespace

// Reads one chunk of a client's output (at most 1024 bytes, one read, so the
// main loop never waits here) and hands it to the line splitter. The watch's
// data is the client's serial number: the client is looked up at every call,
// so its output lands in its own record even after earlier clients were
// removed. A client that is gone ends the watch.
gboolean input_callback(gint fd, GIOCondition, gpointer data)
{
    int idx = qv_client_find_serial(GPOINTER_TO_UINT(data));
    if (idx < 0)
        return FALSE;
    dbg(QV_LVL_DUMP, "Reading data from client %d\n", idx);
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
        int err = errno;
        dbg(QV_LVL_ERROR, "read() failed with rc=%d\n", err);
        if (err == EIO) // the client side of the terminal is closed
            parse_flush(idx);
        return TRUE;
    }
    if (n == 0)
        parse_flush(idx);
    else
        parse_buffer(buf, static_cast<int>(n), idx);
    return TRUE;
}

// Cuts a chunk of client idx's output into lines and parses each complete
// one. A line is at most 160 characters (the rest up to its newline is
// dropped) and ends at a NUL byte; empty lines are skipped. Text after the
// chunk's last newline is kept in the client's record and joined to the next
// chunk, so a line split over two reads arrives whole. The buffer is not
// changed. Returns 1 when such an unfinished line is kept, otherwise 0.
qv_rc parse_buffer(char *buf, int len, int idx)
{
    if (!index_ok("parse_buffer", idx))
        return QV_RC_BAD_INDEX;
    line_state st;
    line_load(st, &qv_client_list[idx]);
    const char *p = buf;
    const char *end = buf + (len > 0 ? len : 0);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        line_append(st, p, static_cast<size_t>((nl ? nl : end) - p));
        if (nl == nullptr)
            break;
        p = nl + 1;
        if (!st.open)
            continue;
        st.text[st.len] = '\0';
        st.len = 0;
        st.full = st.open = false;
        parse_line(st.text, idx);
    }
    line_store(st, &qv_client_list[idx]);
    return st.open ? 1 : 0;
}

// Parses the unfinished line of client idx as a whole line: its output has
// ended, and its last line must not be lost.
void parse_flush(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c != nullptr && c->partial_open) {
        char newline[] = "\n";
        parse_buffer(newline, 1, idx);
    }
}

// Forgets a client's unfinished line; a new process starts with none.
void parse_reset(qv_client_t *client)
{
    client->partial[0] = '\0';
    client->partial_len = 0;
    client->partial_full = 0;
    client->partial_open = 0;
}

// Turns one line of client output into changes of client idx and the
// account totals. `line` is terminated and at most 160 characters; it is
// cut at its first CR in place. Returns 1 after an over-long account line
// (or a bad index), otherwise 0.
qv_rc parse_line(char *line, int idx)
{
    dbg(QV_LVL_DIAG, "got(%d): %s\n", idx, line);
    if (!index_ok("parse_line", idx))
        return QV_RC_BAD_INDEX;
    size_t n = strcspn(line, "\r");
    line[n] = '\0';
    if (n == 0)
        return QV_RC_OK;

    hit best = find_anywhere(line, n, find_equals(line, n));
    if (best.row == R_NONE) {
        if (!is_banner(line))
            parse_bail(line);
        return QV_RC_OK;
    }
    const message &m = messages[best.row - 1];
    if (m.kind == BEGINS && best.pos != 0) {
        parse_bail(line); // a known text, but not where it belongs
        return QV_RC_OK;
    }
    if (best.row == R_CLIENT) {
        if (best.pos != 0 && line[n - 1] == '.')
            parse_bail(line);
        return QV_RC_OK;
    }
    return act_value(best.row, line, n, idx);
}

// Prints the report for a line no message matches, on standard output
// whatever the diagnostic mask, asking the user to send it in.
void parse_bail(const char *line)
{
    printf("input: got weird string: `%s'\n", line);
    fputs("If this came from the actual seti@home client, please ", stdout);
    fputs("send it to\n", stdout);
    fputs(QV_MAINTAINER " with a description of the ", stdout);
    fputs("circumstances\n", stdout);
    fputs("that led to it.  Thanks.\n\n", stdout);
    fflush(stdout);
}
