"""Writes every screenshot of the README into a folder, from the real program
on the demo's client stand-ins, driven as a person would (scripts/screenshots.sh
runs it). Any window that cannot be shown ends the run with status 1, naming
it.

Environment: QV_BIN (the program), QV_BIN_BUILDTREE (the same program reading
its translations from the build tree, for the German picture), QV_STANDIN
(the client stand-in).
Argument: the folder the PNGs are written to.
"""
import os
import stat
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import qvdrive  # noqa: E402

# A screen of a common laptop's size: the windows as a user would see them.
SCREEN = (1280, 800)
qvdrive.session(*SCREEN)
pyatspi = qvdrive.pyatspi

# The README's images, each written once below; a run that misses one fails.
SHOTS = ["main-window.png", "log-pane.png", "add-dialog.png", "details-window.png",
         "details-history.png", "details-process.png", "statistics-window.png", "notes.png",
         "preferences.png", "shortcuts.png", "suspended.png", "preferences-computing.png",
         "attached.png", "engine-ended.png", "main-window-dark.png", "main-window-de.png",
         "computers.png", "computers-dialog.png", "computers-de-dark.png"]

STATS_TITLE = "quorvane statistics"
WINDOW_SIZE = dict(window_width=760, window_height=600, hostname_column_width=110,
                   account_column_width=170, state_column_width=100, units_column_width=50,
                   complete_column_width=80)


def demo_clients():
    """The demo's four stand-ins: a steady one, a fast one that finishes
    units every few seconds, one that crashes and waits out its restart delay,
    and one whose server is down."""
    s = qvdrive.standin
    return qvdrive.rc_file([
        {"host": "steady", "cmd": s("--speed", "0.5", "--account", "steady@example.org",
                                    "--seed", 1)},
        {"host": "fast", "cmd": s("--speed", "0.05", "--steps", "5", "--account",
                                  "fast@example.org", "--seed", 2)},
        {"host": "crashes", "cmd": s("--speed", "0.3", "--account", "crashes@example.org",
                                     "--exit-after", 4, "--exit-status", 1, "--seed", 3),
         "delay": 600},
        {"host": "server-down", "cmd": s("--server-down", "--account", "down@example.org",
                                         "--seed", 4)},
    ], **WINDOW_SIZE)


def trouble_clients(home):
    """Clients that end in every way the Note column tells apart."""
    segv = os.path.join(home, "segfaults")
    with open(segv, "w") as f:
        f.write("#!/bin/sh\necho 'SETI@home client.'\nsleep 1\nkill -SEGV $$\n")
    os.chmod(segv, stat.S_IRWXU)
    s = qvdrive.standin
    port = qvdrive.closed_port()
    return qvdrive.rc_file([
        {"host": "exits", "cmd": s("--speed", "0.3", "--account", "exits@example.org",
                                   "--exit-after", 2, "--exit-status", 3, "--seed", 5),
         "delay": 480},
        {"host": "segfaults", "cmd": segv, "delay": 900},
        {"host": "unreachable", "cmd": "ssh -o BatchMode=yes -o ConnectTimeout=5 -p %d "
                                       "127.0.0.1 setistart /usr/local/seti" % port,
         "delay": 600},
        {"host": "no-restart", "cmd": s("--speed", "0.3", "--account", "once@example.org",
                                        "--exit-after", 2, "--exit-status", 1, "--seed", 6),
         "autores": 0},
    ], **WINDOW_SIZE)


written = []


def shoot(qv, folder, name, win=None):
    """One PNG of a window (the main window unless given)."""
    path = os.path.join(folder, name)
    # The pointer out of the way: no tooltip and no hover in the picture.
    qvdrive.xdotool("mousemove", "--sync", SCREEN[0] - 1, SCREEN[1] - 1)
    qv.screenshot(path, win)
    if not os.path.getsize(path):
        raise qvdrive.DriveError("the screenshot %s is empty" % name)
    written.append(name)
    print("wrote", path)


