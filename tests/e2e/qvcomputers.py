"""Other "computers" for the end-to-end tests, all reached through one
private sshd on 127.0.0.1 (qvsshd.PrivateSshd).

Each Computer has its own HOME, session bus and (unless told not to) engine.
Each gets a key of its own, whose authorized_keys line runs the login in
that computer's environment (its HOME, its bus, a PATH with quorvane), so
one server serves them all and nothing of ours listens on the network. The
program reaches them through QUORVANE_RSH="ssh -F CONFIG", the config's Host
entries (one per computer, named as it is) setting port, user, key and known
hosts. setup() also names two computers that cannot be reached: "gone" (a
port nothing listens on) and "stranger" (a host key not the one known).
"""
import os
import pwd
import subprocess

import qvdrive


class Computer:
    """A HOME, a private session bus and (unless told not to) an engine that
    runs one stand-in client named after the computer."""

    def __init__(self, root, name, account="", engine=True, quorvane=True):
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
            f.write("#!/bin/sh\nunset XDG_RUNTIME_DIR DISPLAY\n")
            for k, v in env.items():
                f.write("export %s='%s'\n" % (k, v))
            f.write('exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n')
        os.chmod(path, 0o755)
        return path

    def client_pid(self):
        """The process id of its one client, or None."""
        pids = self.engine.clients() if self.engine else []
        return pids[0] if pids else None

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
    """Gives each computer a key that logs in to its environment, and writes
    the ssh config naming them; returns the config's path."""
    user = pwd.getpwuid(os.geteuid()).pw_name
    lines, hosts = [], []
    for c in computers:
        key = os.path.join(root, c.name + "_key")
        pub = keygen(key)
        lines.append('command="%s",no-pty,no-port-forwarding,no-agent-forwarding %s'
                     % (c.login_script(root), pub))
        hosts.append((c.name, server.port, key, "accept-new"))
    any_key = os.path.join(root, computers[0].name + "_key")
    hosts.append(("gone", qvdrive.closed_port(), any_key, "accept-new"))
    hosts.append(("stranger", server.port, any_key, "yes"))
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


def window_settings(home, computers):
    """The [computers] of a window's (or command line's) HOME."""
    d = os.path.join(home, ".config", "quorvane")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "settings.ini"), "w") as f:
        f.write("[computers]\n" + "".join("%s=%s\n" % kv for kv in computers))
