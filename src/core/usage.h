// What each running local client's process group costs: its CPU and its
// resident memory, sampled from the process table for the record's cpu_pct
// and mem_kb fields.
#ifndef QV_CORE_USAGE_H
#define QV_CORE_USAGE_H

#include <glib.h>

// Every QVUSAGE_PERIOD_MS, while some local client runs, one pass over the
// process table sums the CPU time (user and system) and the resident set of
// the processes in each running local client's process group (its process
// runs in a session of its own: the group is its pid), and sets the two
// fields through their setters, so that views hear of them as of any field.
// CPU is percent of one CPU since the sample before (or since the start of
// the process); memory is in KiB. A client run through ssh is never sampled
// (what it costs is on the other machine), nor one without a process: -1.
enum { QVUSAGE_PERIOD_MS = 2000 };

// Where the process table is read: "/proc" (tests point it at a fixture).
extern const char *qvusage_proc_dir;
// The samples' clock, in microseconds (monotonic; tests drive it).
extern gint64 (*qvusage_clock)();

// Follows the clients' processes from now on, sampling while some local
// client runs; safe to call again.
void qvusage_start();
// Takes one sample now, as the timer does: 1 while some local client runs,
// 0 when none does (the timer then stops until the next start).
int qvusage_sample();
// 1 while the sampling timer is registered.
int qvusage_timer_running();

// One line of /proc/PID/stat: the process group, the CPU time in clock
// ticks (utime + stime) and the resident set in pages; false when the line
// is not such a line.
struct qvusage_stat {
    int pgrp = 0;
    unsigned long long ticks = 0;
    long long rss_pages = 0;
};
bool qvusage_parse_stat(const char *line, qvusage_stat *out);

#endif // QV_CORE_USAGE_H
