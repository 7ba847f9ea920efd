// A recording double of the window entry points the core calls, so that the
// core can be tested without a display.
#ifndef QVWIN_DOUBLE_H
#define QVWIN_DOUBLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane.h"

struct qvwin_call {
    std::string what;    // "status", "details", "session", "log", "destroy",
                         // "attention", "notify"
    int idx;             // client index, the level for "log", the serial for
                         // "attention" and "notify"
    std::string text;    // the log text; "notify": title, newline, body
    unsigned serial = 0; // the client a log text concerns (not compared by ==)
    bool operator==(const qvwin_call &o) const
    {
        return what == o.what && idx == o.idx && text == o.text;
    }
};

// Everything the core asked of the window since the last reset.
extern std::vector<qvwin_call> qvwin_calls;
// While false the double records nothing (on by default).
extern bool qvwin_recording;

// Forgets the recorded calls.
void qvwin_double_reset();
// Only the log texts recorded, in order.
std::vector<std::string> qvwin_double_log();
// The client serial of each log text recorded, in order.
std::vector<unsigned> qvwin_double_log_serials();

#endif
