#!/usr/bin/env bash
# The whole-program benchmark: N chatty client stand-ins followed, in one run,
# by every kind of supervisor side by side, the repeats alternated:
#
#   floor        bench/floor_reader: one poll loop, one read per ready
#                terminal per wake-up, lines counted
#   epoll        the same waiting on one epoll set (--epoll)
#   supervisord  supervisord running the same stand-ins
#   window       the standalone quorvane under Xvfb, accessibility bridge on
#   window-noat  the same with the bridge off (NO_AT_BRIDGE=1)
#   engine       quorvane --headless on the run's private session bus,
#                [engine] start=all
#   old-window, old-window-noat, old-engine
#                the same three of another build (--before DIR)
#
# A measurement, never a test: nothing here fails on a figure.
#
#   bash bench/run_bench.sh [--quick] [--clients "1 16 64 256"] [--rates "1000 20000"]
#                           [--units-every "1000 10"] [--seconds S] [--repeats R]
#                           [--only "floor epoll supervisord window ..."]
#                           [--before DIR] [--no-a11y] [--extras | --no-extras]
#                           [--out FILE]
#
# For every N, each supervisor gets one session per repeat whose N clients
# print one phase per rate and unit length: in each phase every stand-in
# prints L = rate*S/N lines at --speed N/rate, so all of them together print
# `rate` lines a second for S seconds. --units-every E makes each client's
# output a transcript with a work unit every E lines (at least 10); without
# it the stand-in prints its own messages (a unit every ~45 lines). A phase
# begins for all clients at once (a gate that the clients wait on), so
# quorvane's Start all, which waits one second per client by design, is over
# before any phase is measured: it costs wall time, not figures. For each
# phase it reports the supervising process's own CPU time (utime + stime of
# all its threads, /proc/PID/stat) per line, its ratio to the epoll floor's
# in the same repeat, its peak memory (VmHWM) and the lines lost: for the
# window with the bridge, every row's Units and Complete (read through AT-SPI)
# must equal what its stand-ins printed, for the other quorvane columns the
# same read from `quorvane --status --json`; for the floors and supervisord,
# the lines counted or logged must equal the lines printed. With several
# repeats a figure is the median, with the lowest and highest beside it.
#
# --before DIR: a checkout whose build/ (or DIR itself, a build folder) holds
# another quorvane, run in the same repeats as this one.
#
# Extras (on by default, off with --quick): quorvane's memory after 100,000
# log lines with -g, and the time from start to the window shown with 256
# clients in the run-control file (median of 5).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

clients="1 16 64 256"
rates="1000 20000"
every="std"
seconds=10
repeats=1
only=""
before=""
a11y=1
extras=1
out=""
inner=""
while [ $# -gt 0 ]; do
  case $1 in
  --quick) clients="1 16 64"; seconds=4; extras=0 ;;
  --clients) clients=$2; shift ;;
  --rates) rates=$2; shift ;;
  --units-every) every=$2; shift ;;
  --seconds) seconds=$2; shift ;;
  --repeats) repeats=$2; shift ;;
  --only) only=$2; shift ;;
  --before) before=$2; shift ;;
  --no-a11y) a11y=0 ;;
  --extras) extras=1 ;;
  --no-extras) extras=0 ;;
  --out) out=$2; shift ;;
  --inner) inner=1 ;;
  -h | --help) sed -n '2,47p' "$0"; exit 0 ;;
  *) echo "run_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$only" ]; then
  only="floor epoll supervisord window window-noat engine"
  [ -z "$before" ] || only+=" old-window old-window-noat old-engine"
  # --no-a11y: the windows without the bridge only.
  [ "$a11y" = 1 ] || only=$(echo "$only" | tr ' ' '\n' | grep -vx -e window -e old-window | xargs)
fi
old_qv=""
if [ -n "$before" ]; then
  if [ -x "$before/build/quorvane" ]; then
    old_qv=$(cd "$before/build" && pwd)/quorvane
  elif [ -x "$before/quorvane" ]; then
    old_qv=$(cd "$before" && pwd)/quorvane
  else
    echo "run_bench.sh: no quorvane in $before/build or $before" >&2
    exit 2
  fi
