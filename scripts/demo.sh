#!/usr/bin/env bash
# Builds quorvane and runs it on a demo run-control file in a temporary home,
# so the user's own ~/.quorvanerc is never touched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quorvane quorvane-standin

demo_home=$(mktemp -d /tmp/quorvane-demo.XXXXXX)
standin="$top/build/tools/quorvane-standin"
cat >"$demo_home/.quorvanerc" <<RC
# quorvane options.  You probably don't need to edit this,
window_width=0
window_height=0
hostname_column_width=130
account_column_width=150
state_column_width=80
units_column_width=50
complete_column_width=50
[steady]
  seticmd=$standin --speed 0.5
  autores=1
  delay=600
  remove_work=0
RC
chmod 600 "$demo_home/.quorvanerc"
echo "demo home: $demo_home"
if [ -n "${DISPLAY:-}" ]; then
  HOME="$demo_home" exec "$top/build/quorvane" "$@"
else
  HOME="$demo_home" exec xvfb-run -a "$top/build/quorvane" "$@"
fi
