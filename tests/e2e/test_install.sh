#!/usr/bin/env bash
# Installs the build into a scratch prefix, the way a packager or a user
# would, and checks that every file lands where a desktop looks for it and is
# well formed: the program and the stand-in, the launcher and the AppStream
# metadata (validated), the icon, the manual pages (rendered without a
# warning) and the remote helper.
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
echo "installation checked"
