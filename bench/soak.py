#!/usr/bin/python3
"""Soak benchmark: quorvane under Xvfb for a long run of crashing clients.

16 stand-ins: half of them crash a few seconds after each start (delay 0, so
the restart check starts them again at its next tick), the other half print
steadily. The program's resident memory and open descriptors are sampled once
a minute. A measurement, not a test: nothing here passes or fails.

    /usr/bin/python3 bench/soak.py [--minutes 60] [--out bench/results/soak.txt]

Environment: QV_BIN and QV_STANDIN (default: the build/ tree of this checkout).
Runs on the system python, which has pyatspi.
"""

import argparse
import os
import sys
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=int, default=60)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--out", default=os.path.join(HERE, "results", "soak.txt"))
    args = ap.parse_args()
    qvdrive.session()
    standin = os.environ["QV_STANDIN"]
    clients = []
    for i in range(args.clients):
        if i % 2 == 0:  # crashes 3 s after each start, restarted at once
            cmd = "%s --speed 0.2 --exit-after 3 --seed %d" % (standin, i + 1)
            clients.append(dict(host="crash%02d" % i, cmd=cmd, delay=0))
        else:
            cmd = "%s --speed 0.2 --seed %d" % (standin, i + 1)
            clients.append(dict(host="steady%02d" % i, cmd=cmd))
    with open(args.out, "w") as out, \
            qvdrive.Quorvane(rc=qvdrive.rc_file(clients)) as qv:
        qv.wait_rows(args.clients)
        qv.press(" Start all ")
        start = time.monotonic()
        out.write("# minute rss_kB fds children  (%d clients, half crashing every ~3 s, delay 0)\n"
                  % args.clients)
        for minute in range(args.minutes + 1):
            time.sleep(max(0.0, start + 60 * minute - time.monotonic()))
            rss, fds, kids = sample(qv.pid)
            out.write("%d %d %d %d\n" % (minute, rss, fds, kids))
            out.flush()
        qv.exit()


if __name__ == "__main__":
    main()
