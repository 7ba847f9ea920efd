#!/usr/bin/python3
"""Stall benchmark: how long the window stops answering while " Start all "
starts N client stand-ins.

The real program runs under Xvfb with the accessibility bridge. Every 20 ms
the script asks the main window for its extents through AT-SPI: a D-Bus call
that the program answers from its main loop, so its round trip is how long a
user would wait for the window at that moment. " Start all " is pressed with
the pinging under way; pinging goes on until every client's process runs and
a second more (their first second), then the rows are read once.

    /usr/bin/python3 bench/stall.py [--clients 4 16 64] [--out bench/results/stall.txt]

A measurement, not a test. Environment: QV_BIN and QV_STANDIN (default: the
build/ tree of this checkout). Runs on the system python, which has pyatspi.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import qvdrive  # noqa: E402


def run(n, standin):
    clients = [("s%02d" % i, "%s --speed 0.5 --seed %d" % (standin, i + 1)) for i in range(n)]
    with qvdrive.Quorvane(rc=qvdrive.rc_file(clients)) as qv:
        qv.wait_rows(n)
        win = qv.main_window()
        for _ in range(25):  # settle: the bridge's caches, the first draws
            qvdrive.ping(win)
            time.sleep(qvdrive.PING_PERIOD)
        idle = max(qvdrive.ping(win) for _ in range(10))
        t_press = time.monotonic()
        qv.press(" Start all ")
        times = [time.monotonic() - t_press]
        all_running = None

        def started():
            """Every client's process runs, and 1.5 s more (or 2 minutes passed)."""
            nonlocal all_running
            now = time.monotonic()
            if all_running is None and len(qvdrive.child_pids(qv.pid)) >= n:
                all_running = now - t_press
            if all_running is not None and now - t_press > all_running + 1.5:
                return True
            return now - t_press > 120

        times += qvdrive.pings_until(win, started)
        states = [qv.cell(r, 2).name for r in range(n)]
        working = sum(1 for s in states if s not in ("Stopped", "Crashed"))
        qv.exit(60)
    times.sort()
    return dict(n=n, pings=len(times), idle_ms=idle * 1000, max_ms=times[-1] * 1000,
                p99_ms=times[int(0.99 * (len(times) - 1))] * 1000,
                median_ms=times[len(times) // 2] * 1000,
                all_running_s=all_running if all_running is not None else float("nan"),
                working=working)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, nargs="+", default=[4, 16, 64])
    ap.add_argument("--out", default=os.path.join(HERE, "results", "stall.txt"))
    args = ap.parse_args()
    qvdrive.use_build_tree()
    qvdrive.session()
    standin = os.environ["QV_STANDIN"]
    lines = ["# clients pings idle_max_ms median_ms p99_ms max_ms all_running_s rows_started",
             "# load average at start: %s" % qvdrive.load_average()]
    for n in args.clients:
        r = run(n, standin)
        lines.append("%(n)d %(pings)d %(idle_ms).1f %(median_ms).1f %(p99_ms).1f %(max_ms).1f "
                     "%(all_running_s).2f %(working)d" % r)
        print(lines[-1], flush=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
