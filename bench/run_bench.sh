#!/usr/bin/env bash
# The whole-program benchmark: quorvane under Xvfb following N chatty client
# stand-ins, beside the floor (bench/floor_reader: one poll loop, one read per
# wake-up, lines counted) and supervisord supervising the same stand-ins.
# A measurement, never a test: nothing here fails on a figure.
#
#   bash bench/run_bench.sh [--quick] [--clients "1 16 64 256"] [--rates "1000 20000"]
#                           [--seconds S] [--only "floor quorvane supervisord"]
#                           [--no-a11y] [--extras | --no-extras] [--out FILE]
#
# For every N, each supervisor gets one session whose N clients print one
# phase per rate: in phase k every stand-in prints L = rate*S/N lines at
# --speed N/rate, so all of them together print `rate` lines a second for S
# seconds. A phase begins for all clients at once (a gate that the clients
# wait on), so quorvane's " Start all ", which waits one second per client by
# design, is over before any phase is measured: it costs wall time, not
# figures. For each phase it reports the supervising process's own CPU time
# (utime + stime of all its threads, /proc/PID/stat) per line and as a ratio
# to the floor's, its peak memory (VmHWM) and the lines lost: for quorvane,
# every row's Units and Complete (read through AT-SPI) must equal what its
# stand-ins printed; for the floor and supervisord, the lines counted or
# logged must equal the lines printed.
#
# Extras (on by default, off with --quick): quorvane's memory after 100,000
# log lines with -g, and the time from start to the window shown with 256
# clients in the run-control file (median of 5).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

clients="1 16 64 256"
rates="1000 20000"
seconds=10
only="floor quorvane supervisord"
a11y=1
extras=1
out=""
inner=""
while [ $# -gt 0 ]; do
  case $1 in
  --quick) clients="1 16 64"; seconds=4; extras=0 ;;
  --clients) clients=$2; shift ;;
  --rates) rates=$2; shift ;;
  --seconds) seconds=$2; shift ;;
  --only) only=$2; shift ;;
  --no-a11y) a11y=0 ;;
  --extras) extras=1 ;;
  --no-extras) extras=0 ;;
  --out) out=$2; shift ;;
  --inner) inner=1 ;;
  -h | --help) sed -n '2,27p' "$0"; exit 0 ;;
  *) echo "run_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

build=$top/build
qv=$build/quorvane
standin=$build/tools/quorvane-standin
floor=$build/bench/floor_reader
bench_parse=$build/bench/bench_parse

# Outside Xvfb: build, then run this script again inside Xvfb and a private
# D-Bus session, with the same arguments.
if [ -z "$inner" ]; then
  cd "$top"
  bash scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target quorvane quorvane-standin floor_reader bench_parse >/dev/null
  args=(--clients "$clients" --rates "$rates" --seconds "$seconds" --only "$only")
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

if [ "$a11y" = 1 ]; then
  export NO_AT_BRIDGE=0 GTK_MODULES=gail:atk-bridge
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  pids_to_kill+=($!)
else
  export NO_AT_BRIDGE=1
fi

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
            if a is not None and a.name == "quorvane":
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
# Clicks one of the four buttons of the main window's bottom row with the
# pointer. Without the accessibility bridge the place comes from the window's
# geometry: four equal buttons in a row, the window's border 10 pixels.
click() {
  local xy
  if [ "$a11y" = 1 ]; then
    xy=$(/usr/bin/python3 "$work/atspi.py" button "$1")
  else
    local win slot X Y WIDTH HEIGHT
    win=$(xdotool search --sync --onlyvisible --name '^quorvane$' | head -1)
    eval "$(xdotool getwindowgeometry --shell "$win" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
    case $1 in " Add client ") slot=0 ;; " Start all ") slot=1 ;; " Stop all ") slot=2 ;; *) slot=3 ;; esac
    xy="$((X + 10 + (WIDTH - 20) * (2 * slot + 1) / 8)) $((Y + HEIGHT - 28))"
  fi
  # shellcheck disable=SC2086 # "x y" are two arguments
  xdotool mousemove --sync $xy click 1 >/dev/null
}

# What a row must show after the phases a client printed: the work units
# finished (Units) and the last progress (Complete), by the parser's rules.
cat >"$work/expect.py" <<'PY'
import re, struct, subprocess, sys
standin, phases = sys.argv[1], sys.argv[2:]   # phases: "LINES" per phase; seed on stdin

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
    for n in phases:
        out = subprocess.run([standin, "--speed", "0", "--lines", n, "--seed", seed],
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
      echo "\"$standin\" --speed ${phase_speed[$((k - 1))]} --lines $n --seed \$seed"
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
  for rate in $rates; do
    k=$((k + 1))
    wait_count "at.$k.*" "$n" 600 || return 1
    c0=$(cpu_us "$pid")
    local perf=""
    if [ -n "${QV_BENCH_PERF:-}" ] && [ "$name" = quorvane ]; then
      perf record -q -F 499 --call-graph dwarf,16384 -p "$pid" -o "$work/perf.$k.data" >"$work/perf.$k.log" 2>&1 &
      perf=$!
    fi
    release "$k"
    next=$((k + 1))
    [ "$k" -lt "${#phase_lines[@]}" ] || next=end
    wait_count "at.$next.*" "$n" 600 || return 1
    wait_idle "$pid"
    c1=$(cpu_us "$pid")
    if [ -n "$perf" ]; then kill -TERM "$perf"; wait "$perf" || true; fi
    echo "$rate $((c1 - c0)) $((n * phase_lines[k - 1]))" >>"$work/result.$name"
  done
  # The rows are read once, after the last phase (see atspi.py's find).
  if [ "$name" = quorvane ] && [ "$a11y" = 1 ]; then
    /usr/bin/python3 "$work/atspi.py" rows >"$work/rows"
  fi
}

