"""The log pane, driven as a person would: two client stand-ins, one of which
crashes at once and is restarted; "Errors only" with "Selected client" shows
exactly the crashing client's error lines, each with its time, and Save log…
writes them, with their times and levels, to the file typed in the usual
file chooser."""
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
pyatspi = qvdrive.pyatspi

TIME = r"\d\d:\d\d:\d\d"
STATE = 2


def choose_in_combo(qv, combo_name, label):
    """Opens a combo with a real click and clicks one of its items."""
    combos = qv.find(lambda a: a.getRole() == pyatspi.ROLE_COMBO_BOX and a.name == combo_name)
    assert combos, "no combo %r" % combo_name
    qvdrive.click_at(*qvdrive.center(combos[0]))
    qv.choose(label)


def error_lines(text):
    """The lines of the pane, and whether each starts with a time."""
    lines = [line for line in text.split("\n") if line]
    assert all(re.match(TIME + " ", line) for line in lines), lines
    return [line[9:] for line in lines]


def test_errors_of_the_selected_client_shown_and_saved():
    rc = qvdrive.rc_file([
        {"host": "steady", "cmd": qvdrive.standin("--speed", "0.05", "--steps", "20")},
        # Ends within the start's one-second check, every time it is started.
        {"host": "crasher", "cmd": qvdrive.standin("--exit-after", "0.1", "--exit-status", "3"),
         "autores": 1, "delay": 0},
    ])
    with qvdrive.Quorvane(rc=rc, args=["-g"]) as qv:
        qv.wait_rows(2)
        qv.press(" Start all ")
        qv.wait_cell(0, STATE, "Working", timeout=30)
        # The restart check (every 10 s) starts the crasher again: a second crash.
        qv.wait_until(lambda: qv.log().count("restart: child already exited!") >= 1, 40,
                      "the crasher's restart to fail", seen=lambda: qv.log()[-1500:])

        qv.click_row(1)
        choose_in_combo(qv, "Levels shown", "Errors only")
        choose_in_combo(qv, "Clients shown", "Selected client")

        def crash_lines_only():
            shown = error_lines(qv.log())
            want_first = "mass_spawn: child already exited! (rc=4)"
            return (shown and shown[0] == want_first and
                    all(s in (want_first, "restart: child already exited! (rc=4)")
                        for s in shown)) and shown
        shown = qv.wait_until(crash_lines_only, 20, "only the crasher's crash lines",
                              seen=lambda: qv.log()[-1500:])
        qv.screenshot(os.path.join(os.environ.get("QV_BUILD_DIR", "/tmp"), "logpane.png"))

        # The steady client has no error to show.
        qv.click_row(0)
        qv.wait_until(lambda: qv.log() == "", 20, "an empty pane for the steady client",
                      seen=lambda: qv.log()[-500:])

        # Back on the crasher, save what is shown.
        qv.click_row(1)
        qv.wait_until(crash_lines_only, 20, "the crasher's lines again")
        shown = error_lines(qv.log())
        path = os.path.join(qv.home, "crashes.log")
        qv.press("Save log…")
        chooser = qv.window("Save Log")
        name = qv.wait_until(
            lambda: ([a for a in qv.find(lambda a: a.getRole() == pyatspi.ROLE_TEXT and
                                         qvdrive.showing(a), chooser)] or [None])[0],
            20, "the chooser's name field")
        qvdrive.click_at(*qvdrive.center(name))
        time.sleep(0.3)
        qvdrive.xdotool("key", "ctrl+a")
        qvdrive.xdotool("type", "--delay", "20", path)
        qvdrive.xdotool("key", "Return")
        qv.wait_until(lambda: os.path.exists(path), 20, "the saved file")
        qv.wait_until(lambda: not qvdrive.showing(chooser), 20, "the chooser to close")
        with open(path, encoding="utf-8") as f:
            saved = f.read().splitlines()
        assert len(saved) >= len(shown), (saved, shown)
        for line in saved:
            m = re.match(r"\d{4}-\d\d-\d\d " + TIME + r" error  (.*)$", line)
            assert m, line
            assert m.group(1) in ("mass_spawn: child already exited! (rc=4)",
                                  "restart: child already exited! (rc=4)"), line
        status, _ = qv.exit(timeout=30)
        assert status == 0


if __name__ == "__main__":
    try:
        test_errors_of_the_selected_client_shown_and_saved()
    except Exception:
        traceback.print_exc()
        sys.exit(1)
    print("ok")
