"""Drives the real quorvane window as a person would, for end-to-end tests.

A test script calls ``qvdrive.session()`` first: it re-runs the script inside a
private X server (Xvfb on a free display) and D-Bus session (dbus-run-session)
with the accessibility bus running, so that the widgets can be read through AT-SPI and
clicked with xdotool. Then it starts the program with its own HOME and
run-control file and works the window:

    import qvdrive
    qvdrive.session()
    with qvdrive.Quorvane(rc=qvdrive.rc_file(clients)) as qv:
        qv.wait_rows(3)
        qv.right_click_row(1)
        qv.choose("Start")
        qv.wait_cell(1, 2, "Working")
        status, out = qv.exit()

Everything that waits polls with a timeout and fails with a message that
says what it waited for and what it saw last (DriveError).

The benchmarks under bench/ drive the program with it too; ping(),
pings_until() and Pinger (from a second process) measure how long the
window takes to answer.

Environment: QV_BIN (the program), QV_STANDIN (the client stand-in).
Runs on the system python (/usr/bin/python3), which has pyatspi.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

_SESSION_MARK = "QV_DRIVE_SESSION"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_TIMEOUT = 20.0
pyatspi = None  # imported once the session's buses exist


class DriveError(AssertionError):
    """A wait timed out or the window is not as expected."""


class ProgramEnded(DriveError):
    """The program ended while a test waited on its window."""


# ------------------------------------------------------------------ session


def session(width=1280, height=1024):
    """Makes sure this script runs in a private X server, D-Bus session and
    accessibility bus; re-runs the script inside them if it does not yet."""
    global pyatspi
    if os.environ.get(_SESSION_MARK) != "1":
        display, xvfb_pid = _start_x_server(width, height)
        env = dict(os.environ, **{_SESSION_MARK: "1", "DISPLAY": display,
                                  "QV_DRIVE_XVFB_PID": str(xvfb_pid)})
        env.pop("XAUTHORITY", None)
        argv = ["dbus-run-session", "--", sys.executable] + sys.argv
        sys.stdout.flush()
        sys.stderr.flush()
        os.execvpe(argv[0], argv, env)
    import atexit
    if os.environ.get("QV_DRIVE_XVFB_PID"):
        atexit.register(_end_pid, int(os.environ["QV_DRIVE_XVFB_PID"]))
    os.environ["NO_AT_BRIDGE"] = "0"
    os.environ["GTK_MODULES"] = "gail:atk-bridge"
    os.environ["GDK_BACKEND"] = "x11"
    os.environ.pop("WAYLAND_DISPLAY", None)
    _start_accessibility_bus()
    import pyatspi as _pyatspi  # noqa: E402  (needs the buses above)
    pyatspi = _pyatspi


def join_session():
    """For a second process that a script started inside its session (one that
    pings the window while the script works it): uses the session's buses as
    they are."""
    global pyatspi
    if os.environ.get(_SESSION_MARK) != "1":
        raise DriveError("join_session() outside a session: call session() first")
    import pyatspi as _pyatspi  # noqa: E402  (the session's buses)
    pyatspi = _pyatspi


def _start_x_server(width, height):
    """Starts Xvfb on a display number it picks itself (no race with other
    servers on the machine); returns (":N", its pid)."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                             "%dx%dx24" % (width, height), "-nolisten", "tcp", "-noreset"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip().isdigit():
        proc.kill()
        raise DriveError("Xvfb did not start (said %r)" % number)
    return ":" + number.decode().strip(), proc.pid


def _end_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        pass


