"""Clients on another machine through ssh, the way users run them
("ssh -t hostname setistart DIR"), against a private sshd on 127.0.0.1.

One run of quorvane holds six clients:
  0 remote  ssh -t ... setistart DIR setiathome ...   (delay 0: restarted at once)
  1 local   the stand-in on this machine              (must never be disturbed)
  2 badkey  ssh with a key the server does not know
  3 badport ssh to a port nothing listens on
  4 quiet   ssh -t ... a remote client that prints rarely
  5 ttyful  ssh -tt ... a chatty remote client

and shows, in order: the remote client's output fills its row; a wrong key
or port ends Crashed with ssh's reason in the client's own output (the pty is
the client's standard error too); a dropped connection shows the remote
client Crashed, leaves no process on the server and the restart check brings
it back; Stop ends the remote client on the server at once, for chatty and
quiet clients alike; nothing of this disturbs the local client.

quorvane runs here without a terminal of its own, as when it is started from
the desktop menu. Its clients' standard input is their pty, so "ssh -t" finds
a terminal and gives the remote client one too: when the client is stopped,
sshd hangs the remote client up (SIGHUP) at once, even one that is quiet.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402
import qvsshd  # noqa: E402

qvdrive.session()

HOST, ACCOUNT, STATE, UNITS, COMPLETE = range(5)
REMOTE, LOCAL, BADKEY, BADPORT, QUIET, TTYFUL = range(6)


def remote_clients(tag):
    """Process ids of client stand-ins started through setistart (named
    setiathome) whose command line holds tag: the server-side processes."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if comm == "setiathome" and tag in cmdline and qvdrive.alive(int(entry)):
            found.append(int(entry))
    return sorted(found)


def local_client(qv):
    """The process id of the local client (a child of quorvane)."""
    for pid in qv.clients():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"local@example.org" in f.read():
                    return pid
        except OSError:
            continue
    return None


def client_folder():
    """A client's folder as on a remote machine: the client is ./setiathome."""
    folder = tempfile.mkdtemp(prefix="qv-seti-")
    os.symlink(os.environ["QV_STANDIN"], os.path.join(folder, "setiathome"))
    return folder


def build_rc(server, folder):
    setistart = os.path.join(os.environ["QV_SOURCE_DIR"], "tools", "setistart")
    remote = [setistart, folder, "setiathome", "--speed", "0.05", "--steps", "5"]
    clients = [
        {"host": "remote", "delay": 0,
         "cmd": " ".join(server.ssh_argv(remote + ["--account", "remote@example.org"]))},
        {"host": "local", "delay": 600,
         "cmd": qvdrive.standin("--speed", "0.1", "--account", "local@example.org")},
        {"host": "badkey", "delay": 600,
         "cmd": " ".join(server.ssh_argv(remote + ["--account", "badkey@example.org"],
                                         key=server.other_key))},
        {"host": "badport", "delay": 600,
         "cmd": " ".join(server.ssh_argv(remote + ["--account", "badport@example.org"],
                                         port=qvsshd.free_port()))},
        {"host": "quiet", "delay": 600,
         "cmd": " ".join(server.ssh_argv([setistart, folder, "setiathome", "--speed", "60",
                                          "--account", "quiet@example.org"]))},
        {"host": "ttyful", "delay": 600,
         "cmd": " ".join(server.ssh_argv(remote + ["--account", "ttyful@example.org"],
                                         tty="-tt"))},
    ]
    return qvdrive.rc_file(clients)


def check_remote_output_fills_row(qv):
    # The ttyful client's lines pass two terminals (the remote one and
    # quorvane's), so they end in CR CR LF: they must read the same.
    for row, account in ((REMOTE, "remote@example.org"), (TTYFUL, "ttyful@example.org")):
        qv.wait_cell(row, ACCOUNT, account, timeout=30)
        qv.wait_cell(row, UNITS, lambda u: u.isdigit() and int(u) >= 1, timeout=60)
        r = qv.rows()[row]
        assert r[STATE] in ("Working", "Transferring"), r
        assert r[COMPLETE].endswith("%"), r
        assert len(remote_clients(account)) == 1


