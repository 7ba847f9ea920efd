"""Suspend and Resume, and the computing preferences, on the real program.

Two stand-ins run. The pop-up menu's Suspend stops a client's process (its
state in /proc turns T) and its row reads Suspended with the note "suspended
by you"; Resume continues it; `--suspend` and `--resume` do the same from the
command line, and a suspend of a client that is not running fails with the
reason. Stop ends a suspended client without leaving it stopped.

The power source comes from python-dbusmock's upower template on a private
system bus: OnBattery true suspends every client within a few seconds ("on
battery"), false resumes them. Last, with "suspend while in use" on and a
minute's idle time, the clients run once the private X server has had no
input for a minute and are suspended again at the first real input
(xdotool).
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

CLIENTS = [("one", qvdrive.standin("--speed", "0.2", "--account", "one@example.org")),
           ("two", qvdrive.standin("--speed", "0.2", "--account", "two@example.org"))]
AT_WORK = ("Working", "Transferring")


def start_system_bus():
    """A private bus that serves as the system bus: its address for
    DBUS_SYSTEM_BUS_ADDRESS, and the daemon."""
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    assert address, "the private system bus did not start"
    return address, daemon


def start_upower(env):
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                             "upower"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    qvdrive.wait_until(lambda: subprocess.run(
        ["gdbus", "introspect", "--system", "-d", "org.freedesktop.UPower", "-o",
         "/org/freedesktop/UPower"], env=env, capture_output=True).returncode == 0, 20,
        "the mock UPower")
    return proc


def set_on_battery(env, on):
    subprocess.run(["gdbus", "call", "--system", "-d", "org.freedesktop.UPower", "-o",
                    "/org/freedesktop/UPower", "-m", "org.freedesktop.DBus.Properties.Set",
                    "org.freedesktop.UPower", "OnBattery", "<%s>" % ("true" if on else "false")],
                   env=env, check=True, capture_output=True)


def cli(qv, *args, status=0):
    r = subprocess.run([qv.binary] + list(args), env=qv.env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == status, (args, r.returncode, r.stdout, r.stderr)
    return r.stdout + r.stderr


def write_settings(config, text):
    os.makedirs(os.path.join(config, "quorvane"), exist_ok=True)
    with open(os.path.join(config, "quorvane", "settings.ini"), "w") as f:
        f.write(text)


def wait_state(qv, row, want, pid=None):
    """Waits for a row's state (a text, or one of a tuple) and, with a pid,
    for its process to be stopped (T) or not, to match."""
    ok = (lambda t: t in want) if isinstance(want, tuple) else (lambda t: t == want)
    qv.wait_cell(row, 2, ok)
    if pid is not None:
        stopped = want == "Suspended"
        qv.wait_until(lambda: (qvdrive.proc_state(pid) == "T") == stopped,
                      what="process %d %s" % (pid, "stopped" if stopped else "running"),
                      seen=lambda: qvdrive.proc_state(pid))


def note(qv, row):
    return qv.rows()[row][5]


def by_hand(qv):
    """The pop-up menu, the command line and a Stop."""
    cli(qv, "--start", "all")
    for row in (0, 1):
        wait_state(qv, row, AT_WORK)
    one = qv.client_pid("one@example.org")
    two = qv.client_pid("two@example.org")

    qv.row_action(0, "Suspend")
    wait_state(qv, 0, "Suspended", one)
    qv.wait_cell(0, 5, "suspended by you")
    qv.right_click_row(0)
    assert qv.menu_item("Suspend").getState().contains(qvdrive.pyatspi.STATE_SENSITIVE) is False
    qv.choose("Resume")
    wait_state(qv, 0, AT_WORK, one)

    out = cli(qv, "--suspend", "two")
    assert "client 1 (two): suspended" in out, out
    wait_state(qv, 1, "Suspended", two)
    out = cli(qv, "--suspend", "1", status=1)
    assert "not suspended: it is already suspended" in out, out
    out = cli(qv, "--resume", "1")
    assert "client 1 (two): resumed" in out, out
    wait_state(qv, 1, AT_WORK, two)

    # Stop of a suspended client ends it: no stopped process is left.
    cli(qv, "--suspend", "one")
    wait_state(qv, 0, "Suspended", one)
    cli(qv, "--stop", "one")
    wait_state(qv, 0, "Stopped")
    qv.wait_until(lambda: qvdrive.proc_state(one) is None, what="the stopped client's end",
                  seen=lambda: qvdrive.proc_state(one))
    out = cli(qv, "--suspend", "one", status=1)
    assert "not suspended: it is not running" in out, out
    cli(qv, "--start", "one")
    wait_state(qv, 0, AT_WORK)


def on_battery(qv, env):
    """UPower says the computer runs on battery, then on mains again."""
    pids = [qv.client_pid("one@example.org"), qv.client_pid("two@example.org")]
    set_on_battery(env, True)
    for row in (0, 1):
        wait_state(qv, row, "Suspended", pids[row])
        qv.wait_cell(row, 5, "on battery")
    set_on_battery(env, False)
    for row in (0, 1):
        wait_state(qv, row, AT_WORK, pids[row])
        qv.wait_cell(row, 5, lambda n: "battery" not in n)


def in_use(qv):
    """Suspended while the X server has input within the idle minute."""
    qvdrive.xdotool("mousemove", "5", "5")
    pid = qv.client_pid("one@example.org")
    wait_state(qv, 0, "Suspended", pid)
    qv.wait_cell(0, 5, "computer in use")
    # A minute without input: it works again.
    qv.wait_until(lambda: qv.rows()[0][2] in AT_WORK, 120, "the client to run once idle",
                  seen=lambda: qv.rows()[0])
    assert qvdrive.proc_state(pid) != "T"
    qvdrive.xdotool("mousemove", "40", "40")
    wait_state(qv, 0, "Suspended", pid)


def main():
    address, bus = start_system_bus()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    upower = start_upower(env)
    home = tempfile.mkdtemp(prefix="qvsuspend-")
    config = os.path.join(home, "config")
    qenv = {"XDG_CONFIG_HOME": config, "DBUS_SYSTEM_BUS_ADDRESS": address}
    try:
        write_settings(config, "[computing]\nsuspend-on-battery=true\n")
        with qvdrive.Quorvane(rc=qvdrive.rc_file(CLIENTS), home=home, env=qenv) as qv:
            qv.wait_rows(2)
            by_hand(qv)
            on_battery(qv, env)
            qv.exit()
        write_settings(config, "[computing]\nsuspend-in-use=true\nidle-minutes=1\n")
        with qvdrive.Quorvane(rc=qvdrive.rc_file(CLIENTS), home=home, env=qenv) as qv:
            qv.wait_rows(2)
            cli(qv, "--start", "one")
            in_use(qv)
            qv.exit()
    finally:
        upower.send_signal(signal.SIGTERM)
        bus.send_signal(signal.SIGTERM)
        upower.wait(10)
        bus.wait(10)
    print("ok")


if __name__ == "__main__":
    main()
