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
cmake --build "$build" -j"$(nproc)" --target quorvane quorvane-standin >/dev/null

# The texts as described, whatever the language of the machine.
export LANG=C.UTF-8 LANGUAGE=C LC_ALL=C.UTF-8
QV_BIN="$(cd "$build" && pwd)/quorvane" QV_STANDIN="$(cd "$build" && pwd)/tools/quorvane-standin" \
  /usr/bin/python3 scripts/screenshots.py "$out"
