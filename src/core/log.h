// The core's the log store and the log file: part of the core's header
// (core/core.h includes it; include that one).
#ifndef QV_CORE_LOG_H
#define QV_CORE_LOG_H

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------- qvlog
// The log's entries: the newest QVLOG_MAX messages reported to the log pane,
// each with its time, level and the client it concerns. The pane shows a
// filtered view of them; filters never change what is kept.

#define QVLOG_MAX 50000

typedef struct qvlog_entry {
    guint64 seq;     // running number from 1, never reused
    time_t time;     // wall-clock time it was recorded
    int level;       // the level it was reported at
    unsigned serial; // the client it concerns, 0 for none
    char *text;      // the message as reported, owned by the store
    int earlier;     // 1 for an entry of the last run, read back from the log file
    int computer;    // whose: 0 this computer's, N > 0 made by another computer's engine,
                     // N naming it as it was listed then (shown here, kept in that
                     // computer's file)
} qvlog_entry_t;

// Level filters: every message, warnings and errors, errors only.
enum {
    QVLOG_LEVELS_ALL = -1,
    QVLOG_LEVELS_WARNINGS = QV_LVL_WARN | QV_LVL_ERROR | QV_LVL_FATAL,
    QVLOG_LEVELS_ERRORS = QV_LVL_ERROR | QV_LVL_FATAL,
};

// How an announced entry finds the slot of the client it names (-1: gone),
// and a change the event stream gathered its client's: the client table sets
// it as the program starts; unset, an entry names no slot.
extern int (*qvlog_slot_of)(unsigned serial);
// Keeps one message (dropping the oldest beyond QVLOG_MAX); returns the new entry.
const qvlog_entry_t *qvlog_add(int level, unsigned serial, const char *text);
// Keeps one message and announces it (QV_EV_LOG); returns the new entry.
const qvlog_entry_t *qvlog_report(int level, unsigned serial, const char *text);
// Keeps one message of the last run (read back from the log file) with its
// own time, marked `earlier`; announced like any other.
const qvlog_entry_t *qvlog_add_earlier(time_t when, int level, unsigned serial, const char *text);
// Keeps one message with its own time and mark (a window attached to an
// engine keeps the engine's entries so) and announces it.
const qvlog_entry_t *qvlog_report_at(time_t when, int level, unsigned serial, const char *text,
                                     int earlier);
// The same for an entry another computer's engine made (computer > 0),
// copied with its time and mark; this computer's log file leaves it.
const qvlog_entry_t *qvlog_report_from(int computer, time_t when, int level, unsigned serial,
                                       const char *text, int earlier);
// What a saved log and the log pane put before the text of an entry of
// another computer's engine (its `computer`): "name: "; unset or empty:
// nothing. The window sets it while it shows other computers' clients.
extern std::string (*qvlog_origin_of)(int computer);
// Entries kept, and entry i of them (0 the oldest), or null past the end.
int qvlog_count();
const qvlog_entry_t *qvlog_at(int i);
// The sequence number of the oldest entry kept (the next one's when empty).
guint64 qvlog_first_seq();
// Whether a filter shows an entry: levels is one of QVLOG_LEVELS_*, serial
// the one client shown or 0 for every client and the messages about none.
int qvlog_shows(const qvlog_entry_t *e, int levels, unsigned serial);
// One entry as a line of a saved log: date, time, level name, its origin
// (qvlog_origin_of) and text.
char *qvlog_format_entry(const qvlog_entry_t *e);
// When standard output is the journal (JOURNAL_STREAM names its device and
// inode, as systemd sets it for a unit's output), each line printed there
// begins with its syslog priority, so that the journal keeps the level:
// "<3>" for errors, "<4>" warnings, "<6>" info, "<7>" diagnostics. Elsewhere
// nothing is added. Decided once, at the first call.
const char *qvlog_journal_prefix(int level);
// The same decision for a JOURNAL_STREAM value and a descriptor (tests):
// 1 when `stream` ("device:inode") is what fd is.
int qvlog_is_journal(const char *stream, int fd);
// The syslog priority of a level, as its "<N>" prefix.
const char *qvlog_syslog_prefix(int level);
// A saved log could not be written.
enum { QV_RC_LOG_SAVE = 70 };
// Writes the entries a filter shows to path, atomically: 0, or 70 (reported,
// with the reason in *error when error is not null) when it cannot be written;
// a failed save leaves an existing file as it was.
qv_rc qvlog_save(const char *path, int levels, unsigned serial, GError **error);