def _start_accessibility_bus():
    launcher = "/usr/libexec/at-spi-bus-launcher"
    proc = subprocess.Popen([launcher, "--launch-immediately"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    # It lives until the session's D-Bus goes away; make sure it ends with us.
    import atexit
    atexit.register(_end_process, proc)
    wait_until(lambda: _bus_has("org.a11y.Bus"), 10, "the accessibility bus")


def _bus_has(name):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:" + name], capture_output=True, text=True)
    return "boolean true" in r.stdout


def _end_process(proc, timeout=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def screenshot(path):
    """Saves the whole screen as a PNG."""
    subprocess.run(["import", "-window", "root", path], check=True)


def notification_daemon():
    """Starts a mock notification service (python-dbusmock's
    notification_daemon template) on the session bus, which records every
    Notify call; returns its process, for the caller to end."""
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template",
                             "notification_daemon"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_until(lambda: _bus_has("org.freedesktop.Notifications"), 20,
               "the mock notification daemon")
    return proc


def notification_mock():
    """The mock notification service's control interface."""
    import dbus
    obj = dbus.SessionBus().get_object("org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications")
    return dbus.Interface(obj, "org.freedesktop.DBus.Mock")


def notifications():
    """(summary, body) of every Notify call the mock service has had so far."""
    return [(str(c[2][3]), str(c[2][4])) for c in notification_mock().GetCalls()
            if c[1] == "Notify"]


def use_build_tree(build=None):
    """For a benchmark run by hand: unless QV_BIN and QV_STANDIN are set, they
    name the programs of a build folder (default: build/ of this checkout).
    Call it before session(), which passes the environment on."""
    build = build or os.path.join(SOURCE_DIR, "build")
    os.environ.setdefault("QV_BIN", os.path.join(build, "quorvane"))
    os.environ.setdefault("QV_STANDIN", os.path.join(build, "tools", "quorvane-standin"))
    # The programs run from folders of their own: a path given relative to
    # where the benchmark was started is made whole first.
    for name in ("QV_BIN", "QV_STANDIN"):
        os.environ[name] = os.path.abspath(os.environ[name])


def load_average():
    """The machine's load average over the last minute, as /proc gives it."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


# ------------------------------------------------------------------ waiting


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, what="a condition", seen=None, every=0.05):
    """Polls predicate until it returns a true value, which is returned.
    On timeout raises DriveError naming `what` and, if given, `seen()`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except ProgramEnded:
            raise
        except Exception as e:  # the tree changes under us: try again
            last_error = e
        if time.monotonic() >= deadline:
            msg = "timed out after %.1f s waiting for %s" % (timeout, what)
            if seen is not None:
                try:
                    msg += "\n  last seen: %r" % (seen(),)
                except Exception as e:
                    msg += "\n  (could not read what was seen: %s)" % e
            if last_error is not None:
                msg += "\n  last error: %r" % (last_error,)
            raise DriveError(msg)
        time.sleep(every)


# ------------------------------------------------------------------ helpers


def standin(*args):
    """A client command line that runs the stand-in with these options."""
    exe = os.environ.get("QV_STANDIN")
    if not exe:
        raise DriveError("QV_STANDIN is not set")
    return " ".join([exe] + [str(a) for a in args])


def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rc_file(clients, **globals_):
    """Run-control file text. clients: list of (host, command) or dicts with
    host, cmd and optional autores, delay, remove_work; globals_: e.g.
    window_width=700."""
    lines = ["%s=%d" % (k, v) for k, v in globals_.items()]
    for c in clients:
        if not isinstance(c, dict):
            c = {"host": c[0], "cmd": c[1]}
        lines.append("[%s]" % c["host"])
        lines.append("  seticmd=%s" % c["cmd"])
        for key in ("autores", "delay", "remove_work"):
            if key in c:
                lines.append("  %s=%d" % (key, c[key]))
    return "\n".join(lines) + "\n"


def child_pids(pid):
    """Process ids whose parent is pid (from /proc)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return sorted(out)


def client_pid_of(parent, account):
    """The child of `parent` whose command line names this account, or None."""
    for pid in child_pids(parent):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if account.encode() in f.read():
                    return pid
        except OSError:
            continue
    return None


def proc_state(pid):
    """The state letter of a process in /proc ("T" while stopped), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def alive(pid):
    """True while pid exists and is not a zombie."""
    return proc_state(pid) not in (None, "Z")


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def click_at(x, y, button=1):
    """A real pointer click at a screen point."""
    xdotool("mousemove", "--sync", int(x), int(y))
    xdotool("click", button)


def close_by_window_manager(title):
    """Asks the window titled `title` to close the way a window manager does:
    a WM_DELETE_WINDOW message (the test's X server runs no window manager)."""
    ids = subprocess.run(["xdotool", "search", "--name", "^%s$" % title],
                         capture_output=True, text=True).stdout.split()
    if not ids:
        raise DriveError("no X window titled %r" % title)
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x.XOpenDisplay(None)
    try:
        for wid in ids:
            ev = Event()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = int(wid)
            ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.xclient.format = 32
            ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            ev.xclient.data[1] = 0  # CurrentTime
            x.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)


def center(acc):
    """The screen point at the middle of an accessible."""
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if e.width <= 0 or e.height <= 0:
        raise DriveError("%s %r has no place on the screen" % (acc.getRoleName(), acc.name))
    return e.x + e.width // 2, e.y + e.height // 2


def find_all(root, pred, skip_tables=True):
    """Every accessible under root (root included) for which pred holds.
    Table cells are not descended into unless skip_tables is False."""
    found = []
    stack = [root]
    while stack:
        acc = stack.pop()
        if acc is None:
            continue
        try:
            if pred(acc):
                found.append(acc)
            if skip_tables and acc.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE):
                continue
            stack.extend(reversed([acc.getChildAtIndex(i) for i in range(acc.childCount)]))
        except Exception:
            continue  # gone while we looked
    return found


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


def app_of(pid):
    """The accessible application of process pid, or None."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        try:
            if a is not None and a.get_process_id() == pid:
                return a
        except Exception:
            continue
    return None


def main_window_of(app):
    """quorvane's main window (the frame titled "quorvane", or in a view
    "quorvane — " and the engine it shows) in its accessible application, or
    None."""
    if app is None:
        return None
    wins = find_all(app, lambda a: a.getRole() == pyatspi.ROLE_FRAME and
                    (a.name == "quorvane" or a.name.startswith("quorvane \u2014 ")))
    return wins[0] if wins else None


# ------------------------------------------------------------------ answer time

PING_PERIOD = 0.020


def ping(acc):
    """One round trip to the program's main loop: asks for acc's place on the
    screen through the accessibility bus, which the program answers from its
    main loop. Returns its duration in seconds, how long a user would have
    waited for the window at that moment. A round trip that failed (the
    bridge gave up waiting) counts for as long as it waited and is said on
    standard output."""
    t0 = time.monotonic()
    try:
        acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception as e:
        print("# a round trip failed after %.1f s: %s" % (time.monotonic() - t0, e), flush=True)
    return time.monotonic() - t0


def pings_until(acc, stop, period=PING_PERIOD, each=None):
    """Round trips to acc every `period` seconds until stop() holds; returns
    their durations. each(start, seconds), if given, hears of every round
    trip as it ends (start: its time.monotonic())."""
    times = []
    while not stop():
        t0 = time.monotonic()
        seconds = ping(acc)
        times.append(seconds)
        if each is not None:
            each(t0, seconds)
        time.sleep(max(0.0, period - (time.monotonic() - t0)))
    return times


class Pinger:
    """A second process that pings the main window of process `pid` every
    PING_PERIOD until stopped: what a user waiting on the window would have
    felt while this script drives it (the script's own calls through the
    accessibility bus would wait in line with the pings). Started inside a
    session; writes its samples to `path`."""

    def __init__(self, pid, path, timeout=60):
        self.path = path
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--ping",
                                      str(pid), path])
        try:
            wait_until(self._ready, timeout, "the pinger on process %d" % pid)
        except BaseException:
            self.kill()
            raise

    def _ready(self):
        if self.proc.poll() is not None:
            raise DriveError("the pinger ended with status %d" % self.proc.returncode)
        if not os.path.exists(self.path):
            return False
        with open(self.path) as f:
            return f.read(6) == "ready\n"

    def stop(self):
        """Ends the pings; returns them as (start, seconds), start on
        time.monotonic() (the same clock in every process)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
        with open(self.path) as f:
            lines = f.read().splitlines()[1:]
        return [(float(a), float(d)) for a, d in (line.split() for line in lines if line)]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def _ping_main(pid, path):
    """The pinger's own process (Pinger): round trips until SIGTERM."""
    join_session()
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    win = wait_until(lambda: main_window_of(app_of(pid)), 60,
                     "the main window of process %d" % pid, every=0.1)
    with open(path, "w") as f:
        f.write("ready\n")
        f.flush()

        def record(start, seconds):
            f.write("%.6f %.6f\n" % (start, seconds))
            f.flush()

        pings_until(win, lambda: stop, each=record)


