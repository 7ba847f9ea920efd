"""The Add/Edit client dialog and the details window, driven as a person
would: real clicks and typing, the window manager's close, and the widgets
read back through the accessibility tree."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402
from qvdrive import xdotool  # noqa: E402

qvdrive.session()
pyatspi = qvdrive.pyatspi

EMPTY_MSG = "You must enter both 'hostname' and 'Seti@Home command'!"

# A work unit the stand-in replays in a loop: known values for every field
# of the details window, and progress that keeps moving.
TRANSCRIPT = """Logged in as Standin (standin@example.org)
Sky coordinates: 10.662 RA, 12.22 Dec
Recorded on: 2451788.76339 (Fri Sep 01 06:19:17 2000)
Source: Arecibo Radio Observatory
Base Frequency: 1.422386743 GHz
Starting work for Doppler shift rate -9.4769, FFT length 8
Doppler shifting data by -2.5
50.00% done
Starting Gaussian curve-fitting
100.00% done
"""


# ------------------------------------------------------------------ helpers


def launch(rc):
    """quorvane started on this run-control file. On this shared machine the
    X server of the session has now and then refused the very first client
    for a moment; one more start is tried then, for nothing else."""
    for attempt in (1, 2):
        qv = qvdrive.Quorvane(rc=rc)
        try:
            return qv.start()
        except qvdrive.ProgramEnded:
            qv.wait_exit(5)  # and its last words read
            qv.__exit__(None, None, None)
            if attempt == 2 or "cannot open display" not in qv.stderr():
                raise


def open_details(qv, row, title):
    """Expand... on a row; the details window is then moved off the list (with
    no window manager every window opens at the screen's top left corner)."""
    qv.row_action(row, "Expand...")
    win = qv.window(title)
    xdotool("search", "--name", "^%s$" % title, "windowmove", "%@", 700, 500)
    qv.wait_until(lambda: qvdrive.center(win)[0] > 700, what="%r to move" % title)
    return win


def entries(win):
    """The dialog's text entries, top to bottom: host, command, delay."""
    found = qvdrive.find_all(win, lambda a: a.getRole() == pyatspi.ROLE_TEXT)
    return sorted(found, key=lambda a: qvdrive.center(a)[1])


def entry_text(acc):
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def type_into(entry, text):
    """Clicks into an entry, selects what it holds and types `text` over it
    (an empty text just deletes it)."""
    qvdrive.click_at(*qvdrive.center(entry))
    xdotool("key", "--clearmodifiers", "ctrl+a")
    if text:
        xdotool("type", "--delay", "20", text)
    else:
        xdotool("key", "BackSpace")
    qvdrive.wait_until(lambda: entry_text(entry) == text, 10, "the entry to hold %r" % text,
                       seen=lambda: entry_text(entry))


def is_gone(qv, title):
    app = qv.app()
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None and w.name == title and qvdrive.showing(w):
            return False
    return True


def wait_gone(qv, title):
    qv.wait_until(lambda: is_gone(qv, title), what="window %r to close" % title,
                  seen=qv.windows)


def details_values(win):
    """The details window's values by their names ("Coordinates:" -> text):
    each value is the label nearest to the right of its name on the same line."""
    labels = []
    for acc in qvdrive.find_all(win, lambda a: a.getRole() == pyatspi.ROLE_LABEL):
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        labels.append((acc.name, e.x, e.y + e.height // 2))
    out = {}
    for name, x, y in labels:
        if not name.endswith(":"):
            continue
        right = [(lx, text) for text, lx, ly in labels if abs(ly - y) <= 3 and lx > x]
        out[name] = min(right)[1] if right else None
    return out


def progress_value(win):
    bars = qvdrive.find_all(win, lambda a: a.getRole() == pyatspi.ROLE_PROGRESS_BAR)
    return bars[0].queryValue().currentValue


# ------------------------------------------------------------------ tests


def test_add_with_the_defaults():
    rc = qvdrive.rc_file([("first", "true")])
    with launch(rc) as qv:
        qv.wait_rows(1)
        qv.click(" Add client ")
        win = qv.window("Add Client")
        host, cmd, delay = entries(win)
        assert entry_text(host) == "hostname"
        assert entry_text(cmd) == "ssh -t hostname setistart /usr/local/seti"
        assert entry_text(delay) == "600"
        qv.click(" OK ", root=win)
        rows = qv.wait_rows(2)
        assert rows[1][0] == "hostname" and rows[1][2] == "Stopped", rows
        wait_gone(qv, "Add Client")
        text = qv.rc_text()
        assert text.index("[first]") < text.index("[hostname]"), text
        assert text.rstrip().endswith("[hostname]\n  seticmd=ssh -t hostname setistart "
                                      "/usr/local/seti\n  autores=1\n  delay=600\n"
                                      "  remove_work=0"), text


def test_add_with_an_empty_host_stays_open():
    with launch("") as qv:
        qv.click(" Add client ")
        win = qv.window("Add Client")
        host = entries(win)[0]
        type_into(host, "")
        qv.click(" OK ", root=win)
        qv.wait_log(EMPTY_MSG)
        assert not is_gone(qv, "Add Client"), "the dialog stays open"
        assert qv.rows() == []
        assert "[" not in qv.rc_text()
        # Fixing the host adds exactly one client.
        type_into(host, "fixed")
        qv.click(" OK ", root=win)
        assert qv.wait_rows(1)[0][0] == "fixed"
        wait_gone(qv, "Add Client")


def test_cancel_and_window_manager_close_change_nothing():
    rc = qvdrive.rc_file([("keep", "true")])
    with launch(rc) as qv:
        qv.wait_rows(1)
        before = os.stat(qv.rc_path).st_mtime_ns, qv.rc_text()
        qv.row_action(0, "Edit...")
        win = qv.window("Edit Client")
        type_into(entries(win)[0], "changed")
        qv.click(" Cancel ", root=win)
        wait_gone(qv, "Edit Client")
        qv.click(" Add client ")
        qv.window("Add Client")
        qvdrive.close_by_window_manager("Add Client")
        wait_gone(qv, "Add Client")
        assert qv.rows()[0][0] == "keep" and len(qv.rows()) == 1, qv.rows()
        assert (os.stat(qv.rc_path).st_mtime_ns, qv.rc_text()) == before


def test_edit_a_running_clients_host():
    rc = qvdrive.rc_file([("runner", qvdrive.standin("--speed", "0.5"))])
    with launch(rc) as qv:
        qv.wait_rows(1)
        qv.row_action(0, "Start")
        qv.wait_cell(0, 2, "Working")
        pids = qv.clients()
        assert len(pids) == 1, pids
        qv.row_action(0, "Edit...")
        win = qv.window("Edit Client")
        type_into(entries(win)[0], "renamed")
        qv.click(" OK ", root=win)
        qv.wait_cell(0, 0, "renamed")
        wait_gone(qv, "Edit Client")
        assert qv.rows()[0][2] != "Stopped", qv.rows()
        assert qv.clients() == pids and qvdrive.alive(pids[0]), "the client keeps running"
        assert "[renamed]" in qv.rc_text()


def test_details_window_follows_a_running_client():
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(TRANSCRIPT)
    try:
        cmd = qvdrive.standin("--replay", f.name, "--loop", "--speed", "0.3")
        with launch(qvdrive.rc_file([("watched", cmd)])) as qv:
            qv.wait_rows(1)
            qv.row_action(0, "Start")
            qv.wait_cell(0, 2, "Working")
            win = open_details(qv, 0, "quorvane client: watched")
            want = {
                "Hostname:": "watched",
                "Coordinates:": "10.662 RA, 12.22 Dec",
                "Source:": "Arecibo Radio Observatory",
                "Base frequency:": "1.422386743 GHz",
                "Doppler shift rate:": "-9.476900",
                "Last shift:": "-2.500000 Hz/s",
                "FFT length:": "8",
            }
            qv.wait_until(lambda: all(details_values(win).get(k) == v for k, v in want.items()),
                          what="the details to show the client's work unit",
                          seen=lambda: details_values(win))
            qv.wait_until(lambda: details_values(win).get("Task:") == "Working",
                          what="the task", seen=lambda: details_values(win))
            for fraction in (0.5, 1.0, 0.5):  # the bar moves with the output
                qv.wait_until(lambda: abs(progress_value(win) - fraction) < 1e-6,
                              what="the bar at %.1f" % fraction,
                              seen=lambda: progress_value(win))
    finally:
        os.unlink(f.name)


def test_removing_a_client_closes_its_details_window():
    rc = qvdrive.rc_file([("a", "true"), ("b", "true")])
    with launch(rc) as qv:
        qv.wait_rows(2)
        open_details(qv, 1, "quorvane client: b")
        qv.row_action(1, "Remove")
        qv.wait_rows(1)
        wait_gone(qv, "quorvane client: b")


def test_details_window_stays_with_its_client_across_a_removal():
    rc = qvdrive.rc_file([("a", "true"), ("b", "true"), ("c", "true")])
    with launch(rc) as qv:
        qv.wait_rows(3)
        open_details(qv, 2, "quorvane client: c")
        qv.row_action(0, "Remove")
        assert [r[0] for r in qv.wait_rows(2)] == ["b", "c"]
        qvdrive.close_by_window_manager("quorvane client: c")
        wait_gone(qv, "quorvane client: c")
        open_details(qv, 1, "quorvane client: c")  # c, now one row up, opens again
        assert "c is already expanded." not in qv.log()
        open_details(qv, 0, "quorvane client: b")  # and b was never marked open
        assert "b is already expanded." not in qv.log()


INPUT_ROLES = ("ROLE_TEXT", "ROLE_PASSWORD_TEXT", "ROLE_SPIN_BUTTON", "ROLE_CHECK_BOX",
               "ROLE_TOGGLE_BUTTON", "ROLE_COMBO_BOX", "ROLE_RADIO_BUTTON", "ROLE_SLIDER")


def unnamed_inputs(win):
    """The inputs under a window that the accessibility tree gives no name."""
    roles = tuple(getattr(pyatspi, r) for r in INPUT_ROLES)
    found = qvdrive.find_all(win, lambda a: a.getRole() in roles and qvdrive.showing(a))
    assert found, "no input found at all"
    return [(a.getRoleName(), qvdrive.center(a)) for a in found if not a.name.strip()]


def focus(win):
    """Gives a window the keyboard (the test's X server runs no window
    manager): a click on its top left corner, where no control lies."""
    e = win.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    qvdrive.click_at(e.x + 2, e.y + 2)


def test_every_input_is_named_and_labelled():
    """Every input of the main window, the Add dialog and Preferences has an
    accessible name; the Add dialog's labels carry mnemonics that reach their
    inputs."""
    with launch(qvdrive.rc_file([("first", "true")])) as qv:
        qv.wait_rows(1)
        assert unnamed_inputs(qv.main_window()) == []
        qv.click(" Add client ")
        win = qv.window("Add Client")
        assert unnamed_inputs(win) == []
        names = [a.name for a in entries(win)]
        assert names == ["Hostname", "Seti@Home command", "Delay between restarts"], names
        # Alt and a label's letter move into its input: Alt+C, then typing,
        # changes the command.
        focus(win)
        xdotool("key", "--clearmodifiers", "alt+c")
        cmd = entries(win)[1]
        qv.wait_until(lambda: cmd.getState().contains(pyatspi.STATE_FOCUSED),
                      what="the command entry to have the focus")
        qvdrive.click_at(*qvdrive.center(cmd))
        qv.click(" Cancel ", root=win)
        wait_gone(qv, "Add Client")
        qv.click(" Preferences ")
        prefs = qv.window("Preferences")
        assert unnamed_inputs(prefs) == []


def test_keys_close_the_windows_and_exit():
    """Escape and Ctrl+W close Details, Statistics and Preferences (none of them
    modal); a details window opens over the main window; Ctrl+Q is Exit."""
    rc = qvdrive.rc_file([("a", qvdrive.standin("--speed", "0.2"))])
    with launch(rc) as qv:
        qv.wait_rows(1)
        main = qvdrive.center(qv.main_window())
        e = qv.main_window().queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        qv.row_action(0, "Expand...")
        win = qv.window("quorvane client: a")
        x, y = qvdrive.center(win)
        assert e.x <= x <= e.x + e.width and e.y <= y <= e.y + e.height, (x, y, main)
        assert not win.getState().contains(pyatspi.STATE_MODAL)
        for key in ("Escape", "ctrl+w"):
            for title, opener in (("quorvane client: a", lambda: qv.row_action(0, "Expand...")),
                                  ("quorvane statistics", lambda: qv.press(" Statistics ")),
                                  ("Preferences", lambda: qv.press(" Preferences "))):
                if is_gone(qv, title):
                    opener()
                win = qv.window(title)
                assert not win.getState().contains(pyatspi.STATE_MODAL), title
                focus(win)
                xdotool("key", "--clearmodifiers", key)
                wait_gone(qv, title)
        qv.row_action(0, "Start")
        qv.wait_cell(0, 2, "Working")
        kids = qv.clients()
        focus(qv.main_window())
        xdotool("key", "--clearmodifiers", "ctrl+q")
        status, _ = qv.wait_exit(30)
        assert status == 0, status
        qvdrive.wait_until(lambda: not any(qvdrive.alive(k) for k in kids), 10,
                           "the client to end after Ctrl+Q")


TESTS = [
    test_every_input_is_named_and_labelled,
    test_keys_close_the_windows_and_exit,
    test_add_with_the_defaults,
    test_add_with_an_empty_host_stays_open,
    test_cancel_and_window_manager_close_change_nothing,
    test_edit_a_running_clients_host,
    test_details_window_follows_a_running_client,
    test_removing_a_client_closes_its_details_window,
    test_details_window_stays_with_its_client_across_a_removal,
]

if __name__ == "__main__":
    passed = failed = 0
    for t in TESTS:
        try:
            t()
            passed += 1
            print("PASS", t.__name__, flush=True)
        except Exception as e:  # report every test, then fail the run
            failed += 1
            print("FAIL", t.__name__, "\n ", e, flush=True)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
