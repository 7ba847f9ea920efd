"""SIGINT ends quorvane: every running client gets SIGINT, exit status 1.

The real program runs two stand-ins started with " Start all ". This script
makes itself the subreaper of its descendants, so the stand-ins, orphaned
when quorvane exits, are reaped here and show what ended them.
"""
import ctypes
import os
import signal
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


def test_sigint_stops_every_client_and_exits_1():
    become_subreaper()
    clients = [("one", qvdrive.standin("--speed", "0.1", "--account", "one@example.org")),
               ("two", qvdrive.standin("--speed", "0.1", "--account", "two@example.org"))]
    with qvdrive.Quorvane(rc=qvdrive.rc_file(clients)) as qv:
        qv.wait_rows(2)
        qv.press(" Start all ")
        qv.wait_cell(0, 2, "Working")
        qv.wait_cell(1, 2, "Working")
        qv.wait_cell(1, 1, "two@example.org")  # both are really running and read
        kids = qv.wait_until(lambda: len(qvdrive.child_pids(qv.pid)) == 2
                             and qvdrive.child_pids(qv.pid), what="two running clients")

        qv.signal(signal.SIGINT)
        status, out = qv.wait_exit()
        assert status == 1, (status, out, qv.stderr())
        for pid in kids:
            st = reap(pid)
            assert os.WIFSIGNALED(st) and os.WTERMSIG(st) == signal.SIGINT, (pid, st)


if __name__ == "__main__":
    test_sigint_stops_every_client_and_exits_1()
    print("1 passed, 0 failed")