def check_ssh_failures(qv):
    for row, reason in ((BADKEY, "Permission denied"), (BADPORT, "Connection refused")):
        qv.wait_cell(row, STATE, "Crashed", timeout=30)
        # ssh says why on its standard error, which is the client's pty: the
        # line arrives as the client's output, which reports it as unknown.
        qv.wait_until(lambda: any(reason in line for line in qv.stdout().splitlines()
                                  if line.startswith("input: got weird string: ")),
                      10, "%r in the client's output" % reason,
                      seen=lambda: qv.stdout()[-1500:])
        assert reason not in qv.stderr()
        r = qv.rows()[row]
        assert r[ACCOUNT] == "" and r[UNITS] == "0", r
    assert not remote_clients("badkey@example.org") and not remote_clients("badport@")


def check_dropped_connection(qv, server):
    [before] = remote_clients("remote@example.org")
    assert server.drop_connection_of(before), "no sshd found for the remote client"
    qv.wait_cell(REMOTE, STATE, "Crashed", timeout=20)
    qv.wait_until(lambda: before not in remote_clients("remote@example.org"), 20,
                  "the remote client to end with its connection")
    # delay 0: the next restart check (every 10 s) starts it again.
    qv.wait_log("Restarted client 0 (remote) after 0 seconds.", timeout=40)
    qv.wait_until(lambda: remote_clients("remote@example.org"), 20, "a new remote client")
    qv.wait_cell(REMOTE, STATE, lambda s: s in ("Working", "Transferring"), timeout=20)


def stop(qv, row, tag):
    [pid] = qv.wait_until(lambda: remote_clients(tag), 30, "the %s remote client" % tag)
    qv.row_action(row, "Stop")
    qv.wait_cell(row, STATE, "Stopped", timeout=20)
    qv.wait_until(lambda: not qvdrive.alive(pid), 15,
                  "the %s client to end on the server (pid %d)" % (tag, pid))


def test_clients_through_ssh():
    folder = client_folder()
    try:
        run_clients_through_ssh(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def launch(rc):
    """quorvane started on this run-control file; tried once more when the
    session's X server refused it (seen now and then on a loaded machine)."""
    for attempt in (1, 2):
        qv = qvdrive.Quorvane(rc=rc)
        try:
            return qv.start()
        except qvdrive.ProgramEnded:
            qv.wait_exit(5)
            qv.__exit__(None, None, None)
            if attempt == 2 or "cannot open display" not in qv.stderr():
                raise


def run_clients_through_ssh(folder):
    with qvsshd.PrivateSshd() as server:
        with launch(build_rc(server, folder)) as qv:
            qv.wait_rows(6)
            qv.click(" Start all ")
            qv.wait_cell(LOCAL, ACCOUNT, "local@example.org", timeout=30)
            local_pid = local_client(qv)
            try:
                check_remote_output_fills_row(qv)
                check_ssh_failures(qv)
                check_dropped_connection(qv, server)
                stop(qv, REMOTE, "remote@example.org")
                stop(qv, QUIET, "quiet@example.org")
                stop(qv, TTYFUL, "ttyful@example.org")
            except Exception:
                print("sshd log:\n" + server.log_text()[-3000:], file=sys.stderr)
                print("quorvane stderr:\n" + qv.stderr()[-3000:], file=sys.stderr)
                raise
            # The local client ran on undisturbed: same process, still working.
            assert qv.rows()[LOCAL][STATE] in ("Working", "Transferring"), qv.rows()
            assert local_client(qv) == local_pid, (local_pid, qv.clients())
            status, _ = qv.exit()
            assert status == 0, status
        assert not remote_clients("@example.org"), "clients left on the server"


if __name__ == "__main__":
    test_clients_through_ssh()
    print("1 passed, 0 failed")
