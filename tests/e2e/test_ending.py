"""Every way of ending writes the pending settings first, without their delay.

A setting changed (and, for the engine, a client added, whose priority is kept
in the settings) and the program ended at once, before the settings' own
second has passed: the file holds the change when the process is gone. The
ways of ending, for the headless engine: `--quit`, SIGTERM, SIGINT and a
view's Exit that ends the engine (its Exit call); for the window: " Exit ",
`--quit`, SIGTERM and SIGINT.

And the engine is built alike in both: the window's process and the engine
answer `--status` the same for the same run-control file (a client at work,
and a crashed one's Note with its restart countdown).
"""
import json
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
import dbus  # noqa: E402  (needs the session bus above)

CLIENTS = [("alpha", qvdrive.standin("--speed", "0.2", "--account", "a0@example.org"))]
ENGINE_PATH = "/org/quorvane/Quorvane"
ENGINE_IFACE = "org.quorvane.Quorvane.Engine"


def settings_text(home):
    path = os.path.join(home, ".config", "quorvane", "settings.ini")
    return open(path).read() if os.path.exists(path) else ""


def new_home():
    home = tempfile.mkdtemp(prefix="qv-ending-")
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file(CLIENTS))
    return home


def engine_call(method, *args):
    obj = dbus.SessionBus().get_object("org.quorvane.Quorvane", ENGINE_PATH)
    return getattr(dbus.Interface(obj, ENGINE_IFACE), method)(*args)


def end_by_quit(eng):
    assert eng.cli("--quit")[0] == 0


def end_by_signal(sig):
    return lambda eng: eng.proc.send_signal(sig)


def end_by_view_exit(eng):
    engine_call("Exit")  # what a view's "Stop all and end the engine" calls


# (how it ends, the exit status it ends with)
ENGINE_ENDINGS = [
    ("--quit", end_by_quit, 0),
    ("SIGTERM", end_by_signal(signal.SIGTERM), 0),
    ("SIGINT", end_by_signal(signal.SIGINT), 1),
    ("a view's Exit", end_by_view_exit, 0),
]


def engine_endings():
    for name, end, want in ENGINE_ENDINGS:
        home = new_home()
        eng = qvdrive.Engine(home)
        eng.settings("[engine]\nstart=none\n")
        eng.start()
        try:
            # A client added (new clients run at idle priority, kept in the
            # settings) and a setting changed, then the end at once.
            serial = engine_call("Add", dbus.Dictionary(
                {"host": "gamma", "cmd": qvdrive.standin("--speed", "0.2")}, signature="sv"),
                dbus.Int32(-1))
            assert int(serial) > 0, serial
            engine_call("SetSetting", "notifications", "enabled", True, "false")
            end(eng)
            status = eng.proc.wait(30)
            assert status == want, (name, status)
            text = settings_text(home)
            assert "[priority]" in text and "=idle" in text, (name, text)
            assert "enabled=false" in text, (name, text)
        finally:
            if eng.proc.poll() is None:
                eng.proc.kill()
                eng.proc.wait()
            shutil.rmtree(home, ignore_errors=True)


def notify_switch(qv):
    return qv.wait_until(lambda: qv.find(
        lambda a: a.getRole() == qvdrive.pyatspi.ROLE_CHECK_BOX
        and a.name == "Desktop notifications"), what="the notifications switch")[0]


def checked(acc):
    return acc.getState().contains(qvdrive.pyatspi.STATE_CHECKED)


def cli(qv, *args):
    import subprocess
    r = subprocess.run([os.environ["QV_BIN"]] + list(args), env=qv.env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout


# (how it ends, the exit status it ends with)
WINDOW_ENDINGS = [
    (" Exit ", lambda qv: qv.press(" Exit "), 0),
    ("--quit", lambda qv: cli(qv, "--quit"), 0),
    ("SIGTERM", lambda qv: qv.signal(signal.SIGTERM), 0),
    ("SIGINT", lambda qv: qv.signal(signal.SIGINT), 1),
]


def window_endings():
    for name, end, want in WINDOW_ENDINGS:
        with qvdrive.Quorvane(rc=qvdrive.rc_file(CLIENTS)) as qv:
            qv.wait_rows(1)
            switch = notify_switch(qv)
            switch.queryAction().doAction(0)
            qv.wait_until(lambda: not checked(switch), what="the switch off")
            end(qv)
            status, _ = qv.wait_exit(30)
            assert status == want, (name, status)
            text = settings_text(qv.home)
            assert "enabled=false" in text, (name, text)


# For the start-up's comparison: one client at work, one that crashes at
# once and waits ten minutes for its restart.
STATUS_CLIENTS = [
    {"host": "alpha", "cmd": qvdrive.standin("--speed", "0.2", "--account", "a0@example.org")},
    {"host": "beta", "cmd": qvdrive.standin("--exit-after", "3", "--exit-status", "3"),
     "autores": 1, "delay": 600},
]


def status_seen(text):
    """--status --json as (host, account, state, note), the countdown
    left out (the two runs are not at the same second)."""
    import re
    return [(c["host"], c["account"], c["state"],
             re.sub(r"restart in [\d:]+", "restart in #", c["note"])) for c in json.loads(text)]


def settled(status):
    return (status and status[0][2] in ("Working", "Transferring")
            and status[0][1] == "a0@example.org" and status[1][2] == "Crashed"
            and "restart in" in status[1][3])


def same_status():
    """The window's process and the engine, built by the same start-up,
    answer --status alike for the same file: the same client at work, and
    the same Note (the restart countdown and the cause) for one that
    crashed."""
    home = tempfile.mkdtemp(prefix="qv-ending-")
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file(STATUS_CLIENTS))
    try:
        with qvdrive.Quorvane(home=home) as qv:
            qv.wait_rows(2)
            assert cli(qv, "--start", "all")[0] == 0
            alone = qvdrive.wait_until(lambda: (lambda s: s if settled(s) else None)(
                status_seen(cli(qv, "--status", "--json")[1])), 20, "the window's clients",
                seen=lambda: cli(qv, "--status", "--json")[1])
            assert qv.exit()[0] == 0
        eng = qvdrive.Engine(home)
        eng.settings("[engine]\nstart=all\n")
        eng.start()
        try:
            headless = qvdrive.wait_until(lambda: (lambda s: s if settled(s) else None)(
                status_seen(eng.cli("--status", "--json")[1])), 20, "the engine's clients",
                seen=lambda: eng.cli("--status", "--json")[1])
        finally:
            assert eng.stop() == 0
        # (a client at work fetches its next unit now and then: Transferring)
        for seen in (alone, headless):
            seen[0] = seen[0][:2] + ("Working",) + seen[0][3:]
        assert alone == headless, (alone, headless)
        assert "exit 3" in alone[1][3], alone
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    engine_endings()
    window_endings()
    same_status()
    print("ok")


main()
