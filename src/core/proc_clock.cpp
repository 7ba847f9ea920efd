// The program's clocks. Durations and deadlines (restart due times and their
// countdowns, crash loops, stalls and silences, the SIGKILL after a stop, the
// notifications' limit) are measured on the boot clock, CLOCK_BOOTTIME: it
// never jumps when someone sets the wall clock, and it goes on while the
// computer sleeps, so a laptop that was suspended for an hour counts that
// hour as time passed. The wall clock only dates what is shown and kept (a
// start, an exit, the history's units).
#include <ctime>

#include "core/core.h"

gint64 qv_boot_clock_us()
{
    struct timespec ts {
    };
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return g_get_monotonic_time(); // a kernel without it never sleeps uncounted either
    return static_cast<gint64>(ts.tv_sec) * G_USEC_PER_SEC + ts.tv_nsec / 1000;
}

time_t qv_boot_clock(time_t *out)
{
    const time_t now = static_cast<time_t>(qv_boot_clock_us() / G_USEC_PER_SEC);
    if (out != nullptr)
        *out = now;
    return now;
}

time_t (*qvproc_clock)(time_t *) = qv_boot_clock;
time_t (*qvproc_wall_clock)(time_t *) = time;

time_t qvproc_wall_of(time_t moment)
{
    if (moment == 0)
        return 0;
    return qvproc_wall_clock(nullptr) - (qvproc_clock(nullptr) - moment);
}

time_t qvproc_moment_of(time_t wall)
{
    if (wall == 0)
        return 0;
    const time_t moment = qvproc_clock(nullptr) - (qvproc_wall_clock(nullptr) - wall);
    return moment != 0 ? moment : 1; // 0 would read as never
}
