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
for f in share/applications/quorvane.desktop share/icons/hicolor/scalable/apps/quorvane.svg \
  share/metainfo/org.quorvane.Quorvane.metainfo.xml share/man/man1/quorvane.1.gz \
  share/man/man1/quorvane-standin.1.gz share/man/man1/setistart.1.gz; do
  [ -f "$root/$f" ] || fail "$f not installed"
done
appstreamcli validate --no-net "$root/share/metainfo/org.quorvane.Quorvane.metainfo.xml" ||
  fail "the AppStream metadata does not validate"

desktop-file-validate "$root/share/applications/quorvane.desktop" ||
  fail "launcher does not validate"
grep -qx 'Exec=quorvane' "$root/share/applications/quorvane.desktop" || fail "launcher Exec"
grep -qx 'Icon=quorvane' "$root/share/applications/quorvane.desktop" || fail "launcher Icon"
grep -q '<svg' "$root/share/icons/hicolor/scalable/apps/quorvane.svg" || fail "icon is no SVG"

# The manual pages render without a single groff warning, and quorvane(1)
# names the run-control file and every one of its keys.
for name in quorvane quorvane-standin setistart; do
  warnings=$(zcat "$root/share/man/man1/$name.1.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $name.1: $warnings"
done
page=$(zcat "$root/share/man/man1/quorvane.1.gz" | groff -man -Tascii -rHY=0 -rLL=300n -P-cbu)
for word in .quorvanerc seticmd= delay= autores= remove_work= window_width= window_height= \
  hostname_column_width= account_column_width= state_column_width= units_column_width= \
  complete_column_width= SIGINT SIGHUP HOME; do
  grep -qF -- "$word" <<<"$page" || fail "manual page does not mention $word"
done
echo "installation checked"
