"""SIGINT ends quorvane: every running client gets SIGINT, exit status 1, and
the units in progress are recorded as stopped.

The real program runs two stand-ins started with " Start all ", and a third
that ignores SIGINT, the hang-up and SIGTERM: it gets what a Stop gives it,
SIGKILL once its kill grace is over, before quorvane exits. This script
makes itself the subreaper of its descendants, so the stand-ins, orphaned
when quorvane exits, are reaped here and show what ended them.
"""
import ctypes
import os
import shutil
import tempfile
import signal
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap(pid, timeout=20):
    """The wait status of a (former grand-)child, once it has ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return status
        time.sleep(0.05)
    raise qvdrive.DriveError("client %d did not end" % pid)


def open_units(db):
    """How many units the history holds open, as another program reads it."""
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as con:
            return con.execute("SELECT count(*) FROM units WHERE ended IS NULL").fetchone()[0]
    except sqlite3.Error:
        return 0


def test_sigint_stops_every_client_and_exits_1():
    become_subreaper()
    clients = [("one", qvdrive.standin("--speed", "0.1", "--account", "one@example.org")),
               ("two", qvdrive.standin("--speed", "0.1", "--account", "two@example.org")),
               ("mule", qvdrive.standin("--stubborn", "--speed", "0.1",
                                        "--account", "mule@example.org"))]
    config = tempfile.mkdtemp(prefix="qvsigint-")
    os.makedirs(os.path.join(config, "quorvane"))
    with open(os.path.join(config, "quorvane", "settings.ini"), "w") as f:
        f.write("[stop]\nkill-after-seconds=2\n")
    try:
        run_and_interrupt(clients, config)
    finally:
        shutil.rmtree(config, ignore_errors=True)


def run_and_interrupt(clients, config):
    with qvdrive.Quorvane(rc=qvdrive.rc_file(clients), env={"XDG_CONFIG_HOME": config}) as qv:
        qv.wait_rows(3)
        qv.press(" Start all ")
        for row in range(3):
            qv.wait_cell(row, 2, "Working")
        qv.wait_cell(1, 1, "two@example.org")  # really running and read
        qv.wait_cell(2, 1, "mule@example.org")
        kids = qv.wait_until(lambda: len(qvdrive.child_pids(qv.pid)) == 3
                             and qvdrive.child_pids(qv.pid), what="three running clients")
        mule = qv.client_pid("mule@example.org")
        db = os.path.join(qv.home, ".local", "share", "quorvane", "history.db")
        qv.wait_until(lambda: open_units(db) == 3, what="every client inside a unit")

        qv.signal(signal.SIGINT)
        status, out = qv.wait_exit()
        assert status == 1, (status, out, qv.stderr())
        for pid in kids:
            st = reap(pid)
            want = signal.SIGKILL if pid == mule else signal.SIGINT
            assert os.WIFSIGNALED(st) and os.WTERMSIG(st) == want, (pid, st)
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as con:
            ended = con.execute("SELECT ended FROM units u JOIN clients c ON c.id = u.client"
                                " ORDER BY u.id DESC LIMIT 3").fetchall()
        assert ended == [("stopped",)] * 3, ended


if __name__ == "__main__":
    test_sigint_stops_every_client_and_exits_1()
    print("1 passed, 0 failed")
