// The core's account of what is not saved: part of the core's header
// (core/core.h includes it; include that one).
#ifndef QV_CORE_SAVES_H
#define QV_CORE_SAVES_H

#include <glib.h>

#include <string>

// ---------------------------------------------------------------- qvsaves
// The program's writes that can fail and are tried again: the run-control
// file, the settings, the log file and the record of which clients run.
// Each writer tells how its last write went; a fault is said once, by the
// writer, until it clears (the same fault again is not news), and what is
// not saved is shown as one note for people (the window's bar, --status)
// until every write has succeeded again. A writer whose work waits is tried
// again every QVSAVES_RETRY_MS (qvsaves_retry_ms) by the main loop.
// Main thread only.

enum qvsaves_what {
    QVSAVES_CLIENTS,  // ~/.quorvanerc
    QVSAVES_SETTINGS, // settings.ini
    QVSAVES_LOG,      // the log file
    QVSAVES_RUNNING,  // which clients run (the engine's record; not shown)
    QVSAVES_COUNT
};
enum { QVSAVES_RETRY_MS = 30000 };
extern int qvsaves_retry_ms; // tests shorten it

// A write of `what` failed with errno `err`; `retry` (null: none) is called
// on the timer until the write succeeds. True when this is news to say: the
// writer was not failing, or failed for another reason.
bool qvsaves_failed(qvsaves_what what, int err, void (*retry)());
// A write of `what` succeeded: true when it was failing (the writer says
// that it is written again).
bool qvsaves_ok(qvsaves_what what);
// Tries every failed write once more, now (the program's end).
void qvsaves_retry_now();
// Whether `what` is failing now, and with which errno (0: it is not).
int qvsaves_error(qvsaves_what what);
// The errno behind a file error of GLib's (EIO for one it does not name),
// for telling one fault from another.
int qvsaves_errno_of(const GError *err);
// The reason for people of errno `err`, short: "disk full", "read-only file
// system", or the system's own text.
std::string qvsaves_reason(int err);
// What is not saved now, for people, in the user's language: "changes not
// saved: disk full", "log file not written: disk full", joined by " · ";
// empty while everything is saved. The engine's own note, as a window
// attached to it last heard it (qvsaves_set_engine_note), comes after this
// process's, without the parts this one says already.
std::string qvsaves_note();
void qvsaves_set_engine_note(const std::string &note);
// Test hook: forgets every failure and stops the timer.
void qvsaves_reset();

#endif // QV_CORE_SAVES_H
