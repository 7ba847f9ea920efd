"""Writes that fail say so once, are kept and are tried again.

The headless engine (with -g, so that every line of its client's output is a
log entry) runs with HOME and its XDG folders on a small file system that is
then filled: during the heavy output and two clients added meanwhile, each
failure (the log file, the run-control file, the settings) is said once,
--status says what is not saved, and once space returns the clients added
are in ~/.quorvanerc, the log file is written again (said once), every line
of it reads back (nothing glued) and the count of entries it lost, if any,
is said. A run-control file on a read-only file system: the same once it is
writable again. A log file that is /dev/full: said once, in --status, and in
the bar of a window attached to the engine.

Needs to mount file systems (root): skips otherwise.
"""
import errno
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()
import dbus  # noqa: E402  (needs the session bus above)

ENGINE_PATH = "/org/quorvane/Quorvane"
ENGINE_IFACE = "org.quorvane.Quorvane.Engine"
# Longer than the timer that tries a failed save again.
RETRY_WAIT = 50
ENTRY = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\t[^\t]+\t(-|\d+)\t[^\t]*\t[^\t]*$")
MARK = re.compile(r"^#(start|end)\t[^\t]+\t\d+$")


def mount(*args):
    return subprocess.run(["mount"] + list(args), capture_output=True).returncode == 0


def can_mount():
    d = tempfile.mkdtemp(prefix="qv-mount-")
    ok = mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", d)
    if ok:
        subprocess.run(["umount", d])
    os.rmdir(d)
    return ok


def engine_call(method, *args):
    obj = dbus.SessionBus().get_object("org.quorvane.Quorvane", ENGINE_PATH)
    return getattr(dbus.Interface(obj, ENGINE_IFACE), method)(*args)


def add_client(host):
    serial = engine_call("Add", dbus.Dictionary(
        {"host": host, "cmd": qvdrive.standin("--speed", "0.2")}, signature="sv"), dbus.Int32(-1))
    assert int(serial) > 0, (host, serial)


