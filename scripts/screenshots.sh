#!/usr/bin/env bash
# Writes every screenshot of the README from the real program: builds
# quorvane, runs it under a private X server on the demo's client stand-ins
# (and on clients that end in each way the Note column tells apart), opens
# each window as a person would and saves it as a PNG.
#
#   bash scripts/screenshots.sh            # into docs/, for a release
#   bash scripts/screenshots.sh FOLDER     # anywhere else (CI: a scratch folder)
#
# Ends with status 1, naming the window, when a window cannot be shown.
# QV_BUILD_DIR names a build folder to use (default: build, configured here
# when it does not exist yet).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out=${1:-docs}
build=${QV_BUILD_DIR:-build}

bash scripts/deps.sh build
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF \
    -DQV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target quorvane quorvane-buildtree quorvane-standin \
  quorvane-translations >/dev/null

# The texts as described, whatever the language of the machine (the German
# picture sets its own; its locale is made when the machine lacks it).
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen ||
    echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
export LANG=C.UTF-8 LANGUAGE=C LC_ALL=C.UTF-8
bin=$(cd "$build" && pwd)
QV_BIN="$bin/quorvane" QV_BIN_BUILDTREE="$bin/quorvane-buildtree" \
  QV_STANDIN="$bin/tools/quorvane-standin" /usr/bin/python3 scripts/screenshots.py "$out"
