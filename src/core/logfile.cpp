// The log file: every entry the log store keeps is also appended, one line
// each, to $XDG_STATE_HOME/quorvane/quorvane.log by a thread of its own, so
// that a slow or full disk never holds up the main loop. The file is rotated
// by size (quorvane.log.1 … .4), which bounds what it takes on disk. A new
// start puts the last run's final entries into the store first, marked.
// The line format is in logfile_format.cpp.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/core.h"

long qvlogfile_rotate_bytes = QVLOGFILE_ROTATE_BYTES;
int qvlogfile_retry_ms = QVLOGFILE_RETRY_MS;

namespace
{

// The writer's shared state: lines queued by the main loop, written by the
// thread. Lives as long as the process.
struct writer_state {
    std::mutex lock;
    std::condition_variable wake;    // lines queued, or the end asked
    std::condition_variable written; // the queue was emptied, or writing failed
    std::deque<std::string> queue;
    size_t queue_bytes = 0;
    bool ending = false;
    bool busy = false;          // the thread is writing
    size_t held = 0;            // lines the thread holds, taken off the queue, not yet written
    size_t held_bytes = 0;      // and their bytes
    unsigned long dropped = 0;  // lines not queued: the queue was full
    bool failing = false;       // the last write failed: the thread tries again on its timer
    int fail_err = 0;           // and why (errno)
    bool report_posted = false; // the main loop has yet to hear of a change of `failing`
    std::string dir;
    std::string path;
    // The thread's own, while it runs.
    int fd = -1;
    off_t size = 0;
    int err = 0;                  // errno of the thread's last failure
    bool resync = false;          // the file does not end with a line end: one comes first
    std::deque<std::string> hand; // lines taken off the queue, oldest first
    size_t hand_done = 0;         // bytes of hand.front() already in the file (a short write)
};

writer_state &ws = *new writer_state;
std::thread *writer = nullptr;

// ---- the writer thread

// Opens the file for appending (0600, close-on-exec) and learns its size; a
// file that ends inside a line (a run that ended mid-write, a foreign
// writer) gets a line end before the next entry, so that no two glue.
bool open_file()
{
    ws.fd = open(ws.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (ws.fd < 0) {
        ws.err = errno;
        return false;
    }
    struct stat st {
    };
    ws.size = fstat(ws.fd, &st) == 0 ? st.st_size : 0;
    ws.resync = false;
    if (ws.size > 0 && S_ISREG(st.st_mode)) {
        const int rd = open(ws.path.c_str(), O_RDONLY | O_CLOEXEC);
        char last = '\n';
        if (rd >= 0) {
            if (pread(rd, &last, 1, ws.size - 1) != 1)
                last = '\n'; // unreadable: taken as whole
            (void)close(rd);
        }
        ws.resync = last != '\n';
    }
    return true;
}

// quorvane.log becomes .1, .1 becomes .2 and so on; the oldest is dropped.
void rotate()
{
    if (ws.fd >= 0)
        close(ws.fd);
    ws.fd = -1;
    for (int i = QVLOGFILE_KEEP; i >= 1; i--) {
        const std::string from = i == 1 ? ws.path : ws.path + "." + std::to_string(i - 1);
        const std::string to = ws.path + "." + std::to_string(i);
        (void)rename(from.c_str(), to.c_str());
    }
    (void)open_file();
}

// Writes bytes at the end of the file, as many as it can: true when all
// are written; `*done` says how many were.
bool write_out(const std::string &bytes, size_t *done)
{
    *done = 0;
    if (ws.fd < 0)
        return false; // ws.err says why it is not open
    while (*done < bytes.size()) {
        const ssize_t n = write(ws.fd, bytes.data() + *done, bytes.size() - *done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ws.err = n == 0 ? ENOSPC : errno;
            return false;
        }
        *done += static_cast<size_t>(n);
    }
    return true;
}

// The lines of hand that one write takes, from where a short write left the
// first: up to a rotation point or 64 KiB (a line end first when the file
// needs one is the caller's). Rotates first when the first
// whole line would take the file past its size (once per failed rename:
// `no_rotate`).
std::string next_chunk(bool *no_rotate)
{
    std::string chunk;
    bool first = true;
    for (const std::string &line : ws.hand) {
        const bool whole = !first || ws.hand_done == 0;
        const off_t before = ws.size + static_cast<off_t>(chunk.size());
        if (whole && !*no_rotate && before > 0 &&
            before + static_cast<off_t>(line.size()) > qvlogfile_rotate_bytes) {
            if (!first)
                break;
            rotate(); // a new file starts with a whole line
            *no_rotate = ws.fd >= 0 && ws.size > 0;
            chunk.clear();
        }
        if (first)
            chunk.append(line, ws.hand_done, std::string::npos);
        else
            chunk += line;
        first = false;
        if (chunk.size() >= size_t{64} * 1024)
            break;
    }
    return chunk;
}

// Takes `n` written bytes off the front of hand: the lines they complete go,
// a line they cut stays with what of it is written.
void hand_written(size_t n, size_t *lines, size_t *bytes)
{
    if (ws.resync && n > 0) {
        ws.resync = false;
        n--;
    }
    while (n > 0 && !ws.hand.empty()) {
        const size_t rest = ws.hand.front().size() - ws.hand_done;
        if (n < rest) {
            ws.hand_done += n;
            return;
        }
        n -= rest;
        *lines += 1;
        *bytes += ws.hand.front().size();
        ws.hand.pop_front();
        ws.hand_done = 0;
    }
}

// Writes the lines in hand, oldest first, in as few writes as it can: true
// when all are in the file, false (ws.err says why) at the first failure,
// with what is not written still in hand. A line cut by a short write is
// completed first by the next try, on the same file.
bool write_hand(size_t *lines, size_t *bytes)
{
    bool no_rotate = false;
    while (!ws.hand.empty()) {
        if (ws.fd < 0 && !open_file())
            return false;
        std::string chunk = next_chunk(&no_rotate);
        if (ws.resync)
            chunk.insert(0, "\n");
        size_t done = 0;
        const bool ok = write_out(chunk, &done);
        ws.size += static_cast<off_t>(done);
        hand_written(done, lines, bytes);
        if (!ok)
            return false;
    }
    return true;
}

gboolean report_in_main_loop(gpointer data);

// The writer's success or failure changed (or its reason did): the main
// loop is told, once. Under the lock.
void note_outcome(bool ok)
{
    const bool changed = ok ? ws.failing : !ws.failing || ws.fail_err != ws.err;
    ws.failing = !ok;
    if (!ok)
        ws.fail_err = ws.err;
    if (changed && !ws.report_posted) {
        ws.report_posted = true;
        g_idle_add(report_in_main_loop, nullptr);
    }
}

// Takes what is queued, up to 1024 lines at a time, and writes it. After a
// failure it waits qvlogfile_retry_ms before it tries again, keeping what it
// could not write; at the end one more try is made, and what still cannot be
// written is lost.
void writer_main()
{
    std::unique_lock<std::mutex> hold(ws.lock);
    for (;;) {
        if (ws.failing)
            ws.wake.wait_for(hold, std::chrono::milliseconds(qvlogfile_retry_ms),
                             [] { return ws.ending; });
        else
            ws.wake.wait(hold, [] { return ws.ending || !ws.queue.empty(); });
        if (ws.queue.empty() && ws.held == 0 && ws.ending)
            break;
        while (!ws.queue.empty() && ws.hand.size() < 1024) {
            ws.queue_bytes -= ws.queue.front().size();
            ws.held++;
            ws.held_bytes += ws.queue.front().size();
            ws.hand.push_back(std::move(ws.queue.front()));
            ws.queue.pop_front();
        }
        ws.busy = true;
        hold.unlock();
        size_t lines = 0;
        size_t bytes = 0;
        const bool ok = write_hand(&lines, &bytes);
        hold.lock();
        ws.busy = false;
        ws.held -= lines;
        ws.held_bytes -= bytes;
        note_outcome(ok);
        if (!ok || (ws.queue.empty() && ws.held == 0))
            ws.written.notify_all();
        if (!ok && ws.ending)
            break;
    }
    if (ws.fd >= 0)
        close(ws.fd);
    ws.fd = -1;
    ws.hand.clear();
    ws.hand_done = 0;
    ws.held = 0;
    ws.held_bytes = 0;
    ws.queue.clear();
    ws.queue_bytes = 0;
    ws.written.notify_all();
}

// What the writer's thread saw, said in the log by the main loop: a failure
// once until it clears (the writer keeps trying by itself), then that the
// file is written again and how many entries it lost meanwhile, if any.
gboolean report_in_main_loop(gpointer /*data*/)
{
    bool failing = false;
    int err = 0;
    unsigned long lost = 0;
    std::string path;
    {
        const std::lock_guard<std::mutex> hold(ws.lock);
        ws.report_posted = false;
        failing = ws.failing;
        err = ws.fail_err;
        path = ws.path;
        if (!failing) {
            lost = ws.dropped;
            ws.dropped = 0;
        }
    }
    if (failing) {
        if (qvsaves_failed(QVSAVES_LOG, err, nullptr))
            dbg(QV_LVL_WARN,
                _("The log file %s cannot be written (%s): its entries are kept and written "
                  "once it can be.\n"),
                path.c_str(), qvsaves_reason(err).c_str());
        return G_SOURCE_REMOVE;
    }
    if (qvsaves_ok(QVSAVES_LOG))
        dbg(QV_LVL_INFO, _("The log file %s is written again.\n"), path.c_str());
    if (lost > 0)
        dbg(QV_LVL_WARN, "%s\n",
            qv_text_count(static_cast<long long>(lost),
                          N_("The log file lost %lld entry while it could not be written."),
                          N_("The log file lost %lld entries while it could not be written."))
                .c_str());
    return G_SOURCE_REMOVE;
}

// Queues one line, the lock held (or the thread not running).
void push_locked(std::string line)
{
    ws.queue_bytes += line.size();
    ws.queue.push_back(std::move(line));
}

// Queues one line for the thread; beyond the bound (in lines or bytes, those
// the thread holds counted) it is counted, not kept.
void enqueue(std::string line)
{
    {
        const std::lock_guard<std::mutex> hold(ws.lock);
        if (ws.queue.size() + ws.held >= QVLOGFILE_QUEUE_MAX ||
            ws.queue_bytes + ws.held_bytes + line.size() > QVLOGFILE_QUEUE_BYTES) {
            ws.dropped++;
            return;
        }
        push_locked(std::move(line));
    }
    ws.wake.notify_one();
}

// An entry about the client in slot idx (-1: none) as a line of the file.
std::string entry_line(time_t when, int level, int idx, const char *text)
{
    const qv_client_t *c = idx >= 0 && idx <= qv_client_idx ? &qv_client_list[idx] : nullptr;
    return qvlogfile_format(when, level, c != nullptr ? idx : -1,
                            c != nullptr ? c->hostname : nullptr, text);
}

// The slot of the client with this serial, -1 for none.
int slot_of(unsigned serial)
{
    return serial != 0 && qvlog_slot_of != nullptr ? qvlog_slot_of(serial) : -1;
}

// A message said while the file is open but nothing keeps the log yet.
void unkept_entry(int level, unsigned serial, const char *text)
{
    enqueue(entry_line(qvlog_clock(nullptr), level, slot_of(serial), text));
}

// The log file's listener: each entry of this run, as one line.
void logfile_listener(const qv_event_t &ev, void * /*data*/)
{
    if (ev.kind == QV_EV_ENDING) {
        qvlogfile_close(); // what is queued is written before the process ends
        return;
    }
    if (ev.kind != QV_EV_LOG || ev.entry == nullptr || ev.entry->earlier != 0 ||
        ev.entry->computer != 0)
        return; // another computer's entries are in its own file
    enqueue(entry_line(ev.entry->time, ev.entry->level, ev.idx, ev.entry->text));
}

// A run's mark: "#start" or "#end", its time and the process.
std::string run_mark(const char *what)
{
    return std::string("#") + what + "\t" + qv_machine_time(qvlog_clock(nullptr)) + "\t" +
           std::to_string(static_cast<long>(getpid())) + "\n";
}

// ---- reading the last run

// The last `bytes` of a file (from a line start), or all of it.
std::string file_tail(const std::string &path, off_t bytes)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return {};
    std::string out;
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t size = ftello(f);
        const off_t from = size > bytes ? size - bytes : 0;
        if (fseeko(f, from, SEEK_SET) == 0) {
            out.resize(static_cast<size_t>(size - from));
            out.resize(fread(out.data(), 1, out.size(), f));
        }
        if (from > 0) {
            const size_t nl = out.find('\n');
            out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
        }
    }
    (void)fclose(f);
    return out;
}

} // namespace

