"""The whole program in the user's language: the real program, started under
LANGUAGE=de LC_ALL=de_DE.UTF-8 on two client stand-ins, shows its buttons,
the list's column titles and states, the Add dialog, a crash's notification
and the --status table in German; started under C, every one of them reads
exactly as in English. What programs read stays the same in both:
`--status --json` and `--history --csv` are byte for byte the same whichever
language the command line runs in, and the run-control file the program
writes after the same steps is the same in both runs.

Runs the build's own copy of the program that reads its translations from
the build tree (QV_BIN_BUILDTREE). Exits 77 (skipped) when de_DE.UTF-8 is not
generated on this machine (scripts/test.sh generates it).
"""
import json
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

HOST, ACCOUNT, STATE = range(3)
LANGUAGES = {
    "C": {
        "env": {"LANGUAGE": "C", "LC_ALL": "C"},
        "buttons": [" Add client ", " Start all ", " Stop all ", " Exit "],
        "columns": ["Host", "Account", "State", "Units", "Complete", "Note"],
        "working": "Working", "stopped": "Stopped", "crashed": "Crashed",
        "add_title": "Add Client",
        "add_texts": ["Hostname:", "Seti@Home command:", "Restart upon crash?"],
        "ok": " OK ",
        "notification": ("alpha crashed", "killed by SIGKILL"),
        "status_heading": ["#", "HOST", "ACCOUNT", "STATE", "UNITS", "COMPLETE"],
    },
    "de": {
        "env": {"LANGUAGE": "de", "LC_ALL": "de_DE.UTF-8"},
        "buttons": [" Client hinzuf\u00fcgen ", " Alle starten ", " Alle stoppen ",
                    " Beenden "],
        "columns": ["Rechner", "Konto", "Status", "Pakete", "Fertig", "Hinweis"],
        "working": "Arbeitet", "stopped": "Gestoppt", "crashed": "Abgest\u00fcrzt",
        "add_title": "Client hinzuf\u00fcgen",
        "add_texts": ["Rechnername:", "Seti@Home-Befehl:", "Nach einem Absturz neu starten?"],
        "ok": " OK ",
        "notification": ("alpha ist abgest\u00fcrzt", "beendet durch SIGKILL"),
        "status_heading": ["#", "RECHNER", "KONTO", "STATUS", "ARBEITSPAKETE", "FERTIG"],
    },
}
# Fixed sizes, as a user's file has them: the file is then written the same
# whatever the width of the titles in either language.
RC = qvdrive.rc_file(
    [("alpha", qvdrive.standin("--speed", "0.05", "--steps", "10", "--account",
                               "alpha@example.org")),
     ("beta", qvdrive.standin("--speed", "0.2", "--account", "beta@example.org"))],
    window_width=900, window_height=600, hostname_column_width=130,
    account_column_width=150, state_column_width=110, units_column_width=110,
    complete_column_width=70)


def locale_missing():
    out = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout
    return not any(name.lower().replace("-", "") == "de_de.utf8" for name in out.split())


