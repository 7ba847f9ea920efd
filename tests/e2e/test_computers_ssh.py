"""Other computers' engines reached through a real OpenSSH server on
127.0.0.1, without a window: `quorvane --computer NAME VERB`.

Two "computers", alpha and beta, each with its own HOME, session bus and
engine running one stand-in client, are reached through one private sshd.
Each has its own key, whose authorized_keys line runs the login in that
computer's environment (its HOME, its bus, a PATH with quorvane), so nothing
of ours listens on the network and both share one server. The command line
gets there through QUORVANE_RSH="ssh -F CONFIG", the config's Host entries
naming port, key and known hosts.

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
import pwd
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402
import qvsshd  # noqa: E402


class Computer:
    """A HOME, a private session bus and (unless told not to) an engine."""

    def __init__(self, root, name, account, engine=True, quorvane=True):
        self.name = name
        self.home = os.path.join(root, name)
        os.makedirs(self.home)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        if quorvane:
            os.symlink(os.environ["QV_BIN"], os.path.join(self.bin, "quorvane"))
        self.engine = None
        if engine:
            with open(os.path.join(self.home, ".quorvanerc"), "w") as f:
                f.write(qvdrive.rc_file([(name, qvdrive.standin("--speed", "0.2", "--account",
                                                               account))]))
            self.engine = qvdrive.Engine(self.home, {"DBUS_SESSION_BUS_ADDRESS": self.address})
            self.engine.settings("[engine]\nstart=all\n")
            self.engine.start()

    def login_script(self, root):
        """What sshd runs for this computer's key: the remote command in this
        computer's environment, as a login of its user would have it."""
        path = os.path.join(root, self.name + "-login.sh")
        env = {"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
               "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
               "DBUS_SESSION_BUS_ADDRESS": self.address,
               "PATH": self.bin + ":/usr/bin:/bin"}
        with open(path, "w") as f:
            f.write("#!/bin/sh\nunset XDG_RUNTIME_DIR\n")
            for k, v in env.items():
                f.write("export %s='%s'\n" % (k, v))
            f.write('exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n')
        os.chmod(path, 0o755)
        return path

    def close(self):
        if self.engine is not None:
            self.engine.stop()
        self.bus.terminate()
        self.bus.wait(10)


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True,
                   stdin=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return f.read().strip()


def setup(server, root, computers):
    """Gives each computer a key of its own that logs in to its environment,
    and writes the ssh config naming them; returns the config's path."""
    user = pwd.getpwuid(os.geteuid()).pw_name
    lines, hosts = [], []
    for c in computers:
        key = os.path.join(root, c.name + "_key")
        pub = keygen(key)
        lines.append('command="%s",no-pty,no-port-forwarding,no-agent-forwarding %s'
                     % (c.login_script(root), pub))
        hosts.append((c.name, server.port, key, "accept-new"))
    # A computer whose port nothing listens on, and one whose host key is
    # not the one known for it.
    hosts.append(("gone", qvdrive.closed_port(), os.path.join(root, "alpha_key"), "accept-new"))
    hosts.append(("stranger", server.port, os.path.join(root, "alpha_key"), "yes"))
    with open(os.path.join(server.dir, "authorized_keys"), "w") as f:
        f.write("\n".join(lines) + "\n")
    known = os.path.join(root, "known_hosts")
    wrong = os.path.join(root, "wrong_known_hosts")
    with open(wrong, "w") as f:
        f.write("[127.0.0.1]:%d %s\n" % (server.port, keygen(os.path.join(root, "other_host"))))
    config = os.path.join(root, "ssh_config")
    with open(config, "w") as f:
        for name, port, key, strict in hosts:
            f.write("Host %s\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n"
                    "  IdentitiesOnly yes\n  UserKnownHostsFile %s\n"
                    "  StrictHostKeyChecking %s\n  ConnectTimeout 10\n\n"
                    % (name, port, user, key, wrong if name == "stranger" else known, strict))
    return config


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
    assert alpha.engine.states() == ["Working"], alpha.engine.states()
    assert status_json(here, config, "alpha")[0]["pid"] == alpha_pid
    # And started again the same way.
    status, out, err = cli(here, config, "--computer", "beta", "--start", "0")
    assert status == 0, (status, out, err)
    qvdrive.wait_until(lambda: beta.engine.states() == ["Working"], 60, "beta's client again")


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
            os.makedirs(os.path.join(here, ".config", "quorvane"))
            with open(os.path.join(here, ".config", "quorvane", "settings.ini"), "w") as f:
                f.write("[computers]\nthe lab=alpha\n")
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