std::string qvlogfile_default_dir()
{
    return std::string(g_get_user_state_dir()) + "/quorvane";
}

std::string qvlogfile_path(const char *dir)
{
    return (dir != nullptr ? std::string(dir) : qvlogfile_default_dir()) + "/" QVLOGFILE_NAME;
}

qv_rc qvlogfile_open(const char *dir)
{
    if (writer != nullptr)
        return QV_RC_OK;
    ws.dir = dir != nullptr ? dir : qvlogfile_default_dir();
    ws.path = qvlogfile_path(ws.dir.c_str());
    ws.err = 0;
    if (g_mkdir_with_parents(ws.dir.c_str(), 0700) != 0 || !open_file()) {
        const int err = ws.err != 0 ? ws.err : errno;
        dbg(QV_LVL_WARN, _("The log is not kept in a file this time: %s: %s\n"), ws.path.c_str(),
            g_strerror(err));
        (void)qvsaves_failed(QVSAVES_LOG, err, nullptr); // shown while the run goes on without it
        (void)qvdiag_take_unkept();
        return QV_RC_LOG_FILE;
    }
    ws.ending = false;
    ws.failing = false;
    push_locked(run_mark("start"));
    // What was said before the log was kept (the run-control file's problems,
    // say): this run's first entries; what is said so from now on follows.
    for (const qvdiag_unkept &m : qvdiag_take_unkept())
        push_locked(entry_line(m.time, m.level, slot_of(m.serial), m.text.c_str()));
    qvdiag_unkept_sink = unkept_entry;
    writer = new std::thread(writer_main);
    qv_listen(QV_STAGE_RECORD, logfile_listener, nullptr);
    return QV_RC_OK;
}

