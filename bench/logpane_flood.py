"""The log pane while one client floods under -g: quorvane's CPU time per
line of client output (every line is echoed into the pane) and how quickly
the window answers meanwhile. A measurement, never a test.

    QV_BIN=build/quorvane QV_STANDIN=build/tools/quorvane-standin \\
        /usr/bin/python3 bench/logpane_flood.py [--lines N] [--old OTHER_BINARY]

With --old, the same run is made with another build of quorvane first (for
instance main before a change), so that the figures of one run compare.
The window's answer time is the round trip of an accessibility query
(a button's place on the screen), which the program answers from its main
loop: asked every 20 ms while the client prints.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import qvdrive  # noqa: E402

qvdrive.session()
pyatspi = qvdrive.pyatspi


def cpu_us(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e6 / os.sysconf("SC_CLK_TCK")


def run(binary, lines):
    rc = qvdrive.rc_file([{"host": "fast", "delay": 999999, "autores": 0,
                           "cmd": qvdrive.standin("--speed", "0", "--lines", lines, "--seed", "7")}])
    with qvdrive.Quorvane(rc=rc, args=["-g"], binary=binary) as qv:
        qv.wait_rows(1)
        exit_button = qv.button(" Exit ")
        time.sleep(1)
        before = cpu_us(qv.pid)
        qv.press(" Start all ")
        qv.wait_until(lambda: qv.clients(), 20, "the client to start")
        kid = qv.clients()[0]
        waits = []
        unanswered = 0
        while qvdrive.alive(kid):
            t = time.monotonic()
            try:
                exit_button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            except Exception:  # no answer within the accessibility bus's timeout
                unanswered += 1
            waits.append((time.monotonic() - t) * 1000)
            time.sleep(0.02)
        # Idle again: no CPU used over half a second.
        last = -1
        while True:
            now = cpu_us(qv.pid)
            if now == last:
                break
            last = now
            time.sleep(0.5)
        used = last - before
        qv.exit(timeout=30)
    waits.sort()
    return used / lines, statistics.median(waits), waits[int(len(waits) * 0.99)], waits[-1], \
        len(waits), unanswered


def main():
    lines = 100000
    binaries = [("this build", os.environ["QV_BIN"])]
    args = sys.argv[1:]
    while args:
        if args[0] == "--lines":
            lines = int(args[1])
            args = args[2:]
        elif args[0] == "--old":
            binaries.insert(0, ("other build", args[1]))
            args = args[2:]
        else:
            sys.exit("logpane_flood.py: unknown argument %s" % args[0])
    print("# one stand-in printing %d lines as fast as it can, quorvane -g, pane shown" % lines)
    print("%-12s %12s %14s %10s %10s %8s %10s" % ("build", "cpu us/line", "answer median", "p99",
                                                 "max", "probes", "unanswered"))
    for name, binary in binaries:
        per_line, med, p99, worst, n, lost = run(binary, lines)
        print("%-12s %12.2f %11.1f ms %7.1f ms %7.1f ms %8d %10d" % (name, per_line, med, p99,
                                                                   worst, n, lost))


if __name__ == "__main__":
    main()