def close(qv, title):
    """Closes a window of the program as a window manager would."""
    qv.window(title)
    qvdrive.close_by_window_manager(title)
    qv.wait_until(lambda: title not in [t for _, t in qv.windows()], 20,
                  "the window %r to close" % title, seen=qv.windows)


def details(qv, row, host):
    """Opens a client's details window from its row's pop-up menu."""
    qv.row_action(row, "Expand...")
    return qv.window("quorvane client: " + host)


def demo_scenes(folder):
    with qvdrive.Quorvane(rc=demo_clients()) as qv:
        qv.wait_rows(4)
        qv.press(" Start all ")
        qv.wait_cell(0, 2, "Working", timeout=30)
        qv.wait_cell(2, 2, "Crashed", timeout=30)
        qv.wait_cell(3, 2, "Waiting", timeout=30)
        # The fast client has finished a few units: its history has something to show.
        qv.wait_cell(1, 3, lambda t: t.isdigit() and int(t) >= 3, timeout=90)
        qv.wait_cell(0, 4, lambda t: 30 <= float(t.rstrip("%") or 0) <= 50, timeout=180)
        qv.click_row(0)
        shoot(qv, folder, "main-window.png")

        # The log pane's search bar, with its matches highlighted and counted.
        qv.click_row(1)
        qvdrive.click_at(*qvdrive.center(qv.find(lambda a: a.name == "Log")[0]))
        qvdrive.xdotool("key", "ctrl+f")
        qvdrive.xdotool("type", "--delay", "40", "unit")
        qv.wait_until(lambda: qv.find(lambda a: a.getRoleName() == "label"
                                      and " of " in (a.name or "")), 20, "the match count")
        shoot(qv, folder, "log-pane.png")
        qvdrive.xdotool("key", "Escape")

        win = details(qv, 0, "steady")
        shoot(qv, folder, "details-window.png", win)
        close(qv, "quorvane client: steady")

        win = details(qv, 1, "fast")
        qv.wait_until(lambda: qv.find(lambda a: a.name == "Units per day, last 30 days", win),
                      30, "the history chart")
        shoot(qv, folder, "details-history.png", win)
        close(qv, "quorvane client: fast")

        win = details(qv, 2, "crashes")
        shoot(qv, folder, "details-process.png", win)
        close(qv, "quorvane client: crashes")

        qv.press(" Statistics ")
        win = qv.window(STATS_TITLE)
        shoot(qv, folder, "statistics-window.png", win)
        close(qv, STATS_TITLE)

        qv.press(" Add client ")
        win = qv.window("Add Client")
        shoot(qv, folder, "add-dialog.png", win)
        qv.press("Cancel", win)

        qv.press(" Preferences ")
        win = qv.window("Preferences")
        shoot(qv, folder, "preferences.png", win)
        close(qv, "Preferences")

        qv.click_row(0)
        qvdrive.xdotool("key", "ctrl+question")
        win = qv.wait_until(lambda: next(iter(qv.find(
            lambda a: a.getRole() == pyatspi.ROLE_FRAME and a.name != "quorvane"
            and qvdrive.showing(a) and qv.find(lambda b: b.name == "Add a client", a))), None),
            20, "the shortcuts window", seen=qv.windows)
        shoot(qv, folder, "shortcuts.png", win)
        qvdrive.xdotool("key", "Escape")
        qv.exit(timeout=30)


def percent(text):
    """A Complete cell's number, in either language's decimal sign."""
    try:
        return float((text or "").rstrip("%").replace(",", "."))
    except ValueError:
        return 0.0