void qvlogfile_flush()
{
    if (writer == nullptr)
        return;
    std::unique_lock<std::mutex> hold(ws.lock);
    ws.written.wait(hold, [] {
        return (ws.queue.empty() && ws.held == 0 && !ws.busy) || (ws.failing && !ws.busy);
    });
}

int qvlogfile_failing()
{
    if (writer == nullptr)
        return 0;
    const std::lock_guard<std::mutex> hold(ws.lock);
    return ws.failing ? ws.fail_err : 0;
}

void qvlogfile_close()
{
    (void)qvdiag_take_unkept(); // the next run's are its own
    if (writer == nullptr)
        return;
    qvdiag_unkept_sink = nullptr;
    qv_unlisten(logfile_listener, nullptr);
    unsigned long dropped = 0;
    {
        const std::lock_guard<std::mutex> hold(ws.lock);
        dropped = ws.dropped;
        ws.dropped = 0;
        if (dropped > 0)
            push_locked(qvlogfile_format(
                qvlog_clock(nullptr), QV_LVL_WARN, -1, nullptr,
                qv_text_count(static_cast<long long>(dropped),
                              N_("The log file could not keep up: %lld entry was not written."),
                              N_("The log file could not keep up: %lld entries were not "
                                 "written."))
                    .c_str()));
        push_locked(run_mark("end"));
        ws.ending = true;
    }
    ws.wake.notify_one();
    writer->join();
    delete writer;
    writer = nullptr;
}

