"""What the command line reads of a running engine, as scripts use it.

An engine on a private bus runs a local stand-in, one that a command named
ssh runs (a stand-in under that name: its cost is on the other machine, so
none is given), one that exits with status 3 at once and is not restarted,
and one that never runs. --status --json gives each client's process id,
start time, restarts and last exit, and for the local one its CPU and
memory, in keys after the ones it always had. The engine's standard output,
when it is the journal (JOURNAL_STREAM names it), carries each line's syslog
priority; otherwise it is as it always was.
"""
import datetime
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

KEYS = ["index", "host", "account", "state", "units", "complete", "note",
        "pid", "started", "restarts", "exit_cause", "cpu_pct", "mem_kb"]


def engine(journal):
    home = tempfile.mkdtemp(prefix="qv-cli-status-")
    fake_ssh = os.path.join(home, "bin", "ssh")
    os.makedirs(os.path.dirname(fake_ssh))
    os.symlink(os.environ["QV_STANDIN"], fake_ssh)
    clients = [("local", qvdrive.standin("--speed", "0", "--account", "l@example.org")),
               ("far", fake_ssh + " --speed 0.2 --account f@example.org"),
               {"host": "short", "cmd": qvdrive.standin("--exit-after", "0.5", "--exit-status", "3"),
                "autores": 0},
               ("idle", qvdrive.standin())]
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file(clients))
    out = os.path.join(home, "engine.out")
    open(out, "wb").close()
    env = {}
    if journal:
        st = os.stat(out)
        env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
    eng = qvdrive.Engine(home, env)
    eng.settings("[engine]\nstart=none\n")
    eng.start()
    return eng, out


def status_json(eng):
    status, out, err = eng.cli("--status", "--json")
    assert status == 0, (status, out, err)
    return json.loads(out)


def test_status_json(eng):
    for which in ("0", "1", "2"):
        assert eng.cli("--start", which)[0] in (0, 1)
    # Two samples of the local client's group: its CPU and memory are known.
    rows = qvdrive.wait_until(
        lambda: (lambda r: r if r[0]["cpu_pct"] is not None and r[2]["exit_cause"] else None)(
            status_json(eng)), 30, "the local client sampled, the short one ended",
        seen=lambda: status_json(eng))
    for r in rows:
        assert list(r.keys()) == KEYS, r.keys()
    local, far, short, idle = rows
    assert local["pid"] == eng.client_pid("l@example.org"), (local, eng.clients())
    started = datetime.datetime.fromisoformat(local["started"])
    assert started.tzinfo is not None, local
    assert abs((datetime.datetime.now(datetime.timezone.utc) - started).total_seconds()) < 120
    assert local["restarts"] == 0 and local["exit_cause"] is None, local
    assert local["cpu_pct"] >= 0 and local["mem_kb"] > 0, local
    # Run through ssh: a process here, its cost elsewhere.
    assert far["pid"] == eng.client_pid("f@example.org"), far
    assert far["cpu_pct"] is None and far["mem_kb"] is None, far
    # Ended: no process, how it ended, nothing of its cost.
    assert short["pid"] is None and short["started"] is None, short
    assert short["exit_cause"] == "exit 3", short
    assert short["cpu_pct"] is None and short["mem_kb"] is None, short
    # Never run.
    assert (idle["pid"], idle["started"], idle["restarts"], idle["exit_cause"]) == \
        (None, None, 0, None), idle


def test_journal_priorities(out, journal):
    text = open(out, encoding="utf-8", errors="replace").read()
    lines = text.splitlines()
    assert any("The engine runs without a window" in ln for ln in lines), text
    if journal:
        assert "<6>info: The engine runs without a window" in text, text
        assert re.search(r"^<4>warn: .*exit 3", text, re.M), text
        # Every line of an entry carries it, continuation lines too.
        assert all(re.match(r"<[3467]>", ln) for ln in lines if ln), text
    else:
        assert "\ninfo: The engine runs without a window" in "\n" + text, text
        assert re.search(r"^warn: .*exit 3", text, re.M), text
        assert not any(re.match(r"<\d>", ln) for ln in lines), text


def main():
    for journal in (False, True):
        eng, out = engine(journal)
        try:
            test_status_json(eng)
            assert eng.stop() == 0
            test_journal_priorities(out, journal)
        finally:
            if eng.proc.poll() is None:
                eng.proc.kill()
            shutil.rmtree(eng.home, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