// ---------------------------------------------------------------- qvlogfile
// The log file: every entry of the log store also appended, one line each, to
// $XDG_STATE_HOME/quorvane/quorvane.log by a thread of its own (the main loop
// never waits on the disk). Each line is tab-separated: local time with its
// offset (ISO 8601), level name, client index at the time (or -), host
// label, text (backslash, tab, CR and LF escaped). "#start" and "#end" lines
// mark each run. Past QVLOGFILE_ROTATE_BYTES the file becomes quorvane.log.1
// (the older ones moving up to .QVLOGFILE_KEEP, the oldest dropped): at most
// 5 MiB in all.

#define QVLOGFILE_NAME "quorvane.log"
enum {
    QVLOGFILE_ROTATE_BYTES = 1024 * 1024,
    QVLOGFILE_KEEP = 4,
    QVLOGFILE_QUEUE_MAX = 20000, // lines waiting for the disk; beyond, counted and dropped
    QVLOGFILE_QUEUE_BYTES = 4 * 1024 * 1024, // and their bytes at most
    QVLOGFILE_LAST_RUN = 200,                // entries of the last run shown at a start
    QVLOGFILE_RETRY_MS = 1000, // after a failed write, the next try (qvlogfile_retry_ms)
};
extern int qvlogfile_retry_ms; // tests shorten it
// The log file could not be opened.
enum { QV_RC_LOG_FILE = 74 };

// One line of the file, read back.
enum { QVLOGFILE_MARK_START = 1, QVLOGFILE_MARK_END = 2 };
struct qvlogfile_record {
    int mark = 0; // QVLOGFILE_MARK_* for a run's mark, 0 for an entry
    time_t time = 0;
    int level = 0;
    int index = -1; // the client's index when it was written, -1 for none
    std::string host;
    std::string text; // without its line end
};

// $XDG_STATE_HOME/quorvane, and the file in `dir` (null: that folder).
std::string qvlogfile_default_dir();
std::string qvlogfile_path(const char *dir);
// One entry as a line of the file, with its line end.
std::string qvlogfile_format(time_t when, int level, int index, const char *host, const char *text);
// Reads one line of the file: 1, or 0 for a line that is neither an entry nor a mark.
int qvlogfile_parse(const char *line, qvlogfile_record *out);
// Starts appending this run's entries to the file in `dir` (null: the
// default; made 0700 when missing): 0, or 74 (said at level 4) when it cannot
// be opened, and the run goes on without it.
qv_rc qvlogfile_open(const char *dir);
// Waits until every entry so far is written, or the writer fails (tests, and
// before a rotation is checked).
void qvlogfile_flush();
// The errno of the writer's last write while it fails, else 0. A failed or
// short write is said once in the log (by the main loop), what could not
// be written is kept (within the queue's bounds) and tried again every
// qvlogfile_retry_ms, a line cut by a short write is completed before the
// next, and once the file is written again the log says so and how many
// entries were lost, if any.
int qvlogfile_failing();
// Writes what waits and the run's end mark, and stops the thread.
void qvlogfile_close();
// 1 while entries are being written to the file.
int qvlogfile_active();
// The last run's final entries in the file of `dir` (at most max, oldest first).
int qvlogfile_read_last_run(const char *dir, int max, std::vector<qvlogfile_record> &out);
// Puts the last run's final entries into the log store, marked earlier,
// between a heading and "This run begins here.": how many (0: nothing added).
// Each goes to the client of this run with the same host label, if any.
int qvlogfile_load_previous(const char *dir, int max);

#endif // QV_CORE_LOG_H
