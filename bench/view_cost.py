#!/usr/bin/python3
"""What a window attached to an engine costs, against the standalone program,
in the same run: 64 clients printing 20,000 lines a second in all.

    /usr/bin/python3 bench/view_cost.py [--seconds 15] [--clients 64] [--rate 20000]

(QV_BIN and QV_STANDIN name the programs; default: the build/ tree of this
checkout.)

Under a private Xvfb, session bus and accessibility bus, first the standalone
program, then `quorvane --headless` with a window attached, each on the same
run-control file of stand-ins (--speed set so that all of them together print
--rate lines a second). In each: " Start all " is pressed in the window while
a second process asks the window for its place on the screen every 20 ms (an
accessibility call the program answers from its main loop): the longest
answer is how long the window stopped answering during Start all. Then, once
every client works, over --seconds: the CPU time of each process, and for the
engine the bytes of the signals it sent its view and the client rows they
carried (its LinkStats method), hence the cost per changed row.
A measurement, never a test.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import qvdrive  # noqa: E402


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def link_stats(env):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.quorvane.Quorvane",
                        "--object-path", "/org/quorvane/Quorvane", "--method",
                        "org.quorvane.Quorvane.Engine.LinkStats"], env=env,
                       capture_output=True, text=True, check=True)
    # "(uint64 123, uint64 45, uint32 1)"
    nums = [int(x.split()[-1].strip("()")) for x in r.stdout.strip().strip("()").split(",")]
    return nums[0], nums[1]


def start_all_answer(qv, n):
    """Presses Start all while the window is pinged; the longest answer (ms)
    until every client works."""
    ping = qvdrive.Pinger(qv.pid, os.path.join(qv.home, "pings-%d.txt" % qv.pid))
    try:
        time.sleep(0.5)
        qv.press(" Start all ")
        qv.wait_until(lambda: all(r[2] == "Working" for r in qv.rows()) and len(qv.rows()) == n,
                      120, "every client Working")
        time.sleep(0.5)
    finally:
        waits = [seconds for _, seconds in ping.stop()]
    return max(waits) * 1000, len(waits)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--rate", type=float, default=20000)
    a = ap.parse_args()
    qvdrive.use_build_tree()
    qvdrive.session()
    speed = a.clients / a.rate
    clients = [{"host": "c%02d" % i, "autores": 0,
                "cmd": qvdrive.standin("--speed", "%.6f" % speed, "--steps", "200",
                                       "--seed", str(i))} for i in range(a.clients)]
    home = tempfile.mkdtemp(prefix="qv-viewcost-")
    rc = qvdrive.rc_file(clients)
    env_extra = {"XDG_STATE_HOME": os.path.join(home, ".local", "state")}

    # The standalone program.
    with qvdrive.Quorvane(rc=rc, home=home, env=env_extra) as qv:
        qv.wait_rows(a.clients)
        stall, n = start_all_answer(qv, a.clients)
        time.sleep(2)
        c0 = cpu_s(qv.pid)
        time.sleep(a.seconds)
        alone = (cpu_s(qv.pid) - c0) / a.seconds
        print("standalone: Start all of %d: longest answer %.0f ms (%d pings); "
              "CPU %.1f%% of a core" % (a.clients, stall, n, alone * 100), flush=True)
        qv.exit(timeout=120)

    # The engine with a window attached.
    eng = qvdrive.Engine(home, env=env_extra)
    eng.settings("[engine]\nstart=none\n")
    env = eng.env
    try:
        eng.start(timeout=30)
        qvdrive.wait_until(lambda: len(eng.states() or []) == a.clients, 30, "the engine")
        with eng.view() as view:
            view.wait_rows(a.clients)
            stall, n = start_all_answer(view, a.clients)
            time.sleep(2)
            e0, v0 = cpu_s(eng.proc.pid), cpu_s(view.pid)
            b0, r0 = link_stats(env)
            time.sleep(a.seconds)
            b1, r1 = link_stats(env)
            e1, v1 = cpu_s(eng.proc.pid), cpu_s(view.pid)
            rows = r1 - r0
            ecpu, vcpu = (e1 - e0) / a.seconds, (v1 - v0) / a.seconds
            print("engine + view: Start all of %d in the view: longest answer %.0f ms "
                  "(%d pings)" % (a.clients, stall, n))
            print("  engine CPU %.1f%%, view CPU %.1f%% of a core (standalone %.1f%%)"
                  % (ecpu * 100, vcpu * 100, alone * 100))
            print("  %d changed rows in %.0f s (%.0f/s), %d bytes: %.0f bytes per changed row"
                  % (rows, a.seconds, rows / a.seconds, b1 - b0, (b1 - b0) / max(rows, 1)))
            print("  per changed row: engine %.1f us, view %.1f us of CPU"
                  % (ecpu * a.seconds / max(rows, 1) * 1e6,
                     vcpu * a.seconds / max(rows, 1) * 1e6), flush=True)
            view.kill()
    finally:
        eng.stop()


main()
