"""A window attached to an engine hears the engine's events themselves, on a
private bus: a crashed client's Note in the view counts down to its restart
as the engine's --status says, and a window of an older release is
refused; Undo of a removal in a view selects the row
put back, once the engine has answered; and when 120 clients end at one
moment under -g, every entry of the engine's log reaches the view (none is
dropped on the way)."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

HOST, ACCOUNT, STATE, UNITS, COMPLETE, NOTE = range(6)


class Engine(qvdrive.Engine):
    """The engine, with arguments of its own (-g)."""

    def __init__(self, home, args=()):
        super().__init__(home)
        self.args = list(args)

    def start(self, timeout=qvdrive.DEFAULT_TIMEOUT):
        with open(os.path.join(self.home, "engine.out"), "ab") as out:
            self.proc = subprocess.Popen([os.environ["QV_BIN"], "--headless"] + self.args,
                                         env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
        qvdrive.wait_until(lambda: self.cli("--status")[0] == 0, timeout, "the engine on the bus")
        return self

    def end(self):
        if self.proc is not None and self.proc.poll() is None:
            for k in self.clients():
                os.kill(k, signal.SIGKILL)
        self.stop()


def engine_with(clients, settings="[engine]\nstart=all\n", args=()):
    home = tempfile.mkdtemp(prefix="qv-viewev-")
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file(clients))
    eng = Engine(home, args)
    eng.settings(settings)
    return eng.start()


def selected_rows(qv):
    t = qv.table().queryTable()
    return [r for r in range(t.nRows) if t.isRowSelected(r)]


def status_note(eng, host):
    """The note --status gives a client, by its host label."""
    _, out, _ = eng.cli("--status")
    return next((line for line in out.splitlines() if line.split()[1:2] == [host]), "")


def test_countdown_in_a_view():
    # gamma ends with status 3 after a second; its restart is 10 minutes away.
    crasher = qvdrive.standin("--speed", "0.2", "--exit-after", "1", "--exit-status", "3")
    eng = engine_with([{"host": "alpha", "cmd": qvdrive.standin("--speed", "0.2")},
                       {"host": "gamma", "cmd": crasher, "autores": 1, "delay": 600}])
    try:
        view = eng.view()
        view.wait_rows(2)
        view.wait_cell(1, STATE, "Crashed", 30)
        note = view.wait_cell(1, NOTE, lambda n: "restart in" in n and "exit 3" in n)
        assert note.startswith("restart in 9:") or note.startswith("restart in 10:"), note
        engine_says = status_note(eng, "gamma")
        assert "restart in" in engine_says and "exit 3" in engine_says, engine_says
        view.kill()
        # A window of an older release (version 1 of the link, or none) is
        # refused, and the engine's log says so.
        for args in (["1"], []):
            r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.quorvane.Quorvane",
                                "--object-path", "/org/quorvane/Quorvane", "--method",
                                "org.quorvane.Quorvane.Engine.Attach"] + args, env=eng.env,
                               capture_output=True, text=True)
            assert r.returncode != 0, r.stdout[:200]
        assert "Error.Version" in r.stderr or "InvalidArgs" in r.stderr, r.stderr
        status, out, _ = eng.cli("--log", "--level", "all")
        assert "could not attach to the engine (it speaks version 1 of the link" in out, out[-800:]
    finally:
        eng.end()


def test_undo_selects_in_a_view():
    eng = engine_with([("alpha", "sleep 600"), ("bravo", "sleep 601"), ("charlie", "sleep 602")],
                      settings="[engine]\nstart=none\n")
    try:
        view = eng.view()
        view.wait_rows(3)
        view.click_row(1)  # bravo
        qvdrive.xdotool("key", "Delete")
        view.wait_until(lambda: [r[HOST] for r in view.rows()] == ["alpha", "charlie"],
                        what="bravo removed", seen=view.rows)
        view.wait_until(lambda: view.find(lambda a: a.name == "Removed bravo."
                                          and qvdrive.showing(a)), what="the undo bar")
        view.click_row(0)  # another row is selected meanwhile
        view.click("Undo")
        view.wait_until(lambda: [r[HOST] for r in view.rows()] == ["alpha", "bravo", "charlie"],
                        what="bravo back at its place", seen=view.rows)
        view.wait_until(lambda: selected_rows(view) == [1], what="bravo selected",
                        seen=lambda: selected_rows(view))
        rc = open(os.path.join(eng.home, ".quorvanerc")).read()
        assert rc.index("[alpha]") < rc.index("[bravo]") < rc.index("[charlie]"), rc
        view.kill()
    finally:
        eng.end()


def log_rows(qv):
    """How many rows the view's log pane holds."""
    win = qv.main_window()
    panes = qvdrive.find_all(win, lambda a: a.getRole() in (qvdrive.pyatspi.ROLE_TABLE,
                                                            qvdrive.pyatspi.ROLE_TREE_TABLE)
                             and a.name == "Log")
    return panes[0].queryTable().nRows


def engine_entries(eng):
    """The engine's log entries of this run, as its log file has them."""
    status, out, _ = eng.cli("--log", "--level", "all")
    assert status == 0, out
    return out.splitlines()


def test_mass_exit_reaches_the_view():
    n = 120
    end_at = time.time() + 20 + n * 0.1
    clients = [{"host": "m%03d" % i, "delay": 3600,
                "cmd": qvdrive.standin("--speed", "0.2", "--seed", str(i + 1),
                                       "--exit-at", "%.3f" % end_at)} for i in range(n)]
    eng = engine_with(clients, settings="[engine]\nstart=all\n[log]\nshow-times=false\n",
                      args=("-g",))
    try:
        view = eng.view()
        view.wait_rows(n, 60)
        qvdrive.wait_until(lambda: len(eng.clients()) >= n, 120, "every client running",
                           seen=lambda: len(eng.clients()))
        assert time.time() < end_at - 2, "the clients started too late for the test"
        qvdrive.wait_until(lambda: time.time() > end_at and not eng.clients(), 60,
                           "every client ended")
        view.wait_until(lambda: all(r[STATE] == "Crashed" for r in view.rows()), 60,
                        "every row Crashed")
        # The engine's log file lags its store a little: both settle.
        entries = qvdrive.wait_until(lambda: stable(lambda: len(engine_entries(eng))), 60,
                                     "the engine's log settled")
        shown = view.wait_until(lambda: stable(lambda: log_rows(view)), 60,
                                "the view's log settled")
        crashes = sum(1 for line in engine_entries(eng) if "crashed: exit" in line)
        assert crashes == n, crashes
        # The view's own entries come on top of the engine's.
        assert shown >= entries, (shown, entries)
        assert entries > 2000, entries  # more than one batch would carry
        log = view.log()
        assert log.count("crashed: exit") == n, log.count("crashed: exit")
        view.kill()
    finally:
        eng.end()


_last = {}


def stable(count):
    """The count once it stayed the same over a second, else None."""
    now = count()
    key = id(count.__code__)
    before = _last.get(key)
    _last[key] = now
    if before == now:
        return now
    time.sleep(1)
    return None


TESTS = [test_countdown_in_a_view, test_undo_selects_in_a_view, test_mass_exit_reaches_the_view]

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
