#!/usr/bin/python3
"""The program against a long work-unit history: start-up, a details window,
the Statistics window and "Export CSV…", with the window's answer time
measured all along.

The real program runs under a private Xvfb and accessibility bus with the 64
clients of a history made by bench/gen_history (not started) in its
run-control file and a copy of that history as its own. A second process asks
the main window for its extents through AT-SPI every 20 ms, a call the
program answers from its main loop: each round trip is how long the window
took to answer at that moment.

    /usr/bin/python3 bench/history_scale.py --db young.db --db old.db \\
        [--bin build/quorvane] [--bin OTHER] [--out result.txt]

Per binary and history it writes: the seconds until the window showed the 64
rows (twice when --twice: the first start of a newer binary on an older file
brings the file up to date), until the details window showed its figures,
until the Statistics window showed its rows, and until the export's file was
complete; the export file's size; the peak resident memory (VmHWM) before and
after the export; the longest answer time of the window over the whole run and
during the export. A measurement, not a test.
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
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import qvdrive  # noqa: E402


def memory(pid):
    """VmHWM and VmRSS of the process, in MB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmHWM", "VmRSS"):
                out[k] = int(v.split()[0]) / 1024.0
    return out


def rc_for(db):
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as con:
        clients = con.execute("SELECT hostname, seticmd FROM clients ORDER BY id").fetchall()
    return qvdrive.rc_file(clients), len(clients)


def history_label(win, name):
    pyatspi = qvdrive.pyatspi
    for a in qvdrive.find_all(win, lambda a: a.getRole() == pyatspi.ROLE_LABEL):
        for rel in a.getRelationSet():
            if (rel.getRelationType() == pyatspi.RELATION_LABELLED_BY
                    and rel.getTarget(0).name == name):
                return a.name
    return None


def table_rows(win):
    pyatspi = qvdrive.pyatspi
    t = qvdrive.find_all(win, lambda a: a.getRole() in (pyatspi.ROLE_TABLE,
                                                        pyatspi.ROLE_TREE_TABLE),
                         skip_tables=False)
    return t[0].queryTable().nRows if t else -1


def say(what):
    print("  %s" % what, file=sys.stderr, flush=True)


def one_start(binary, home, rc, n):
    """Starts the program on home; returns (the program, seconds to its rows)."""
    t0 = time.monotonic()
    qv = qvdrive.Quorvane(rc=rc, home=home, binary=binary)
    qv.start(timeout=300)
    qv.wait_rows(n, timeout=300)
    return qv, time.monotonic() - t0


def run(binary, db, twice):
    home = tempfile.mkdtemp(prefix="qvscale-")
    data = os.path.join(home, ".local", "share", "quorvane")
    os.makedirs(data)
    path = os.path.join(data, "history.db")
    shutil.copyfile(db, path)
    os.chmod(path, 0o600)
    rc, n = rc_for(db)
    r = {"bin": binary, "db": os.path.basename(db),
         "file_MB": os.path.getsize(db) / 1e6}
    ping = None
    try:
        starts = []
        if twice:
            qv, s = one_start(binary, home, rc, n)
            starts.append(s)
            qv.exit(timeout=120)
        qv, s = one_start(binary, home, rc, n)
        starts.append(s)
        r["start_s"] = starts
        ping = qvdrive.Pinger(qv.pid, os.path.join(home, "pings.txt"))
        marks = {"begin": time.monotonic()}

        say("started in %s s" % starts)
        t = time.monotonic()
        qv.row_action(0, "Expand...")
        win = qv.window("quorvane client: " + qv.rows()[0][0])
        qv.wait_until(lambda: (history_label(win, "Last 24 hours:") or "").endswith("units")
                      or (history_label(win, "Last 24 hours:") or "").endswith("unit"),
                      120, "the details window's figures")
        r["details_s"] = time.monotonic() - t

        say("details in %.2f s" % r["details_s"])
        t = time.monotonic()
        qv.press(" Statistics ")
        stats = qv.window("quorvane statistics", timeout=120)
        qv.wait_until(lambda: table_rows(stats) == n, 120, "the Statistics rows")
        r["stats_s"] = time.monotonic() - t

        say("statistics in %.2f s" % r["stats_s"])
        mem = memory(qv.pid)
        r["hwm_before_MB"] = mem["VmHWM"]
        out = os.path.join(home, "export.csv")
        qv.click("Export CSV\u2026", stats)  # a real click: the chooser runs its own loop
        chooser = qv.window("Export CSV", timeout=60)
        pyatspi = qvdrive.pyatspi
        name = qv.wait_until(
            lambda: ([a for a in qv.find(lambda a: a.getRole() == pyatspi.ROLE_TEXT and
                                         qvdrive.showing(a), chooser)] or [None])[0],
            20, "the chooser's name field")
        qvdrive.click_at(*qvdrive.center(name))
        time.sleep(0.3)
        qvdrive.xdotool("key", "ctrl+a")
        qvdrive.xdotool("type", "--delay", "20", out)
        time.sleep(0.3)
        marks["export"] = t = time.monotonic()
        qvdrive.xdotool("key", "Return")
        qvdrive.wait_until(lambda: os.path.exists(out), 600, "the exported file")
        r["export_s"] = time.monotonic() - t
        marks["export_end"] = time.monotonic()
        say("exported in %.2f s" % r["export_s"])
        time.sleep(1)
        r["export_MB"] = os.path.getsize(out) / 1e6
        r["hwm_after_MB"] = memory(qv.pid)["VmHWM"]
        marks["end"] = time.monotonic()
        samples = ping.stop()
        during = [d for a, d in samples if marks["begin"] <= a <= marks["end"]]
        export = [d for a, d in samples if marks["export"] <= a <= marks["export_end"]]
        r["stall_ms"] = max(during) * 1000 if during else float("nan")
        r["export_stall_ms"] = max(export) * 1000 if export else float("nan")
        r["pings"] = len(during)
        qv.exit(timeout=120)
    finally:
        if ping is not None:
            ping.kill()
        shutil.rmtree(home, ignore_errors=True)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", action="append", required=True)
    ap.add_argument("--bin", action="append")
    ap.add_argument("--twice", action="store_true",
                    help="start each program twice, measuring the second start too")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "history_scale.txt"))
    args = ap.parse_args()
    qvdrive.session()
    bins = [os.path.abspath(b) for b in args.bin or [os.path.join(ROOT, "build", "quorvane")]]
    lines = ["# bin db file_MB start_s details_s stats_s export_s export_MB hwm_before_MB "
             "hwm_after_MB stall_ms export_stall_ms pings",
             "# load average at start: %s" % qvdrive.load_average()]
    for b in bins:
        for db in args.db:
            r = run(b, db, args.twice)
            lines.append("%s %s %.1f %s %.2f %.2f %.2f %.1f %.1f %.1f %.1f %.1f %d" % (
                r["bin"], r["db"], r["file_MB"], "/".join("%.2f" % s for s in r["start_s"]),
                r["details_s"], r["stats_s"], r["export_s"], r["export_MB"], r["hwm_before_MB"],
                r["hwm_after_MB"], r["stall_ms"], r["export_stall_ms"], r["pings"]))
            print(lines[-1], flush=True)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
