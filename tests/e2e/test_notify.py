"""Desktop notifications, checked against a real notification service.

A mock notification daemon (python-dbusmock's notification_daemon template)
owns org.freedesktop.Notifications on the private session bus and records
every Notify call. The real program runs five stand-ins and an ssh to a
closed port: one crash gives one notification naming the client; three
crashes within a second give one; a stop by the user gives none; the ssh that
cannot connect says why, in the words of the Note column; a click on a
notification shows its client; the
"Desktop notifications" switch turns them off and is kept in the settings.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
import dbus  # noqa: E402  (needs the session bus above)

from qvdrive import notifications  # noqa: E402

PORT = qvdrive.closed_port()
CLIENTS = [("lone", qvdrive.standin("--speed", "0.2", "--account", "lone@example.org")),
           ("trio", qvdrive.standin("--speed", "0.2", "--account", "trio1@example.org")),
           ("trio", qvdrive.standin("--speed", "0.2", "--account", "trio2@example.org")),
           ("trio", qvdrive.standin("--speed", "0.2", "--account", "trio3@example.org")),
           ("steady", qvdrive.standin("--speed", "0.2", "--account", "steady@example.org")),
           ("far", "ssh -o BatchMode=yes -o StrictHostKeyChecking=no "
                   "-o UserKnownHostsFile=/dev/null -p %d 127.0.0.1 setistart" % PORT)]
# Longer than the program gathers events before it tells them.
QUIET = 6


def cli(qv, *args, status=0):
    r = subprocess.run([qv.binary] + list(args), env=qv.env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == status, (args, r.returncode, r.stdout, r.stderr)
    return r.stdout


def pid_of(qv, account):
    """The running client whose command names this account, once it runs."""
    return qv.wait_until(lambda: qv.client_pid(account), what="the process of %s" % account)


def wait_notifications(qv, n):
    return qv.wait_until(lambda: len(notifications()) >= n and notifications(), 30,
                         "%d notifications" % n, seen=notifications)


def selected_rows(qv):
    t = qv.table().queryTable()
    return [r for r in range(t.nRows) if t.isRowSelected(r)]


def main():
    daemon = qvdrive.notification_daemon()
    home = tempfile.mkdtemp(prefix="qvnotify-")
    config = os.path.join(home, "config")
    try:
        with qvdrive.Quorvane(rc=qvdrive.rc_file(CLIENTS), home=home,
                              env={"XDG_CONFIG_HOME": config}) as qv:
            qv.wait_rows(6)
            for label in ("lone", "trio", "steady"):
                cli(qv, "--start", label)
            for row in range(5):
                qv.wait_cell(row, 2, "Working")

            # One crash: one notification that names the client.
            os.kill(pid_of(qv, "lone@example.org"), signal.SIGKILL)
            qv.wait_cell(0, 2, "Crashed")
            sent = wait_notifications(qv, 1)
            assert sent == [("lone crashed", "killed by SIGKILL")], sent

            # Three crashes within a second: one notification.
            pids = [pid_of(qv, "trio%d@example.org" % i) for i in (1, 2, 3)]
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            for row in (1, 2, 3):
                qv.wait_cell(row, 2, "Crashed")
            sent = wait_notifications(qv, 2)
            time.sleep(QUIET)
            sent = notifications()
            assert len(sent) == 2 and sent[1][0] == "3 clients crashed", sent
            assert sent[1][1].split("\n")[0].startswith("trio"), sent

            # A stop by the user: nothing.
            cli(qv, "--stop", "steady")
            qv.wait_cell(4, 2, "Stopped")
            time.sleep(QUIET)
            assert len(notifications()) == 2, notifications()

            # An ssh that cannot connect: told with the Note column's cause.
            cli(qv, "--start", "far", status=1)
            qv.wait_cell(5, 2, "Crashed")
            sent = wait_notifications(qv, 3)
            assert sent[2] == ("far cannot connect",
                               "ssh failed: ssh: connect to host 127.0.0.1 port %d: "
                               "Connection refused" % PORT), sent
            # The note says ssh's reason alone; the notification has room for it whole.
            assert qv.cell(5, 5).name.endswith(" \u00b7 ssh failed: Connection refused"), \
                qv.cell(5, 5).name

            # A click on the trio's notification shows its first client
            qv.click_row(4)
            qvdrive.notification_mock().EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                              [dbus.UInt32(2), "default"])
            # (the first of the three that was reaped: their order is the system's)
            qv.wait_until(lambda: selected_rows(qv) in ([1], [2], [3]),
                          what="a trio row selected", seen=lambda: selected_rows(qv))

            # Turned off with the switch, and kept.
            switch = qv.wait_until(lambda: qv.find(
                lambda a: a.getRole() == qvdrive.pyatspi.ROLE_CHECK_BOX
                and a.name == "Desktop notifications"), what="the notifications switch")[0]
            assert switch.getState().contains(qvdrive.pyatspi.STATE_CHECKED)
            qvdrive.click_at(*qvdrive.center(switch))
            settings = os.path.join(config, "quorvane", "settings.ini")
            qv.wait_until(lambda: os.path.exists(settings) and
                          "enabled=false" in open(settings).read(), what="the setting kept")
            cli(qv, "--start", "steady")
            qv.wait_cell(4, 2, "Working")
            os.kill(pid_of(qv, "steady@example.org"), signal.SIGKILL)
            qv.wait_cell(4, 2, "Crashed")
            time.sleep(QUIET)
            assert len(notifications()) == 3, notifications()
            status, _ = qv.exit()
            assert status == 0, status
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(home, ignore_errors=True)
    print("6 passed, 0 failed")


if __name__ == "__main__":
    main()
