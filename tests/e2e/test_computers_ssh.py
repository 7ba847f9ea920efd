"""Other computers' engines reached through a real OpenSSH server on
127.0.0.1, without a window: `quorvane --computer NAME VERB`.

Two "computers", alpha and beta, each with its own HOME, session bus and
engine running one stand-in client, are reached through one private sshd
(qvcomputers.py), by QUORVANE_RSH="ssh -F CONFIG".

Shown: --status --json of each computer gives its own clients, by label or
destination; a --stop on one computer's client stops it and leaves the other
computer's alone; --log and --history are those of the remote files; a
computer that cannot be reached (port closed, host key not known, no
quorvane there, no engine) is status 3 with the reason in ssh's or the
remote's words; a destination beginning with - is refused (status 2) and
never run.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402
import qvsshd  # noqa: E402
from qvcomputers import Computer, setup, window_settings  # noqa: E402


def cli(here, config, *args):
    """The command line on the computer one works at: (status, out, err)."""
    env = dict(os.environ, HOME=here, XDG_CONFIG_HOME=os.path.join(here, ".config"),
               QUORVANE_RSH="ssh -F " + config)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    r = subprocess.run([os.environ["QV_BIN"]] + list(args), env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def status_json(here, config, name):
    status, out, err = cli(here, config, "--computer", name, "--status", "--json")
    assert status == 0, (name, status, out, err)
    return json.loads(out)


def check_status(here, config):
    # By label (with a space: any text names a computer) and by destination.
    for name, host in (("the lab", "alpha"), ("alpha", "alpha"), ("beta", "beta")):
        rows = status_json(here, config, name)
        assert [r["host"] for r in rows] == [host], (name, rows)
    qvdrive.wait_until(lambda: status_json(here, config, "beta")[0]["state"] == "Working",
                       60, "beta's client working")


def check_stop_is_that_computers(here, config, alpha, beta):
    qvdrive.wait_until(lambda: status_json(here, config, "alpha")[0]["state"] == "Working",
                       60, "alpha's client working")
    alpha_pid = status_json(here, config, "alpha")[0]["pid"]
    status, out, err = cli(here, config, "--computer", "beta", "--stop", "all")
    assert status == 0, (status, out, err)
    assert "client 0 (beta)" in out, out
    qvdrive.wait_until(lambda: beta.engine.states() == ["Stopped"], 30, "beta's client stopped")
    assert alpha.engine.states()[0] in ("Working", "Transferring"), alpha.engine.states()
    assert status_json(here, config, "alpha")[0]["pid"] == alpha_pid
    # And started again the same way.
    status, out, err = cli(here, config, "--computer", "beta", "--start", "0")
    assert status == 0, (status, out, err)
    qvdrive.wait_until(lambda: beta.engine.states()[0] in ("Working", "Transferring"), 60,
                       "beta's client again")


def check_remote_files(here, config):
    status, out, err = cli(here, config, "--computer", "beta", "--log", "-n", "50")
    assert status == 0, (status, out, err)
    assert "beta" in out and "alpha" not in out, out
    status, out, err = cli(here, config, "--computer", "alpha", "--history", "--csv")
    assert status == 0, (status, out, err)
    # Bad arguments are the remote command line's: the same status.
    status, out, err = cli(here, config, "--computer", "alpha", "--history", "--since", "never")
    assert status == 2, (status, out, err)


def check_unreachable(here, config):
    cases = [("gone", "Connection refused"),
             ("stranger", "Host key verification failed"),
             ("nothing", "not found"),
             ("idle", "no engine runs on idle")]
    for name, words in cases:
        # The log is read without an engine: only the route matters to it.
        verbs = [["--status", "--json"]] + ([["--log"]] if name != "idle" else [])
        for verb in verbs:
            status, out, err = cli(here, config, "--computer", name, *verb)
            assert status == 3, (name, verb, status, out, err)
            assert out == "", (name, out)
            assert words in err, (name, verb, err)


def check_option_refused(here, config, root):
    mark = os.path.join(root, "ran")
    for dest in ("-oProxyCommand=touch " + mark, "-F/dev/null", "alpha beta"):
        status, out, err = cli(here, config, "--computer", dest, "--status")
        assert status == 2, (dest, status, out, err)
        assert "destination" in err, err
    assert not os.path.exists(mark)


def test_computers_through_ssh():
    root = tempfile.mkdtemp(prefix="qv-computers-")
    os.chmod(root, 0o700)
    computers = []
    try:
        with qvsshd.PrivateSshd() as server:
            alpha = Computer(root, "alpha", "a@example.org")
            beta = Computer(root, "beta", "b@example.org")
            computers += [alpha, beta,
                          Computer(root, "nothing", "", engine=False, quorvane=False),
                          Computer(root, "idle", "", engine=False)]
            config = setup(server, root, computers)
            here = os.path.join(root, "here")
            window_settings(here, [("the lab", "alpha")])
            try:
                check_status(here, config)
                check_stop_is_that_computers(here, config, alpha, beta)
                check_remote_files(here, config)
                check_unreachable(here, config)
                check_option_refused(here, config, root)
            except Exception:
                print("sshd log:\n" + server.log_text()[-3000:], file=sys.stderr)
                raise
    finally:
        for c in computers:
            c.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    test_computers_through_ssh()
    print("1 passed, 0 failed")
