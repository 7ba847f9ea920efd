"""The main window, driven as a person would: real right-clicks on rows, the
pop-up menu, Start all, Stop all, Remove and Exit, with three client
stand-ins as real child processes on real pseudo-terminals."""
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

HOST, ACCOUNT, STATE, UNITS, COMPLETE = range(5)


def three_clients(**extra):
    """Three chatty stand-ins, each with an account of its own."""
    return qvdrive.rc_file([
        {"host": h, "cmd": qvdrive.standin("--speed", "0.05", "--steps", "50", "--account",
                                           h + "@example.org"), **extra}
        for h in ("alpha", "beta", "gamma")
    ])


def progress_moves(qv, row):
    """Waits until row's Complete cell shows two different percentages in a row."""
    first = qv.wait_cell(row, COMPLETE, lambda t: t.endswith("%") and t != "0.00%")
    qv.wait_cell(row, COMPLETE, lambda t: t.endswith("%") and t != first)


def no_gtk_complaints(qv):
    err = qv.stderr()
    for word in ("CRITICAL", "WARNING", "Gtk-", "GLib-"):
        assert word not in err, err


def exit_stops_everything(qv):
    kids = qv.clients()
    status, out = qv.exit(timeout=30)
    assert status == 0, (status, out)
    qvdrive.wait_until(lambda: not any(qvdrive.alive(k) for k in kids), 10,
                       "every client to be gone after Exit")
    no_gtk_complaints(qv)


def test_empty_window():
    with qvdrive.Quorvane(rc="") as qv:
        assert qv.columns() == ["Host", "Account", "State", "Units", "Complete", "Note"], \
            qv.columns()
        assert qv.wait_rows(0) == []
        for label in (" Add client ", " Start all ", " Stop all ", " Exit "):
            qv.button(label)
        exit_stops_everything(qv)


def test_start_stop_one_then_all():
    with qvdrive.Quorvane(rc=three_clients()) as qv:
        rows = qv.wait_rows(3)
        assert [r[HOST] for r in rows] == ["alpha", "beta", "gamma"], rows
        assert all(r[STATE] == "Stopped" for r in rows), rows

        # Start from the row's menu: Working, then what the client says.
        qv.row_action(1, "Start")
        qv.wait_cell(1, STATE, "Working")
        qv.wait_cell(1, ACCOUNT, "beta@example.org")
        progress_moves(qv, 1)
        assert qv.rows()[0][STATE] == "Stopped" and qv.rows()[2][STATE] == "Stopped"
        kids = qv.clients()
        assert len(kids) == 1, kids

        # Start is not offered again: the menu says why.
        qv.right_click_row(1)
        start = qv.menu_item("Start")
        assert not sensitive(start) and start.description == "it is already running"
        qvdrive.xdotool("key", "Escape")
        qv.wait_until(lambda: not qvdrive.showing(start), what="the menu to close")

        # Stop from the menu: Stopped, and the process is gone.
        qv.row_action(1, "Stop")
        qv.wait_cell(1, STATE, "Stopped")
        qvdrive.wait_until(lambda: not qvdrive.alive(kids[0]), 10, "the stopped client to end")

        # Start all, Stop all.
        qv.press(" Start all ")
        for row in range(3):
            qv.wait_cell(row, STATE, lambda t: t in ("Working", "Transferring"))
            qv.wait_cell(row, ACCOUNT, ("alpha", "beta", "gamma")[row] + "@example.org")
        qvdrive.wait_until(lambda: len(qv.clients()) == 3, 10, "three client processes",
                           seen=qv.clients)
        kids = qv.clients()
        qv.press(" Stop all ")
        for row in range(3):
            qv.wait_cell(row, STATE, "Stopped")
        qvdrive.wait_until(lambda: not any(qvdrive.alive(k) for k in kids), 10,
                           "every client to end after Stop all")
        exit_stops_everything(qv)


def sensitive(acc):
    return acc.getState().contains(qvdrive.pyatspi.STATE_SENSITIVE)


def menu_offers(qv, row):
    """The pop-up menu of a row, as its accessibles tell it: each item's name
    with what it says when greyed (None when offered); the menu is closed."""
    qv.right_click_row(row)
    first = qv.menu_item("Edit...")
    items = qv.find(lambda a: a.getRole() == qvdrive.pyatspi.ROLE_MENU_ITEM and
                    qvdrive.showing(a))
    offers = {a.name: (None if sensitive(a) else a.description) for a in items}
    qvdrive.xdotool("key", "Escape")
    qv.wait_until(lambda: not qvdrive.showing(first), what="the menu to close")
    return offers


