"""The headless engine needs no display.

An engine is started with DISPLAY naming an X server of its own and
"suspend while in use" on: it gives the display up (its clients do not get
it), and the computer's idle time comes from logind (python-dbusmock's
logind on a private system bus), followed as it changes: in use suspends
the client, idle for two minutes resumes it. The X server is then hung
(SIGSTOP) and the engine answers --status; then killed, and the engine runs
on and answers. Last, a window attached to the engine reports its own
display's idle time: just after an input the client is suspended again, and
once the window is gone its report no longer counts.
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

AT_WORK = ("Working", "Transferring")
SESSION = "/org/freedesktop/login1/session/auto"


def start_system_bus():
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    assert address, "the private system bus did not start"
    return address, daemon


def gdbus(env, *args):
    subprocess.run(["gdbus", "call", "--system"] + list(args), env=env, check=True,
                   capture_output=True, timeout=30)


def start_logind(env):
    """The mock logind, with this user's session: in use (IdleHint false)."""
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                             "logind"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    qvdrive.wait_until(lambda: subprocess.run(
        ["gdbus", "introspect", "--system", "-d", "org.freedesktop.login1", "-o",
         "/org/freedesktop/login1"], env=env, capture_output=True).returncode == 0, 20,
        "the mock logind")
    # GetSession("auto") of the mock names .../session/auto
    gdbus(env, "-d", "org.freedesktop.login1", "-o", "/org/freedesktop/login1", "-m",
          "org.freedesktop.DBus.Mock.AddSession", "auto", "seat0", str(os.getuid()), "me",
          "true")
    return proc


def set_idle_since(env, seconds_ago):
    since = int((time.monotonic() - seconds_ago) * 1e6)
    gdbus(env, "-d", "org.freedesktop.login1", "-o", SESSION, "-m",
          "org.freedesktop.DBus.Mock.UpdateProperties", "org.freedesktop.login1.Session",
          "{'IdleHint': <true>, 'IdleSinceHintMonotonic': <uint64 %d>}" % since)


def status(engine):
    """--status --json: the client's state and note (fails on a stall)."""
    r = subprocess.run([os.environ["QV_BIN"], "--status", "--json"], env=engine.env,
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    import json
    c = json.loads(r.stdout)[0]
    return c["state"], c["note"]


def main():
    address, system_bus = start_system_bus()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    logind = start_logind(env)
    display, xvfb = qvdrive._start_x_server(640, 480)
    home = tempfile.mkdtemp(prefix="qv-display-")
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file([("alpha", qvdrive.standin("--speed", "0.2"))]))
    engine = qvdrive.Engine(home, env={"DISPLAY": display, "DBUS_SYSTEM_BUS_ADDRESS": address})
    engine.settings("[engine]\nstart=all\n[computing]\nsuspend-in-use=true\nidle-minutes=1\n")
    view = None
    try:
        engine.start(timeout=30)
        seen = lambda: status(engine)  # noqa: E731
        qvdrive.wait_until(lambda: status(engine) == ("Suspended", "computer in use"), 30,
                           "alpha suspended: logind says the session is in use", seen=seen)
        kid = engine.clients()[0]
        with open("/proc/%d/environ" % kid, "rb") as f:
            environ = f.read().split(b"\0")
        assert not any(v.startswith(b"DISPLAY=") for v in environ), "the client got DISPLAY"

        set_idle_since(env, 120)
        qvdrive.wait_until(lambda: status(engine)[0] in AT_WORK, 30,
                           "alpha at work: logind says idle for two minutes", seen=seen)

        # A hung X server, then one that ends: the engine has none open.
        os.kill(xvfb, signal.SIGSTOP)
        time.sleep(3)  # a few of the idle checks
        assert status(engine)[0] in AT_WORK
        os.kill(xvfb, signal.SIGKILL)
        os.waitpid(xvfb, 0)
        time.sleep(3)
        assert engine.proc.poll() is None, "the engine ended with its display"
        assert status(engine)[0] in AT_WORK

        # A window attached reports its display's idle time: input just now.
        qvdrive.xdotool("mousemove", "7", "7")
        view = engine.view()
        view.wait_rows(1)
        qvdrive.wait_until(lambda: status(engine) == ("Suspended", "computer in use"), 30,
                           "alpha suspended: the window's display is in use", seen=seen)
        view.kill()
        view = None
        qvdrive.wait_until(lambda: status(engine)[0] in AT_WORK, 40,
                           "alpha at work: the window that reported is gone", seen=seen)
        assert engine.proc.poll() is None
    finally:
        if view is not None:
            view.kill()
        kids = engine.clients() if engine.proc is not None and engine.proc.poll() is None else []
        engine.stop()
        for k in kids:
            if qvdrive.alive(k):
                os.kill(k, 9)
        try:
            os.kill(xvfb, signal.SIGKILL)
        except OSError:
            pass
        logind.terminate()
        system_bus.terminate()
    print("ok")


main()
