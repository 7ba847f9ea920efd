"""Every way of ending writes the pending settings first, without their delay.

A setting changed (and, for the engine, a client added, whose priority is kept
in the settings) and the program ended at once, before the settings' own
second has passed: the file holds the change when the process is gone. The
ways of ending, for the headless engine: `--quit`, SIGTERM, SIGINT and a
view's Exit that ends the engine (its Exit call); for the window: " Exit ",
`--quit`, SIGTERM and SIGINT.

And the engine is built alike in both: the window's process and the engine
answer `--status` the same for the same run-control file.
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


def same_status():
    """The window's process and the engine, built by the same start-up,
    answer --status alike for the same file."""
    home = new_home()
    try:
        with qvdrive.Quorvane(home=home) as qv:
            qv.wait_rows(1)
            status, alone = cli(qv, "--status", "--json")
            assert status == 0, status
            qv.exit()
        eng = qvdrive.Engine(home)
        eng.settings("[engine]\nstart=none\n")
        eng.start()
        try:
            status, headless, _ = eng.cli("--status", "--json")
            assert status == 0, status
        finally:
            assert eng.stop() == 0
        assert json.loads(alone) == json.loads(headless), (alone, headless)
        assert [c["state"] for c in json.loads(alone)] == ["Stopped"], alone
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    engine_endings()
    window_endings()
    same_status()
    print("ok")


main()
