"""Bad values over the bus are refused with why, and change nothing.

An engine on a private session bus keeps two clients (not started). A table
of calls a window or a script could make, each wrong in one way (a serial or
a client that is not there, a value of the wrong type, an empty or an
over-long host label or command, a place beyond the table, a setting its
reader would refuse), is answered with an error that says why; afterwards
the client list, the run-control file and settings.ini are as they were.
Add and Edit with values the rule takes are done, a new client without a
command among them (the run-control file may hold one).
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

import dbus  # noqa: E402

ENGINE = "org.quorvane.Quorvane.Engine"
CONTROL = "org.quorvane.Quorvane.Control"
NO_CLIENT = "org.quorvane.Quorvane.Control.Error.NoSuchClient"
INVALID = "org.freedesktop.DBus.Error.InvalidArgs"


def s(text):
    return dbus.String(text, variant_level=1)


def i(n):
    return dbus.Int32(n, variant_level=1)


def settings(**values):
    return dbus.Dictionary(values, signature="sv")


def bad_calls(serial):
    """(interface, method, args, error name, message or None for any)."""
    long_text = "x" * 256
    ok_host = {"host": s("gamma"), "cmd": s("true")}
    return [
        # serials and clients that are not there
        (ENGINE, "Start", (dbus.UInt32(999),), NO_CLIENT, "no client has the serial 999"),
        (ENGINE, "Stop", (dbus.UInt32(999),), NO_CLIENT, "no client has the serial 999"),
        (ENGINE, "Restart", (dbus.UInt32(0),), NO_CLIENT, "no client has the serial 0"),
        (ENGINE, "Suspend", (dbus.UInt32(999),), NO_CLIENT, None),
        (ENGINE, "Resume", (dbus.UInt32(999),), NO_CLIENT, None),
        (ENGINE, "Remove", (dbus.UInt32(999),), NO_CLIENT, None),
        (ENGINE, "Edit", (dbus.UInt32(999), settings(host=s("x"))), NO_CLIENT, None),
        (CONTROL, "Start", ("7",), NO_CLIENT, None),
        (CONTROL, "Stop", ("nobody",), NO_CLIENT, None),
        # types
        (ENGINE, "Start", ("alpha",), INVALID, None),
        (ENGINE, "Add", (settings(host=i(3), cmd=s("true")), dbus.Int32(-1)), INVALID,
         "a setting the engine does not take: host"),
        (ENGINE, "Add", (settings(delay=s("5"), **ok_host), dbus.Int32(-1)), INVALID,
         "a setting the engine does not take: delay"),
        # empty, missing and over-long texts, places beyond the table
        (ENGINE, "Add", (settings(), dbus.Int32(-1)), INVALID, "a new client needs a host label"),
        (ENGINE, "Add", (settings(cmd=s("true")), dbus.Int32(-1)), INVALID,
         "a new client needs a host label"),
        (ENGINE, "Add", (settings(host=s(""), cmd=s("true")), dbus.Int32(-1)), INVALID,
         "the host label is empty"),
        (ENGINE, "Add", (settings(host=s("gamma"), cmd=s("")), dbus.Int32(-1)), INVALID,
         "the command is empty"),
        (ENGINE, "Add", (settings(host=s(long_text), cmd=s("true")), dbus.Int32(-1)), INVALID,
         "the host label is longer than 255 characters"),
        (ENGINE, "Add", (settings(host=s("gamma"), cmd=s("é" * 256)), dbus.Int32(-1)), INVALID,
         "the command is longer than 255 characters"),
        (ENGINE, "Add", (settings(**ok_host), dbus.Int32(3)), INVALID,
         "no such place in the client table"),
        (ENGINE, "Edit", (serial, settings(cmd=s(""))), INVALID, "the command is empty"),
        (ENGINE, "Edit", (serial, settings(host=s(long_text))), INVALID,
         "the host label is longer than 255 characters"),
        # settings the reader would refuse
        (ENGINE, "SetSetting", ("computing", "hours-from", True, "25:61"), INVALID,
         "not a time of day as HH:MM"),
        (ENGINE, "SetSetting", ("computing", "hours-to", True, "1" * 4000), INVALID,
         "longer than 256 characters"),
        (ENGINE, "SetSetting", ("list", "sort-column", True, "nonsense"), INVALID,
         "each window keeps it for itself"),
        (ENGINE, "SetSetting", ("restart", "nonsense", True, "5"), INVALID, "no such setting"),
    ]


def main():
    home = tempfile.mkdtemp(prefix="qv-values-")
    bus_proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                stdout=subprocess.PIPE, text=True)
    address = bus_proc.stdout.readline().strip()
    rc = os.path.join(home, ".quorvanerc")
    with open(rc, "w") as f:
        f.write(qvdrive.rc_file([("alpha", "true"), ("beta", "true")]))
    engine = qvdrive.Engine(home, env={"DBUS_SESSION_BUS_ADDRESS": address})
    engine.settings("[watch]\nsilence-minutes=30\n")
    ini = os.path.join(home, ".config", "quorvane", "settings.ini")
    try:
        engine.start(timeout=30)
        bus = dbus.bus.BusConnection(address)
        obj = bus.get_object("org.quorvane.Quorvane", "/org/quorvane/Quorvane",
                             introspect=False)
        _, clients, _, _ = obj.get_dbus_method("Attach", ENGINE)(dbus.UInt32(2))
        serials = [c[0] for c in clients]
        assert len(serials) == 2, clients
        status = obj.get_dbus_method("Status", CONTROL)
        rc_before, ini_before, status_before = open(rc).read(), open(ini).read(), status()

        failures = []
        for iface, method, args, name, message in bad_calls(serials[0]):
            try:
                obj.get_dbus_method(method, iface)(*args)
                failures.append("%s.%s%r was taken" % (iface, method, args[:1]))
            except dbus.DBusException as e:
                if e.get_dbus_name() != name or (message is not None
                                                 and e.get_dbus_message() != message):
                    failures.append("%s%r: %s %r" % (method, args[:1], e.get_dbus_name(),
                                                     e.get_dbus_message()))
        assert not failures, "\n".join(failures)
        assert status() == status_before, status()
        assert open(rc).read() == rc_before, open(rc).read()
        assert open(ini).read() == ini_before, open(ini).read()

        # What the rule takes is done: 255 characters of each, a client without
        # a command (as the run-control file may hold one), an Edit of one field.
        add = obj.get_dbus_method("Add", ENGINE)
        host = "h" * 255
        new = add(settings(host=s(host), cmd=s("é" * 255)), dbus.Int32(-1))
        assert new not in serials, new
        add(settings(host=s("no command")), dbus.Int32(0))
        assert obj.get_dbus_method("Edit", ENGINE)(serials[1], settings(cmd=s("false")))
        qvdrive.wait_until(lambda: "[%s]" % host in open(rc).read(), 20, "the added client",
                           seen=lambda: open(rc).read())
        text = open(rc).read()
        assert "seticmd=" + "é" * 255 + "\n" in text and "seticmd=false\n" in text, text
        assert "[no command]\n  autores=" in text, text  # a section without seticmd=
        # A label that is not UTF-8 comes as its bytes and is kept so.
        add(settings(host=dbus.ByteArray(b"caf\xe9\0", variant_level=1), cmd=s("true")),
            dbus.Int32(-1))
        qvdrive.wait_until(lambda: b"[caf\xe9]\n" in open(rc, "rb").read(), 20,
                           "the label's bytes", seen=lambda: open(rc, "rb").read())
        assert len(status()) == 5, status()
        bus.close()
    finally:
        engine.stop()
        bus_proc.terminate()
    print("ok")


main()
