"""The headless engine and the windows that attach to it, on a private bus.

An engine started without DISPLAY runs two stand-ins ([engine] start=all);
--status answers from a shell; a window attaches and shows them as they are
without starting a second set; killing that window with SIGKILL leaves the
engine and its clients running; two windows attach at once, and a Stop in
one is seen in the other; the engine's own log entries reach the windows;
Restart, Suspend and Resume in a view are done by the engine; trouble is told to the desktop once,
by the engine (the views tell nothing), and a click on its notification
shows the client in the views; a setting changed in one view (notifications
off) reaches the other and the engine, which keeps it; the log level chosen
in one view leaves the other alone and is written by the view itself; a
value the reader would refuse is refused over the bus with nothing kept or
told, and in a view's Preferences with the kept value shown again; SIGTERM ends the engine and every client
(none left), and a window says it
lost its engine; with start=previous a new engine resumes the clients that
ran before; the log file's entries of a run appear first at the next start;
`--log --follow` prints an entry that a stand-in causes; with no window
attached, a click on a notification opens one that shows the client;
SIGINT stops every client and ends the engine with status 1.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
import dbus  # noqa: E402  (needs the session bus above)

# Longer than the program gathers trouble before it tells the desktop.
QUIET = 6
CLIENTS = [("alpha", qvdrive.standin("--speed", "0.2", "--account", "a0@example.org")),
           ("beta", qvdrive.standin("--speed", "0.2", "--account", "b1@example.org"))]


def main():
    import tempfile
    home = tempfile.mkdtemp(prefix="qv-engine-")
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file(CLIENTS))
    daemon = qvdrive.notification_daemon()
    eng = qvdrive.Engine(home)
    eng.settings("[engine]\nstart=all\n")
    eng.start()
    try:
        run(eng)
    finally:
        daemon.terminate()
        if eng.proc.poll() is None:
            for k in eng.clients():
                os.kill(k, signal.SIGKILL)
            eng.proc.kill()
    print("ok")


def run(eng):
    # The engine runs its two clients by itself, and a shell sees them.
    qvdrive.wait_until(lambda: eng.states() == ["Working", "Working"], 20, "both Working",
                       seen=eng.states)
    kids = eng.clients()
    assert len(kids) == 2, kids

    # A window attaches and shows them as they are: no second set starts.
    a = eng.view()
    a.wait_rows(2)
    a.wait_cell(0, 2, "Working")
    a.wait_cell(1, 2, "Working")
    assert a.clients() == [], "the view started clients of its own"
    assert sorted(eng.clients()) == sorted(kids)
    a.wait_log("The engine runs without a window")  # the engine's own entries
    a.wait_cell(0, 1, "a0@example.org")  # the account, parsed by the engine

    # SIGKILL of the window leaves the engine and the clients running.
    a.proc.kill()
    a.proc.wait()
    time.sleep(0.5)
    assert eng.proc.poll() is None and all(qvdrive.alive(k) for k in kids)

    # Two windows at once; Stop in one is seen in the other.
    b = eng.view()
    c = eng.view()
    b.wait_cell(1, 2, "Working")
    c.wait_cell(1, 2, "Working")
    # (the test's X server has no window manager: the later window lies on top)
    c.row_action(1, "Stop")
    b.wait_cell(1, 2, "Stopped")
    qvdrive.wait_until(lambda: eng.states() == ["Working", "Stopped"], 20, "beta Stopped",
                       seen=eng.states)
    c.row_action(1, "Start")
    b.wait_cell(1, 2, "Working")

    # Restart in a view: the engine stops beta and starts it again.
    before = eng.client_pid("b1@example.org")
    c.row_action(1, "Restart")
    qvdrive.wait_until(lambda: eng.client_pid("b1@example.org") not in (None, before), 30,
                       "beta's new process")
    b.wait_log("Restarting client 1 (beta)")
    b.wait_cell(1, 2, "Working")
    assert not qvdrive.alive(before), "the old beta outlived its Restart"

    # Suspend and Resume in a view: the engine stops beta's process where it
    # is and continues it; both views show it.
    pid = eng.client_pid("b1@example.org")
    c.row_action(1, "Suspend")
    b.wait_cell(1, 2, "Suspended")
    qvdrive.wait_until(lambda: qvdrive.proc_state(pid) == "T", 20, "beta stopped",
                       seen=lambda: qvdrive.proc_state(pid))
    b.wait_cell(1, 5, lambda note: "suspended by you" in note)
    c.row_action(1, "Resume")
    b.wait_cell(1, 2, lambda state: state in ("Working", "Transferring"))
    assert qvdrive.proc_state(pid) not in ("T", None), qvdrive.proc_state(pid)

    # Trouble is told to the desktop once, by the engine: the two views tell
    # nothing of their own. A click on the notification shows the client.
    os.kill(eng.client_pid("a0@example.org"), signal.SIGKILL)
    b.wait_cell(0, 2, "Crashed")
    qvdrive.wait_until(qvdrive.notifications, 30, "a notification")
    time.sleep(QUIET)
    sent = qvdrive.notifications()
    assert sent == [("alpha crashed", "killed by SIGKILL")], sent
    c.click_row(1)
    qvdrive.notification_mock().EmitSignal("org.freedesktop.Notifications", "ActionInvoked",
                                           "us", [dbus.UInt32(1), "default"])
    c.wait_until(lambda: selected_rows(c) == [0], what="alpha selected",
                 seen=lambda: selected_rows(c))
    # (both views came forward: which lies on top is the X server's choice)
    assert eng.cli("--start", "alpha")[0] == 0
    b.wait_cell(0, 2, "Working")

    # A setting changed in a view is the engine's to keep: notifications
    # turned off in one view are off in the other, in the engine's file, and
    # for the engine, which tells no more trouble.
    notify_switch(c).queryAction().doAction(0)
    b.wait_until(lambda: not checked(notify_switch(b)), what="the other view's switch off")
    settings = os.path.join(eng.home, ".config", "quorvane", "settings.ini")
    qvdrive.wait_until(lambda: "enabled=false" in open(settings).read(), 20,
                       "the setting in the engine's file", seen=lambda: open(settings).read())
    os.kill(eng.client_pid("a0@example.org"), signal.SIGKILL)
    b.wait_cell(0, 2, "Crashed")
    time.sleep(QUIET)
    assert len(qvdrive.notifications()) == 1, qvdrive.notifications()
    assert eng.cli("--start", "alpha")[0] == 0
    b.wait_cell(0, 2, "Working")

    # A window's own setting stays in that window: the log level chosen in
    # one view leaves the other's alone; the view writes it to the shared
    # file itself, beside the engine's keys, and the engine is not told.
    level_combo(c).querySelection().selectChild(2)  # Errors only
    c.wait_until(lambda: shown_level(c) == "Errors only", what="c's log level",
                 seen=lambda: shown_level(c))
    qvdrive.wait_until(lambda: "level=errors" in open(settings).read(), 20,
                       "the level in the file", seen=lambda: open(settings).read())
    time.sleep(1)  # longer than a setting takes from one view to another
    assert shown_level(b) == "All messages", shown_level(b)
    assert "enabled=false" in open(settings).read(), open(settings).read()
    n = eng.view()  # the next window started reads it from the file
    n.wait_rows(2)
    assert shown_level(n) == "Errors only", shown_level(n)
    n.proc.kill()
    n.proc.wait()
    level_combo(c).querySelection().selectChild(0)
    qvdrive.wait_until(lambda: "level=all" in open(settings).read(), 20,
                       "the level back in the file", seen=lambda: open(settings).read())

    # A value the engine's reader would refuse is refused over the bus with
    # why; nothing is kept or told to the views. A value it takes is.
    refused_over_the_bus(eng, settings)

    # A value too long for any setting is refused by the view itself: it
    # says so and shows the value kept again.
    c.press(" Preferences ")
    prefs = c.window("Preferences")
    start_at = c.wait_until(lambda: c.find(
        lambda a: a.getRole() == qvdrive.pyatspi.ROLE_TEXT and a.name == "From", prefs),
        what="the From entry")[0]
    start_at.queryEditableText().setTextContents("1" * 5000)
    start_at.queryAction().doAction(0)  # Enter
    # (the engine's own refusals above are in every view's log: this one has the long value)
    c.wait_log('The setting hours-from in [computing] was not changed to "%s…": longer than '
               '256 characters.' % ("1" * 40))
    c.wait_until(lambda: start_at.queryText().getText(0, -1) == "18:00",
                 what="the value kept shown again",
                 seen=lambda: start_at.queryText().getText(0, -1)[:20])
    assert "hours-from" not in open(settings).read()

    # Closing a window by its window manager leaves the engine running.
    qvdrive.close_by_window_manager("quorvane")  # both windows ask to close
    st, _ = c.wait_exit()
    assert st == 0, st
    b.wait_exit()
    assert eng.proc.poll() is None and len(eng.clients()) == 2

    # A view's Exit asks; "Close this window" leaves the engine running.
    e = eng.view()
    e.wait_rows(2)
    e.press(" Exit ")
    press_when_shown(e, "Close this window")
    assert e.wait_exit()[0] == 0
    assert eng.proc.poll() is None and len(eng.clients()) == 2

    # SIGTERM ends the engine as Exit does: no client left, status 0; a window
    # attached then says it lost its engine.
    d = eng.view()
    f = eng.view()
    d.wait_rows(2)
    f.wait_rows(2)
    kids = eng.clients()
    eng.proc.send_signal(signal.SIGTERM)
    assert eng.proc.wait(30) == 0
    time.sleep(0.5)
    assert not any(qvdrive.alive(k) for k in kids), "a client outlived the engine"
    d.wait_log("The engine has ended")
    d.button("Start an engine")  # offered
    d.wait_cell(0, 2, "Stopped")  # its clients ended with it
    d.wait_cell(1, 2, "Stopped")
    # With its engine gone a window's Exit has nothing to ask: it closes.
    f.wait_log("The engine has ended")
    f.press(" Exit ")
    assert f.wait_exit()[0] == 0

    # start=previous: the clients that ran when the engine ended run again
    # (both ran then); and the last run's final entries come first.
    eng.settings("[engine]\nstart=previous\n")
    d.press("Start an engine")
    d.wait_log("This window is attached to the engine again.", 30)
    d.wait_cell(0, 2, "Working", 30)
    d.wait_cell(1, 2, "Working")
    d.wait_log("The last run's final entries, from the log file:")
    # The new engine is d's grandchild, reparented: find it on the bus.
    # (a client at work fetches its next unit now and then: Transferring)
    status, out, _ = eng.cli("--status")
    assert status == 0 and out.count("Working") + out.count("Transferring") == 2, out
    assert all(s in ("Working", "Transferring") for s in eng.states()), eng.states()

    # --log --follow prints an entry a stand-in causes: a client that exits
    # with status 3 after a second is reported as crashed.
    follow = subprocess.Popen([os.environ["QV_BIN"], "--log", "--follow", "--level", "warnings"],
                              env=eng.env, stdout=subprocess.PIPE, text=True)
    try:
        eng.cli("--stop", "all")
        qvdrive.wait_until(lambda: eng.states() == ["Stopped", "Stopped"], 20, "both stopped",
                           seen=lambda: eng.cli("--status"))
        with open(os.path.join(eng.home, ".quorvanerc"), "a") as f:
            f.write("[gamma]\n  seticmd=%s\n  autores=0\n" % qvdrive.standin(
                "--speed", "0.1", "--exit-after", "2", "--exit-status", "3"))
        # The engine reads its file at start only: this run's Quit, then a
        # fresh engine with gamma, which crashes.
        assert eng.cli("--quit")[0] == 0
        qvdrive.wait_until(lambda: eng.cli("--status")[0] == 3, 20, "the engine gone")
        eng.settings("[engine]\nstart=all\n")
        eng.start()
        line = read_line_with(follow, "exit 3", 30)
        assert "warn" in line and "gamma" in line, line
    finally:
        follow.kill()
    d.wait_log("This window is attached to the engine again.")
    d.wait_cell(2, 0, "gamma")
    # Exit's other answer stops every client and ends the engine, and the window.
    kids = eng.clients()
    d.press(" Exit ")
    press_when_shown(d, "Stop all and end the engine")
    assert d.wait_exit()[0] == 0
    assert eng.proc.wait(30) == 0
    time.sleep(0.5)
    assert not any(qvdrive.alive(k) for k in kids), "a client outlived the engine"

    # With no window attached, a click on a notification opens one (the
    # engine has a display to give it), which shows the client: gamma, which
    # crashes by itself again.
    eng.env["DISPLAY"] = os.environ["DISPLAY"]
    told = len(qvdrive.notifications())
    eng.start()
    qvdrive.wait_until(lambda: len(qvdrive.notifications()) > told, 30, "gamma's notification",
                       seen=qvdrive.notifications)
    assert qvdrive.notifications()[told][0] == "gamma crashed", qvdrive.notifications()
    assert eng.windows() == []
    qvdrive.notification_mock().EmitSignal("org.freedesktop.Notifications", "ActionInvoked",
                                           "us", [dbus.UInt32(notification_id(told)),
                                                  "default"])
    # Clicked again and again while the window is on its way: still one window.
    serial = 3  # gamma's: this engine read alpha, beta and gamma, in that order
    for _ in range(4):
        subprocess.run(["gdbus", "call", "--session", "-d", "org.quorvane.Quorvane", "-o",
                        "/org/quorvane/Quorvane", "-m", "org.gtk.Actions.Activate",
                        "show-client", "[<uint32 %d>]" % serial, "{}"],
                       check=True, capture_output=True, timeout=30)
    opened = qvdrive.wait_until(eng.windows, 30, "a window opened by the engine")
    w = Opened(opened[0])
    w.wait_rows(3)
    w.wait_until(lambda: selected_rows(w) == [2], what="gamma selected",
                 seen=lambda: selected_rows(w))
    assert len(eng.windows()) == 1, eng.windows()
    kids = eng.clients() + [w.pid]
    w.press(" Exit ")
    press_when_shown(w, "Stop all and end the engine")
    assert eng.proc.wait(30) == 0
    qvdrive.wait_until(lambda: not any(qvdrive.alive(k) for k in kids), 20,
                       "the engine's clients and window ended")

    # SIGINT keeps its meaning: every client is stopped and the engine ends
    # with status 1, as the window does.
    eng.env.pop("DISPLAY")
    eng.start()
    qvdrive.wait_until(lambda: (eng.states() or [])[:2] == ["Working", "Working"], 30,
                       "alpha and beta Working", seen=eng.states)
    kids = eng.clients()
    eng.proc.send_signal(signal.SIGINT)
    assert eng.proc.wait(30) == 1, eng.proc.returncode
    qvdrive.wait_until(lambda: not any(qvdrive.alive(k) for k in kids), 20,
                       "the engine's clients ended")
    status, out, _ = eng.cli("--log", "--level", "all")
    assert status == 0 and "Got SIGINT - terminating.." in out, out[-500:]


class Opened(qvdrive.Quorvane):
    """A window this test did not start (the engine opened it), by its pid."""

    class _Process:
        def __init__(self, pid):
            self.pid = pid

        def poll(self):
            return None if qvdrive.alive(self.pid) else 0

    def __init__(self, pid):
        super().__init__(home=os.environ.get("TMPDIR", "/tmp"))
        self.proc = self._Process(pid)


def notification_id(index):
    """The id the mock service gave the index-th Notify call: a new one for
    each (counted from 1) unless the call replaced an earlier one."""
    last = 0
    for n, call in enumerate(c for c in qvdrive.notification_mock().GetCalls()
                             if c[1] == "Notify"):
        given = int(call[2][1]) or last + 1
        last = max(last, given)
        if n == index:
            return given
    raise qvdrive.DriveError("no Notify call %d" % index)


def notify_switch(qv):
    return qv.wait_until(lambda: qv.find(
        lambda a: a.getRole() == qvdrive.pyatspi.ROLE_CHECK_BOX
        and a.name == "Desktop notifications"), what="the notifications switch")[0]


def level_combo(qv):
    return qv.wait_until(lambda: qv.find(
        lambda a: a.getRole() == qvdrive.pyatspi.ROLE_COMBO_BOX
        and a.name == "Levels shown"), what="the log pane's level choice")[0]


def shown_level(qv):
    """The log pane's level choice, as the combo shows it."""
    sel = level_combo(qv).querySelection()
    return sel.getSelectedChild(0).name if sel.nSelectedChildren else None