def themed_scenes(folder):
    """The main window on the demo's clients in Adwaita's dark variant, and
    in German: the steady client at work, the crashed one counting down, the
    one whose server is down waiting."""
    german = {"LANGUAGE": "de", "LANG": "de_DE.UTF-8", "LC_ALL": "de_DE.UTF-8"}
    scenes = (("main-window-dark.png", {"GTK_THEME": "Adwaita:dark"}, None,
               (" Start all ", " Exit ")),
              ("main-window-de.png", german, os.environ["QV_BIN_BUILDTREE"],
               (" Alle starten ", " Beenden ")))
    for name, env, binary, (start, leave) in scenes:
        with qvdrive.Quorvane(rc=demo_clients(), env=env, binary=binary) as qv:
            qv.wait_rows(4)
            qv.press(start)
            qv.wait_cell(2, 5, lambda t: bool(t), timeout=30)
            qv.wait_cell(3, 1, lambda t: bool(t), timeout=30)
            qv.wait_cell(0, 4, lambda t: 10 <= percent(t) <= 60, timeout=120)
            qv.click_row(0)
            shoot(qv, folder, name)
            qv.press(leave)
            qv.wait_exit(timeout=30)


def notes_scene(folder):
    home = qvdrive.tempfile.mkdtemp(prefix="qvshots-")
    try:
        with qvdrive.Quorvane(rc=trouble_clients(home), home=home) as qv:
            qv.wait_rows(4)
            qv.press(" Start all ")
            for row, want in ((0, "exit 3"), (1, "killed by SIGSEGV"), (2, "ssh failed"),
                              (3, "automatic restart off")):
                qv.wait_cell(row, 5, lambda t, w=want: w in (t or ""), timeout=40)
            shoot(qv, folder, "notes.png")
            qv.exit(timeout=30)
    finally:
        qvdrive.shutil.rmtree(home, ignore_errors=True)


def suspended_scene(folder):
    """Two clients suspended (one from its pop-up menu, one from the command
    line), one at work beside them."""
    s = qvdrive.standin
    rc = qvdrive.rc_file([
        {"host": "desk", "cmd": s("--speed", "0.4", "--account", "desk@example.org",
                                  "--seed", 7)},
        {"host": "laptop", "cmd": s("--speed", "0.4", "--account", "laptop@example.org",
                                    "--seed", 8)},
        {"host": "server", "cmd": s("--speed", "0.4", "--account", "server@example.org",
                                    "--seed", 9)},
    ], **WINDOW_SIZE)
    with qvdrive.Quorvane(rc=rc) as qv:
        qv.wait_rows(3)
        qv.press(" Start all ")
        for row in range(3):
            qv.wait_cell(row, 4, lambda t: float(t.rstrip("%") or 0) >= 5, timeout=90)
        qv.row_action(0, "Suspend")
        qvdrive.subprocess.run([qv.binary, "--suspend", "laptop"], env=qv.env, check=True,
                               capture_output=True, timeout=60)
        for row in (0, 1):
            qv.wait_cell(row, 2, "Suspended", timeout=30)
        qv.click_row(2)
        shoot(qv, folder, "suspended.png")

        # Preferences, scrolled down to the computing preferences.
        qv.press(" Preferences ")
        win = qv.window("Preferences")
        x, y = qvdrive.center(win)
        qvdrive.xdotool("mousemove", "--sync", x, y)
        for _ in range(15):
            qvdrive.xdotool("click", "5")
        qv.wait_until(lambda: any(qvdrive.showing(a) for a in qv.find(
            lambda a: a.name == "When to compute", win)), 20, "the computing preferences")
        shoot(qv, folder, "preferences-computing.png", win)
        qvdrive.xdotool("key", "Escape")
        qv.exit(timeout=30)