def start_engine(home, out_path, *args):
    """The engine, its standard output (its log entries) kept outside HOME."""
    eng = qvdrive.Engine(home)
    with open(out_path, "ab") as out:
        eng.proc = subprocess.Popen([os.environ["QV_BIN"], "--headless"] + list(args),
                                    env=eng.env, cwd="/", stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
    qvdrive.wait_until(lambda: eng.cli("--status")[0] == 0, 20, "the engine on the bus")
    return eng


def program_note(eng):
    """The line --status prints after the clients, or ''."""
    status, out, _ = eng.cli("--status")
    assert status == 0, (status, out)
    last = out.rstrip("\n").split("\n")[-1]
    return last if last.startswith("quorvane: ") else ""


def fill(folder):
    """Fills the file system of `folder`; returns the file that fills it."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (65536, 4096, 512, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
    return path


def count(text, part):
    return text.count(part)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def full_disk(out_dir):
    home = tempfile.mkdtemp(prefix="qv-full-")
    assert mount("-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", home)
    out_path = os.path.join(out_dir, "full.out")
    eng = None
    try:
        with open(os.path.join(home, ".quorvanerc"), "w") as f:
            f.write(qvdrive.rc_file([("alpha", qvdrive.standin("--speed", "0.002"))]))
        eng = start_engine(home, out_path, "-g")
        assert eng.cli("--start", "alpha")[0] == 0
        filler = fill(home)
        time.sleep(1)  # heavy output meets the full disk
        add_client("beta")
        add_client("gamma")
        note = qvdrive.wait_until(
            lambda: "log file not written" in program_note(eng) and program_note(eng), 20,
            "--status saying what is not saved", seen=lambda: program_note(eng))
        assert note == "quorvane: changes not saved: disk full · log file not written: disk full", \
            note
        status, out, err = eng.cli("--status", "--json")
        assert status == 0 and out.startswith("[") and out.rstrip().endswith("]"), out
        assert "quorvane: changes not saved: disk full" in err, err
        time.sleep(3)  # more output while the disk stays full

        # Space returns once the output is over (the log would fill it again).
        assert eng.cli("--stop", "alpha")[0] == 0
        os.remove(filler)
        rc = os.path.join(home, ".quorvanerc")
        qvdrive.wait_until(lambda: "[beta]" in read(rc) and "[gamma]" in read(rc), RETRY_WAIT,
                           "the clients added while the disk was full, in the run-control file")
        qvdrive.wait_until(lambda: program_note(eng) == "", RETRY_WAIT,
                           "everything saved again", seen=lambda: program_note(eng))
        assert eng.stop() == 0
        said = read(out_path)
        for part in ("Couldn't open %s!" % rc, "Couldn't save settings", "cannot be written",
                     "is written again", "The clients are saved in", "The settings are saved in"):
            assert count(said, part) == 1, (part, count(said, part))
        assert count(said, "Couldn't keep which clients run") <= 1
        assert count(said, "The log file lost ") <= 1
        lost = re.search(r"The log file lost (\d+) entr", said)
        assert lost is None or int(lost.group(1)) > 0

        # Every line of the log files reads back: nothing glued, nothing cut.
        files = sorted(glob.glob(os.path.join(home, ".local", "state", "quorvane", "quorvane.log*")))
        assert files, "no log file"
        for path in files:
            for n, line in enumerate(read(path).split("\n")[:-1], 1):
                assert ENTRY.match(line) or MARK.match(line), (path, n, line[:300])
        text = "".join(read(p) for p in files)
        for part in ("cannot be written", "is written again"):
            assert part in text, part
        status, out, _ = eng.cli("--log")
        assert status == 0 and "is written again" in out, out[-2000:]
        assert "=idle" in read(os.path.join(home, ".config", "quorvane", "settings.ini"))
    finally:
        if eng is not None and eng.proc.poll() is None:
            eng.proc.kill()
            eng.proc.wait()
        subprocess.run(["umount", "-l", home])
        shutil.rmtree(home, ignore_errors=True)


def read_only_rc(out_dir):
    home = tempfile.mkdtemp(prefix="qv-rorc-")
    rcdir = tempfile.mkdtemp(prefix="qv-rorc-files-")
    assert mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", rcdir)
    out_path = os.path.join(out_dir, "rorc.out")
    eng = None
    try:
        rc = os.path.join(rcdir, "rc")
        with open(rc, "w") as f:
            f.write(qvdrive.rc_file([("alpha", qvdrive.standin("--speed", "0.2"))]))
        os.symlink(rc, os.path.join(home, ".quorvanerc"))
        assert mount("-o", "remount,ro", rcdir)
        eng = start_engine(home, out_path)
        add_client("beta")
        add_client("gamma")
        assert program_note(eng) == "quorvane: changes not saved: read-only file system", \
            program_note(eng)
        assert mount("-o", "remount,rw", rcdir)
        qvdrive.wait_until(lambda: "[beta]" in read(rc) and "[gamma]" in read(rc), RETRY_WAIT,
                           "the clients added while the file was read-only, in it")
        assert program_note(eng) == ""
        assert os.path.islink(os.path.join(home, ".quorvanerc"))
        assert eng.stop() == 0
        said = read(out_path)
        assert count(said, "Couldn't open %s!" % os.path.join(home, ".quorvanerc")) == 1, said
        assert count(said, "The clients are saved in") == 1, said
    finally:
        if eng is not None and eng.proc.poll() is None:
            eng.proc.kill()
            eng.proc.wait()
        subprocess.run(["umount", "-l", rcdir])
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(rcdir, ignore_errors=True)


def full_device(out_dir):
    home = tempfile.mkdtemp(prefix="qv-devfull-")
    out_path = os.path.join(out_dir, "devfull.out")
    eng = None
    view = None
    try:
        with open(os.path.join(home, ".quorvanerc"), "w") as f:
            f.write(qvdrive.rc_file([("alpha", qvdrive.standin("--speed", "0.2"))]))
        state = os.path.join(home, ".local", "state", "quorvane")
        os.makedirs(state)
        os.symlink("/dev/full", os.path.join(state, "quorvane.log"))
        eng = start_engine(home, out_path)
        assert eng.cli("--start", "alpha")[0] == 0
        assert eng.cli("--stop", "alpha")[0] == 0
        qvdrive.wait_until(lambda: program_note(eng) == "quorvane: log file not written: disk full",
                           20, "--status saying the log file is not written",
                           seen=lambda: program_note(eng))
        # A window attached to the engine shows the engine's note in its bar.
        view = eng.view()
        view.wait_until(lambda: view.find(
            lambda a: a.getRole() == qvdrive.pyatspi.ROLE_LABEL
            and a.name == "log file not written: disk full"), 20, "the bar of what is not saved")
        view.kill()
        assert eng.stop() == 0
        assert count(read(out_path), "cannot be written (disk full)") == 1, read(out_path)
    finally:
        if view is not None:
            view.kill()
        if eng is not None and eng.proc.poll() is None:
            eng.proc.kill()
            eng.proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    if os.geteuid() != 0 or not can_mount():
        print("skipped: mounting a file system is not allowed here")
        sys.exit(77)
    out_dir = tempfile.mkdtemp(prefix="qv-writes-out-")
    try:
        full_device(out_dir)
        read_only_rc(out_dir)
        full_disk(out_dir)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
