"""One instance per session, and the command line to it.

The real program runs on a private session bus with five clients: two
labelled alpha, one beta (stand-ins), and two without a command, one of them
with a label full of what a terminal or a JSON reader must not take as is
(a quote, a backslash, an escape sequence, a byte that is not UTF-8). A second
start only brings the first window forward; --status and --status --json read
back the window's rows; --start and --stop act on the running program the
way the pop-up menu and Start all / Stop all do; each exit status is met.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

CLIENTS = [("alpha", qvdrive.standin("--speed", "0.2", "--account", "a0@example.org")),
           ("beta", qvdrive.standin("--speed", "0.2", "--account", "b1@example.org")),
           ("alpha", qvdrive.standin("--speed", "0.2", "--account", "a2@example.org")),
           ]
ODD = 'odd"\\\x1b[31m\udcff'  # written with surrogateescape: the byte 0xff
ODD_SHOWN = 'odd"\\\x1b[31m\ufffd'


def rc_text():
    # The last two clients have no seticmd line at all.
    return qvdrive.rc_file(CLIENTS) + "[nocmd]\n[%s]\n" % ODD


def cli(qv, *args):
    """Runs `quorvane ARGS` beside the running instance; (status, out, err)."""
    r = subprocess.run([qv.binary] + list(args), env=qv.env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def states(qv):
    return [r[2] for r in qv.rows()]


def test_second_start_presents_the_first(qv):
    before = open(qv.rc_path, "rb").read()
    status, out, err = cli(qv)
    assert status == 0, (status, out, err)
    assert "already running" in out, out
    qv.wait_log("quorvane was started again in this session: its window is brought forward.")
    assert qvdrive.child_pids(qv.pid) == [], "a second start started clients"
    assert states(qv) == ["Stopped"] * 5
    assert open(qv.rc_path, "rb").read() == before


def test_status_reads_the_rows(qv):
    status, out, err = cli(qv, "--status")
    assert status == 0, (status, out, err)
    lines = out.splitlines()
    assert lines[0].split() == ["#", "HOST", "ACCOUNT", "STATE", "UNITS", "COMPLETE", "NOTE"]
    assert [ln.split()[:2] for ln in lines[1:]] == [["0", "alpha"], ["1", "beta"],
                                                   ["2", "alpha"], ["3", "nocmd"], ["4", "odd\"\\?[31m\ufffd"]]
    # Aligned: every row's state starts in the column of its title.
    col = lines[0].index("STATE")
    assert all(ln[col:].startswith("Stopped") for ln in lines[1:]), out
    assert "\x1b" not in out, "an escape sequence reached the terminal"


def test_json_matches_the_window(qv):
    status, out, err = cli(qv, "--status", "--json")
    assert status == 0, (status, out, err)
    data = json.loads(out)
    rows = qv.rows()
    assert len(data) == len(rows) == 5
    assert data[4]["host"] == ODD_SHOWN == rows[4][0]
    for obj, row in zip(data, rows):
        assert obj["host"] == row[0] and obj["account"] == row[1] and obj["state"] == row[2]
        assert str(obj["units"]) == row[3] and "%.2f%%" % obj["complete"] == row[4]
    assert [o["index"] for o in data] == [0, 1, 2, 3, 4]


def test_start_and_stop(qv):
    status, out, err = cli(qv, "--start", "1")
    assert status == 0, (status, out, err)
    assert out == "client 1 (beta): started\n", out
    qv.wait_cell(1, 2, "Working")
    qv.wait_cell(1, 1, "b1@example.org")  # really running and read
    qv.wait_log("Command line: start 1.")
    assert states(qv)[0] == "Stopped" and states(qv)[2] == "Stopped"

    status, out, err = cli(qv, "--start", "alpha")
    assert status == 0, (status, out, err)
    assert out.splitlines() == ["client 0 (alpha): started", "client 2 (alpha): started"], out
    qv.wait_cell(0, 2, "Working")
    qv.wait_cell(2, 2, "Working")

    # Start all: three are already started, the fourth has no command.
    status, out, err = cli(qv, "--start", "all")
    assert status == 1, (status, out, err)
    assert "client 3 (nocmd): not started: no command" in err, err
    assert "client 4 (odd\"\\?[31m\ufffd): not started: no command" in err, err
    assert "client 0 (alpha): already started" in out, out
    qv.wait_log("Client 0 (alpha) is already started.")
    qv.wait_log("mass_spawn: client 3 (nocmd) has no command; not started.")

    status, out, err = cli(qv, "--stop", "all")
    assert status == 0, (status, out, err)
    assert "client 3 (nocmd): not running" in out, out
    for row in range(3):
        qv.wait_cell(row, 2, "Stopped")
    qv.wait_until(lambda: qvdrive.child_pids(qv.pid) == [], what="no client left running")

    status, out, err = cli(qv, "--stop", "beta")
    assert (status, out) == (0, "client 1 (beta): already stopped\n"), (status, out, err)
    qv.wait_log("Client 1 (beta) is already stopped.")


def test_bad_arguments(qv):
    for args, says in ((["--start", "7"], 'no client matches "7"'),
                       (["--stop", "gamma"], 'no client matches "gamma"'),
                       (["--start"], "--start needs WHICH"),
                       (["--json"], "--json goes with --status"),
                       (["--status", "--stop", "1"], "only one command"),
                       (["--status", "extra"], "unexpected argument 'extra'")):
        status, out, err = cli(qv, *args)
        assert status == 2, (args, status, out, err)
        assert says in err, (args, err)
    assert states(qv) == ["Stopped"] * 5


def test_machine_output_under_decimal_commas(qv):
    """--status --json and --history --csv write numbers with a point whatever
    the user's locale."""
    status, out, err = cli(qv, "--start", "1")
    assert status == 0, (status, out, err)
    qv.wait_until(lambda: qv.rows()[1][4] not in ("0.00%", "100.00%"), what="beta's progress")
    de = dict(qv.env, LC_ALL="de_DE.UTF-8", LANG="de_DE.UTF-8")
    r = subprocess.run([qv.binary, "--status", "--json"], env=de, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r
    data = json.loads(r.stdout)
    assert isinstance(data[1]["complete"], float) and 0 < data[1]["complete"] < 100, r.stdout
    # With the instance running: the units it has recorded so far.
    r = subprocess.run([qv.binary, "--history", "--csv", "--client", "beta"], env=de,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert lines[0].startswith("host,command,account,started,finished,wall time (s)"), lines
    assert all(ln.startswith("beta,") for ln in lines[1:]), lines
    status, out, err = cli(qv, "--stop", "1")
    assert status == 0, (status, out, err)
    qv.wait_cell(1, 2, "Stopped")


# A stand-in for systemctl: what it was asked goes to its log. "none": the
# user's systemd does not answer; "unit": the engine's unit is installed,
# and starting it starts the engine as systemd would, apart from the window.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$QV_FAKE_SYSTEMCTL_LOG"
[ "$QV_FAKE_SYSTEMCTL" = unit ] || exit 1
case "$*" in
  "--user show --property=LoadState --value quorvane.service") echo loaded ;;
  "--user start --no-block quorvane.service")
    setsid "$QV_BIN" --headless </dev/null >/dev/null 2>&1 & ;;
  *) exit 1 ;;