def engine_scene(folder):
    """A window attached to the engine that runs the clients without one,
    asking on Exit whether to end the engine; then the same window once the
    engine has ended."""
    home = qvdrive.tempfile.mkdtemp(prefix="qvshots-")
    s = qvdrive.standin
    with open(os.path.join(home, ".quorvanerc"), "w") as f:
        f.write(qvdrive.rc_file([
            {"host": "cellar", "cmd": s("--speed", "0.2", "--steps", 100, "--account",
                                        "cellar@example.org", "--seed", 10)},
            {"host": "attic", "cmd": s("--speed", "0.15", "--steps", 100, "--account",
                                       "attic@example.org", "--seed", 11)},
            {"host": "garage", "cmd": s("--speed", "0.25", "--steps", 100, "--account",
                                        "garage@example.org", "--seed", 12)},
        ], **WINDOW_SIZE))
    engine = qvdrive.Engine(home)
    engine.settings("[engine]\nstart=all\n")
    try:
        engine.start(timeout=30)
        with engine.view() as qv:
            qv.wait_rows(3)
            # At work on their units (a unit's download shows its progress too).
            qv.wait_until(lambda: all(r[2] == "Working" and float(r[4].rstrip("%") or 0) >= 10
                                      for r in qv.rows()), 120, "every client at work",
                          seen=qv.rows)
            qv.wait_log("This window is attached to the engine")
            qv.click_row(0)
            qv.press(" Exit ")
            qv.wait_until(lambda: qv.button("Close this window"), 20, "Exit's question")
            shoot(qv, folder, "attached.png")
            qv.press("Cancel")

            status = engine.stop()
            if status != 0:
                raise qvdrive.DriveError("the engine ended with status %d" % status)
            qv.wait_log("The engine has ended")
            for row in range(3):
                qv.wait_cell(row, 2, "Stopped", timeout=30)
            qv.click_row(0)
            shoot(qv, folder, "engine-ended.png")
            qv.press(" Exit ")
            qv.wait_exit(timeout=30)
    finally:
        engine.stop()
        qvdrive.shutil.rmtree(home, ignore_errors=True)


class Computer:
    """Another computer as the fleet's window reaches it: a HOME, a private
    session bus and an engine running its stand-ins."""

    def __init__(self, root, name, clients):
        self.name = name
        self.home = os.path.join(root, name)
        os.makedirs(self.home)
        self.bus = qvdrive.subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdin=qvdrive.subprocess.DEVNULL, stdout=qvdrive.subprocess.PIPE,
            stderr=qvdrive.subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        with open(os.path.join(self.home, ".quorvanerc"), "w") as f:
            f.write(qvdrive.rc_file(clients))
        self.engine = qvdrive.Engine(self.home, {"DBUS_SESSION_BUS_ADDRESS": self.address})
        self.engine.settings("[engine]\nstart=all\n")
        self.engine.start(timeout=30)

    def close(self):
        self.engine.stop()
        self.bus.terminate()
        self.bus.wait(10)


def route_script(root, computers):
    """A QUORVANE_RSH that stands in for ssh: it takes the destination after
    ssh's options and runs the remote command in that computer's HOME, on
    its bus."""
    path = os.path.join(root, "rsh")
    bindir = os.path.join(root, "bin")
    os.makedirs(bindir)
    os.symlink(os.environ["QV_BIN"], os.path.join(bindir, "quorvane"))
    with open(path, "w") as f:
        f.write("#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in\n"
                "    -T) shift ;;\n    -o) shift 2 ;;\n    *) break ;;\n  esac\ndone\n"
                "dest=$1; shift\ncase \"$dest\" in\n")
        for c in computers:
            f.write("  %s) export HOME='%s' DBUS_SESSION_BUS_ADDRESS='%s' ;;\n"
                    % (c.name, c.home, c.address))
        f.write("  *) echo \"ssh: Could not resolve hostname $dest\" >&2; exit 255 ;;\nesac\n"
                "export XDG_CONFIG_HOME=\"$HOME/.config\" XDG_DATA_HOME=\"$HOME/.local/share\" "
                "XDG_STATE_HOME=\"$HOME/.local/state\" PATH='%s':\"$PATH\"\n"
                "unset XDG_RUNTIME_DIR\nexec \"$@\"\n" % bindir)
    os.chmod(path, stat.S_IRWXU)
    return path


