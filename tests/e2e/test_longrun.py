"""Left alone for a while: the real program with settings short enough to
see each rule within two minutes, against a mock notification daemon
(python-dbusmock's notification_daemon template, as test_notify.py uses).

- A client that crashes at once enters a crash loop after three crashes: the
  Note says so with a countdown of a minute, the desktop hears of it once (one
  "crashed", one "is in a crash loop", nothing for the crashes between or
  after), and the next wait is twice as long.
- A client that ignores SIGINT, the hang-up and SIGTERM shows Stopping after
  Stop until it is killed when its kill grace is over, as the log says, and
  Stopped then.
- A pipe quorvane inherited without close-on-exec is not among a client's
  descriptors.
- A client that prints nothing is flagged after a minute, and told once.
- Restart by the pop-up menu and by `quorvane --restart`: a new process.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
import dbus  # noqa: E402  (needs the session bus above)

SETTINGS = """[restart]
loop-crashes=3
loop-minutes=10
[watch]
silence-minutes=1
[stop]
kill-after-seconds=3
[notifications]
min-minutes=10
"""
FLAKY, MULE, QUIET, STEADY = range(4)
CLIENTS = [
    {"host": "flaky", "delay": 0,
     "cmd": qvdrive.standin("--speed", "0.05", "--exit-after", "0.3", "--exit-status", "3")},
    ("mule", qvdrive.standin("--stubborn", "--speed", "0.2", "--account", "mule@example.org")),
    ("quiet", qvdrive.standin("--silent", "--account", "quiet@example.org")),
    ("steady", qvdrive.standin("--speed", "0.2", "--account", "steady@example.org")),
]


def start_daemon():
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template",
                             "notification_daemon"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    qvdrive.wait_until(lambda: qvdrive._bus_has("org.freedesktop.Notifications"), 20,
                       "the mock notification daemon")
    return proc


def titles():
    """The summary of every notification so far."""
    obj = dbus.SessionBus().get_object("org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications")
    mock = dbus.Interface(obj, "org.freedesktop.DBus.Mock")
    return [str(c[2][3]) for c in mock.GetCalls() if c[1] == "Notify"]


def cli(qv, *args, status=0):
    r = subprocess.run([qv.binary] + list(args), env=qv.env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == status, (args, r.returncode, r.stdout, r.stderr)
    return r.stdout


def countdown(note):
    """The seconds of the note's "restart in M:SS", or None."""
    m = re.search(r"restart in (\d+):(\d\d)", note)
    return int(m.group(1)) * 60 + int(m.group(2)) if m else None


def fds_of(pid):
    return sorted(int(f) for f in os.listdir("/proc/%d/fd" % pid))


def main():
    daemon = start_daemon()
    home = tempfile.mkdtemp(prefix="qvlongrun-")
    os.makedirs(os.path.join(home, ".config", "quorvane"))
    with open(os.path.join(home, ".config", "quorvane", "settings.ini"), "w") as f:
        f.write(SETTINGS)
    leak_r, leak_w = os.pipe()  # inheritable, as a launcher might leave one
    try:
        with qvdrive.Quorvane(rc=qvdrive.rc_file(CLIENTS), home=home,
                              pass_fds=(leak_r, leak_w)) as qv:
            qv.wait_rows(4)
            assert leak_r in fds_of(qv.pid), "quorvane did not inherit the pipe"
            cli(qv, "--start", "all", status=1)  # flaky's first process ends at once
            for row in (MULE, QUIET, STEADY):
                qv.wait_cell(row, 2, "Working")
            started = time.monotonic()

            # Only the terminal is inherited.
            steady = qv.client_pid("steady@example.org")
            assert fds_of(steady) == [0, 1, 2], fds_of(steady)

            # Stop a client that ignores SIGINT, the hang-up and SIGTERM.
            mule = qv.client_pid("mule@example.org")
            qv.row_action(MULE, "Stop")
            qv.wait_cell(MULE, 2, "Stopping")
            time.sleep(1.5)
            assert qvdrive.alive(mule), "ended before its kill grace"
            qv.wait_until(lambda: not qvdrive.alive(mule), 10, "the stubborn client to be killed")
            qv.wait_cell(MULE, 2, "Stopped")
            qv.wait_log("Client mule (pid %d) still ran 3 s after SIGINT and the hang-up: sent "
                        "SIGKILL to its process group." % mule)

            # Restart by the pop-up menu and by the command line.
            qv.row_action(STEADY, "Restart")
            again = qv.wait_until(lambda: (qv.client_pid("steady@example.org") or steady)
                                  != steady and qv.client_pid("steady@example.org"),
                                  what="a new process for steady")
            qv.wait_cell(STEADY, 2, "Working")
            out = cli(qv, "--restart", "steady")
            assert out == "client 3 (steady): restarted\n", out
            assert qv.client_pid("steady@example.org") not in (None, steady, again)

            # The crash loop: entered at the third crash, a minute's wait.
            note = qv.wait_cell(FLAKY, 5, lambda t: t.startswith("crash loop: 3 crashes in "),
                                timeout=60)
            wait = countdown(note)
            assert wait is not None and 50 <= wait <= 70, note
            entered = time.monotonic()
            qv.wait_log("Client 0 (flaky) is in a crash loop: 3 crashes in ")

            # The silent client, flagged after its minute.
            qv.wait_cell(QUIET, 5, "no output for 1 min",
                         timeout=max(5, 75 - (time.monotonic() - started)))

            # The next crash of the loop comes after its minute; the one
            # after waits twice as long.
            note = qv.wait_cell(FLAKY, 5, lambda t: t.startswith("crash loop: 4 crashes in "),
                                timeout=90)
            assert time.monotonic() - entered >= 55, "restarted before its wait was over"
            wait = countdown(note)
            assert wait is not None and 110 <= wait <= 130, note

            time.sleep(6)  # longer than the notifications are gathered
            told = titles()
            assert sorted(told) == ["flaky crashed", "flaky is in a crash loop",
                                    "quiet prints nothing"], told
            status, _ = qv.exit(30)
            assert status == 0, status
    finally:
        os.close(leak_r)
        os.close(leak_w)
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(home, ignore_errors=True)
    print("5 passed, 0 failed")


if __name__ == "__main__":
    main()
