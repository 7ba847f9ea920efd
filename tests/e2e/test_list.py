"""The client list driven from the keyboard and the mouse as a person would:
sorting by a column title, the filter entry and the frame's title, and Delete
then Undo, which puts the client back and the run-control file byte for byte."""
import os
import sys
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


TESTS = [test_sort_filter_delete_undo]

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
