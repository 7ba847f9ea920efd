#!/usr/bin/python3
"""A window over many computers: 64 engines (each its own HOME, session bus
and 4 stand-in clients) reached through one private OpenSSH server on
127.0.0.1, shown in one standalone window.

    /usr/bin/python3 bench/fleet_scale.py [--computers 64] [--clients 4]
                                          [--rate 2560] [--seconds 15]

(QV_BIN and QV_STANDIN name the programs; default: the build/ tree of this
checkout.)

Each computer has a key of its own whose authorized_keys line runs the login
in that computer's environment (its HOME, its bus, a PATH with quorvane), so
one sshd serves them all; the window gets there through
QUORVANE_RSH="ssh -F CONFIG", the config naming each computer's port, key and
known hosts. Under a private Xvfb and accessibility bus the window lists the
computers in [computers] of its settings and has no client of its own.

Measured, in this order:
- the window's CPU at rest, every computer connected, no client running;
- its CPU while every engine's clients print (--rate lines a second over all
  of them, started through each engine's own command line), and the bytes
  the engines sent their views per changed row (their LinkStats method);
- its longest stall while all of them reconnect: the window's ssh children
  are killed at once, and until every computer is connected again (the
  window's log says so of each) a second process asks the window for its
  place on the screen every 20 ms (an accessibility call the window answers
  from its main loop); the longest answer is the longest stall.
A measurement, never a test.
"""
import argparse
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import qvcomputers  # noqa: E402
import qvdrive  # noqa: E402
import qvsshd  # noqa: E402


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_named(pid, name):
    found = []
    for child in qvdrive.child_pids(pid):
        try:
            with open("/proc/%d/comm" % child) as f:
                if f.read().strip() == name:
                    found.append(child)
        except OSError:
            pass
    return found


class Computer(qvcomputers.Computer):
    """A HOME, a private session bus and an engine with `clients` stand-ins,
    not started (the end-to-end tests' computer, with more clients)."""

    def __init__(self, root, name, clients, speed):
        super().__init__(root, name, engine=False)
        with open(os.path.join(self.home, ".quorvanerc"), "w") as f:
            f.write(qvdrive.rc_file([{"host": "%s-%d" % (name, k), "autores": 0,
                                      "cmd": qvdrive.standin("--speed", "%.6f" % speed,
                                                             "--steps", "200", "--seed", str(k))}
                                     for k in range(clients)]))
        self.engine = qvdrive.Engine(self.home, {"DBUS_SESSION_BUS_ADDRESS": self.address})
        self.engine.settings("[engine]\nstart=none\n")

    def link_stats(self):
        """(bytes, rows) the engine has sent its views."""
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.quorvane.Quorvane",
                            "--object-path", "/org/quorvane/Quorvane", "--method",
                            "org.quorvane.Quorvane.Engine.LinkStats"], env=self.engine.env,
                           capture_output=True, text=True, check=True)
        nums = [int(x.split()[-1].strip("()")) for x in r.stdout.strip().strip("()").split(",")]
        return nums[0], nums[1]


class Sshd(qvsshd.PrivateSshd):
    """The private sshd, taking as many logins at once as there are
    computers (its default takes 10 before it refuses some)."""

    def _config(self, host_key, authorized):
        return super()._config(host_key, authorized) + "MaxStartups 512:30:1024\nMaxSessions 512\n"