# ------------------------------------------------------------------ the program


class Quorvane:
    """One run of quorvane with its own HOME (a fresh temporary folder unless
    given) and, if rc is given, that run-control file text."""

    def __init__(self, rc=None, home=None, args=(), env=None, binary=None, pass_fds=()):
        self.binary = binary or os.environ.get("QV_BIN")
        if not self.binary:
            raise DriveError("QV_BIN is not set")
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="qvdrive-")
        self.rc_path = os.path.join(self.home, ".quorvanerc")
        if rc is not None:
            with open(self.rc_path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(rc)
            os.chmod(self.rc_path, 0o600)
        self.args = list(args)
        self.pass_fds = tuple(pass_fds)  # descriptors the program inherits, as from a launcher
        # Settings and lasting data in the run's own HOME too, never the user's.
        # A test may still name folders of its own (env wins).
        self.env = dict(os.environ, HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        self.env.update(env or {})
        self.proc = None
        self.status = None
        self._out = []
        self._err = []
        self._app = None

    # -- start and stop

    def start(self, timeout=DEFAULT_TIMEOUT):
        """Starts the program and waits until its main window can be read."""
        self.proc = subprocess.Popen([self.binary] + self.args, env=self.env, cwd=self.home,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=self.pass_fds)
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            threading.Thread(target=self._collect, args=(stream, sink), daemon=True).start()
        self.wait_until(lambda: self.table() is not None, timeout, "the main window's list")
        return self

    @staticmethod
    def _collect(stream, sink):
        for chunk in iter(lambda: stream.read1(65536), b""):
            sink.append(chunk)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stdout(self):
        """Everything the program printed on standard output so far."""
        return b"".join(self._out).decode("utf-8", "replace")

    def stderr(self):
        return b"".join(self._err).decode("utf-8", "replace")

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end; returns (exit status, stdout)."""
        try:
            self.status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise DriveError("quorvane did not exit within %.1f s" % timeout)
        time.sleep(0.1)  # let the readers take the last output
        return self.status, self.stdout()

    def exit(self, timeout=DEFAULT_TIMEOUT):
        """Presses " Exit " and waits for the program to end."""
        self.press(" Exit ")
        return self.wait_exit(timeout)

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def kill(self):
        """Ends the program and every client it started, whatever their state."""
        if self.proc is None:
            return
        kids = child_pids(self.proc.pid)
        if self.running():
            self.proc.kill()
            self.proc.wait()
        for k in kids:
            try:
                os.kill(k, signal.SIGKILL)
            except OSError:
                pass

    def __enter__(self):
        if self.proc is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.kill()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        return False

    def screenshot(self, path, window=None):
        """Saves a PNG of the main window (or of another window accessible)."""
        win = window or self.main_window()
        e = win.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["import", "-window", "root", "-crop",
                        "%dx%d+%d+%d" % (e.width, e.height, e.x, e.y), "+repage", path],
                       check=True)

    def rc_text(self):
        """The run-control file as it is now."""
        with open(self.rc_path) as f:
            return f.read()

    def clients(self):
        """Process ids of the program's running children (its clients)."""
        return child_pids(self.proc.pid)

    def client_pid(self, account):
        """The running client whose command line names this account, or None."""
        return client_pid_of(self.pid, account)

    # -- the accessibility tree

    def app(self):
        """The program's accessible application, found by process id."""
        if self._app is None:
            self._app = app_of(self.proc.pid)
        return self._app

    def find(self, pred, root=None):
        app = root or self.app()
        return find_all(app, pred) if app is not None else []

    def main_window(self):
        return main_window_of(self.app())

    def windows(self):
        """The program's top-level windows: (role name, title) pairs."""
        app = self.app()
        out = []
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None:
                out.append((w.getRoleName(), w.name))
        return out

    def window(self, title, timeout=DEFAULT_TIMEOUT):
        """Waits for a showing top-level window (or dialog) with this title."""

        def look():
            app = self.app()
            for i in range(app.childCount):
                w = app.getChildAtIndex(i)
                if w is not None and w.name == title and showing(w):
                    return w
            return None

        return self.wait_until(look, timeout, "a window titled %r" % title, seen=self.windows)

    def table(self):
        win = self.main_window()
        if win is None:
            return None
        t = find_all(win, lambda a: a.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE)
                     and a.name != "Log")
        return t[0] if t else None

    def columns(self):
        """The list's column titles."""
        t = self.table().queryTable()
        return [t.getColumnDescription(c) for c in range(t.nColumns)]

    def rows(self):
        """The list's cells, row by row: a list of lists of texts."""
        table = self.table()
        if table is None:
            return []
        t = table.queryTable()
        return [[t.getAccessibleAt(r, c).name for c in range(t.nColumns)] for r in range(t.nRows)]

    def cell(self, row, col):
        return self.table().queryTable().getAccessibleAt(row, col)

    def log(self):
        """The log pane's whole text: its rows as shown, each ending with a
        line end."""
        win = self.main_window()
        views = find_all(win, lambda a: a.getRole() in (pyatspi.ROLE_TABLE,
                                                        pyatspi.ROLE_TREE_TABLE)
                         and a.name == "Log")
        if not views:
            raise DriveError("no log pane in the main window")
        t = views[0].queryTable()
        return "".join(t.getAccessibleAt(r, 0).name + "\n" for r in range(t.nRows))

    def button(self, label, root=None):
        """The showing push button with this label (exact, else stripped)."""
        buttons = self.find(lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and showing(a),
                            root)
        for want in (lambda n: n == label, lambda n: n.strip() == label.strip()):
            for b in buttons:
                if want(b.name):
                    return b
        raise DriveError("no button %r; buttons: %r" % (label, [b.name for b in buttons]))

    # -- acting

    def press(self, label, root=None):
        """Presses a button by its label through its accessible action."""
        self.button(label, root).queryAction().doAction(0)

    def click(self, label, root=None, button=1):
        """Clicks a button by its label with the real pointer."""
        click_at(*center(self.button(label, root)), button=button)

    def click_row(self, row, col=0, button=1):
        """A real click on a list cell."""
        self.wait_rows_at_least(row + 1)
        click_at(*center(self.cell(row, col)), button=button)

    def right_click_row(self, row, col=0):
        """A real press of the third button on a list row: opens its menu."""
        self.click_row(row, col, button=3)

    def menu_item(self, label, timeout=DEFAULT_TIMEOUT):
        """Waits for a showing menu item with this label."""

        def look():
            items = self.find(lambda a: a.getRole() == pyatspi.ROLE_MENU_ITEM and a.name == label
                              and showing(a))
            return items[0] if items else None

        return self.wait_until(look, timeout, "menu item %r" % label)

    def choose(self, label, timeout=DEFAULT_TIMEOUT):
        """Clicks the pop-up menu's item with this label, with the real pointer."""
        item = self.menu_item(label, timeout)
        click_at(*center(item))
        self.wait_until(lambda: not showing(item), timeout, "the menu to close")

    def row_action(self, row, label):
        """Right-clicks a row and chooses a menu item: Edit..., Expand...,
        Start, Stop, Restart or Remove."""
        self.right_click_row(row)
        self.choose(label)

    # -- waiting on the window

    def wait_until(self, predicate, timeout=DEFAULT_TIMEOUT, what="a condition", seen=None):
        """wait_until that also fails at once if the program has ended."""

        def check():
            if not self.running():
                raise ProgramEnded("quorvane ended (status %s) while waiting for %s\nstdout:\n%s"
                                   "\nstderr:\n%s" % (self.proc.poll(), what,
                                                      self.stdout()[-3000:], self.stderr()[-3000:]))
            return predicate()

        return wait_until(check, timeout, what, seen)

    def wait_rows(self, n, timeout=DEFAULT_TIMEOUT):
        """Waits until the list has exactly n rows; returns them."""
        def look():
            r = self.rows()
            return (r,) if len(r) == n else None

        return self.wait_until(look, timeout, "%d rows in the list" % n, seen=self.rows)[0]

    def wait_rows_at_least(self, n, timeout=DEFAULT_TIMEOUT):
        return self.wait_until(lambda: len(self.rows()) >= n, timeout,
                               "at least %d rows in the list" % n, seen=self.rows)

    def wait_cell(self, row, col, want, timeout=DEFAULT_TIMEOUT):
        """Waits until a cell holds `want` (a text, or a predicate on the
        text); returns the text."""
        ok = want if callable(want) else (lambda text: text == want)

        def look():
            r = self.rows()
            if row < len(r) and ok(r[row][col]):
                return r[row][col] or True
            return None

        return self.wait_until(look, timeout, "cell (%d, %d) to be %r" % (row, col, want),
                               seen=self.rows)

    def wait_log(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits until the log pane contains `text`."""
        return self.wait_until(lambda: text in self.log(), timeout, "%r in the log" % text,
                               seen=lambda: self.log()[-2000:])


class Engine:
    """`quorvane --headless` in a HOME of its own, without a display; env
    adds to (or overrides) its environment, e.g. another session bus."""

    def __init__(self, home, env=None):
        self.home = home
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_STATE_HOME=os.path.join(home, ".local", "state"))
        self.env.pop("DISPLAY", None)
        self.env.update(env or {})
        self.proc = None

    def start(self, timeout=DEFAULT_TIMEOUT):
        """Starts it; returns once it answers on the bus."""
        with open(os.path.join(self.home, "engine.out"), "ab") as out:
            self.proc = subprocess.Popen([os.environ["QV_BIN"], "--headless"], env=self.env,
                                         cwd=self.home, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        wait_until(lambda: self.cli("--status")[0] == 0, timeout, "the engine on the bus")
        return self

    def stop(self, timeout=60):
        """SIGTERM (the engine stops its clients and ends), SIGKILL if it
        does not end in time; returns its exit status."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc is not None else None

    def cli(self, *args):
        """The command line run against it: (status, stdout, stderr)."""
        r = subprocess.run([os.environ["QV_BIN"]] + list(args), env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def states(self):
        """Each client's state as --status --json gives it; None without an
        engine."""
        status, out, _ = self.cli("--status", "--json")
        return [c["state"] for c in json.loads(out)] if status == 0 else None

    def clients(self):
        return child_pids(self.proc.pid)

    def client_pid(self, account):
        return client_pid_of(self.proc.pid, account)

    def windows(self):
        """The windows the engine opened itself: this program without
        arguments in the engine's HOME (spawned apart from the engine, they
        are not its children)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")[:-1]
                if len(argv) != 1 or os.path.basename(argv[0]) != b"quorvane":
                    continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if b"HOME=" + self.home.encode() in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def settings(self, text):
        """Writes its settings.ini."""
        d = os.path.join(self.home, ".config", "quorvane")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "settings.ini"), "w") as f:
            f.write(text)

    def view(self, env=None):
        """A window started in the engine's HOME (on the display): it
        attaches."""
        extra = {"XDG_STATE_HOME": self.env["XDG_STATE_HOME"]}
        extra.update(env or {})
        qv = Quorvane(home=self.home, env=extra)
        qv.start()
        return qv


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "--ping":
    _ping_main(int(sys.argv[2]), sys.argv[3])
