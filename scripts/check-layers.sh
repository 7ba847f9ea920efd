#!/usr/bin/env bash
# The layers of src/, bottom to top: core (GLib only), history (SQLite),
# desktop (GIO), window (gtkmm). A folder may include and call only its own
# layer and those below it. Checked two ways:
#   1. the #include lines of every file in src/<layer>/;
#   2. given a build folder, the symbols the core's library needs from
#      elsewhere (nm -u): none of the history, the desktop, the window,
#      SQLite, D-Bus or GTK may be among them, so that the core links alone;
#      and the calls between all the files' objects (scripts/call-graph.py):
#      none may go up a layer, and no circle of calls may pass through the
#      client table (core/clients), the bottom of the core.
#   bash scripts/check-layers.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

# What each layer must not include: the layers above it and their libraries.
declare -A banned=(
  [core]='"(history|desktop|window)/|<(sqlite3|gio/|gtk|gdk|gtkmm|glibmm|giomm)'
  [history]='"(desktop|window)/|<(gio/|gtk|gdk|gtkmm|glibmm|giomm)'
  [desktop]='"window/|<(gtk|gdk|gtkmm)'
)
for layer in core history desktop; do
  if hits=$(grep -nE "^#include +(${banned[$layer]})" src/"$layer"/*.cpp src/"$layer"/*.h); then
    echo "layers: src/$layer includes what lies above it:" >&2
    echo "$hits" >&2
    status=1
  fi
done

build=${1:-}
if [ -n "$build" ]; then
  lib=$(find "$build/" -name libqvcore.a | head -1)
  if [ -z "$lib" ]; then
    echo "layers: no libqvcore.a under $build" >&2
    exit 1
  fi
  if hits=$(nm -u -C "$lib" | grep -E '\b(qvhist_|qvnotify_|qvctl_|qvwin_|add_text_to_log|sqlite3_|g_dbus_|g_application_|gtk_|Gtk::|Glib::)'); then
    echo "layers: the core needs symbols of the layers above it:" >&2
    echo "$hits" >&2
    status=1
  fi
  # Every layer, by the calls between the files' objects.
  python3 scripts/call-graph.py "$build" || status=1
fi
[ $status -eq 0 ] && echo "layers: core < history < desktop < window, nothing reaches up, nothing calls the client table back"
exit $status
