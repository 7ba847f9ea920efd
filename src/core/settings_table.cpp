// Every setting of settings.ini: its group and key, whose it is (the
// engine's, or each window's own), its kind, its default,
// what the Preferences dialog calls it and the one line that explains it.
// A new setting is one more row here; the getters, the check of a damaged
// value and the Preferences dialog all take it from this table. The texts
// for people are marked with N_() and translated where they are shown; a
// choice's labels are marked where they are first written (the log pane's
// own, or the list below the table) and translated where they are shown.
#include <iterator>

#include "core/core.h"

namespace
{

const qvsettings_def table[] = {
    // group, key, owner, kind, default, min, max, unit, choices, shown, title, explanation
    {"restart", "loop-crashes", QVSET_ENGINE, QVSET_INT, "5", 2, 50, N_("crashes"), nullptr, 1,
     N_("Crash loop after"),
     N_("This many crashes within the loop's minutes make a crash loop: restarts then wait "
        "longer")},
    {"restart", "loop-minutes", QVSET_ENGINE, QVSET_INT, "10", 1, 1440, N_("minutes"), nullptr, 1,
     N_("Crash loop within"),
     N_("Crashes this close together count towards a loop; a run this long without one ends it")},
    {"restart", "max-wait-minutes", QVSET_ENGINE, QVSET_INT, "60", 1, 1440, N_("minutes"), nullptr,
     1, N_("Longest wait in a loop"),
     N_("In a crash loop each restart waits twice as long as the last, up to this")},
    {"stop", "kill-after-seconds", QVSET_ENGINE, QVSET_INT, "10", 2, 3600, N_("seconds"), nullptr,
     1, N_("Kill a stopped client after"),
     N_("A client still running this long after Stop (SIGINT, then the hang-up) gets SIGKILL")},
    {"watch", "silence-minutes", QVSET_ENGINE, QVSET_INT, "30", 1, 1440, N_("minutes"), nullptr, 1,
     N_("Silent after"),
     N_("A running client that prints nothing for this long is flagged and the desktop told")},
    {"notifications", "enabled", QVSET_ENGINE, QVSET_BOOL, "true", 0, 1, nullptr, nullptr, 1,
     N_("Desktop notifications"),
     N_("Tell the desktop when a client crashes, cannot connect, stalls or falls silent")},
    {"notifications", "min-minutes", QVSET_ENGINE, QVSET_INT, "10", 0, 1440, N_("minutes"), nullptr,
     1, N_("At most one notification per client every"),
     N_("Further trouble of the same client within this time only marks the window")},
    {"log", "show-times", QVSET_WINDOW, QVSET_BOOL, "true", 0, 1, nullptr, nullptr, 1,
     N_("Times in the log"), N_("Show the time at the start of each line of the log pane")},
    {"log", "level", QVSET_WINDOW, QVSET_CHOICE, "all", 0, 0, nullptr,
     "all|All messages;warnings|Warnings and errors;errors|Errors only", 1, N_("Log shows"),
     N_("Which messages the log pane shows; all of them are kept whatever it shows")},
    {"history", "keep-days", QVSET_ENGINE, QVSET_INT, "0", 0, 36500, N_("days"), nullptr, 1,
     N_("Keep the history for"),
     N_("Work units older than this are removed from the history, a few at a time; 0 keeps all")},
    {"computing", "suspend-in-use", QVSET_ENGINE, QVSET_BOOL, "false", 0, 1, nullptr, nullptr, 1,
     N_("Suspend while the computer is in use"),
     N_("Every local client is suspended while someone uses the computer")},
    {"computing", "idle-minutes", QVSET_ENGINE, QVSET_INT, "3", 1, 1440, N_("minutes"), nullptr, 1,
     N_("Resume once idle for"),
     N_("The clients suspended for use resume after this long without input")},
    {"computing", "suspend-on-battery", QVSET_ENGINE, QVSET_BOOL, "false", 0, 1, nullptr, nullptr,
     1, N_("Suspend while on battery"),
     N_("Every local client is suspended while the computer runs on battery")},
    {"computing", "hours-only", QVSET_ENGINE, QVSET_BOOL, "false", 0, 1, nullptr, nullptr, 1,
     N_("Run only between set hours"),
     N_("Outside the hours below every local client is suspended; the window may cross midnight")},
    {"computing", "hours-from", QVSET_ENGINE, QVSET_TIME, "18:00", 0, 0, nullptr, nullptr, 1,
     N_("From"), N_("The local time (HH:MM) from which the clients may run")},
    {"computing", "hours-to", QVSET_ENGINE, QVSET_TIME, "08:00", 0, 0, nullptr, nullptr, 1,
     N_("Until"), N_("The local time (HH:MM) at which they are suspended again")},
    {"engine", "start", QVSET_ENGINE, QVSET_CHOICE, "previous", 0, 0, nullptr,
     "none|None;all|All;previous|Those that ran when it last ended", 1, N_("The engine starts"),
     N_("Which clients quorvane --headless starts by itself")},
    // Set by clicking the list's column titles, and shown there.
    {"list", "sort-column", QVSET_WINDOW, QVSET_STRING, "file", 0, 0, nullptr, nullptr, 0,
     N_("Sort the list by"),
     N_("The column the client list is sorted by, or file for the run-control file's order")},
    {"list", "sort-descending", QVSET_WINDOW, QVSET_BOOL, "false", 0, 1, nullptr, nullptr, 0,
     N_("Sort the list in reverse"), N_("Whether the client list is sorted from the largest down")},
    // Chosen in the pop-up menu of the list's column titles.
    {"list", "columns", QVSET_WINDOW, QVSET_STRING, "host,account,state,units,complete,note", 0, 0,
     nullptr, nullptr, 0, N_("Columns of the list"),
     N_("The columns the client list shows, by name; the host is always shown")},
    // Where the split between the client list and the log pane was dragged
    // to, in pixels from the top; 0 for the one the window chooses.
    {"window", "split", QVSET_WINDOW, QVSET_INT, "0", 0, 100000, nullptr, nullptr, 0,
     N_("Split between the list and the log"),
     N_("The height of the client list above the log pane, in pixels; 0 for the default")},
};

// The labels of [engine] start's choices, for the catalogue.
[[maybe_unused]] const char *const engine_start_labels[] = {
    N_("None"), N_("All"), N_("Those that ran when it last ended")};

} // namespace

const qvsettings_def *qvsettings_table(int *count)
{
    *count = static_cast<int>(std::size(table));
    return table;
}
