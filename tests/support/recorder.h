// A recording listener on the core's event stream, so that the core can be
// tested without a display: each event becomes a record in the words of
// what it asks of whoever shows the clients.
#ifndef QV_TEST_RECORDER_H
#define QV_TEST_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"

struct qvrec_event {
    std::string what;    // "status" (a change the client's row shows), "details" (one its
                         // details show), "loop" (its crash loop: text the QV_LOOP_*),
                         // "session" (a finished unit), "log", "removed", "attention",
                         // "notify"
    int idx;             // client index, the level for "log", the serial for
                         // "attention" and "notify"
    std::string text;    // the log text; "notify": title, newline, body
    unsigned serial = 0; // the client a log text or a removal concerns (not compared by ==)
    bool operator==(const qvrec_event &o) const
    {
        return what == o.what && idx == o.idx && text == o.text;
    }
};

// Everything announced since the last reset.
extern std::vector<qvrec_event> qvrec_events;
// While false the recorder records nothing (on by default).
extern bool qvrec_on;

// Forgets the recorded events.
void qvrec_reset();
// Only the log texts recorded, in order.
std::vector<std::string> qvrec_log();
// The client serial of each log text recorded, in order.
std::vector<unsigned> qvrec_log_serials();

// Where the notifier's attention requests and notifications go in tests
// (install with qvnotify_set_sink): recorded as "attention" and "notify".
void qvrec_attention(unsigned serial);
void qvrec_notify(const char *id, const char *title, const char *body, unsigned serial);

// What process control keeps of client c beside its record (made, all zero,
// when it has nothing yet).
inline qvproc_child &child_of(const qv_client_t *c)
{
    return qvproc_child_of(c->serial);
}

#endif
