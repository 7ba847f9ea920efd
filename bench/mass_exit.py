#!/usr/bin/python3
"""Mass-exit benchmark: how long the window stops answering when many
clients end in the same second (a remote machine rebooting, the network
dropping).

The real program runs under Xvfb with the accessibility bridge, with N
client stand-ins that print a line every 50 ms and all exit at one
wall-clock moment (--exit-at), some seconds after " Start all " has started
the last of them. Every 20 ms the script asks the main window for its extents
through AT-SPI, a D-Bus call the program answers from its main loop, as
bench/stall.py does: the round trip is how long a user would wait for the
window at that moment. It reports the longest round trip while idle with
every client running, and the longest from a second before the exits until
every row shows Crashed and a second more.

    /usr/bin/python3 bench/mass_exit.py [--clients 64] [--runs 3] [--old OTHER_QUORVANE]
                                        [--out FILE]

With --old, each run is made with the other program too, alternating, so that
both are measured under the same load of a shared machine.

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


def run(n, standin, binary):
    # Start all starts one client every 100 ms: all run well before the end.
    end_at = time.time() + 20 + n * 0.1
    clients = [{"host": "m%02d" % i, "delay": 3600,
                "cmd": "%s --speed 0.05 --seed %d --exit-at %.3f" % (standin, i + 1, end_at)}
               for i in range(n)]
    with qvdrive.Quorvane(rc=qvdrive.rc_file(clients), binary=binary) as qv:
        qv.wait_rows(n)
        win = qv.main_window()
        qv.press(" Start all ")
        qv.wait_until(lambda: len(qvdrive.child_pids(qv.pid)) >= n, 120, "every client running")
        if time.time() > end_at - 4:
            raise qvdrive.DriveError("the clients started too late to measure")
        time.sleep(1.5)  # the last one's first second
        idle = qvdrive.pings_until(win, lambda: time.time() >= end_at - 1)
        gone = []

        def settled():
            if not gone and not qvdrive.child_pids(qv.pid):
                gone.append(time.monotonic())
            return gone and time.monotonic() > gone[0] + 1.0

        during = qvdrive.pings_until(win, settled)
        crashed = sum(1 for r in range(n) if qv.cell(r, 2).name == "Crashed")
        qv.exit(60)
    return dict(n=n, idle_ms=max(idle) * 1000, pings=len(during),
                max_ms=max(during) * 1000,
                p99_ms=sorted(during)[int(0.99 * (len(during) - 1))] * 1000, crashed=crashed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--old", default=None, help="another quorvane, measured alternately")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    qvdrive.use_build_tree()
    qvdrive.session()
    standin = os.environ["QV_STANDIN"]
    programs = [("new", os.environ["QV_BIN"])]
    if args.old:
        programs.insert(0, ("old", args.old))
    lines = ["# program clients idle_max_ms pings p99_ms max_ms rows_crashed",
             "# load average at start: %s" % qvdrive.load_average()]
    print("\n".join(lines), flush=True)
    for _ in range(args.runs):
        for name, binary in programs:
            r = run(args.clients, standin, binary)
            r["name"] = name
            lines.append("%(name)s %(n)d %(idle_ms).1f %(pings)d %(p99_ms).1f %(max_ms).1f "
                         "%(crashed)d" % r)
            print(lines[-1], flush=True)
    lines.append("# load average at the end: %s" % qvdrive.load_average())
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
