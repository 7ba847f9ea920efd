// Shared by the files of the fleet, and by nothing else: fleet.cpp (the
// connections, the mirrors, the dispatcher, the back-off) and
// fleet_engine.cpp (starting a computer's engine, and its start at boot).
#ifndef QVDESK_FLEET_INTERNAL_H
#define QVDESK_FLEET_INTERNAL_H

#include <ctime>
#include <string>

#include "desktop/fleet.h"
#include "desktop/view_internal.h"

namespace fleet_internal
{

// One computer of the list and its connection.
struct computer_conn {
    int number = 0;
    qvcomputer def;
    qvview_internal::mirror *copy = nullptr; // never freed: late answers may still name it
    qvfleet_state state = qvfleet_state::connecting;
    std::string why;
    time_t lost_since = 0;
    bool dropped = false; // no longer listed
    unsigned attempt = 0; // the current try; answers to an earlier one are left
    GCancellable *cancel = nullptr;
    GDBusConnection *conn = nullptr;
    gulong closed_handler = 0;
    guint name_watch = 0;
    guint retry_source = 0;
    guint answer_source = 0;
    gint64 retry_at = 0; // g_get_monotonic_time() of the next try
    int failures = 0;    // in a row, for the back-off
};

// The connection of computer N (1..count), null when none is listed so.
computer_conn *conn_of(int computer);

} // namespace fleet_internal

#endif // QVDESK_FLEET_INTERNAL_H
