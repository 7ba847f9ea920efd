"""Only the user quorvane runs as may call it on the bus.

A session bus set up to admit every user (a shared socket) runs an engine
as this user; another user (nobody) connects and asks it for its status, to
stop its clients and to attach as a window: each is refused, the clients run
on and the refusal is in the log; the same calls of this user are answered.
Needs root (to be the other user); skipped otherwise.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

if os.getuid() != 0:
    print("skipped: needs root to call as another user")
    sys.exit(77)

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# What the other user runs: three calls, each answered or refused.
CALLER = textwrap.dedent("""
    import json, sys
    import dbus
    bus = dbus.bus.BusConnection(sys.argv[1])
    obj = bus.get_object("org.quorvane.Quorvane", "/org/quorvane/Quorvane")
    out = {}
    # (Attach takes the version of the link the window speaks)
    for iface, method, args in (("org.quorvane.Quorvane.Control", "Status", ()),
                                ("org.quorvane.Quorvane.Control", "Stop", ("all",)),
                                ("org.quorvane.Quorvane.Engine", "Attach", (2,))):
        try:
            obj.get_dbus_method(method, iface)(*args)
            out[method] = "answered"
        except dbus.DBusException as e:
            out[method] = e.get_dbus_name()
    print(json.dumps(out))
""")


def call_as(uid, address):
    argv = ["/usr/bin/python3", "-c", CALLER, address]
    if uid != 0:
        argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, cwd="/",
                       env={"PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def main():
    home = tempfile.mkdtemp(prefix="qv-peers-")
    sock_dir = tempfile.mkdtemp(prefix="qv-peers-bus-")
    os.chmod(sock_dir, 0o755)
    conf = os.path.join(home, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONFIG % sock_dir)
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork",
                            "--print-address"], stdout=subprocess.PIPE, text=True)
    address = bus.stdout.readline().strip()
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file([("alpha", qvdrive.standin("--speed", "0.2"))]))
    engine = qvdrive.Engine(home, env={"DBUS_SESSION_BUS_ADDRESS": address})
    engine.settings("[engine]\nstart=all\n")
    states = engine.states

    try:
        engine.start(timeout=30)
        qvdrive.wait_until(lambda: states() == ["Working"], 30, "alpha Working", seen=states)
        refused = "org.freedesktop.DBus.Error.AccessDenied"
        got = call_as(65534, address)
        assert got == {"Status": refused, "Stop": refused, "Attach": refused}, got
        assert states() == ["Working"], states()
        with open(os.path.join(home, "engine.out")) as f:
            assert "it is not of this user" in f.read()
        # This user's calls are answered (its Stop too, last).
        got = call_as(0, address)
        assert got == {"Status": "answered", "Stop": "answered", "Attach": "answered"}, got
        qvdrive.wait_until(lambda: states() == ["Stopped"], 30, "alpha stopped", seen=states)
    finally:
        kids = engine.clients() if engine.proc is not None else []
        engine.stop()
        for k in kids:
            if qvdrive.alive(k):
                os.kill(k, 9)
        bus.terminate()
    print("ok")


main()
