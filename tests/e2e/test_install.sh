#!/usr/bin/env bash
# Installs the build into a scratch prefix, the way a packager or a user
# would, and checks that every file lands where a desktop looks for it and is
# well formed: the program and the stand-in, the launcher (validated), the
# icon, the manual page (rendered without a warning) and the remote helper.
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
for f in share/applications/quorvane.desktop \
  share/icons/hicolor/scalable/apps/quorvane.svg share/man/man1/quorvane.1; do
  [ -f "$root/$f" ] || fail "$f not installed"
done

desktop-file-validate "$root/share/applications/quorvane.desktop" ||
  fail "launcher does not validate"
grep -qx 'Exec=quorvane' "$root/share/applications/quorvane.desktop" || fail "launcher Exec"
grep -qx 'Icon=quorvane' "$root/share/applications/quorvane.desktop" || fail "launcher Icon"
grep -q '<svg' "$root/share/icons/hicolor/scalable/apps/quorvane.svg" || fail "icon is no SVG"

# The manual page renders without a single groff warning and names the
# run-control file and every one of its keys.
warnings=$(groff -man -ww -z "$root/share/man/man1/quorvane.1" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
page=$(groff -man -Tascii -rHY=0 -rLL=300n -P-cbu "$root/share/man/man1/quorvane.1")
for word in .quorvanerc seticmd= delay= autores= remove_work= window_width= window_height= \
  hostname_column_width= account_column_width= state_column_width= units_column_width= \
  complete_column_width= SIGINT SIGHUP HOME; do
  grep -qF -- "$word" <<<"$page" || fail "manual page does not mention $word"
done
echo "installation checked"
