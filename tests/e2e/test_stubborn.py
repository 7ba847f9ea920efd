"""A client that ignores SIGINT, the hang-up and SIGTERM, with a member of its
process group as stubborn, run by the headless engine.

Stop: --status shows it Stopping, its note counting down to the SIGKILL,
until its processes are gone; a Start meanwhile waits for that end and
starts it once: one copy runs, never two. Ten SIGKILLs of the engine, each
followed by a new engine that starts its clients: after each, one copy
runs and nothing of the earlier ones is left. SIGTERM at the end leaves
nothing running and no record behind.
"""
import json
import os
import signal
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()

KILLS = 10


def main():
    home = tempfile.mkdtemp(prefix="qv-stubborn-")
    marker = "mule-%d" % os.getpid()  # in the command line of every copy
    script = os.path.join(home, "mule.sh")
    standin = qvdrive.standin("--stubborn", "--user", marker)
    with open(script, "w") as f:
        f.write("#!/bin/sh\n%s --silent &\nexec %s --speed 0.2\n" % (standin, standin))
    os.chmod(script, stat.S_IRWXU)
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file([("mule", script)]))
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    eng = qvdrive.Engine(home, env={"XDG_RUNTIME_DIR": runtime})
    eng.settings("[engine]\nstart=all\n[stop]\nkill-after-seconds=3\n")
    try:
        run(eng, marker, runtime)
    finally:
        if eng.proc.poll() is None:
            eng.proc.kill()
        for p in copies(marker):
            os.kill(p, signal.SIGKILL)
    print("ok")


def copies(marker):
    """The live processes of the client, its leader and its member alike."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if marker.encode() not in f.read():
                    continue
        except OSError:
            continue
        if qvdrive.alive(int(entry)):
            found.append(int(entry))
    return sorted(found)


def status(eng):
    code, out, err = eng.cli("--status", "--json")
    assert code == 0, (code, out, err)
    return json.loads(out)[0]


def one_copy_runs(eng, marker):
    """Waits until the client works, then: its leader and its member, both in
    the leader's group, and nothing else of it."""
    qvdrive.wait_until(lambda: eng.states() == ["Working"], 30, "the client Working",
                       seen=eng.states)
    leader = eng.client_pid("--speed")
    assert leader is not None, eng.clients()
    qvdrive.wait_until(lambda: len(copies(marker)) == 2, 15, "its two processes",
                       seen=lambda: copies(marker))
    run = copies(marker)
    assert leader in run, (leader, run)
    assert all(os.getpgid(p) == leader for p in run), [(p, os.getpgid(p)) for p in run]
    return leader, run


def run(eng, marker, runtime):
    eng.start()
    leader, first = one_copy_runs(eng, marker)

    # Stop: Stopping, with the time to the SIGKILL, while the processes live.
    assert eng.cli("--stop", "mule")[0] == 0
    s = status(eng)
    assert s["state"] == "Stopping", s
    assert s["note"].startswith("stopping \u00b7 killed in 0:0"), s
    assert all(qvdrive.alive(p) for p in first), first
    code, out, _ = eng.cli("--status")
    assert "Stopping" in out, out
    # Start meanwhile: it waits for the end, then starts the client once.
    assert eng.cli("--start", "mule")[0] == 0
    leader, second = one_copy_runs(eng, marker)
    assert not set(first) & set(second), (first, second)

    # The engine killed outright, again and again: its client dies with it,
    # and what the client left is ended by the next engine before it starts
    # its own.
    for n in range(KILLS):
        before = copies(marker)
        eng.proc.kill()
        eng.proc.wait()
        qvdrive.wait_until(lambda: not qvdrive.alive(leader), 10, "the leader gone with it")
        eng.start()
        leader, now = one_copy_runs(eng, marker)
        assert not set(before) & set(now), (n, before, now)
    # The member that outlived each killed engine was ended so, with a line.
    with open(os.path.join(eng.home, "engine.out"), errors="replace") as f:
        ended = f.read().count("left running by an earlier run that was killed: sent SIGKILL "
                               "to 1 process.")
    assert ended == KILLS, ended

    # SIGTERM: the engine's own stop, nothing left, no record behind.
    eng.stop()
    qvdrive.wait_until(lambda: copies(marker) == [], 15, "no process left",
                       seen=lambda: copies(marker))
    left = os.listdir(os.path.join(runtime, "quorvane"))
    assert left == [], left


if __name__ == "__main__":
    main()
