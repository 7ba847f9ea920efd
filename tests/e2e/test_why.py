"""Why and when, read off the real window: each client's Note after Start all
(a stand-in that exits 3, one killed by a signal, ssh to a closed port on
127.0.0.1, one that runs on, one whose automatic restart is off), the
countdown moving, the crashed client restarted when its countdown ends, the
crash explained in the log, and the details window's Process section.

With QV_WHY_SHOTS=DIR it also saves the README's two screenshots there."""
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

HOST, ACCOUNT, STATE, UNITS, COMPLETE, NOTE = range(6)
THREES, SEGV, SSH, STEADY, NOAUTO = range(5)
SEP = " \u00b7 "


def clients(port):
    return qvdrive.rc_file([
        {"host": "threes", "delay": 5,
         "cmd": qvdrive.standin("--speed", "0.1", "--account", "threes@example.org",
                                "--exit-after", "3", "--exit-status", "3")},
        {"host": "segv", "delay": 900,
         "cmd": qvdrive.standin("--speed", "0.2", "--account", "segv@example.org")},
        {"host": "sshdown", "delay": 600,
         "cmd": "ssh -o BatchMode=yes -o StrictHostKeyChecking=no "
                "-o UserKnownHostsFile=/dev/null -p %d 127.0.0.1 setistart /x" % port},
        {"host": "steady",
         "cmd": qvdrive.standin("--speed", "0.2", "--steps", "400",
                                "--account", "steady@example.org")},
        {"host": "noauto", "autores": 0, "delay": 5,
         "cmd": qvdrive.standin("--speed", "0.1", "--exit-after", "2", "--exit-status", "1")},
    ], window_width=980)


def countdown(text):
    """Seconds left in a note's "restart in M:SS", or None."""
    for part in text.split(SEP):
        if part.startswith("restart in "):
            m, s = part[len("restart in "):].split(":")[-2:]
            return int(m) * 60 + int(s)
    return None


def labels(win):
    """The window's labels: (text, x, y) on the screen."""
    out = []
    for a in qvdrive.find_all(win, lambda a: a.getRole() == qvdrive.pyatspi.ROLE_LABEL):
        e = a.queryComponent().getExtents(qvdrive.pyatspi.DESKTOP_COORDS)
        out.append((a.name, e.x, e.y))
    return out


def process_value(qv, win, name):
    """The text of the label right of a name of the details window's
    Process section, on its line."""
    found = labels(win)
    for text, x, y in found:
        if text == name:
            beside = [(vx, v) for v, vx, vy in found if vy == y and vx > x]
            return min(beside)[1] if beside else None
    return None


def test_notes_countdown_restart_and_details():
    port = qvdrive.closed_port()
    with qvdrive.Quorvane(rc=clients(port)) as qv:
        assert qv.columns() == ["Host", "Account", "State", "Units", "Complete", "Note"], \
            qv.columns()
        rows = qv.wait_rows(5)
        assert all(r[NOTE] == "" for r in rows), rows
        qv.press(" Start all ")

        qv.wait_cell(SEGV, ACCOUNT, "segv@example.org", timeout=60)
        segv = qv.wait_until(lambda: qv.client_pid("segv@example.org"), 30, "the segv client")
        os.kill(segv, signal.SIGSEGV)

        # The countdown first (from 10:00: a loaded machine may show it a
        # second or more later), and ssh's reason without the sentence around it.
        qv.wait_cell(SSH, NOTE, lambda t: re.fullmatch(
            r"restart in (10:00|[0-9]:[0-5][0-9])" + SEP + "ssh failed: Connection refused", t)
            is not None, timeout=60)
        qv.wait_cell(SSH, STATE, "Crashed")
        qv.wait_cell(SEGV, NOTE, lambda t: t.startswith("restart in")
                     and t.endswith(SEP + "killed by SIGSEGV"), timeout=60)
        qv.wait_cell(NOAUTO, NOTE, "automatic restart off" + SEP + "exit 1", timeout=60)
        qv.wait_cell(NOAUTO, STATE, "Crashed")
        qv.wait_log("Client 4 (noauto) crashed: exit 1; not restarted: automatic restart off.\n")

        # The one that exits 3 counts down, second by second, to its restart.
        first = qv.wait_cell(THREES, NOTE, lambda t: t.startswith("restart in")
                             and t.endswith(SEP + "exit 3"), timeout=60)
        qv.wait_log("Client 0 (threes) crashed: exit 3; restart in ")
        qv.wait_cell(THREES, NOTE, lambda t: countdown(t) is not None
                     and countdown(t) != countdown(first), timeout=30)
        if os.environ.get("QV_WHY_SHOTS"):
            qv.wait_cell(THREES, NOTE, lambda t: countdown(t) is not None and countdown(t) >= 3,
                         timeout=30)
            qv.screenshot(os.path.join(os.environ["QV_WHY_SHOTS"], "notes.png"))
        qv.wait_log("Restarted client 0 (threes) after 5 seconds.\n", timeout=60)
        # A healthy client's note says at most how long its unit still needs.
        assert re.fullmatch(r"|less than a minute left|about .+ left", qv.rows()[STEADY][NOTE]), \
            qv.rows()
        assert qv.rows()[STEADY][STATE] == "Working", qv.rows()

        # Automatic restart off: never restarted, whatever the ticks.
        assert qv.rows()[NOAUTO][STATE] == "Crashed", qv.rows()
        assert "Restarted client 4" not in qv.log()

        # The details window of the one that exits 3.
        qv.row_action(THREES, "Expand...")
        win = qv.window("quorvane client: threes")
        # No window manager: it opens at the top left, over the list.
        qvdrive.xdotool("search", "--name", "^quorvane client: threes$", "windowmove", "%@",
                        600, 420)
        qv.wait_until(lambda: qvdrive.center(win)[1] > 420, what="the details window to move")
        qv.wait_until(lambda: process_value(qv, win, "Restarts:") != "0", 30,
                      "a restart counted", seen=lambda: process_value(qv, win, "Restarts:"))
        qv.wait_until(lambda: (process_value(qv, win, "Last exit:") or "").startswith(
            "exit 3, at "), 30, "the last exit", seen=lambda: labels(win))
        qv.wait_until(lambda: (process_value(qv, win, "Next restart:") or "").startswith("in ")
                      and process_value(qv, win, "Process id:") == "not running", 60,
                      "the next restart's countdown",
                      seen=lambda: (process_value(qv, win, "Next restart:"),
                                    process_value(qv, win, "Process id:")))
        if os.environ.get("QV_WHY_SHOTS"):
            qv.screenshot(os.path.join(os.environ["QV_WHY_SHOTS"], "details-process.png"), win)

        # A user's Stop leaves nothing to explain.
        qv.row_action(SEGV, "Stop")
        qv.wait_cell(SEGV, STATE, "Stopped")
        qv.wait_cell(SEGV, NOTE, "")
        status, out = qv.exit(timeout=30)
        assert status == 0, (status, out)


if __name__ == "__main__":
    test_notes_countdown_restart_and_details()
    print("ok")