def ssh_setup(server, root, computers):
    """Each computer's key, logging in to its environment, and the ssh
    config that names them all; returns the config's path."""
    user = pwd.getpwuid(os.geteuid()).pw_name
    lines = []
    config = os.path.join(root, "ssh_config")
    with open(config, "w") as cf:
        for c in computers:
            key = os.path.join(root, c.name + "_key")
            pub = qvcomputers.keygen(key)
            lines.append('command="%s",no-pty,no-port-forwarding,no-agent-forwarding %s'
                         % (c.login_script(root), pub))
            cf.write("Host %s\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n"
                     "  IdentitiesOnly yes\n  UserKnownHostsFile %s\n"
                     "  StrictHostKeyChecking accept-new\n  ConnectTimeout 20\n\n"
                     % (c.name, server.port, user, key, os.path.join(root, "known_hosts")))
    with open(os.path.join(server.dir, "authorized_keys"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return config


def in_parallel(fn, items, width=16):
    """fn(item) for every item, `width` at a time."""
    todo = list(items)
    lock = threading.Lock()
    errors = []

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                item = todo.pop()
            try:
                fn(item)
            except Exception as e:  # noqa: BLE001 - said after the others
                errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(width)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def connected_count(state_dir, word):
    """How often the window's log file said a computer got connected
    (`word`: "is connected." or "is connected again.")."""
    try:
        with open(os.path.join(state_dir, "quorvane", "quorvane.log"), errors="replace") as f:
            return f.read().count(word)
    except OSError:
        return 0


def all_working(computers):
    return all(c.engine.states() == ["Working"] * len(c.engine.states() or [0])
               for c in computers)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--computers", type=int, default=64)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--rate", type=float, default=2560, help="lines a second over all clients")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--perf", metavar="FILE",
                    help="record the window with perf record -g during the reconnect")
    a = ap.parse_args()
    qvdrive.use_build_tree()
    qvdrive.session()
    n_clients = a.computers * a.clients
    speed = n_clients / a.rate
    root = tempfile.mkdtemp(prefix="qv-fleet-")
    os.chmod(root, 0o700)
    computers = [Computer(root, "c%02d" % i, a.clients, speed) for i in range(a.computers)]
    try:
        in_parallel(lambda c: c.engine.start(timeout=120), computers)
        with Sshd() as server:
            config = ssh_setup(server, root, computers)
            here = os.path.join(root, "here")
            os.makedirs(os.path.join(here, ".config", "quorvane"))
            with open(os.path.join(here, ".config", "quorvane", "settings.ini"), "w") as f:
                f.write("[computers]\n" + "".join("%s=%s\n" % (c.name, c.name)
                                                  for c in computers))
            state = os.path.join(here, ".local", "state")
            env = {"QUORVANE_RSH": "ssh -F " + config, "LC_ALL": "C", "LANGUAGE": "C",
                   "XDG_STATE_HOME": state}
            t0 = time.monotonic()
            # The list's rows are not read through the accessibility bus: a
            # cell once read is kept up to date there, which would be measured.
            with qvdrive.Quorvane(rc="", home=here, env=env) as qv:
                qv.wait_until(lambda: connected_count(state, "is connected.") >= a.computers,
                              300, "every computer connected")
                print("%d computers, %d clients each: all connected in %.1f s"
                      % (a.computers, a.clients, time.monotonic() - t0), flush=True)

                time.sleep(5)
                c0 = cpu_s(qv.pid)
                time.sleep(a.seconds)
                rest = (cpu_s(qv.pid) - c0) / a.seconds
                print("window CPU at rest: %.2f%% of a core" % (rest * 100), flush=True)

                in_parallel(lambda c: c.engine.cli("--start", "all"), computers)
                qvdrive.wait_until(lambda: all_working(computers), 180, "every client Working")
                time.sleep(3)
                stats0 = [c.link_stats() for c in computers]
                c0 = cpu_s(qv.pid)
                time.sleep(a.seconds)
                busy = (cpu_s(qv.pid) - c0) / a.seconds
                stats1 = [c.link_stats() for c in computers]
                sent = sum(s1[0] - s0[0] for s0, s1 in zip(stats0, stats1))
                rows = sum(s1[1] - s0[1] for s0, s1 in zip(stats0, stats1))
                per_row = [(s1[0] - s0[0]) / max(1, s1[1] - s0[1])
                           for s0, s1 in zip(stats0, stats1)]
                print("window CPU while %d clients print %.0f lines/s in all: %.1f%% of a core"
                      % (n_clients, a.rate, busy * 100))
                print("  %d changed rows in %.0f s (%.0f/s): %.0f bytes per changed row "
                      "(per computer: %.0f to %.0f)"
                      % (rows, a.seconds, rows / a.seconds, sent / max(rows, 1),
                         min(per_row), max(per_row)), flush=True)

                ping = qvdrive.Pinger(qv.pid, os.path.join(root, "pings.txt"))
                try:
                    time.sleep(1)
                    before = connected_count(state, "is connected again.")
                    routes = children_named(qv.pid, "ssh")
                    perf = None
                    if a.perf:
                        perf = subprocess.Popen(["perf", "record", "-g", "-o", a.perf, "-p",
                                                 str(qv.pid)], stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
                        time.sleep(1)
                    t_kill = time.monotonic()
                    for pid in routes:
                        os.kill(pid, signal.SIGKILL)
                    qv.wait_until(lambda: connected_count(state, "is connected again.")
                                  >= before + len(routes), 600, "every computer back")
                    back = time.monotonic() - t_kill
                    time.sleep(2)
                finally:
                    pings = ping.stop()
                    if perf is not None:
                        perf.send_signal(signal.SIGINT)
                        perf.wait(60)
                during = [(s, start) for start, s in pings if start >= t_kill - 0.1]
                longest, at = max(during)
                print("reconnect of %d routes killed at once: all back in %.1f s; longest "
                      "stall %.0f ms, %.1f s after the kill (%d pings, median %.0f ms, "
                      "%d over 100 ms)"
                      % (len(routes), back, longest * 1000, at - t_kill, len(during),
                         sorted(during)[len(during) // 2][0] * 1000,
                         sum(1 for s, _ in during if s > 0.1)), flush=True)
                in_parallel(lambda c: c.engine.cli("--stop", "all"), computers)
                qv.kill()
    finally:
        in_parallel(lambda c: c.close(), computers)
        shutil.rmtree(root, ignore_errors=True)


main()
