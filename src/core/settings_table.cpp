// Every setting of settings.ini: its group and key, its kind, its default,
// what the Preferences dialog calls it and the one line that explains it.
// A new setting is one more row here; the getters, the check of a damaged
// value and the Preferences dialog all take it from this table.
#include <iterator>

#include "core/core.h"

namespace
{

const qvsettings_def table[] = {
    // group, key, kind, default, min, max, unit, choices, shown, title, explanation
    {"restart", "loop-crashes", QVSET_INT, "5", 2, 50, "crashes", nullptr, 1, "Crash loop after",
     "This many crashes within the loop's minutes make a crash loop: restarts then wait longer"},
    {"restart", "loop-minutes", QVSET_INT, "10", 1, 1440, "minutes", nullptr, 1,
     "Crash loop within",
     "Crashes this close together count towards a loop; a run this long without one ends it"},
    {"restart", "max-wait-minutes", QVSET_INT, "60", 1, 1440, "minutes", nullptr, 1,
     "Longest wait in a loop",
     "In a crash loop each restart waits twice as long as the last, up to this"},
    {"stop", "kill-after-seconds", QVSET_INT, "10", 2, 3600, "seconds", nullptr, 1,
     "Kill a stopped client after",
     "A client still running this long after Stop (SIGINT, then the hang-up) gets SIGKILL"},
    {"watch", "silence-minutes", QVSET_INT, "30", 1, 1440, "minutes", nullptr, 1, "Silent after",
     "A running client that prints nothing for this long is flagged and the desktop told"},
    {"notifications", "enabled", QVSET_BOOL, "true", 0, 1, nullptr, nullptr, 1,
     "Desktop notifications",
     "Tell the desktop when a client crashes, cannot connect, stalls or falls silent"},
    {"notifications", "min-minutes", QVSET_INT, "10", 0, 1440, "minutes", nullptr, 1,
     "At most one notification per client every",
     "Further trouble of the same client within this time only marks the window"},
    {"log", "show-times", QVSET_BOOL, "true", 0, 1, nullptr, nullptr, 1, "Times in the log",
     "Show the time at the start of each line of the log pane"},
    {"log", "level", QVSET_CHOICE, "all", 0, 0, nullptr,
     "all|All messages;warnings|Warnings and errors;errors|Errors only", 1, "Log shows",
     "Which messages the log pane shows; all of them are kept whatever it shows"},
    {"history", "keep-days", QVSET_INT, "0", 0, 36500, "days", nullptr, 1, "Keep the history for",
     "Work units older than this are removed from the history, a few at a time; 0 keeps all"},
    {"computing", "suspend-in-use", QVSET_BOOL, "false", 0, 1, nullptr, nullptr, 1,
     "Suspend while the computer is in use",
     "Every local client is suspended while someone uses the computer"},
    {"computing", "idle-minutes", QVSET_INT, "3", 1, 1440, "minutes", nullptr, 1,
     "Resume once idle for", "The clients suspended for use resume after this long without input"},
    {"computing", "suspend-on-battery", QVSET_BOOL, "false", 0, 1, nullptr, nullptr, 1,
     "Suspend while on battery",
     "Every local client is suspended while the computer runs on battery"},
    {"computing", "hours-only", QVSET_BOOL, "false", 0, 1, nullptr, nullptr, 1,
     "Run only between set hours",
     "Outside the hours below every local client is suspended; the window may cross midnight"},
    {"computing", "hours-from", QVSET_STRING, "18:00", 0, 0, nullptr, nullptr, 1, "From",
     "The local time (HH:MM) from which the clients may run"},
    {"computing", "hours-to", QVSET_STRING, "08:00", 0, 0, nullptr, nullptr, 1, "Until",
     "The local time (HH:MM) at which they are suspended again"},
    // Set by clicking the list's column titles, and shown there.
    {"list", "sort-column", QVSET_STRING, "file", 0, 0, nullptr, nullptr, 0, "Sort the list by",
     "The column the client list is sorted by, or file for the run-control file's order"},
    {"list", "sort-descending", QVSET_BOOL, "false", 0, 1, nullptr, nullptr, 0,
     "Sort the list in reverse", "Whether the client list is sorted from the largest down"},
};

} // namespace

const qvsettings_def *qvsettings_table(int *count)
{
    *count = static_cast<int>(std::size(table));
    return table;
}
