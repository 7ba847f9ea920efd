#!/usr/bin/env bash
# Installs the build into a scratch prefix, the way a packager or a user
# would, and checks that every file lands where a desktop looks for it and is
# well formed: the program and the stand-in, the launcher and the AppStream
# metadata (validated), the icon, the manual pages (rendered without a
# warning) and the remote helper. Then the README's install without root,
# `cmake --install build --prefix ~/.local` (into a scratch home): systemd
# finds its user unit, which names the program installed there, and the
# program speaks German from the catalogue installed with it.
set -euo pipefail
: "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR="$stage" cmake --install "$QV_BUILD_DIR" --prefix /usr/local >/dev/null
root="$stage/usr/local"
for f in bin/quorvane bin/quorvane-standin bin/setistart; do
  [ -x "$root/$f" ] || fail "$f not installed as a program"
done
for f in share/applications/org.quorvane.Quorvane.desktop \
  share/icons/hicolor/scalable/apps/org.quorvane.Quorvane.svg \
  share/metainfo/org.quorvane.Quorvane.metainfo.xml share/man/man1/quorvane.1.gz \
  share/man/man1/quorvane-standin.1.gz share/man/man1/setistart.1.gz; do
  [ -f "$root/$f" ] || fail "$f not installed"
done
appstreamcli validate --no-net "$root/share/metainfo/org.quorvane.Quorvane.metainfo.xml" ||
  fail "the AppStream metadata does not validate"

# The launcher is named by the application id, and says so as the window's
# class and as its icon's name, so that a desktop ties the window, its
# notifications and the launcher together.
launcher="$root/share/applications/org.quorvane.Quorvane.desktop"
desktop-file-validate "$launcher" || fail "launcher does not validate"
grep -qx 'Exec=quorvane' "$launcher" || fail "launcher Exec"
grep -qx 'Icon=org.quorvane.Quorvane' "$launcher" || fail "launcher Icon"
grep -qx 'StartupWMClass=org.quorvane.Quorvane' "$launcher" || fail "launcher StartupWMClass"
grep -q 'define QVCTL_APP_ID "org.quorvane.Quorvane"' "$QV_SOURCE_DIR/src/desktop/desktop.h" ||
  fail "the application id is not the launcher's name"
grep -q '<svg' "$root/share/icons/hicolor/scalable/apps/org.quorvane.Quorvane.svg" || fail "icon is no SVG"
# The icon at the sizes of the hicolor theme, each PNG as large as its
# folder says, and a symbolic one for one-colour panels.
for size in 16 24 32 48 64 128 256; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/org.quorvane.Quorvane.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  file -b "$png" | grep -q "^PNG image data, $size x $size," || fail "${size}x${size} icon: $(file -b "$png")"
done
grep -q '<svg' "$root/share/icons/hicolor/symbolic/apps/org.quorvane.Quorvane-symbolic.svg" ||
  fail "no symbolic icon"

# The launcher and the metadata speak German too, merged from po/de.po.
for key in GenericName Comment Keywords; do
  grep -q "^$key\[de\]=." "$launcher" || fail "the launcher has no German $key"
done
metainfo="$root/share/metainfo/org.quorvane.Quorvane.metainfo.xml"
for element in summary p li caption; do
  grep -q "<$element xml:lang=\"de\">" "$metainfo" || fail "the metadata has no German <$element>"
done

# The manual pages render without a single groff warning, and quorvane(1)
# names the run-control file and every one of its keys.
for name in quorvane quorvane-standin setistart; do
  warnings=$(zcat "$root/share/man/man1/$name.1.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $name.1: $warnings"
done
page=$(zcat "$root/share/man/man1/quorvane.1.gz" | groff -man -Tascii -rHY=0 -rLL=300n -P-cbu)
for word in .quorvanerc seticmd= delay= autores= remove_work= window_width= window_height= \
  hostname_column_width= account_column_width= state_column_width= units_column_width= \
  complete_column_width= SIGINT SIGHUP HOME settings.ini loop-crashes loop-minutes \
  max-wait-minutes kill-after-seconds silence-minutes min-minutes --restart; do
  grep -qF -- "$word" <<<"$page" || fail "manual page does not mention $word"
done

# The user unit under a prefix other than /usr: in share/systemd/user, which
# systemd reads for /usr/local (XDG_DATA_DIRS) as for ~/.local.
[ -f "$root/share/systemd/user/quorvane.service" ] || fail "no user unit in share/systemd/user"
grep -qx 'ExecStart=/usr/local/bin/quorvane --headless' "$root/share/systemd/user/quorvane.service" ||
  fail "the unit's ExecStart: $(grep Exec "$root/share/systemd/user/quorvane.service")"

home="$stage/home"
mkdir -p "$home" "$stage/runtime"
cmake --install "$QV_BUILD_DIR" --prefix "$home/.local" >/dev/null
unit="$home/.local/share/systemd/user/quorvane.service"
[ -f "$unit" ] || fail "no user unit in ~/.local/share/systemd/user"
grep -qx "ExecStart=$home/.local/bin/quorvane --headless" "$unit" ||
  fail "the unit's ExecStart: $(grep Exec "$unit")"
if command -v systemd-analyze >/dev/null; then
  # The folders systemd's user manager reads units from, for that home.
  paths=$(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$stage/runtime" \
    systemd-analyze --user unit-paths) || fail "systemd-analyze --user unit-paths failed"
  grep -qx "$home/.local/share/systemd/user" <<<"$paths" ||
    fail "systemd does not look in ~/.local/share/systemd/user: $paths"
  HOME="$home" XDG_RUNTIME_DIR="$stage/runtime" systemd-analyze verify --user --man=no "$unit" ||
    fail "systemd-analyze verify finds fault with the unit"
fi

# German from the catalogue of that prefix: the same catalogue copied under a
# language name no other installation has is found as well, so a catalogue
# installed elsewhere on this machine (/usr/local, /usr) cannot make this pass.
help_in() {
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u LC_MESSAGES LC_ALL=C.UTF-8 LANGUAGE="$1" \
    "$home/.local/bin/quorvane" --help
}
catalogue="$home/.local/share/locale/de/LC_MESSAGES/quorvane.mo"
[ -f "$catalogue" ] || fail "no German catalogue under ~/.local/share/locale"
grep -q '^Aufruf: quorvane' <<<"$(help_in de)" || fail "LANGUAGE=de --help: $(help_in de | head -3)"
mkdir -p "$home/.local/share/locale/qvx/LC_MESSAGES"
cp "$catalogue" "$home/.local/share/locale/qvx/LC_MESSAGES/"
grep -q '^Aufruf: quorvane' <<<"$(help_in qvx)" ||
  fail "the program installed under ~/.local does not read its catalogues there"
echo "installation checked"