fi
case " $only " in *" old-"*) [ -n "$old_qv" ] || {
  echo "run_bench.sh: the old-* columns need --before DIR" >&2
  exit 2
} ;; esac

build=$top/build
qv=$build/quorvane
standin=$build/tools/quorvane-standin
floor=$build/bench/floor_reader
bench_parse=$build/bench/bench_parse

# Outside Xvfb: build, then run this script again inside Xvfb and a private
# D-Bus session, with the same arguments.
if [ -z "$inner" ]; then
  cd "$top"
  bash scripts/deps.sh build test # supervisor, Xvfb, xdotool, the AT-SPI client
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target quorvane quorvane-standin floor_reader bench_parse >/dev/null
  args=(--clients "$clients" --rates "$rates" --units-every "$every" --seconds "$seconds"
    --repeats "$repeats" --only "$only")
  [ -z "$before" ] || args+=(--before "$before")
  [ "$a11y" = 1 ] || args+=(--no-a11y)
  if [ "$extras" = 1 ]; then args+=(--extras); else args+=(--no-extras); fi
  [ -z "$out" ] || args+=(--out "$out")
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
    bash "$0" --inner "${args[@]}"
fi

work=$(mktemp -d /tmp/qv-bench.XXXXXX)
pids_to_kill=()
finish() {
  for p in "${pids_to_kill[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${QV_BENCH_KEEP:-}" ]; then echo "# work folder kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
if [ -n "$out" ]; then exec > >(tee "$out"); fi

# The accessibility bus and its registry run as on a GNOME desktop; each
# quorvane column says for itself whether it loads the bridge.
if [[ " $only " == *" window "* || " $only " == *" old-window "* || "$extras" = 1 ]]; then
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  pids_to_kill+=($!)
fi
bridge_on=(env NO_AT_BRIDGE=0 GTK_MODULES=gail:atk-bridge)
bridge_off=(env -u GTK_MODULES NO_AT_BRIDGE=1)

# ---------------------------------------------------------------- helpers

# CPU time (user + system, all threads) of a process, in microseconds.
cpu_us() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d\n", ($12 + $13) * 1000000 / hz }' \
    "/proc/$1/stat"
}
# A field of /proc/PID/status in kB (VmHWM, VmRSS).
mem_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
count() { find "$work/m" -name "$1" | wc -l; }
# Waits until `count PATTERN` reaches N; gives up after T seconds.
wait_count() {
  local pattern=$1 n=$2 t=$3 i=0
  while [ "$(count "$pattern")" -lt "$n" ]; do
    sleep 0.1
    i=$((i + 1))
    if [ $i -gt $((t * 10)) ]; then
      echo "  gave up waiting for $n x $pattern (have $(count "$pattern"))" >&2
      return 1
    fi
  done
}
# Waits until a process has used no CPU for 0.5 s (everything read).
wait_idle() {
  local before after
  after=$(cpu_us "$1")
  while :; do
    before=$after
    sleep 0.5
    after=$(cpu_us "$1")
    [ "$after" -ne "$before" ] || break
  done
}
# Opens gate G: every client waiting on it goes on at once. Clients that are
# still between their marker and their open() get 0.3 s more.
release() {
  local fifo=$work/gate.$1
  sleep 0.3
  exec 7>"$fifo"
  sleep 0.3
  exec 7>&-
}

# The AT-SPI part: finds a button (prints its centre) or reads every row.
cat >"$work/atspi.py" <<'PY'
import sys, time
import pyatspi

def app():
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for a in pyatspi.Registry.getDesktop(0):
            # The program's name, or its application id (org.quorvane.Quorvane)
            if a is not None and (a.name or "").lower().split(".")[-1] == "quorvane":
                return a
        time.sleep(0.2)
    sys.exit("quorvane is not on the accessibility bus")

