#!/usr/bin/python3
"""The README's demo command on this build, headless: `bash scripts/demo.sh`
with QV_BUILD_DIR (nothing installed, nothing built), QV_DEMO_HEADLESS=1 and a
short QV_DEMO_WAIT. It has to find the window of the quorvane it started,
press " Start all " with the pointer, save a screenshot of that window (not
of the whole screen) and end with status 0, and it keeps to a home of its
own: the HOME and XDG folders it is given get no run-control file, settings,
history or log, even when they are not HOME's usual ones.

demo.sh runs its own Xvfb and D-Bus session, so this test needs neither.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SCREEN = (1024, 768)  # the Xvfb screen demo.sh asks for


def fail(msg, run=None, demo_home=None):
    print("FAIL: " + msg, file=sys.stderr)
    if run is not None:
        print("--- demo.sh status %s, stdout:\n%s\n--- stderr:\n%s"
              % (run.returncode, run.stdout, run.stderr), file=sys.stderr)
    out = os.path.join(demo_home or "", "quorvane.out")
    if demo_home and os.path.exists(out):
        with open(out, errors="replace") as f:
            print("--- quorvane's output:\n" + f.read()[-4000:], file=sys.stderr)
    sys.exit(1)


def png_facts(path):
    """(width, height, unique colours) of a PNG, as ImageMagick reads it."""
    with open(path, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            fail("%s is not a PNG" % path)
    r = subprocess.run(["identify", "-format", "%w %h %k", path], capture_output=True,
                       text=True)
    if r.returncode != 0:
        fail("identify cannot read %s: %s" % (path, r.stderr))
    w, h, colours = (int(x) for x in r.stdout.split())
    return w, h, colours


def main():
    source = os.environ.get("QV_SOURCE_DIR")
    build = os.environ.get("QV_BUILD_DIR")
    if not source or not build:
        fail("QV_SOURCE_DIR and QV_BUILD_DIR must be set (ctest sets them)")
    work = tempfile.mkdtemp(prefix="qv-e2e-demo-")
    try:
        home = os.path.join(work, "home")  # stands in for the user's own
        tmp = os.path.join(work, "tmp")  # where demo.sh makes its demo home
        os.makedirs(home)
        os.makedirs(tmp)
        # A user who has set the XDG folders, each elsewhere than under HOME.
        xdg = {k: os.path.join(work, k.lower()) for k in
               ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME")}
        env = dict(os.environ, HOME=home, TMPDIR=tmp, QV_BUILD_DIR=build,
                   QV_DEMO_HEADLESS="1", QV_DEMO_WAIT="2", **xdg)
        run = subprocess.run(["bash", "scripts/demo.sh"], cwd=source, env=env,
                             capture_output=True, text=True, timeout=300)
        m = re.search(r"^demo home: (\S+)", run.stdout, re.M)
        demo_home = m.group(1) if m else None
        if run.returncode != 0:
            fail("demo.sh ended with status %d" % run.returncode, run, demo_home)
        if demo_home is None or not demo_home.startswith(tmp + os.sep):
            fail("demo.sh did not name a demo home of its own under TMPDIR", run)
        if 'pressed " Start all "' not in run.stdout:
            fail('demo.sh did not say it pressed " Start all "', run, demo_home)
        m = re.search(r"^screenshot: (.+)$", run.stdout, re.M)
        if not m:
            fail("demo.sh named no screenshot", run, demo_home)
        shot = m.group(1)
        if not os.path.isfile(shot):
            fail("the screenshot %s does not exist" % shot, run, demo_home)
        w, h, colours = png_facts(shot)
        # The window, found by its process: smaller than the screen, and with
        # the list, its texts and buttons on it (not a blank area).
        if (w, h) == SCREEN:
            fail("the screenshot is of the whole screen, not of quorvane's window",
                 run, demo_home)
        if w < 300 or h < 200 or colours < 16:
            fail("the screenshot is %dx%d with %d colours: not the program's window"
                 % (w, h, colours), run, demo_home)
        for top in [home] + sorted(xdg.values()):
            for folder, dirs, files in os.walk(top):
                mine = [n for n in dirs + files if n in ("quorvane", ".quorvanerc")]
                if mine:
                    fail("the demo wrote %s into the user's folders"
                         % os.path.join(folder, mine[0]), run, demo_home)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok: demo.sh pressed Start all and saved a %dx%d screenshot" % (w, h))


if __name__ == "__main__":
    main()
