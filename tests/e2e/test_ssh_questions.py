"""ssh asking its user a question, against a private sshd on 127.0.0.1.

Nobody answers on a client's terminal, so a question ssh asks there gets an
empty answer at once and the client ends, with the question and ssh's reason
in its output, instead of waiting for an answer for good:

  0 hostkey     a server whose host key is not known yet, with
                StrictHostKeyChecking=ask: the confirmation answered empty
                means "no" ("Host key verification failed.");
  1 passphrase  a key protected by a passphrase: the empty passphrase skips
                the key and the server refuses ("Permission denied"). ssh
                starts this prompt with a CR, so the parser, which cuts a
                line at its first CR, does not report it;
  2 local       the stand-in on this machine, which runs on undisturbed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402
import qvsshd  # noqa: E402

qvdrive.session()

HOST, ACCOUNT, STATE = range(3)
HOSTKEY, PASSPHRASE, LOCAL = range(3)


def ssh_words(server, key, known_hosts, strict):
    # No BatchMode: ssh is allowed to ask.
    return ["ssh", "-p", str(server.port), "-i", key,
            "-o", "StrictHostKeyChecking=" + strict,
            "-o", "UserKnownHostsFile=" + known_hosts,
            "-o", "IdentitiesOnly=yes",
            "-o", "PreferredAuthentications=publickey",
            "-o", "ConnectTimeout=10",
            "127.0.0.1", "/bin/true"]


def build_rc(server, scratch):
    locked_key = os.path.join(scratch, "locked_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "a passphrase", "-C",
                    "quorvane-test", "-f", locked_key], check=True, stdin=subprocess.DEVNULL)
    # The server knows the locked key, so only the passphrase stands in the way.
    with open(locked_key + ".pub") as src, open(os.path.join(server.dir, "authorized_keys"),
                                                 "a") as dst:
        dst.write(src.read())
    unknown = os.path.join(scratch, "known_hosts_empty")
    open(unknown, "w").close()
    clients = [
        {"host": "hostkey", "delay": 600,
         "cmd": " ".join(ssh_words(server, server.key, unknown, "ask"))},
        {"host": "passphrase", "delay": 600,
         "cmd": " ".join(ssh_words(server, locked_key, os.path.join(scratch, "known_hosts"),
                                   "accept-new"))},
        {"host": "local", "delay": 600,
         "cmd": qvdrive.standin("--speed", "0.1", "--account", "local@example.org")},
    ]
    return qvdrive.rc_file(clients)


def output_lines(qv):
    """The clients' lines the program reported as unknown, on its stdout."""
    prefix = "input: got weird string: "
    return [line[len(prefix):] for line in qv.stdout().splitlines() if line.startswith(prefix)]


def check_question_fails(qv, row, question, reason):
    qv.wait_cell(row, STATE, "Crashed", timeout=60)
    for text in filter(None, (question, reason)):
        qv.wait_until(lambda: any(text in line for line in output_lines(qv)), 20,
                      "%r in the client's output" % text, seen=lambda: qv.stdout()[-1500:])
    assert reason not in qv.stderr()


def test_ssh_questions_fail_at_once():
    scratch = tempfile.mkdtemp(prefix="qv-ask-")
    try:
        with qvsshd.PrivateSshd() as server:
            with qvdrive.Quorvane(rc=build_rc(server, scratch)) as qv:
                qv.wait_rows(3)
                qv.click(" Start all ")
                try:
                    check_question_fails(qv, HOSTKEY, "Are you sure you want to continue",
                                         "Host key verification failed.")
                    check_question_fails(qv, PASSPHRASE, None, "Permission denied")
                except Exception:
                    print("sshd log:\n" + server.log_text()[-3000:], file=sys.stderr)
                    raise
                assert len(qv.clients()) == 1, "an ssh client still runs"
                qv.wait_cell(LOCAL, ACCOUNT, "local@example.org", timeout=30)
                assert qv.rows()[LOCAL][STATE] in ("Working", "Transferring"), qv.rows()
                status, _ = qv.exit()
                assert status == 0, status
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    test_ssh_questions_fail_at_once()
    print("1 passed, 0 failed")