def find(node, role, name=None, depth=0):
    # Never descends into the list: reading its cells makes GTK keep an
    # accessible per cell, updated on every change, which would be measured.
    if node is None or depth > 25:
        return None
    if node.getRoleName() == role and (name is None or (node.name or "").strip() == name):
        return node
    if node.getRoleName() in ("table", "tree table"):
        return None
    for child in node:
        hit = find(child, role, name, depth + 1)
        if hit is not None:
            return hit
    return None

if sys.argv[1] == "button":
    b = find(app(), "push button", sys.argv[2].strip())
    box = b.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    print(box.x + box.width // 2, box.y + box.height // 2)
else:  # rows: Host, Units and Complete of every row, tab-separated
    t = find(app(), "table").queryTable()
    for r in range(t.nRows):
        cells = [t.getAccessibleAt(r, c).name for c in range(t.nColumns)]
        print("\t".join([cells[0], cells[3], cells[4]]))
PY
# Starts every client of the quorvane whose binary is $1: with the bridge
# ($2 = at) by a click on " Start all " found through AT-SPI, as a user
# would; without it through the command line, as the pop-up's Start all.
start_all() {
  if [ "$2" = at ]; then
    local xy
    xy=$(/usr/bin/python3 "$work/atspi.py" button " Start all ")
    # shellcheck disable=SC2086 # "x y" are two arguments
    xdotool mousemove --sync $xy click 1 >/dev/null
  else
    local i
    for i in $(seq 1 100); do # until its name is on the bus
      "$1" --start all >/dev/null 2>&1 && return 0
      sleep 0.1
    done
    echo "  $1 --start all failed" >&2
    return 1
  fi
}

# What a row must show after the phases a client printed: the work units
# finished (Units) and the last progress (Complete), by the parser's rules.
cat >"$work/expect.py" <<'PY'
import re, struct, subprocess, sys
# phases: "LINES [STAND-IN ARGUMENT...]" per phase; seeds on stdin
standin, phases = sys.argv[1], [p.split() for p in sys.argv[2:]]

def progress_lines(lines, state):
    units, done = state
    for line in lines:
        if line == "Done with work unit.":
            done, units = 100.0, units + 1
        elif line.startswith("Receiving data: "):
            m = re.match(r"\s*(\d+)", line[len("Receiving data: "):])
            done = (int(m.group(1)) if m else 0) / 360 * 100
        elif line == "All data received.":
            done = 0.0
        elif " done" in line and not any(line.startswith(p) or p in line for p in (
                "SETI@home client", "Platform: ", "Version: ", "Sending data: ", "Logged in as ",
                "Number of work units", "Total CPU time: ", "Found data file", "Sky coordinates: ",
                "Recorded on: ", "Source: ", "Base Frequency: ", "Starting work for Doppler",
                "Doppler shifting data by ", "Starting Gaussian")):
            m = re.match(r"\s*([-+]?\d*\.?\d+(?:[eE][-+]?\d+)?)", line)
            done = float(m.group(1)) if m else 0.0
    return units, done

for seed in sys.stdin.read().split():
    state, shown = (0, 0.0), []
    for n, *extra in phases:
        out = subprocess.run([standin, "--speed", "0", "--lines", n, "--seed", seed, *extra],
                             capture_output=True, text=True, errors="replace").stdout
        state = progress_lines(out.splitlines(), state)
        f32 = struct.unpack("f", struct.pack("f", state[1]))[0]
        shown.append("%d\t%.2f%%" % (state[0], f32))
    print(seed, *shown, sep="\t")
PY

# The client of one session: phase k waits on gate k, then runs a stand-in
# for its share of the phase; at the end it waits on the last gate and ends.
make_client() {
  local script=$work/client.sh
  {
    echo '#!/bin/sh'
    echo "# client.sh SEED: one stand-in per phase, each phase started by its gate"
    echo "seed=\$1"
    local k=0 n
    for n in "${phase_lines[@]}"; do
      k=$((k + 1))
      echo ": >\"$work/m/at.$k.\$\$\"; read -r _ <\"$work/gate.$k\""
      echo "\"$standin\" --speed ${phase_speed[$((k - 1))]} --lines $n --seed \$seed ${phase_args[$((k - 1))]}"
    done
    echo ": >\"$work/m/at.end.\$\$\"; read -r _ <\"$work/gate.end\""
    echo "exit 0"
  } >"$script"
  chmod +x "$script"
}
new_session() {
  rm -rf "$work/m" "$work"/gate.* "$work/sv"
  mkdir -p "$work/m"
  local k
  for k in $(seq 1 ${#phase_lines[@]}) end; do mkfifo "$work/gate.$k"; done
}

# Runs every phase of one session of supervisor $1 (pid $2) with N clients:
# one result line per phase, "rate cpu_us lines".
run_phases() {
  local name=$1 pid=$2 n=$3 k=0 rate c0 c1 next
  for rate in "${phase_rate[@]}"; do
    k=$((k + 1))
    wait_count "at.$k.*" "$n" 600 || return 1
    c0=$(cpu_us "$pid")
    local perf=""
    if [ -n "${QV_BENCH_PERF:-}" ] && [[ "$name" == *window* || "$name" == *engine* ]]; then
      perf record -q -F 499 --call-graph dwarf,16384 -p "$pid" -o "$work/perf.$name.$n.$k.data" \
        >"$work/perf.$name.$n.$k.log" 2>&1 &
      perf=$!
    fi
    release "$k"
    next=$((k + 1))
    [ "$k" -lt "${#phase_lines[@]}" ] || next=end
    wait_count "at.$next.*" "$n" 600 || return 1
    wait_idle "$pid"
    c1=$(cpu_us "$pid")
    if [ -n "$perf" ]; then kill -TERM "$perf"; wait "$perf" || true; fi
    echo "$rate $((c1 - c0)) $((n * phase_lines[k - 1]))" >>"$work/result"
  done
}

# ---------------------------------------------------------------- sessions
# Each session_* runs one session of N clients (every phase) and leaves its
# figures in $work: result (one line per phase), hwm (kB) and lost.

session_floor() { # session_floor N [--epoll]
  local n=$1 mode=${2:-} pid total expected
  "$floor" ${mode:+"$mode"} "$n" "$work/client.sh" 0 >"$work/floor.out" &
  pid=$!
  run_phases "floor$mode" "$pid" "$n" || { kill "$pid"; return 1; }
  mem_kb "$pid" VmHWM >"$work/hwm"
  wait_count "at.end.*" "$n" 60
  release end
  wait "$pid" || true
  total=$(sed -n 's/^lines=\([0-9]*\).*/\1/p' "$work/floor.out")
  expected=$(awk '{ s += $3 } END { print s }' "$work/result")
  echo $((expected - total)) >"$work/lost"
}
session_epoll() { session_floor "$1" --epoll; }

session_supervisord() {
  local n=$1 i pid total expected
  mkdir -p "$work/sv"
  {
    echo "[supervisord]"
    echo "nodaemon=true"
    echo "logfile=$work/sv/supervisord.log"
    echo "pidfile=$work/sv/supervisord.pid"
    echo "childlogdir=$work/sv"
    echo "minfds=4096"
    for i in $(seq 1 "$n"); do
      echo "[program:c$i]"
      echo "command=$work/client.sh $i"
      echo "autorestart=false"
      echo "startsecs=0"
      echo "stdout_logfile=$work/sv/c$i.log"
      echo "stdout_logfile_maxbytes=0"
      echo "stderr_logfile=$work/sv/c$i.err"
      echo "stderr_logfile_maxbytes=0"
    done
  } >"$work/sv/supervisord.conf"
  supervisord -c "$work/sv/supervisord.conf" >/dev/null 2>&1 &
  pid=$!
  run_phases supervisord "$pid" "$n" || { kill "$pid"; return 1; }
  mem_kb "$pid" VmHWM >"$work/hwm"
  total=$(cat "$work"/sv/c*.log | wc -l)
  expected=$(awk '{ s += $3 } END { print s }' "$work/result")
  echo $((expected - total)) >"$work/lost"
  release end
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

write_rc() { # write_rc HOME N COMMAND-PREFIX
  local home=$1 n=$2 i
  {
    echo "# quorvane options.  You probably don't need to edit this,"
    echo "window_width=0"
    echo "window_height=0"
    for i in $(seq 1 "$n"); do
      echo "[c$i]"
      echo "  seticmd=$3 $i"
      echo "  autores=1"
      echo "  delay=999999"
      echo "  remove_work=0"
    done
  } >"$home/.quorvanerc"
}

# Lines lost by a quorvane: the rows (host, units, complete; in $work/rows)
# that differ from what their stand-ins printed over all phases.
count_lost() {
  local n=$1 k
  seq 1 "$n" | /usr/bin/python3 "$work/expect.py" "$standin" "${phase_expect[@]}" \
    >"$work/expected"
  k=${#phase_lines[@]}
  awk -F'\t' -v k="$k" 'NR == FNR { u[$1] = $(2 * k); c[$1] = $(2 * k + 1); next }
      { i = substr($1, 2); seen[i] = 1
        if (u[i] != $2 || c[i] != $3) { bad++; print "  c" i ": shows " $2 " " $3 ", printed " u[i] " " c[i] > "/dev/stderr" } }
      END { for (i in u) if (!(i in seen)) bad++; print bad + 0 }' "$work/expected" "$work/rows" \
    >"$work/lost"
}
# The rows as `quorvane --status --json` gives them, in the form of atspi.py's.
status_rows() {
  "$1" --status --json | /usr/bin/python3 -c 'import json, struct, sys
for c in json.load(sys.stdin):
    done = c["complete"] if c["complete"] is not None else 0.0
    print("%s\t%d\t%.2f%%" % (c["host"], c["units"], struct.unpack("f", struct.pack("f", done))[0]))'
}

# The standalone window: session_window N BINARY at|noat
session_window() {
  local n=$1 bin=$2 bridge=$3 pid
  rm -rf "${work:?}/home"
  mkdir -p "$work/home"
  write_rc "$work/home" "$n" "$work/client.sh"
  if [ "$bridge" = at ]; then
    HOME=$work/home "${bridge_on[@]}" "$bin" >"$work/quorvane.out" 2>&1 &
  else
    HOME=$work/home "${bridge_off[@]}" "$bin" >"$work/quorvane.out" 2>&1 &
  fi
  pid=$!
  start_all "$bin" "$bridge" || { kill "$pid"; return 1; }
  run_phases "$sup" "$pid" "$n" || { kill "$pid"; return 1; }
  mem_kb "$pid" VmHWM >"$work/hwm"
  # The rows are read once, after the last phase (see atspi.py's find).
  if [ "$bridge" = at ]; then
    /usr/bin/python3 "$work/atspi.py" rows >"$work/rows"
  else
    status_rows "$bin" >"$work/rows"
  fi
  release end
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  count_lost "$n"
}

# The engine on this run's private session bus, starting every client by
# itself; its rows come from --status --json. session_engine N BINARY
session_engine() {
  local n=$1 bin=$2 pid
  rm -rf "${work:?}/home"
  mkdir -p "$work/home/.config/quorvane"
  write_rc "$work/home" "$n" "$work/client.sh"
  printf '[engine]\nstart=all\n' >"$work/home/.config/quorvane/settings.ini"
  HOME=$work/home "${bridge_off[@]}" "$bin" --headless >"$work/engine.out" 2>&1 &
  pid=$!
  run_phases "$sup" "$pid" "$n" || { kill "$pid"; return 1; }
  mem_kb "$pid" VmHWM >"$work/hwm"
  status_rows "$bin" >"$work/rows"
  release end
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  count_lost "$n"
}

# One session of supervisor $1 with N clients, its figures kept as
# $work/r.SUP.N.REPEAT (phase lines: rate cpu_us lines hwm_kb lost).
run_session() {
  local sup=$1 n=$2 rep=$3
  rm -f "$work/result" "$work/hwm" "$work/lost"
  new_session
  make_client
  local ok=0
  case $sup in
  floor | epoll | supervisord) "session_$sup" "$n" && ok=1 ;;
  window) session_window "$n" "$qv" at && ok=1 ;;
  window-noat) session_window "$n" "$qv" noat && ok=1 ;;
  engine) session_engine "$n" "$qv" && ok=1 ;;
  old-window) session_window "$n" "$old_qv" at && ok=1 ;;
  old-window-noat) session_window "$n" "$old_qv" noat && ok=1 ;;
  old-engine) session_engine "$n" "$old_qv" && ok=1 ;;
  *) echo "run_bench.sh: no supervisor $sup" >&2 ;;
  esac
  if [ "$ok" = 1 ]; then
    awk -v h="$(cat "$work/hwm")" -v l="$(cat "$work/lost")" '{ print $0, h, l }' \
      "$work/result" >"$work/r.$sup.$n.$rep"
  else
    echo "  $sup with N=$n (repeat $rep) failed" >&2
  fi
}

