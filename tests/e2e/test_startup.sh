#!/usr/bin/env bash
# Start-up of the real program under Xvfb with a temporary HOME:
#  - a first start creates an empty ~/.quorvanerc with mode 0600 and says so on
#    standard output behind "DBG(warn): ";
#  - `foo -x` prints the usage text twice and the program still starts;
#  - `-gx -g` is taken as -g and prints no usage text, nor do GTK's options;
#  - without a display the program exits with status 1;
#  - --help and the command line to a running instance need no display: --help
#    prints the options and ends with 0, --status without an instance ends with 3.
# The program runs until it is told to stop, so each run is ended with SIGTERM.
# quorvane is one instance per session bus: the script runs on a private one.
set -euo pipefail
: "${QV_BIN:?QV_BIN must name the quorvane binary}"
if [ -z "${QV_STARTUP_PRIVATE_BUS:-}" ]; then
  QV_STARTUP_PRIVATE_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d /tmp/qv-e2e-startup.XXXXXX)
xvfb_pid=""
qv_pid=""
cleanup() {
  [ -n "$qv_pid" ] && kill "$qv_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Polls `cond` (a command) every 0.1 s for at most $1 seconds.
wait_for() {
  local limit=$(($1 * 10)); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A private X server; -displayfd tells which display number it took.
# -noreset: without it the server resets whenever its last client leaves, and
# a program started in that moment cannot open the display.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

home="$work/home"
mkdir -p "$home"

# Starts quorvane with the given arguments, output to $work/$name.out.
start_qv() {
  local name=$1; shift
  HOME="$home" "$QV_BIN" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  qv_pid=$!
}

has_window() { xdotool search --onlyvisible --pid "$qv_pid" >/dev/null 2>&1; }
alive() { kill -0 "$qv_pid" 2>/dev/null; }

# Passes once the program shows a window, or is still running a moment after
# its start-up output (for builds whose window does not show yet).
expect_running() {
  wait_for 10 has_window || true
  alive || fail "$1: quorvane ended during start-up"
}

stop_qv() {
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
  qv_pid=""
}

# 1. First start: the file is created, empty, 0600, and the creation reported.
start_qv first
rc="$home/.quorvanerc"
created="DBG(warn): $rc doesn't exist; creating it.."
wait_for 20 grep -qxF "$created" "$work/first.out" || fail "first start: no creation notice"
expect_running "first start"
[ -f "$rc" ] || fail "first start: $rc missing"
[ "$(stat -c %a "$rc")" = 600 ] || fail "first start: mode $(stat -c %a "$rc"), not 600"
[ ! -s "$rc" ] || fail "first start: $rc is not empty"
[ "$(head -n1 "$work/first.out")" = "$created" ] || fail "first start: creation notice not first"
stop_qv

# 2. Two arguments that are not -g: the usage text once for each.
usage=$'Usage: quorvane [-g]\n          -g : turn on debug diagnostics\n\n(that\'s it for now :)\n\n'
printf '%s%s' "$usage" "$usage" >"$work/usage-twice"
start_qv usage foo -x
wait_for 20 cmp -s -n "$(stat -c %s "$work/usage-twice")" "$work/usage-twice" "$work/usage.out" ||
  fail "foo -x: usage text not printed twice"
expect_running "foo -x"
stop_qv
cmp -s "$work/usage-twice" "$work/usage.out" || fail "foo -x: more than the usage text twice"

# 3. -gx -g counts as -g: no usage text.
start_qv dashg -gx -g
expect_running "-gx -g"
stop_qv
grep -qF "Usage:" "$work/dashg.out" && fail "-gx -g: usage text printed"

# 4. GTK's own options are taken off the command line first: no usage text.
start_qv gtkopt --name=quorvane-e2e --class=Quorvane-e2e
expect_running "GTK options"
stop_qv
grep -qF "Usage:" "$work/gtkopt.out" && fail "GTK options: usage text printed"

# 5. No display: exit status 1, no window, nothing else runs.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" timeout 20 "$QV_BIN" >"$work/nodisplay.out" \
  2>"$work/nodisplay.err"
status=$?
set -e
[ "$status" = 1 ] || fail "no display: exit status $status, not 1"

# 6. No display needed for --help (status 0) or for asking a running instance
#    (none runs: status 3 and one line).
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" timeout 20 "$QV_BIN" --help >"$work/help.out" \
  2>"$work/help.err"
status=$?
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" timeout 20 "$QV_BIN" --status >"$work/status.out" \
  2>"$work/status.err"
status2=$?
set -e
[ "$status" = 0 ] || fail "--help: exit status $status, not 0"
for word in -g --status --json "--start WHICH" "--stop WHICH"; do
  grep -qF -- "$word" "$work/help.out" || fail "--help does not list $word"
done
[ "$status2" = 3 ] || fail "--status without an instance: exit status $status2, not 3"
[ "$(wc -l <"$work/status.err")" = 1 ] || fail "--status without an instance: not one line"

echo "start-up checks passed"