int qvlogfile_active()
{
    return writer != nullptr ? 1 : 0;
}

int qvlogfile_read_last_run(const char *dir, int max, std::vector<qvlogfile_record> &out)
{
    out.clear();
    const std::string tail = file_tail(qvlogfile_path(dir), off_t{512} * 1024);
    std::deque<qvlogfile_record> kept;
    size_t from = 0;
    while (from < tail.size()) {
        size_t nl = tail.find('\n', from);
        if (nl == std::string::npos)
            nl = tail.size();
        qvlogfile_record r;
        if (qvlogfile_parse(tail.substr(from, nl - from).c_str(), &r) != 0) {
            if (r.mark == QVLOGFILE_MARK_START)
                kept.clear(); // a later run begins: only the last one counts
            else if (r.mark == 0)
                kept.push_back(std::move(r));
            if (kept.size() > static_cast<size_t>(max))
                kept.pop_front();
        }
        from = nl + 1;
    }
    out.assign(kept.begin(), kept.end());
    return static_cast<int>(out.size());
}

int qvlogfile_load_previous(const char *dir, int max)
{
    std::vector<qvlogfile_record> last;
    if (qvlogfile_read_last_run(dir, max, last) == 0)
        return 0;
    const time_t now = qvlog_clock(nullptr);
    qvlog_add_earlier(now, QV_LVL_INFO, 0, _("The last run's final entries, from the log file:\n"));
    for (const qvlogfile_record &r : last) {
        unsigned serial = 0;
        for (int i = 0; i <= qv_client_idx && serial == 0; i++)
            if (!r.host.empty() && qv_client_list[i].computer == 0 &&
                qv_text_valid(qv_client_list[i].hostname) == r.host)
                serial = qv_client_list[i].serial;
        qvlog_add_earlier(r.time, r.level, serial, (r.text + "\n").c_str());
    }
    qvlog_add_earlier(now, QV_LVL_INFO, 0, _("This run begins here.\n"));
    return static_cast<int>(last.size());
}