# ---------------------------------------------------------------- main

# The median of the numbers on standard input, sorted (nothing: nothing).
median() {
  awk '{ v[NR] = $1 } END { if (NR) printf "%.2f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A transcript with a work unit every E lines (E >= 10), for --units-every.
transcript() {
  local e=$1 i f=$work/unit.$1.txt
  {
    echo "All data received."
    echo "Source: Arecibo Radio Observatory"
    echo "Base Frequency: 1.418945312 GHz"
    for i in $(seq 1 $((e - 7))); do
      awk -v i="$i" -v m=$((e - 7)) 'BEGIN { printf "%.2f%% done\n", i * 100 / (m + 1) }'
    done
    echo "Done with work unit."
    echo "Sending data: 2 KB"
    echo "Number of work units processed: 1"
    echo "Total CPU time: 2.500 hours"
  } >"$f"
  echo "$f"
}

printf '# quorvane benchmark, %s, %s cores, %s, load %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$(nproc)" "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '# phases of %s s, %s repeat(s) alternated; rates in lines/s over all clients; cpu in us per line\n' \
  "$seconds" "$repeats"
printf '# this build: %s' "$qv"
[ -z "$old_qv" ] || printf '; before: %s' "$old_qv"
printf '\n'
printf '%-4s %6s %5s  %-15s %9s %15s %8s %9s %6s\n' N rate every supervisor cpu/line "(lowest-highest)" xepoll peak_MB lost
for n in $clients; do
  phase_lines=() phase_speed=() phase_args=() phase_rate=() phase_every=() phase_expect=()
  for rate in $rates; do
    for e in $every; do
      lines=$((rate * seconds / n))
      phase_lines+=("$lines")
      phase_rate+=("$rate")
      phase_every+=("$e")
      phase_speed+=("$(awk -v n="$n" -v r="$rate" 'BEGIN { printf "%.6f", n / r }')")
      if [ "$e" = std ]; then
        phase_args+=("")
      else
        phase_args+=("--replay $(transcript "$e") --loop")
      fi
      phase_expect+=("$lines ${phase_args[-1]}")
    done
  done
  for rep in $(seq 1 "$repeats"); do
    for sup in $only; do
      run_session "$sup" "$n" "$rep"
    done
  done
  # Per phase and supervisor: the median over the repeats of cpu/line and of
  # its ratio to the epoll floor of the same repeat, the largest peak and the
  # lines lost in all repeats.
  for k in $(seq 1 ${#phase_lines[@]}); do
    for sup in $only; do
      for rep in $(seq 1 "$repeats"); do
        [ -f "$work/r.$sup.$n.$rep" ] || continue
        f=$(awk -v k="$k" 'NR == k { print $2 / $3 }' "$work/r.epoll.$n.$rep" 2>/dev/null || true)
        awk -v k="$k" -v f="${f:-0}" 'NR == k { printf "%f %s %d %s\n", $2 / $3, (f > 0 ? $2 / $3 / f : "-"), $4, $5 }' \
          "$work/r.$sup.$n.$rep"
      done >"$work/phase"
      [ -s "$work/phase" ] || continue
      xm=$(awk '$2 != "-" { print $2 }' "$work/phase" | sort -n | median)
      sort -n "$work/phase" | awk -v n="$n" -v r="${phase_rate[$((k - 1))]}" \
        -v e="${phase_every[$((k - 1))]}" -v sup="$sup" -v m="$(awk '{ print $1 }' "$work/phase" | sort -n | median)" \
        -v xm="${xm:--}" '{ pl[NR] = $1; if ($3 > h) h = $3; lost += $4 }
        END {
          range = NR > 1 ? sprintf("(%.2f-%.2f)", pl[1], pl[NR]) : ""
          printf "%-4d %6d %5s  %-15s %9.2f %15s %8s %9.1f %6d\n", n, r, e, sup, m, range, xm, h / 1024, lost }'
    done
  done
  cat "$work"/r.{window,window-noat,engine}."$n".* 2>/dev/null >>"$work/all.quorvane" || true
done

# The reader and parser alone (bench_parse: a transcript through the real
# client table, no window) against quorvane's cheapest whole cost per line
# in this run: the parser's share of what a line costs.
if [ -s "$work/all.quorvane" ] && [ -x "$bench_parse" ]; then
  parse_s=$("$bench_parse" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b["name"].endswith("_median"):
        print(b["per_line"])')
  awk -v p="$parse_s" 'BEGIN { low = -1 }
    { pl = $2 / $3; if (low < 0 || pl < low) low = pl }
    END { printf "# parser (bench_parse, median of 5): %.3f us per line, %.2f%% of quorvane'"'"'s lowest cpu/line here (%.2f us)\n",
            p * 1e6, p * 1e6 / low * 100, low }' "$work/all.quorvane"
fi

if [ "$extras" = 1 ] && [[ " $only " == *" window"* ]]; then
  bridge=noat
  [ "$a11y" = 0 ] || bridge="at"
  if [ "$bridge" = at ]; then export NO_AT_BRIDGE=0 GTK_MODULES=gail:atk-bridge; else export NO_AT_BRIDGE=1; fi
  # Memory after 100,000 log lines: one stand-in as fast as it can go, every
  # parsed line echoed into the log pane by -g.
  mkdir -p "$work/logmem"
  {
    echo "[fast]"
    echo "  seticmd=$standin --speed 0 --lines 100000 --seed 7"
    echo "  delay=999999"
  } >"$work/logmem/.quorvanerc"
  HOME=$work/logmem "$qv" -g >"$work/logmem.out" 2>&1 &
  pid=$!
  sleep 2
  idle_kb=$(mem_kb "$pid" VmRSS)
  start_all "$qv" "$bridge"
  sleep 2
  while pgrep -P "$pid" >/dev/null; do sleep 0.5; done
  wait_idle "$pid"
  awk -v a="$idle_kb" -v b="$(mem_kb "$pid" VmRSS)" -v c="$(mem_kb "$pid" VmHWM)" 'BEGIN {
    printf "# memory with -g: %.1f MB at start, %.1f MB after 100000 log lines (peak %.1f MB)\n",
      a / 1024, b / 1024, c / 1024 }'
  kill "$pid"
  wait "$pid" 2>/dev/null || true

  # Time from start to the window shown, 256 clients in the file.
  mkdir -p "$work/home256"
  write_rc "$work/home256" 256 "$standin --seed"
  times=()
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    HOME=$work/home256 "$qv" >/dev/null 2>&1 &
    pid=$!
    until xdotool search --onlyvisible --name '^quorvane$' >/dev/null 2>&1; do sleep 0.005; done
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    sleep 0.5
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  printf '# window shown with 256 clients in the file: median %d ms (runs: %s)\n' "$median" \
    "${times[*]}"
fi
