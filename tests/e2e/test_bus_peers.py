"""Only the user quorvane runs as may call it on the bus.

A session bus set up to admit every user (a shared socket) runs an engine
as this user; another user (nobody) connects and asks it for its status, to
stop its clients, to attach as a window, to take its idle time, and calls
GApplication's own interfaces (its actions, show-client among them, and its
activation): each is refused, the clients run on and the refusal is in the
log; the same calls of this user are answered. A caller that leaves before
it is checked is logged as gone, not as a stranger.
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
    # (Attach takes the version of the link the window speaks; GApplication's
    # own interfaces are the application's too: its actions, its activation)
    show = ("show-client", [dbus.UInt32(1, variant_level=1)], {})
    for iface, method, args in (("org.quorvane.Quorvane.Control", "Status", ()),
                                ("org.quorvane.Quorvane.Engine", "ReportIdle", (0,)),
                                ("org.gtk.Actions", "List", ()),
                                ("org.gtk.Actions", "Activate", show),
                                ("org.freedesktop.Application", "ActivateAction", show),
                                ("org.gtk.Application", "Activate", ({},)),
                                ("org.quorvane.Quorvane.Control", "Stop", ("all",)),
                                ("org.quorvane.Quorvane.Engine", "Attach", (2,))):
        try:
            obj.get_dbus_method(method, iface)(*args)
            out[iface + "." + method] = "answered"
        except dbus.DBusException as e:
            out[iface + "." + method] = e.get_dbus_name()
    print(json.dumps(out))
""")

# A caller that leaves at once, before the engine knows whose it is.
LEAVER = textwrap.dedent("""
    import sys
    import dbus
    bus = dbus.bus.BusConnection(sys.argv[1])
    call = dbus.lowlevel.MethodCallMessage("org.quorvane.Quorvane", "/org/quorvane/Quorvane",
                                           "org.quorvane.Quorvane.Control", "Status")
    bus.send_message(call)
    bus.flush()
    print(bus.get_unique_name())
    bus.close()
""")

CALLS = ["org.quorvane.Quorvane.Control.Status", "org.quorvane.Quorvane.Engine.ReportIdle",
         "org.gtk.Actions.List", "org.gtk.Actions.Activate",
         "org.freedesktop.Application.ActivateAction", "org.gtk.Application.Activate",
         "org.quorvane.Quorvane.Control.Stop", "org.quorvane.Quorvane.Engine.Attach"]


def call_as(uid, address, program=CALLER):
    argv = ["/usr/bin/python3", "-c", program, address]
    if uid != 0:
        argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, cwd="/",
                       env={"PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout) if program == CALLER else r.stdout.strip()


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
        assert got == {c: refused for c in CALLS}, got
        assert states() == ["Working"], states()
        with open(os.path.join(home, "engine.out")) as f:
            assert "it is not of this user" in f.read()
        # A caller gone before its check is no stranger: it is said to have left.
        gone = call_as(0, address, LEAVER)
        qvdrive.wait_until(lambda: gone in open(os.path.join(home, "engine.out")).read(), 20,
                           "the caller that left in the log")
        with open(os.path.join(home, "engine.out")) as f:
            said = [line for line in f if gone in line]
        assert len(said) == 1 and "left before it could be checked" in said[0], said
        # This user's calls are answered (its Stop too, last), GApplication's
        # through the check as well.
        got = call_as(0, address)
        assert got == {c: "answered" for c in CALLS}, got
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