def refused_over_the_bus(eng, settings):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"],
                                 mainloop=DBusGMainLoop())
    told = []
    bus.add_signal_receiver(lambda *args: told.append(tuple(str(a) for a in args[:4])),
                            signal_name="Setting", dbus_interface="org.quorvane.Quorvane.Engine")
    set_setting = bus.get_object("org.quorvane.Quorvane", "/org/quorvane/Quorvane",
                                 introspect=False).get_dbus_method(
        "SetSetting", "org.quorvane.Quorvane.Engine")
    for group, key, value, why in (
            ("computing", "hours-from", "25:61", "not a time of day as HH:MM"),
            ("computing", "hours-to", "1" * 4000, "longer than 256 characters"),
            ("engine", "start", "sometimes", "not one of the choices"),
            ("list", "sort-column", "nonsense", "each window keeps it for itself"),
            ("restart", "nonsense", "5", "no such setting")):
        try:
            set_setting(group, key, True, value)
            raise AssertionError("%s in [%s] taken as %r" % (key, group, value[:20]))
        except dbus.DBusException as e:
            assert e.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs", e
            assert e.get_dbus_message() == why, e.get_dbus_message()
    set_setting("watch", "silence-minutes", True, "45")
    context = GLib.MainContext.default()
    qvdrive.wait_until(lambda: (context.iteration(False), told)[1], 20, "the change told",
                       seen=lambda: told)
    assert told == [("watch", "silence-minutes", "1", "45")], told
    qvdrive.wait_until(lambda: "silence-minutes=45" in open(settings).read(), 20,
                       "the change written", seen=lambda: open(settings).read())
    text = open(settings).read()
    assert "hours-" not in text and "sometimes" not in text and "sort-column" not in text, text
    assert "level=all" in text and "enabled=false" in text, text  # the engine kept the view's
    set_setting("watch", "silence-minutes", False, "")  # back to its default
    bus.close()


def checked(acc):
    return acc.getState().contains(qvdrive.pyatspi.STATE_CHECKED)


def selected_rows(qv):
    t = qv.table().queryTable()
    return [r for r in range(t.nRows) if t.isRowSelected(r)]


def press_when_shown(qv, label):
    qv.wait_until(lambda: qv.button(label), what="the button %r" % label).queryAction().doAction(0)


def read_line_with(proc, text, timeout):
    import select
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], 0.5)
        if r:
            line = proc.stdout.readline()
            seen.append(line)
            if text in line:
                return line
    raise qvdrive.DriveError("--log --follow printed no line with %r; printed %r" % (text, seen))


main()
