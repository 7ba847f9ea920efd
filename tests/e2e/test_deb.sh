#!/usr/bin/env bash
# The Debian package: cpack builds quorvane_<version>_<arch>.deb from the
# build, with the runtime dependencies of what it links and every installed
# file; lintian finds no error and no warning in it; dpkg installs it into a
# scratch root (the machine's own packages are never touched), the launcher
# and the AppStream metadata installed there validate, `quorvane --help` runs
# from there and speaks German under LANGUAGE=de with the package's own
# catalogue, and removing it leaves no file and no folder behind.
set -euo pipefail
: "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}"
work=$(mktemp -d /tmp/qv-e2e-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

version=$(sed -n 's/^CPACK_PACKAGE_VERSION:[A-Z]*=//p' "$QV_BUILD_DIR/CMakeCache.txt" || true)
[ -n "$version" ] || version=$(grep -oP 'project\(quorvane VERSION \K[0-9.]+' \
  "$QV_SOURCE_DIR/CMakeLists.txt")
arch=$(dpkg --print-architecture)

cpack --config "$QV_BUILD_DIR/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/out/quorvane_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; made: $(ls "$work/out")"

# Runtime dependencies: the toolkit and GLib, found from the linked libraries.
depends=$(dpkg-deb -f "$deb" Depends)
# The engine's user unit (Type=dbus) cannot start without the user's
# session bus, which dbus-user-session gives.
for lib in libgtkmm-3.0-1v5 libglib2.0-0 libc6 libstdc++6 dbus-user-session; do
  grep -qw -- "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = quorvane ] || fail "package name"

# Debian's own checks of a package: any error or warning fails, and so does
# any note that a program lacks the hardening Debian builds with (full RELRO,
# the checked functions). What lintian still says, at the level of
# information only, and why it stays:
#   binary-has-unneeded-section .comment: cpack strips with plain strip,
#     which keeps the compiler's note;
#   spelling-error-in-binary could't: a log message kept word for word as
#     the program has always written it.
if ! lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian finds errors or warnings in the package"
fi
if grep -E 'hardening-' "$work/lintian.log" >&2; then
  fail "the package's programs lack hardening"
fi

# Install into a scratch root with a dpkg database of its own. Its
# dependencies live on the machine, not in the scratch database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
for f in usr/bin/quorvane usr/bin/quorvane-standin usr/bin/setistart; do
  [ -x "$root/$f" ] || fail "$f not installed as a program"
done
for f in usr/share/man/man1/quorvane.1.gz usr/share/man/man1/quorvane-standin.1.gz \
  usr/share/man/man1/setistart.1.gz usr/share/applications/org.quorvane.Quorvane.desktop \
  usr/share/icons/hicolor/scalable/apps/org.quorvane.Quorvane.svg \
  usr/share/icons/hicolor/48x48/apps/org.quorvane.Quorvane.png \
  usr/share/icons/hicolor/symbolic/apps/org.quorvane.Quorvane-symbolic.svg \
  usr/share/metainfo/org.quorvane.Quorvane.metainfo.xml \
  usr/share/doc/quorvane/copyright usr/share/doc/quorvane/changelog.gz \
  usr/lib/systemd/user/quorvane.service; do
  [ -f "$root/$f" ] || fail "$f not installed"
done
desktop-file-validate "$root/usr/share/applications/org.quorvane.Quorvane.desktop" || fail "launcher"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.quorvane.Quorvane.metainfo.xml" ||
  fail "the AppStream metadata does not validate"

# The engine's user unit names the installed program and, where systemd's
# own checker is at hand, passes it (pointed at the scratch root's program).
unit="$root/usr/lib/systemd/user/quorvane.service"
grep -qx 'ExecStart=/usr/bin/quorvane --headless' "$unit" || fail "the unit's ExecStart: $(grep Exec "$unit")"
grep -qx 'Type=dbus' "$unit" && grep -qx 'BusName=org.quorvane.Quorvane' "$unit" ||
  fail "the unit is not Type=dbus with the application's name"
# Its stop goes to the engine, which stops every client as Exit does; systemd
# signals the clients only if they outlive it.
grep -qx 'KillMode=mixed' "$unit" || fail "the unit's KillMode: $(grep KillMode "$unit" || echo none)"
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/unit" "$work/runtime"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/quorvane.service"
  XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user --man=no \
    "$work/unit/quorvane.service" || fail "systemd-analyze verify finds fault with the unit"
fi

# The installed program runs: --help needs no display and no bus.
help=$(env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$root/usr/bin/quorvane" --help) ||
  fail "quorvane --help from the package failed"
grep -qF -- "--status" <<<"$help" || fail "--help from the package: $help"
"$root/usr/bin/quorvane-standin" --help >/dev/null 2>&1 || true

# The package's program speaks German, reading the package's catalogue: the
# same catalogue under a language name no other installation has must be
# found too (so that a catalogue installed elsewhere on this machine, under
# /usr/local for one, cannot make this pass).
help_in() {
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u LC_MESSAGES LC_ALL=C.UTF-8 LANGUAGE="$1" \
    "$root/usr/bin/quorvane" --help
}
catalogue=usr/share/locale/de/LC_MESSAGES/quorvane.mo
[ -f "$root/$catalogue" ] || fail "$catalogue not installed"
grep -q '^Aufruf: quorvane' <<<"$(help_in de)" || fail "LANGUAGE=de --help: $(help_in de | head -3)"
mkdir -p "$root/usr/share/locale/qvx/LC_MESSAGES"
cp "$root/$catalogue" "$root/usr/share/locale/qvx/LC_MESSAGES/"
grep -q '^Aufruf: quorvane' <<<"$(help_in qvx)" ||
  fail "the program does not read its catalogues from where the package put them"
rm -r "$root/usr/share/locale/qvx"

dpkg --root="$root" --force-script-chrootless -r quorvane >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
  -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "left behind after removal: $left"
echo "package $deb built, installed, run and removed"
