"""One window over two other computers, each reached through a real sshd on
127.0.0.1 with its own HOME, session bus and engine (qvcomputers.py).

Shown: both computers' clients are in the window's one list beside its own;
a Stop on a remote row stops that computer's client and no other; killing
the window's ssh process for one computer leaves that computer's client
running, keeps its row and says the connection was lost, and the window
connects again by itself; `quorvane --status` asked of the window lists
every computer's clients, each with its computer; closing the window leaves every remote client
running, the same processes.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402
import qvsshd  # noqa: E402
from qvcomputers import Computer, setup, window_settings  # noqa: E402

qvdrive.session()


RUNNING = ("Working", "Transferring")


def running(states):
    """Whether an engine's one client is running (the stand-in transfers
    now and then, between its units)."""
    return states is not None and len(states) == 1 and states[0] in RUNNING


def column(qv, title):
    return [c.lower() for c in qv.columns()].index(title)


def row_of(qv, host):
    """The list's row of the client with that host label."""
    hosts = [r[column(qv, "host")] for r in qv.rows()]
    return hosts.index(host) if host in hosts else None


def state_of(qv, host):
    row = row_of(qv, host)
    return qv.rows()[row][column(qv, "state")] if row is not None else None


def ssh_of(qv, name):
    """The window's ssh child that routes to computer `name`."""
    for pid in qvdrive.child_pids(qv.pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"ssh" and name.encode() in argv \
                and b"--bridge" in argv:
            return pid
    return None


def check_one_list(qv):
    qv.wait_until(lambda: all(state_of(qv, h) in RUNNING for h in ("alpha", "beta")), 60,
                  "both computers' clients working in the list", seen=qv.rows)
    assert row_of(qv, "here") is not None, qv.rows()


def check_status_of_window(qv):
    def cli(*args):
        r = subprocess.run([os.environ["QV_BIN"]] + list(args), env=qv.env, capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr)
        return r.stdout
    rows = json.loads(cli("--status", "--json"))
    assert sorted((r["host"], r["computer"]) for r in rows) == \
        [("alpha", "alpha"), ("beta", "beta"), ("here", "this computer")], rows
    lines = cli("--status").splitlines()
    assert lines[0].split()[:3] == ["#", "COMPUTER", "HOST"], lines
    assert any(line.split()[1:3] == ["beta", "beta"] for line in lines[1:]), lines


def check_stop_is_that_computers(qv, alpha, beta):
    alpha_pid = alpha.client_pid()
    qv.row_action(row_of(qv, "beta"), "Stop")
    qvdrive.wait_until(lambda: beta.engine.states() == ["Stopped"], 30, "beta's client stopped")
    qv.wait_until(lambda: state_of(qv, "beta") == "Stopped", 30, "beta's row stopped",
                  seen=qv.rows)
    assert running(alpha.engine.states()), alpha.engine.states()
    assert alpha.client_pid() == alpha_pid
    assert state_of(qv, "alpha") in RUNNING, qv.rows()
    qv.row_action(row_of(qv, "beta"), "Start")
    qvdrive.wait_until(lambda: running(beta.engine.states()), 60, "beta's client again")


def check_lost_and_back(qv, alpha):
    alpha_pid = alpha.client_pid()
    ssh = qv.wait_until(lambda: ssh_of(qv, "alpha"), 30, "the window's ssh to alpha")
    os.kill(ssh, signal.SIGKILL)
    qv.wait_log("alpha: the connection was lost", 30)
    # Its row stays; its client runs on, untouched.
    assert row_of(qv, "alpha") is not None, qv.rows()
    assert alpha.client_pid() == alpha_pid, (alpha.client_pid(), alpha_pid)
    assert running(alpha.engine.states()), alpha.engine.states()
    # Tried again by itself (the first retry comes within seconds).
    qv.wait_log("alpha is connected again", 60)
    qv.wait_until(lambda: ssh_of(qv, "alpha") not in (None, ssh), 30, "a new ssh to alpha")
    qv.wait_until(lambda: state_of(qv, "alpha") in RUNNING, 30, "alpha's row again",
                  seen=qv.rows)
    assert alpha.client_pid() == alpha_pid


def test_fleet_window():
    root = tempfile.mkdtemp(prefix="qv-fleet-")
    os.chmod(root, 0o700)
    computers = []
    try:
        with qvsshd.PrivateSshd() as server:
            alpha = Computer(root, "alpha", "a@example.org")
            beta = Computer(root, "beta", "b@example.org")
            computers += [alpha, beta]
            config = setup(server, root, computers)
            here = os.path.join(root, "here")
            os.makedirs(here)
            window_settings(here, [("alpha", "alpha"), ("beta", "beta")])
            rc = qvdrive.rc_file([("here", qvdrive.standin("--speed", "0"))])
            qv = qvdrive.Quorvane(rc=rc, home=here, env={"QUORVANE_RSH": "ssh -F " + config})
            with qv.start():
                try:
                    check_one_list(qv)
                    check_status_of_window(qv)
                    check_stop_is_that_computers(qv, alpha, beta)
                    check_lost_and_back(qv, alpha)
                except Exception:
                    print("window's stderr:\n" + qv.stderr()[-3000:], file=sys.stderr)
                    print("sshd log:\n" + server.log_text()[-2000:], file=sys.stderr)
                    raise
                pids = [c.client_pid() for c in computers]
                status, _ = qv.exit()
                assert status == 0, status
            # Closing the window stops no remote client.
            assert all(running(c.engine.states()) for c in computers)
            assert [c.client_pid() for c in computers] == pids
    finally:
        for c in computers:
            c.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    test_fleet_window()
    print("1 passed, 0 failed")
