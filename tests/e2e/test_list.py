"""The client list driven from the keyboard and the mouse as a person would:
sorting by a column title, the filter entry and the frame's title, and Delete
then Undo, which puts the client back and the run-control file byte for byte;
and at the window's default size every value shown whole, read through the
accessibility tree as a screen reader's user or a magnifier would."""
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
pyatspi = qvdrive.pyatspi

HOST, ACCOUNT, STATE, UNITS, COMPLETE = range(5)
FILE_ORDER = ["delta", "alpha", "charlie", "bravo"]


def rc_as_saved():
    """Four clients in the run-control file, written exactly as the program
    writes it, so that a save of the same table gives the same bytes."""
    lines = ["# quorvane options.  You probably don't need to edit this,",
             "window_width=0", "window_height=0", "hostname_column_width=130",
             "account_column_width=150", "state_column_width=80", "units_column_width=50",
             "complete_column_width=50"]
    for i, host in enumerate(FILE_ORDER):
        lines += ["[%s]" % host, "  seticmd=sleep %d" % (60 + i), "  autores=%d" % (i % 2),
                  "  delay=%d" % (100 * i), "  remove_work=%d" % (i // 2)]
    return "\n".join(lines) + "\n"


def hosts(qv):
    return [r[HOST] for r in qv.rows()]


def wait_hosts(qv, want):
    return qv.wait_until(lambda: hosts(qv) == want, qvdrive.DEFAULT_TIMEOUT,
                         "the rows %r" % (want,), seen=lambda: hosts(qv))


def click_title(qv, col):
    header = qv.table().queryTable().getColumnHeader(col)
    qvdrive.click_at(*qvdrive.center(header))


def frame_title(qv):
    frames = qv.find(lambda a: a.getRole() == pyatspi.ROLE_PANEL and a.name.startswith("Clients"),
                     qv.main_window())
    return frames[0].name if frames else None


def filter_entry(qv):
    entries = qv.find(lambda a: a.name == "Filter clients" and qvdrive.showing(a))
    if not entries:
        raise qvdrive.DriveError("no filter entry")
    return entries[0]


def test_sort_filter_delete_undo():
    rc = rc_as_saved()
    with qvdrive.Quorvane(rc=rc) as qv:
        wait_hosts(qv, FILE_ORDER)

        # Host title: A to Z, again Z to A, a third time the file's order.
        click_title(qv, HOST)
        wait_hosts(qv, sorted(FILE_ORDER))
        click_title(qv, HOST)
        wait_hosts(qv, sorted(FILE_ORDER, reverse=True))
        click_title(qv, HOST)
        wait_hosts(qv, FILE_ORDER)

        # Ctrl+F goes to the filter; what is typed narrows the rows.
        qv.click_row(0)
        qvdrive.xdotool("key", "ctrl+f")
        qv.wait_until(lambda: filter_entry(qv).getState().contains(pyatspi.STATE_FOCUSED),
                      qvdrive.DEFAULT_TIMEOUT, "the filter entry to have the focus")
        qvdrive.xdotool("type", "--delay", "50", "ha")
        wait_hosts(qv, ["alpha", "charlie"])
        qv.wait_until(lambda: frame_title(qv) == "Clients (2 of 4)", qvdrive.DEFAULT_TIMEOUT,
                      "the frame's title", seen=lambda: frame_title(qv))
        qvdrive.xdotool("key", "Escape")  # empties the filter
        wait_hosts(qv, FILE_ORDER)
        qv.wait_until(lambda: frame_title(qv) == "Clients", qvdrive.DEFAULT_TIMEOUT,
                      "the frame's title", seen=lambda: frame_title(qv))

        # Delete on a row removes it from the list and the file; Undo puts it back.
        qv.click_row(2)  # charlie
        qvdrive.xdotool("key", "Delete")
        wait_hosts(qv, ["delta", "alpha", "bravo"])
        qv.wait_until(lambda: "[charlie]" not in qv.rc_text(), qvdrive.DEFAULT_TIMEOUT,
                      "charlie gone from the file")
        qv.wait_until(lambda: qv.find(lambda a: a.name == "Removed charlie." and qvdrive.showing(a)),
                      qvdrive.DEFAULT_TIMEOUT, "the undo bar")
        qv.click("Undo")
        wait_hosts(qv, FILE_ORDER)
        qv.wait_until(lambda: qv.rc_text() == rc, qvdrive.DEFAULT_TIMEOUT,
                      "the file as it was, byte for byte", seen=qv.rc_text)
        assert qv.rows()[2][STATE] == "Stopped", qv.rows()
        assert qv.clients() == [], qv.clients()
        status, out = qv.exit()
        assert status == 0, (status, out)


def clipped_cells(qv):
    """The cells whose text runs past the cell's edge, or whose cell runs
    past the visible part of the list, as (row, column, text)."""
    table = qv.table()
    t = table.queryTable()
    tx, ty, tw, th = table.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    out = []
    for r in range(t.nRows):
        for c in range(t.nColumns):
            cell = t.getAccessibleAt(r, c)
            x, y, w, h = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if x + w > tx + tw:
                out.append((r, c, cell.name, "beyond the list"))
                continue
            text = cell.queryText()
            if text.characterCount == 0:
                continue
            cx, cy, cw, ch = text.getCharacterExtents(text.characterCount - 1,
                                                      pyatspi.DESKTOP_COORDS)
            if cx + cw > x + w:
                out.append((r, c, cell.name, "cut"))
    return out


def test_default_size_shows_every_value_whole():
    """The file's widths as a new file has them, the window at its own size:
    a client transferring, one crashed with its note, one waiting, one done
    with a unit; none of their values is cut."""
    s = qvdrive.standin
    rc = qvdrive.rc_file([
        {"host": "transfers", "cmd": s("--speed", "0.5", "--account",
                                       "someone.with.a.longer.name@example.org", "--seed", 1)},
        {"host": "crashes", "cmd": s("--speed", "0.3", "--exit-after", 2, "--exit-status", 3,
                                     "--seed", 3), "delay": 600},
        {"host": "server-down", "cmd": s("--server-down", "--seed", 4)},
        {"host": "fast", "cmd": s("--speed", "0.05", "--steps", "5", "--seed", 2)},
    ], window_width=0, window_height=0, hostname_column_width=130, account_column_width=150,
        state_column_width=80, units_column_width=50, complete_column_width=50)
    with qvdrive.Quorvane(rc=rc) as qv:
        qv.wait_rows(4)
        qv.press(" Start all ")
        qv.wait_cell(1, STATE, "Crashed", timeout=30)
        qv.wait_cell(2, STATE, "Waiting", timeout=30)
        seen = set()
        for _ in range(40):
            rows = qv.rows()
            seen.update(r[STATE] for r in rows)
            bad = clipped_cells(qv)
            assert not bad, (bad, rows)
            if "Transferring" in seen and any(r[COMPLETE].endswith("%") and
                                              float(r[COMPLETE].rstrip("%")) >= 10 for r in rows):
                break
            time.sleep(0.5)
        assert "Transferring" in seen, seen
        status, out = qv.exit()
        assert status == 0, (status, out)


TESTS = [test_sort_filter_delete_undo, test_default_size_shows_every_value_whole]

if __name__ == "__main__":
    failed = 0
    for test in TESTS:
        try:
            test()
            print("PASS", test.__name__, flush=True)
        except Exception:
            failed += 1
            print("FAIL", test.__name__, flush=True)
            traceback.print_exc()
    print("%d passed, %d failed" % (len(TESTS) - failed, failed))
    sys.exit(1 if failed else 0)