esac
"""


def engine_ends_under_the_window(qv, engine):
    """The engine ends while its window is open: the title says so, and what
    needs an engine is greyed, the menu saying why; the window then closes."""
    status, out, err = cli(qv, "--quit")
    assert status == 0, (status, out, err)
    qvdrive.wait_until(lambda: not qvdrive.alive(engine), 30, "the engine to end")
    qv.wait_until(lambda: qv.main_window().name == "quorvane \u2014 engine ended",
                  what="the title to say the engine ended", seen=lambda: qv.main_window().name)
    for label in (" Add client ", " Start all ", " Stop all "):
        assert not qv.button(label).getState().contains(qvdrive.pyatspi.STATE_SENSITIVE), label
    qv.right_click_row(0)
    for label in ("Start", "Edit...", "Remove"):
        item = qv.menu_item(label)
        assert not item.getState().contains(qvdrive.pyatspi.STATE_SENSITIVE), label
        assert item.description == "the engine has ended", (label, item.description)
    assert qv.menu_item("Expand...").getState().contains(qvdrive.pyatspi.STATE_SENSITIVE)
    qvdrive.xdotool("key", "Escape")
    qvdrive.close_by_window_manager("quorvane .* engine ended")
    status, _ = qv.wait_exit()
    assert status == 0, (status, qv.stderr())


def keep_crunching(systemd):
    """With "Keep crunching after the window closes" on, quorvane without an
    engine starts one (the unit when installed, else --headless) and opens
    its window on it; closing the window leaves the clients running."""
    home = tempfile.mkdtemp(prefix="qvkeep-")
    os.makedirs(os.path.join(home, ".config", "quorvane"))
    with open(os.path.join(home, ".config", "quorvane", "settings.ini"), "w") as f:
        f.write("[engine]\nkeep-running=true\n")
    bindir = os.path.join(home, "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "systemctl"), "w") as f:
        f.write(FAKE_SYSTEMCTL)
    os.chmod(os.path.join(bindir, "systemctl"), 0o755)
    log = os.path.join(home, "systemctl.log")
    env = {"PATH": bindir + os.pathsep + os.environ["PATH"], "QV_FAKE_SYSTEMCTL": systemd,
           "QV_FAKE_SYSTEMCTL_LOG": log}
    engine = None
    qv = qvdrive.Quorvane(rc=qvdrive.rc_file(CLIENTS[:1]), home=home, env=env)
    try:
        qv.start()
        qv.wait_rows(1)
        title = qv.main_window().name
        assert title.startswith("quorvane \u2014 engine on "), title
        engine = int(title.rsplit("(pid ", 1)[1].rstrip(")"))
        assert engine != qv.pid and qvdrive.alive(engine), title
        asked = open(log).read().splitlines()
        if systemd == "unit":
            assert "--user start --no-block quorvane.service" in asked, asked
        else:
            assert not any("start" in a for a in asked), asked
        status, out, err = cli(qv, "--start", "0")
        assert status == 0, (status, out, err)
        qv.wait_cell(0, 2, "Working")
        if systemd == "none":
            engine_ends_under_the_window(qv, engine)
            engine = None
            return

        qvdrive.close_by_window_manager("quorvane .* engine on .*")
        status, _ = qv.wait_exit()
        assert status == 0, (status, qv.stderr())
        assert qvdrive.alive(engine), "closing the window ended the engine"
        status, out, err = cli(qv, "--status", "--json")
        assert status == 0 and json.loads(out)[0]["state"] == "Working", (status, out, err)

        status, out, err = cli(qv, "--quit")
        assert status == 0, (status, out, err)
        qvdrive.wait_until(lambda: not qvdrive.alive(engine), 30, "the engine to end")
        engine = None
    finally:
        if engine is not None and qvdrive.alive(engine):
            os.kill(engine, signal.SIGKILL)
        qv.__exit__(None, None, None)
        shutil.rmtree(home, ignore_errors=True)


def main():
    with qvdrive.Quorvane(rc=rc_text()) as qv:
        qv.wait_rows(5)
        test_second_start_presents_the_first(qv)
        test_status_reads_the_rows(qv)
        test_json_matches_the_window(qv)
        test_start_and_stop(qv)
        test_bad_arguments(qv)
        test_machine_output_under_decimal_commas(qv)
        env = qv.env
        binary = qv.binary
        status, _ = qv.exit()
        assert status == 0, status
    # No instance any more: 3 and one line.
    r = subprocess.run([binary, "--status"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 3, (r.returncode, r.stdout, r.stderr)
    assert r.stderr == "quorvane: no running instance of quorvane in this session\n", r.stderr
    # --help needs no instance and no display.
    env_nodisplay = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = subprocess.run([binary, "--help"], env=env_nodisplay, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and "--status" in r.stdout and "--start WHICH" in r.stdout, r
    for systemd in ("none", "unit"):
        keep_crunching(systemd)
    print("8 passed, 0 failed")


if __name__ == "__main__":
    main()