def test_menu_offers_what_can_be_done():
    """The pop-up menu in each state of a client: only what can be done now is
    offered, a greyed item says why."""
    rc = qvdrive.rc_file([("alpha", qvdrive.standin("--speed", "0.2")),
                          ("beta", qvdrive.standin("--server-down"))])
    no = "it is not running"
    with qvdrive.Quorvane(rc=rc) as qv:
        qv.wait_rows(2)
        cases = [
            ("stopped", 0, None, {"Start": None, "Stop": no, "Restart": no, "Suspend": no,
                                  "Resume": "it is not suspended"}),
            ("working", 0, "Start", {"Start": "it is already running", "Stop": None,
                                     "Restart": None, "Suspend": None,
                                     "Resume": "it is not suspended"}),
            ("suspended", 0, "Suspend", {"Start": "it is already running", "Stop": None,
                                         "Restart": None, "Suspend": "it is already suspended",
                                         "Resume": None}),
            ("waiting for its server", 1, "Start", {"Start": "it is already running",
                                                    "Stop": None, "Restart": None}),
        ]
        for name, row, action, want in cases:
            if action is not None:
                qv.row_action(row, action)
            if name == "working":
                qv.wait_cell(row, STATE, "Working")
            if name == "suspended":
                qv.wait_cell(row, STATE, "Suspended")
            if name == "waiting for its server":
                qv.wait_cell(row, STATE, "Waiting")
                qv.wait_cell(row, 5, lambda t: t.startswith("server down \u00b7 retry at "))
            offers = menu_offers(qv, row)
            for always in ("Edit...", "Expand...", "Remove"):
                assert offers[always] is None, (name, offers)
            assert {k: offers[k] for k in want} == want, (name, offers)
        exit_stops_everything(qv)


def test_remove_while_running_keeps_rows_with_their_clients():
    with qvdrive.Quorvane(rc=three_clients()) as qv:
        qv.wait_rows(3)
        qv.press(" Start all ")
        for row in range(3):
            qv.wait_cell(row, ACCOUNT, ("alpha", "beta", "gamma")[row] + "@example.org")
        assert len(qv.clients()) == 3

        qv.row_action(1, "Remove")
        rows = qv.wait_rows(2)
        assert [r[HOST] for r in rows] == ["alpha", "gamma"], rows
        assert "[beta]" not in qv.rc_text() and "[gamma]" in qv.rc_text(), qv.rc_text()
        qvdrive.wait_until(lambda: len(qv.clients()) == 2, 10, "the removed client to end",
                           seen=qv.clients)

        # The Menu key opens the menu of the selected row.
        qv.click_row(0)
        qvdrive.xdotool("key", "Menu")
        qv.menu_item("Remove")
        qvdrive.xdotool("key", "Escape")
        qvdrive.wait_until(lambda: not qv.find(lambda a: a.name == "Remove" and qvdrive.showing(a)),
                           10, "the menu to close")

        # gamma's output still lands in its own, now second, row, and alpha's in the first.
        progress_moves(qv, 1)
        progress_moves(qv, 0)
        rows = qv.rows()
        assert rows[1][ACCOUNT] == "gamma@example.org", rows
        assert rows[0][ACCOUNT] == "alpha@example.org", rows
        exit_stops_everything(qv)


def test_crashed_client_is_restarted():
    rc = qvdrive.rc_file([{"host": "fragile", "delay": 0,
                           "cmd": qvdrive.standin("--speed", "0.1", "--exit-after", "2")}])
    with qvdrive.Quorvane(rc=rc) as qv:
        qv.wait_rows(1)
        qv.row_action(0, "Start")
        qv.wait_cell(0, STATE, "Working")
        first = qv.clients()
        qv.wait_cell(0, STATE, "Crashed", timeout=15)
        # The restart check runs every ten seconds.
        qv.wait_cell(0, STATE, "Working", timeout=30)
        qvdrive.wait_until(lambda: qv.clients() and qv.clients() != first, 10,
                           "a new client process", seen=qv.clients)
        exit_stops_everything(qv)


def test_bad_output_is_shown_as_text():
    # With -g every line a client prints is logged: invalid bytes arrive as
    # replacement characters, markup as plain text, and GTK says nothing.
    rc = qvdrive.rc_file([{"host": "bad<b>\udce9", "cmd": qvdrive.standin(
        "--speed", "0.02", "--bad-output", "--steps", "3", "--units", "3")}])
    with qvdrive.Quorvane(rc=rc, args=["-g"]) as qv:
        qv.wait_cell(0, HOST, "bad<b>\ufffd")
        qv.row_action(0, "Start")
        qv.wait_log("\ufffd")
        qv.wait_cell(0, STATE, "Crashed", timeout=30)  # it ended by itself
        exit_stops_everything(qv)


TESTS = [test_empty_window, test_bad_output_is_shown_as_text, test_start_stop_one_then_all,
         test_menu_offers_what_can_be_done,
         test_remove_while_running_keeps_rows_with_their_clients,
         test_crashed_client_is_restarted]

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
