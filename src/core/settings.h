// The core's settings: part of the core's header
// (core/core.h includes it; include that one).
#ifndef QV_CORE_SETTINGS_H
#define QV_CORE_SETTINGS_H

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------- qvsettings
// Settings the run-control file does not hold, in a key file under
// $XDG_CONFIG_HOME/quorvane/settings.ini. Every one of them is a row of the
// table (settings_table.cpp) with its kind, its default, its title and the
// line that explains it; the Preferences dialog is made from that table. The
// one exception is [priority], one key per client (see qvprio), set from the
// Add/Edit dialog, and [computers], one key per computer a window shows.
//
// Each setting has an owner. The engine's (restarts, stopping, watching,
// notifications, the history, the computing preferences, [engine] and
// [priority]) decide what happens to the clients: they change only through
// the set_setting action, which checks the value as the reader would read
// it. The window's (the sort, the log's level and times shown) change only
// what one window shows: each window keeps its own. The engine and its
// windows share the one file, and a process writes only the keys it owns,
// keeping the others as the file has them.

enum qvsettings_kind {
    QVSET_BOOL,   // true or false
    QVSET_INT,    // a whole number from min to max
    QVSET_CHOICE, // one of the values of `choices`
    QVSET_STRING, // any text
    QVSET_TIME,   // a time of day, HH:MM
};
// Whose a setting is (bits, so that a process can own both).
enum qvsettings_owner {
    QVSET_ENGINE = 1, // what the engine does: kept by the engine
    QVSET_WINDOW = 2, // what a window shows: kept by each window
};
struct qvsettings_def {
    const char *group;
    const char *key;
    qvsettings_owner owner;
    qvsettings_kind kind;
    const char *fallback;    // the default, as the file writes it ("true", "10", "all")
    int min;                 // QVSET_INT: the smallest value allowed
    int max;                 // QVSET_INT: the largest
    const char *unit;        // QVSET_INT: what it counts ("minutes", N_()); null for nothing
    const char *choices;     // QVSET_CHOICE: "value|Label;value|Label"
    int shown;               // 1: the Preferences dialog offers it
    const char *title;       // its name in the Preferences dialog (N_(), as the next)
    const char *explanation; // one line: what it does
};
// The table: every setting, in the order the Preferences dialog shows them.
const qvsettings_def *qvsettings_table(int *count);
// The row of a setting, or null when the table has none.
const qvsettings_def *qvsettings_find(const char *group, const char *key);

// The value of a setting of the table: the file's when it is there and
// valid, else the table's default. A value that is there but not valid (not
// a number, out of range, not one of the choices) is said once in the log.
int qvsettings_int(const char *group, const char *key);
int qvsettings_bool(const char *group, const char *key);
std::string qvsettings_text(const char *group, const char *key);
// Says once in the log that the value of a setting is not valid (why: in
// the user's language) and that its default is used; for values whose check
// belongs to their user, such as a time of day.
void qvsettings_damaged(const char *group, const char *key, const char *why);

// Whose setting group/key is: its row's owner; a key the table has no row
// for is the engine's ([priority]), or the window's in [computers].
#define QVSETTINGS_COMPUTERS "computers"
qvsettings_owner qvsettings_owner_of(const char *group, const char *key);
// The keys of a group in the file's order (those this run set included).
std::vector<std::string> qvsettings_keys(const char *group);
// Whether `value` is one that setting takes, by the rule its reader applies
// (its kind, range or choices, a time of day, at most QVSETTINGS_VALUE_MAX
// bytes): true, or false with why in the user's language ("not from 1 to
// 1440"). A key without a row of the table is refused.
enum { QVSETTINGS_VALUE_MAX = 256 };
bool qvsettings_check(const char *group, const char *key, const char *value, std::string *why);
// The minutes since midnight of a time of day "HH:MM", or -1 when it is none.
int qvsettings_parse_time(const char *text);

// A setting's value, or `fallback` when it is unset or not of that type (a
// value of the wrong type is said once in the log).
int qvsettings_get_bool(const char *group, const char *key, int fallback);
int qvsettings_get_int(const char *group, const char *key, int fallback);
// A copy of a text setting (g_free it), or null when unset.
char *qvsettings_get_string(const char *group, const char *key);
// Store a value for this run at once and announce it (QV_EV_SETTING),
// unchecked (the engine's settings from elsewhere go through set_setting); the
// file is written once the changes pause (QVSETTINGS_SAVE_DELAY_MS after the
// first of them), so a burst of changes costs one write. Always 0: a write
// that fails is said then, at level 4, and the values stay for this run.
qv_rc qvsettings_set_bool(const char *group, const char *key, int value);
qv_rc qvsettings_set_int(const char *group, const char *key, int value);
qv_rc qvsettings_set_string(const char *group, const char *key, const char *value);
// Removes a setting (written as a set is, once the changes pause); always 0.
qv_rc qvsettings_remove(const char *group, const char *key);
enum { QVSETTINGS_SAVE_DELAY_MS = 1000 };
// Writes the changes not yet written, now (the program's end): 0, or 30
// (said at level 4) when the file cannot be written.
qv_rc qvsettings_flush();
// How many times the file has been written since the program started.
int qvsettings_writes();
// The owners (QVSET_ENGINE | QVSET_WINDOW) whose settings this process
// writes; both unless told otherwise (one program that is its engine and its
// window). The headless engine writes the engine's, a window attached to
// it the window's: a change of a setting this process does not own is
// kept for this run and told, never written. A write re-reads the file and
// changes only the keys this process changed, so the owners of the others
// keep theirs.
void qvsettings_keep_owned(int owners);

#endif // QV_CORE_SETTINGS_H