def cli(qv, lang, *args):
    """The command line under one language, with the running program's HOME."""
    r = subprocess.run([qv.binary] + list(args), env=dict(qv.env, **LANGUAGES[lang]["env"]),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert r.returncode == 0, (lang, args, r)
    return r.stdout


def texts(root):
    roles = (qvdrive.pyatspi.ROLE_LABEL, qvdrive.pyatspi.ROLE_CHECK_BOX)
    return [a.name for a in qvdrive.find_all(root, lambda a: a.getRole() in roles)]


def add_with_the_defaults(qv, want):
    """The Add dialog reads in the language; OK adds its default client."""
    qv.click(want["buttons"][0])
    win = qv.window(want["add_title"])
    shown = texts(win)
    for text in want["add_texts"]:
        assert text in shown, (text, shown)
    qv.click(want["ok"], root=win)
    qv.wait_rows(3)


def crash_alpha(qv, want):
    """alpha works, is killed, and its notification reads in the language."""
    qv.wait_until(lambda: qv.client_pid("alpha@example.org"), what="alpha's process")
    qv.wait_cell(0, STATE, want["working"])
    # A unit done, for the history.
    qv.wait_cell(0, 3, lambda t: t not in ("", "0"))
    os.kill(qv.client_pid("alpha@example.org"), signal.SIGKILL)
    qv.wait_cell(0, STATE, want["crashed"])
    sent = qv.wait_until(qvdrive.notifications, 30, "a notification",
                         seen=qvdrive.notifications)
    assert sent == [want["notification"]], sent


def status_table(qv, lang, want):
    """--status prints its table and the states in the language."""
    lines = cli(qv, lang, "--status").decode().splitlines()
    assert lines[0].split()[:6] == want["status_heading"], lines
    states = {line.split()[1]: line for line in lines[1:]}
    assert want["crashed"] in states["alpha"], lines
    # The note too: why alpha ended, in the instance's language.
    assert want["notification"][1] in states["alpha"], lines
    assert want["stopped"] in states["beta"], lines


def run(lang, shots):
    """One run of the program in `lang`; returns what programs read of it."""
    want = LANGUAGES[lang]
    daemon = qvdrive.notification_daemon()
    try:
        with qvdrive.Quorvane(rc=RC, binary=os.environ["QV_BIN_BUILDTREE"],
                              env=want["env"]) as qv:
            rows = qv.wait_rows(2)
            assert qv.columns() == want["columns"], qv.columns()
            assert [r[STATE] for r in rows] == [want["stopped"]] * 2, rows
            for label in want["buttons"]:
                qv.button(label)
            cli(qv, lang, "--start", "alpha")
            crash_alpha(qv, want)
            add_with_the_defaults(qv, want)
            if shots:
                qv.screenshot(os.path.join(shots, "main-%s.png" % lang))
            status_table(qv, lang, want)
            # The restart's countdown moves on between the two questions:
            # the seconds are the clock's, not the language's.
            machine = {"json": {other: re.sub(rb"restart in [0-9:]+", b"restart in M:SS",
                                              cli(qv, other, "--status", "--json"))
                                for other in LANGUAGES},
                       "csv": {other: cli(qv, other, "--history", "--csv")
                               for other in LANGUAGES}}
            qv.press(want["buttons"][3])
            status, _ = qv.wait_exit()
            assert status == 0, (status, qv.stderr())
            machine["rc"] = qv.rc_text()
            return machine
    finally:
        daemon.terminate()
        daemon.wait()


def main():
    if locale_missing():
        print("SKIP: the de_DE.UTF-8 locale is not generated here (scripts/test.sh does it)")
        sys.exit(77)
    qvdrive.session()
    shots = os.environ.get("QV_LANGUAGE_SHOTS")
    seen = {lang: run(lang, shots) for lang in LANGUAGES}
    for lang, machine in seen.items():
        # The same instance asked in either language answers the same bytes.
        assert machine["json"]["C"] == machine["json"]["de"], (lang, machine["json"])
        assert machine["csv"]["C"] == machine["csv"]["de"], (lang, machine["csv"])
        clients = json.loads(machine["json"]["C"])
        assert [c["state"] for c in clients] == ["Crashed", "Stopped", "Stopped"], clients
        # The note as programs read it is English, whatever the instance's language.
        assert "killed by SIGKILL" in clients[0]["note"], clients
        csv = machine["csv"]["C"].decode().splitlines()
        assert len(csv) > 1 and all(line.startswith("alpha,") for line in csv[1:]), csv
    assert seen["C"]["rc"] == seen["de"]["rc"], (seen["C"]["rc"], seen["de"]["rc"])
    assert "[hostname]" in seen["C"]["rc"], seen["C"]["rc"]
    print("%d passed, 0 failed" % (2 * len(LANGUAGES) + 1))


if __name__ == "__main__":
    main()
