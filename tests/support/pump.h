// Runs the main loop's default context until a condition holds, so that a
// test can wait for a timer or a watch without sleeping a fixed time.
#pragma once

#include <glib.h>

// Iterates the default context until `done()` holds or `seconds` have passed;
// returns what `done()` says at the end.
template <typename F>
bool pump_until(F done, int seconds = 5)
{
    const gint64 until = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < until)
        if (g_main_context_iteration(nullptr, FALSE) == FALSE)
            g_usleep(2000);
    return done();
}