def fleet_scene(folder):
    """One window over three computers besides its own: each computer's
    engine reached through a stand-in for ssh, their clients in one list
    with the Computer column (in German in the dark variant first); then one
    computer's connection lost, and the Computers dialog."""
    root = qvdrive.tempfile.mkdtemp(prefix="qvshots-")
    s = qvdrive.standin
    computers = []
    try:
        for name, seed, clients in (("cellar", 20, 2), ("attic", 22, 1), ("lab", 24, 2)):
            computers.append(Computer(root, name, [
                ("%s-%d" % (name, i + 1),
                 s("--speed", "0.2", "--steps", 100, "--account", "%s@example.org" % name,
                   "--seed", seed + i)) for i in range(clients)]))
        rsh = route_script(root, computers)
        own = qvdrive.rc_file([("desk", s("--speed", "0.2", "--steps", 100, "--account",
                                          "desk@example.org", "--seed", 30))],
                              **dict(WINDOW_SIZE, window_width=1000))
        german = {"LANGUAGE": "de", "LANG": "de_DE.UTF-8", "LC_ALL": "de_DE.UTF-8",
                  "GTK_THEME": "Adwaita:dark"}
        scenes = ((german, os.environ["QV_BIN_BUILDTREE"], " Alle starten ", None, " Beenden "),
                  (None, None, " Start all ", "Computers", " Exit "))
        for env, binary, start, dialog, leave in scenes:
            home = os.path.join(root, "window-%d" % len(written))
            os.makedirs(os.path.join(home, ".config", "quorvane"))
            with open(os.path.join(home, ".config", "quorvane", "settings.ini"), "w") as f:
                f.write("[computers]\n" + "".join("%s=%s\n" % (c.name, c.name)
                                                  for c in computers))
            extra = dict(env or {}, QUORVANE_RSH=rsh)
            with qvdrive.Quorvane(rc=own, home=home, env=extra, binary=binary) as qv:
                qv.wait_rows(6, timeout=60)
                qv.press(start)
                # Over several computers Start all asks first.
                answer = qv.wait_until(lambda: [b for b in qv.find(
                    lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == start.strip()
                    and qvdrive.showing(a))], 20, "Start all's question")[0]
                answer.queryAction().doAction(0)
                qv.wait_until(lambda: all(r[3] in ("Working", "Arbeitet") for r in qv.rows()),
                              120, "every client at work", seen=qv.rows)
                qv.wait_until(lambda: percent(qv.rows()[0][5]) >= 5, 120, "the local client's "
                              "progress", seen=qv.rows)
                qv.click_row(0)
                if dialog:
                    # lab's bus goes away: its rows keep their last state, greyed,
                    # and say since when and when the next try comes.
                    computers[-1].bus.terminate()
                    qv.wait_until(lambda: all("connection lost" in r[6] for r in qv.rows()
                                              if r[0] == "lab"), 60, "lab's rows lost",
                                  seen=qv.rows)
                    time.sleep(12)  # the Note counts since when
                    shoot(qv, folder, "computers.png")
                    qv.press(" Computers… ")
                    shoot(qv, folder, "computers-dialog.png", qv.window(dialog))
                    qvdrive.xdotool("key", "Escape")
                else:
                    shoot(qv, folder, "computers-de-dark.png")
                qv.press(leave)
                qv.wait_exit(timeout=30)
    finally:
        for c in computers:
            c.close()
        qvdrive.shutil.rmtree(root, ignore_errors=True)


def main():
    folder = os.path.abspath(sys.argv[1])
    os.makedirs(folder, exist_ok=True)
    try:
        demo_scenes(folder)
        themed_scenes(folder)
        notes_scene(folder)
        suspended_scene(folder)
        engine_scene(folder)
        fleet_scene(folder)
    except Exception:
        traceback.print_exc()
        print("screenshots: a window could not be shown", file=sys.stderr)
        return 1
    missing = [n for n in SHOTS if n not in written]
    if missing:
        print("screenshots: not written: %s" % ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
