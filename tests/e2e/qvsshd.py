"""A private OpenSSH server on 127.0.0.1 for the end-to-end tests.

PrivateSshd starts /usr/sbin/sshd in the foreground on a free port of the
loopback address, with its own configuration, host key and one authorized key
made for the test in a temporary folder; nothing of the machine's own ssh
setup is read or changed. It installs openssh-server when sshd is missing
(apt-get, as root). Use it as a context manager:

    with PrivateSshd() as server:
        argv = server.ssh_argv(["/bin/true"])

Only 127.0.0.1 is ever used.
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SSHD = "/usr/sbin/sshd"


def ensure_openssh():
    """Installs openssh-server and openssh-client when sshd or ssh is missing."""
    if os.path.exists(SSHD) and shutil.which("ssh") and shutil.which("ssh-keygen"):
        return
    if os.geteuid() != 0:
        raise RuntimeError("sshd is missing and installing it needs root")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "openssh-server", "openssh-client"],
                   check=True, env=env)


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quorvane-test",
                    "-f", path], check=True, stdin=subprocess.DEVNULL)


def _children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


class PrivateSshd:
    """sshd -D on 127.0.0.1:port with a key pair of its own, in a scratch folder."""

    def __init__(self):
        self.dir = None
        self.port = None
        self.proc = None
        self.key = None
        self.other_key = None  # a key the server does not know
        self.known_hosts = None
        self.log = None

    def __enter__(self):
        ensure_openssh()
        self.dir = tempfile.mkdtemp(prefix="qv-sshd-")
        os.chmod(self.dir, 0o700)
        host_key = os.path.join(self.dir, "host_ed25519")
        self.key = os.path.join(self.dir, "client_ed25519")
        self.other_key = os.path.join(self.dir, "stranger_ed25519")
        for k in (host_key, self.key, self.other_key):
            _keygen(k)
        authorized = os.path.join(self.dir, "authorized_keys")
        shutil.copyfile(self.key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        self.log = os.path.join(self.dir, "sshd.log")
        # sshd refuses to start without its privilege separation folder.
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self._start(host_key, authorized)
        return self

    def _config(self, host_key, authorized):
        user = pwd.getpwuid(os.geteuid()).pw_name
        return "\n".join([
            f"Port {self.port}",
            "ListenAddress 127.0.0.1",
            f"HostKey {host_key}",
            f"AuthorizedKeysFile {authorized}",
            f"PidFile {os.path.join(self.dir, 'sshd.pid')}",
            f"AllowUsers {user}",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PermitRootLogin prohibit-password",
            "UsePAM no",
            "StrictModes no",
            "PrintMotd no",
            "PrintLastLog no",
            "PermitUserEnvironment no",
            "X11Forwarding no",
            "AllowTcpForwarding no",
            "LogLevel VERBOSE",
            "",
        ])

    def _start(self, host_key, authorized):
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(self.dir, "sshd_config")
            with open(config, "w") as f:
                f.write(self._config(host_key, authorized))
            logf = open(self.log, "ab")
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                         stdout=logf, stderr=logf)
            logf.close()
            if self._wait_listening():
                return
            self._stop_server()
        raise RuntimeError("sshd did not start:\n" + self.log_text())

    def _wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stop_server(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __exit__(self, *exc):
        # Connections first (they are separate processes), then the listener.
        for pid in self.session_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._stop_server()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def ssh_argv(self, remote, key=None, port=None, tty="-t"):
        """The ssh command line that runs `remote` (a list of words) here."""
        argv = ["ssh"]
        if tty:
            argv.append(tty)
        argv += ["-p", str(port or self.port), "-i", key or self.key,
                 "-o", "StrictHostKeyChecking=accept-new",
                 "-o", f"UserKnownHostsFile={self.known_hosts}",
                 "-o", "BatchMode=yes",
                 "-o", "IdentitiesOnly=yes",
                 "-o", "ConnectTimeout=10",
                 "127.0.0.1"]
        return argv + list(remote)

    def session_pids(self):
        """Every per-connection sshd process (the listener's children and theirs)."""
        if not self.proc:
            return []
        found, todo = [], _children(self.proc.pid)
        while todo:
            pid = todo.pop()
            try:
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if comm == "sshd":
                found.append(pid)
                todo += _children(pid)
        return found

    def connection_of(self, pid):
        """The sshd processes of the connection that runs process pid: its
        sshd ancestors below the listener."""
        found = []
        while pid > 1 and self.proc and pid != self.proc.pid:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                break
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            if comm == "sshd":
                found.append(pid)
            pid = int(stat[stat.rindex(")") + 2:].split()[1])
        return found if pid == self.proc.pid else []

    def drop_connection_of(self, pid):
        """Kills the sshd processes of the connection that runs process pid,
        as a lost network or a crashed server would; returns their ids."""
        pids = self.connection_of(pid)
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return pids

    def drop_connections(self):
        """Kills the sshd processes of every open connection, as a lost network would."""
        pids = self.session_pids()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return pids
