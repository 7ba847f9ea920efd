"""The work-unit history through the real program: stand-ins finish units on
a fast pace, the Statistics window and the details window's history section
fill with them, and a restart of quorvane shows the same figures from the
database. QV_SHOTS=folder also saves screenshots of both windows there."""
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
pyatspi = qvdrive.pyatspi

UNITS = 3
STATS_TITLE = "quorvane statistics"
STATS_COLUMNS = ["Host", "Units, 7 days", "Units per day", "Time per unit",
                 "Last unit finished", "Total units", "CPU hours"]


def clients():
    return qvdrive.rc_file([
        {"host": h, "cmd": qvdrive.standin("--speed", "0.05", "--steps", "5", "--units", UNITS,
                                           "--seed", seed, "--account", h + "@example.org")}
        for h, seed in (("alpha", 1), ("beta", 2))
    ])


def table_in(win):
    tables = qvdrive.find_all(win, lambda a: a.getRole() in (pyatspi.ROLE_TABLE,
                                                             pyatspi.ROLE_TREE_TABLE),
                              skip_tables=False)
    return tables[0] if tables else None


def stats_rows(qv):
    """The Statistics window's columns and rows, read through the accessibility tree."""
    win = qv.window(STATS_TITLE)
    t = table_in(win).queryTable()
    cols = [t.getColumnDescription(c) for c in range(t.nColumns)]
    rows = [[t.getAccessibleAt(r, c).name for c in range(t.nColumns)] for r in range(t.nRows)]
    return cols, rows


def wait_stats(qv, ok):
    return qv.wait_until(lambda: (lambda cr: cr if ok(cr[1]) else None)(stats_rows(qv)), 60,
                         "the Statistics window's rows", seen=lambda: stats_rows(qv))


def history_label(qv, win, name):
    """The value label that the label `name` labels in the details window."""
    for a in qvdrive.find_all(win, lambda a: a.getRole() == pyatspi.ROLE_LABEL):
        for rel in a.getRelationSet():
            if (rel.getRelationType() == pyatspi.RELATION_LABELLED_BY
                    and rel.getTarget(0).name == name):
                return a.name
    return None


def shot(qv, name, win):
    folder = os.environ.get("QV_SHOTS")
    if folder:
        qv.screenshot(os.path.join(folder, name), win)


def test_units_fill_statistics_and_survive_a_restart():
    home = qvdrive.tempfile.mkdtemp(prefix="qvhist-e2e-")
    try:
        with qvdrive.Quorvane(rc=clients(), home=home) as qv:
            qv.wait_rows(2)
            qv.press(" Start all ")
            for row in (0, 1):  # all units done, and the stand-in gone after its last totals
                qv.wait_cell(row, 3, str(UNITS), timeout=60)
                qv.wait_cell(row, 2, "Crashed", timeout=60)
            qv.press(" Statistics ")
            cols, rows = wait_stats(qv, lambda rows: len(rows) == 2 and all(
                r[1] == str(UNITS) and r[5] != "\u2014" for r in rows))
            assert cols == STATS_COLUMNS, cols
            assert [r[0] for r in rows] == ["alpha", "beta"], rows
            for r in rows:
                assert r[2] == "%.1f" % UNITS, r  # a day at least: 3 units a day
                assert r[3].endswith(" s") and r[3] != "0.0 s", r  # fast units: a second or less
                assert r[4] != "\u2014", r
            first = rows
            shot(qv, "statistics-window.png", qv.window(STATS_TITLE))

            qv.press("Close", qv.window(STATS_TITLE))
            qv.wait_until(lambda: STATS_TITLE not in [t for _, t in qv.windows()], 20,
                          "the Statistics window to close", seen=qv.windows)

            qv.row_action(0, "Expand...")
            win = qv.window("quorvane client: alpha")
            qv.wait_until(lambda: history_label(qv, win, "Last 24 hours:") == "%d units" % UNITS,
                          30, "the details window's history", seen=lambda: [
                              a.name for a in qvdrive.find_all(win, lambda a: a.getRole()
                                                               == pyatspi.ROLE_LABEL)])
            charts = qvdrive.find_all(win, lambda a: a.name == "Units per day, last 30 days")
            assert charts, "no chart"
            desc = charts[0].description
            assert "Today %d, in all %d" % (UNITS, UNITS) in desc, desc
            shot(qv, "details-history.png", win)
            status, out = qv.exit(timeout=30)
            assert status == 0, (status, out)

        with qvdrive.Quorvane(home=home) as qv:
            qv.wait_rows(2)
            qv.press(" Statistics ")
            cols, rows = wait_stats(qv, lambda rows: len(rows) == 2)
            assert rows == first, (rows, first)
            log = qv.log()
            assert "history is off" not in log, log
            status, out = qv.exit(timeout=30)
            assert status == 0, (status, out)
    finally:
        qvdrive.shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    failed = 0
    for name, fn in list(globals().items()):
        if name.startswith("test_") and callable(fn):
            try:
                fn()
                print("PASS", name)
            except Exception:
                failed += 1
                print("FAIL", name)
                traceback.print_exc()
    sys.exit(1 if failed else 0)