# ---------------------------------------------------------------- sessions

session_floor() {
  local n=$1
  "$floor" "$n" "$work/client.sh" 0 >"$work/floor.out" &
  local pid=$!
  run_phases floor "$pid" "$n" || { kill "$pid"; return 1; }
  hwm=$(mem_kb "$pid" VmHWM)
  wait_count "at.end.*" "$n" 60
  release end
  wait "$pid" || true
  local total expected
  total=$(sed -n 's/^lines=\([0-9]*\).*/\1/p' "$work/floor.out")
  expected=$(awk '{ s += $3 } END { print s }' "$work/result.floor")
  lost_floor=$((expected - total))
}

session_supervisord() {
  local n=$1 i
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
  local pid=$!
  run_phases supervisord "$pid" "$n" || { kill "$pid"; return 1; }
  hwm=$(mem_kb "$pid" VmHWM)
  local total expected
  total=$(cat "$work"/sv/c*.log | wc -l)
  expected=$(awk '{ s += $3 } END { print s }' "$work/result.supervisord")
  lost_supervisord=$((expected - total))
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

session_quorvane() {
  local n=$1 k
  mkdir -p "$work/home"
  write_rc "$work/home" "$n" "$work/client.sh"
  HOME=$work/home "$qv" >"$work/quorvane.out" 2>&1 &
  local pid=$!
  click " Start all "
  run_phases quorvane "$pid" "$n" || { kill "$pid"; return 1; }
  hwm=$(mem_kb "$pid" VmHWM)
  release end
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # Lines lost: every row must show what its stand-ins printed.
  lost_quorvane=0
  if [ "$a11y" = 1 ]; then
    seq 1 "$n" | /usr/bin/python3 "$work/expect.py" "$standin" "${phase_lines[@]}" \
      >"$work/expected"
    k=${#phase_lines[@]}
    lost_quorvane=$(awk -F'\t' -v k="$k" 'NR == FNR { u[$1] = $(2 * k); c[$1] = $(2 * k + 1); next }
          { i = substr($1, 2); if (u[i] != $2 || c[i] != $3) { bad++; print "  c" i ": shows " $2 " " $3 ", printed " u[i] " " c[i] > "/dev/stderr" } }
          END { print bad + 0 }' "$work/expected" "$work/rows")
  else
    lost_quorvane="n/a"
  fi
}

# ---------------------------------------------------------------- main

printf '# quorvane benchmark, %s, %s cores, %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$(nproc)" "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
printf '# phases of %s s; rates in lines/s over all clients; cpu in us per line\n' "$seconds"
printf '%-4s %6s  %-11s %9s %8s %9s %8s\n' N rate supervisor cpu/line xfloor peak_MB lost
for n in $clients; do
  phase_lines=() phase_speed=()
  for rate in $rates; do
    phase_lines+=($((rate * seconds / n)))
    phase_speed+=("$(awk -v n="$n" -v r="$rate" 'BEGIN { printf "%.6f", n / r }')")
  done
  declare -A hwm_of=() lost_of=()
  for sup in $only; do
    rm -f "$work/result.$sup"
    new_session
    make_client
    hwm=0
    if "session_$sup" "$n"; then
      hwm_of[$sup]=$hwm
      case $sup in
      floor) lost_of[$sup]=$lost_floor ;;
      quorvane) lost_of[$sup]=$lost_quorvane ;;
      supervisord) lost_of[$sup]=$lost_supervisord ;;
      esac
    else
      echo "  $sup with N=$n failed" >&2
      rm -f "$work/result.$sup"
    fi
  done
  k=0
  for rate in $rates; do
    k=$((k + 1))
    floor_per_line=""
    if [ -f "$work/result.floor" ]; then
      floor_per_line=$(awk -v k="$k" 'NR == k { printf "%.2f", $2 / $3 }' "$work/result.floor")
    fi
    for sup in $only; do
      [ -f "$work/result.$sup" ] || continue
      awk -v k="$k" -v n="$n" -v sup="$sup" -v f="$floor_per_line" -v hwm="${hwm_of[$sup]}" \
        -v lost="${lost_of[$sup]}" 'NR == k {
          pl = $2 / $3; x = (f > 0) ? sprintf("%.2f", pl / f) : "-"
          printf "%-4d %6d  %-11s %9.2f %8s %9.1f %8s\n", n, $1, sup, pl, x, hwm / 1024, lost }' \
        "$work/result.$sup"
    done
  done
  [ -f "$work/result.quorvane" ] && cat "$work/result.quorvane" >>"$work/all.quorvane"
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

if [ "$extras" = 1 ] && [[ " $only " == *" quorvane "* ]]; then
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
  click " Start all "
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
