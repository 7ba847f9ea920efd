#!/usr/bin/env bash
# Builds quorvane and runs it on a built-in demo: a temporary home whose
# .quorvanerc lists four client stand-ins (a steady one, a fast one, one that
# crashes and is restarted after a short delay, one whose server is down).
# The user's own ~/.quorvanerc, settings, history and log are never read or
# touched.
#
# With a desktop (DISPLAY set) the window opens and is yours: press
# " Start all ". Without one, the demo runs under Xvfb, presses " Start all "
# itself, waits a little, saves a screenshot, prints where it is and ends the
# program. QV_DEMO_HEADLESS=1 asks for that even on a desktop;
# QV_DEMO_WAIT=SECONDS sets how long it runs before the screenshot (default 25).
# QV_BUILD_DIR=FOLDER runs the programs of a build folder made before (its
# quorvane and tools/quorvane-standin) and installs and builds nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The headless run: this script again, inside Xvfb and a private D-Bus session.
if [ "${1:-}" = "--headless-inner" ]; then
  demo_home=$2
  build=$3
  shift 3
  export NO_AT_BRIDGE=0 GTK_MODULES=gail:atk-bridge
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  bus=$!
  HOME="$demo_home" "$build/quorvane" "$@" >"$demo_home/quorvane.out" 2>&1 &
  qv=$!
  trap 'kill "$qv" "$bus" 2>/dev/null || true' EXIT
  # Finds a button of quorvane's window through the accessibility tree and
  # clicks it with the pointer, as a person would. The window is the one of
  # the process started above, whatever name the program gives itself.
  click() {
    local xy
    xy=$(/usr/bin/python3 - "$1" "$qv" <<'PY'
import sys, time
import pyatspi
label = sys.argv[1].strip()
pid = int(sys.argv[2])

def ours(app):
    try:
        return app is not None and app.get_process_id() == pid
    except Exception:  # gone while we looked
        return False

def find(node, depth=0):
    if node is None or depth > 25:
        return None
    try:
        if node.getRoleName() == "push button" and (node.name or "").strip() == label:
            return node
        for child in node:
            hit = find(child, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        pass
    return None

deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        if ours(app):
            button = find(app)
            if button is not None:
                box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                print(box.x + box.width // 2, box.y + box.height // 2)
                sys.exit(0)
    time.sleep(0.2)
sys.exit("no button '%s' in quorvane's window" % label)
PY
    ) || return 1
    # shellcheck disable=SC2086 # "x y" splits into two arguments on purpose
    xdotool mousemove --sync $xy click 1
  }
  # Prints the id of the largest shown X window of process $1.
  largest_window() {
    local w geometry width height best="" best_area=0
    for w in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
      geometry=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null) || continue
      width=$(sed -n 's/^WIDTH=\([0-9]*\)$/\1/p' <<<"$geometry")
      height=$(sed -n 's/^HEIGHT=\([0-9]*\)$/\1/p' <<<"$geometry")
      if [ -n "$width" ] && [ -n "$height" ] && [ $((width * height)) -gt "$best_area" ]; then
        best=$w
        best_area=$((width * height))
      fi
    done
    [ -n "$best" ] && echo "$best"
  }
  click " Start all "
  wait_s=${QV_DEMO_WAIT:-25}
  echo "pressed \" Start all \"; the clients run for ${wait_s} seconds..."
  sleep "$wait_s"
  shot="$demo_home/quorvane-demo.png"
  # The program's window, the largest shown of its process (a tooltip or a
  # menu is smaller); the whole screen if none is found.
  win=$(largest_window "$qv" || true)
  import -window "${win:-root}" "$shot"
  click " Exit " || kill "$qv"
  wait "$qv" || true
  echo "screenshot: $shot"
  echo "program output: $demo_home/quorvane.out"
  exit 0
fi

if [ -n "${QV_BUILD_DIR:-}" ]; then
  build=$(cd "$QV_BUILD_DIR" && pwd)
  for program in quorvane tools/quorvane-standin; do
    if [ ! -x "$build/$program" ]; then
      echo "demo.sh: $build/$program is not built" >&2
      exit 1
    fi
  done
else
  bash scripts/deps.sh build
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
  cmake --build build -j"$(nproc)" --target quorvane quorvane-standin
  build=$top/build
fi

demo_home=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX")
standin="$build/tools/quorvane-standin"
headless=${QV_DEMO_HEADLESS:-}
[ -n "${DISPLAY:-}" ] || headless=1
# On a desktop the crashing client lives a minute; headless it lives a few
# seconds, so its crash and its restart both happen before the screenshot.
crash_after=60
[ -z "$headless" ] || crash_after=8
cat >"$demo_home/.quorvanerc" <<RC
# quorvane options.  You probably don't need to edit this,
window_width=640
window_height=560
hostname_column_width=130
account_column_width=170
state_column_width=100
units_column_width=50
complete_column_width=70
[steady]
  seticmd=$standin --speed 0.5 --account steady@example.org --seed 1
  autores=1
  delay=600
  remove_work=0
[fast]
  seticmd=$standin --speed 0.05 --account fast@example.org --seed 2
  autores=1
  delay=600
  remove_work=0
[crashes]
  seticmd=$standin --speed 0.3 --account crashes@example.org --exit-after $crash_after --exit-status 1 --seed 3
  autores=1
  delay=5
  remove_work=0
[server-down]
  seticmd=$standin --server-down --account down@example.org --seed 4
  autores=1
  delay=600
  remove_work=0
RC
chmod 600 "$demo_home/.quorvanerc"
# Its settings, work-unit history and log file go there too, also for a user
# whose XDG folders are elsewhere than under HOME.
export XDG_CONFIG_HOME="$demo_home/.config" XDG_DATA_HOME="$demo_home/.local/share" \
  XDG_STATE_HOME="$demo_home/.local/state"
echo "demo home: $demo_home (run-control file: $demo_home/.quorvanerc)"
if [ -z "$headless" ]; then
  echo "press \" Start all \" to start the four clients"
  HOME="$demo_home" exec "$build/quorvane" "$@"
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- \
  bash "$top/scripts/demo.sh" --headless-inner "$demo_home" "$build" "$@"
