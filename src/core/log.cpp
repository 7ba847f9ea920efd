// The log's entries: a ring of the newest messages with their time, level and
// client, which the log pane shows through its filters and saves.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/core.h"

time_t (*qvlog_clock)(time_t *) = time;
int (*qvlog_slot_of)(unsigned serial) = nullptr;

namespace
{

// Grows up to QVLOG_MAX, then wraps: slot `head` holds the oldest entry. It
// lives as long as the process: never destroyed at exit, so that the texts it
// holds stay reachable for a leak check run then.
std::vector<qvlog_entry_t> &ring = *new std::vector<qvlog_entry_t>;
size_t head = 0;
guint64 next_seq = 1;

} // namespace

namespace
{

// Keeps one entry; beyond QVLOG_MAX the oldest entry's slot is reused.
const qvlog_entry_t *keep(time_t when, int level, unsigned serial, const char *text, int earlier,
                          int computer = 0)
{
    const qvlog_entry_t fresh = {
        next_seq++, when, level, serial, g_strdup(text != nullptr ? text : ""), earlier, computer};
    if (ring.size() < QVLOG_MAX) {
        ring.push_back(fresh);
        return &ring.back();
    }
    qvlog_entry_t &slot = ring[head];
    g_free(slot.text);
    slot = fresh;
    head = (head + 1) % ring.size();
    return &slot;
}

// Tells the listeners of a kept entry.
void announce(const qvlog_entry_t *e, int level, unsigned serial)
{
    qv_event_t ev{QV_EV_LOG};
    ev.idx = serial != 0 && qvlog_slot_of != nullptr ? qvlog_slot_of(serial) : -1;
    ev.serial = serial;
    ev.status = level;
    ev.entry = e;
    qv_emit(ev);
}

} // namespace

const qvlog_entry_t *qvlog_add(int level, unsigned serial, const char *text)
{
    return keep(qvlog_clock(nullptr), level, serial, text, 0);
}

const qvlog_entry_t *qvlog_report(int level, unsigned serial, const char *text)
{
    const qvlog_entry_t *e = qvlog_add(level, serial, text);
    announce(e, level, serial);
    return e;
}

const qvlog_entry_t *qvlog_add_earlier(time_t when, int level, unsigned serial, const char *text)
{
    return qvlog_report_at(when, level, serial, text, 1);
}

const qvlog_entry_t *qvlog_report_at(time_t when, int level, unsigned serial, const char *text,
                                     int earlier)
{
    const qvlog_entry_t *e = keep(when, level, serial, text, earlier);
    announce(e, level, serial);
    return e;
}

const qvlog_entry_t *qvlog_report_from(int computer, time_t when, int level, unsigned serial,
                                       const char *text)
{
    const qvlog_entry_t *e = keep(when, level, serial, text, 0, computer);
    announce(e, level, serial);
    return e;
}

int qvlog_count()
{
    return static_cast<int>(ring.size());
}

const qvlog_entry_t *qvlog_at(int i)
{
    if (i < 0 || static_cast<size_t>(i) >= ring.size())
        return nullptr;
    return &ring[(head + static_cast<size_t>(i)) % ring.size()];
}

guint64 qvlog_first_seq()
{
    return ring.empty() ? next_seq : ring[head].seq;
}

void qvlog_clear()
{
    for (auto &e : ring)
        g_free(e.text);
    ring.clear();
    ring.shrink_to_fit();
    head = 0;
}

// Every message under "all"; otherwise only the levels named, and (with a
// client given) only the messages about that client.
int qvlog_shows(const qvlog_entry_t *e, int levels, unsigned serial)
{
    if (serial != 0 && e->serial != serial)
        return 0;
    if (levels == QVLOG_LEVELS_ALL)
        return 1;
    return e->level != 0 && (e->level & ~levels) == 0;
}

// "2026-12-16 14:02:37 error  text", ending with exactly the text's own line
// end (one is added to a text that has none). g_free the result.
char *qvlog_format_entry(const qvlog_entry_t *e)
{
    const std::string stamp = qv_text_date_time(e->time);
    const size_t len = strlen(e->text);
    const char *end = (len > 0 && e->text[len - 1] == '\n') ? "" : "\n";
    return g_strdup_printf("%s %-6s %s%s", stamp.c_str(), levelstr(e->level), e->text, end);
}

// Builds the whole file in memory and lets GLib write it to a temporary file
// beside the target, flush it and rename it over the target.
qv_rc qvlog_save(const char *path, int levels, unsigned serial, GError **error)
{
    std::string out;
    for (int i = 0; i < qvlog_count(); i++) {
        const qvlog_entry_t *e = qvlog_at(i);
        if (!qvlog_shows(e, levels, serial))
            continue;
        char *line = qvlog_format_entry(e);
        out += line;
        g_free(line);
    }
    GError *err = nullptr;
    if (path == nullptr || *path == '\0') {
        g_set_error_literal(&err, G_FILE_ERROR, G_FILE_ERROR_INVAL, _("No file name given"));
    } else {
        (void)g_file_set_contents_full(path, out.data(), static_cast<gssize>(out.size()),
                                       G_FILE_SET_CONTENTS_CONSISTENT, 0666, &err);
    }
    if (err == nullptr)
        return QV_RC_OK;
    dbg(QV_LVL_ERROR, _("Couldn't save the log to %s: %s\n"), path ? path : "", err->message);
    g_propagate_error(error, err);
    return QV_RC_LOG_SAVE;
}

int qvlog_is_journal(const char *stream, int fd)
{
    if (stream == nullptr)
        return 0;
    uintmax_t dev = 0;
    uintmax_t ino = 0;
    int used = 0;
    if (sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%n", &dev, &ino, &used) != 2 ||
        stream[used] != '\0')
        return 0;
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return 0;
    return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino ? 1
                                                                                                : 0;
}

const char *qvlog_syslog_prefix(int level)
{
    switch (level) {
    case QV_LVL_ERROR:
    case QV_LVL_FATAL: return "<3>";
    case QV_LVL_WARN: return "<4>";
    case QV_LVL_DIAG:
    case QV_LVL_DUMP: return "<7>";
    default: return "<6>";
    }
}

const char *qvlog_journal_prefix(int level)
{
    static const bool journal = qvlog_is_journal(g_getenv("JOURNAL_STREAM"), STDOUT_FILENO) != 0;
    return journal ? qvlog_syslog_prefix(level) : "";
}
