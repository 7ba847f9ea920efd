#!/usr/bin/python3
"""Soak benchmark: quorvane under Xvfb for a long run of crashing clients.

16 stand-ins: half of them crash a few seconds after each start (delay 0, so
the restart check starts them again at its next tick), the other half print
steadily. The crashing half enter crash loops within their first minute and
are then restarted less and less often. The program's resident memory, open
descriptors, live clients and the history's rows (units, exits, totals) are
sampled once a minute. A measurement, not a test: nothing here passes or
fails.

With --fill N the log is filled first: one more client prints N lines that
each become a log message, as fast as it can, and is removed once it has
ended; only then are the 16 started. With N above the log's bound the log
keeps the same number of messages all through the soak, so whatever the
resident memory still gains is not the log filling up.

    /usr/bin/python3 bench/soak.py [--minutes 60] [--fill 60000] [--out bench/results/soak.txt]

Environment: QV_BIN and QV_STANDIN (default: the build/ tree of this checkout).
Runs on the system python, which has pyatspi.
"""

import argparse
import os
import shutil
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
os.environ.setdefault("QV_BIN", os.path.join(ROOT, "build", "quorvane"))
os.environ.setdefault("QV_STANDIN", os.path.join(ROOT, "build", "tools", "quorvane-standin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import qvdrive  # noqa: E402


def sample(pid):
    """(resident kB, open descriptors, live child processes) of the program."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds, len(qvdrive.child_pids(pid))


def history_rows(home):
    """(rows of the history's units, exits and totals tables; those of the
    crashing clients; the crashes their exit rows count), read beside the
    program (zeros while there is no file yet). The steady clients add a unit
    and its totals lines every few seconds; the crashing ones should add
    nothing but the count of their one exit row."""
    db = os.path.join(home, ".local", "share", "quorvane", "history.db")
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5) as con:
            rows = crash_rows = 0
            for t in ("units", "exits", "totals"):
                rows += con.execute("SELECT count(*) FROM %s" % t).fetchone()[0]
                crash_rows += con.execute(
                    "SELECT count(*) FROM %s x JOIN clients c ON c.id = x.client"
                    " WHERE c.hostname LIKE 'crash%%'" % t).fetchone()[0]
            crashes = con.execute(
                "SELECT coalesce(sum(count), 0) FROM exits x JOIN clients c ON c.id = x.client"
                " WHERE c.hostname LIKE 'crash%'").fetchone()[0]
            return rows, crash_rows, crashes
    except sqlite3.Error:
        return 0, 0, 0


# A line the program reports in the log ("SETI@home client reports: ..."),
# one message per line printed.
FILL_LINE = "Unexpected end of data from server\n"


def fill_log(qv, home, lines):
    """Starts the filler (row 0), waits until it has ended and removes it."""
    qv.row_action(0, "Start")
    qvdrive.wait_until(lambda: qvdrive.child_pids(qv.pid), 60, "the filler to start")
    qvdrive.wait_until(lambda: not qvdrive.child_pids(qv.pid), 3600, "the filler to end",
                       every=1.0)
    time.sleep(2)  # let the window show the last of it
    qv.row_action(0, "Remove")
    qv.wait_rows(qv.expected_rows)


def log_lines(qv):
    """Lines in the log pane, read once (reading it makes GTK keep an
    accessible for the text that follows every change after)."""
    return qv.log().count("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=int, default=60)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--fill", type=int, default=0,
                    help="fill the log with this many messages before the soak")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "soak.txt"))
    args = ap.parse_args()
    qvdrive.session()
    standin = os.environ["QV_STANDIN"]
    clients = []
    home = tempfile.mkdtemp(prefix="qvsoak-")
    if args.fill > 0:
        transcript = os.path.join(home, "fill.txt")
        with open(transcript, "w") as f:
            f.write(FILL_LINE * 100)
        cmd = "%s --replay %s --loop --speed 0 --lines %d" % (standin, transcript, args.fill)
        clients.append(dict(host="fill", cmd=cmd, autores=0))
    for i in range(args.clients):
        if i % 2 == 0:  # crashes 3 s after each start, restarted at once
            cmd = "%s --speed 0.2 --exit-after 3 --seed %d" % (standin, i + 1)
            clients.append(dict(host="crash%02d" % i, cmd=cmd, delay=0))
        else:
            cmd = "%s --speed 0.2 --seed %d" % (standin, i + 1)
            clients.append(dict(host="steady%02d" % i, cmd=cmd))
    with open(args.out, "w") as out, \
            qvdrive.Quorvane(rc=qvdrive.rc_file(clients), home=home) as qv:
        qv.expected_rows = args.clients
        qv.wait_rows(len(clients))
        out.write("# %d clients, half crashing every ~3 s, delay 0\n" % args.clients)
        if args.fill > 0:
            rss, fds, _ = sample(qv.pid)
            out.write("# before the fill: rss %d kB, %d fds\n" % (rss, fds))
            out.flush()
            fill_log(qv, home, args.fill)
            rss, fds, _ = sample(qv.pid)
            out.write("# after %d lines of fill: rss %d kB, %d fds\n" % (args.fill, rss, fds))
            out.flush()
        qv.press(" Start all ")
        start = time.monotonic()
        out.write("# minute rss_kB fds children history_rows crashing_clients_rows"
                  " their_crashes\n")
        for minute in range(args.minutes + 1):
            time.sleep(max(0.0, start + 60 * minute - time.monotonic()))
            rss, fds, kids = sample(qv.pid)
            out.write("%d %d %d %d %d %d %d\n" % ((minute, rss, fds, kids) + history_rows(home)))
            out.flush()
        out.write("# log pane at the end: %d lines\n" % log_lines(qv))
        qv.exit()
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
