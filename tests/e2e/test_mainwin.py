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

        # Start again only reports.
        qv.row_action(1, "Start")
        qv.wait_log("Client 1 (beta) is already started.\n")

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
