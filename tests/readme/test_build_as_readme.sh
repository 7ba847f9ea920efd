#!/usr/bin/env bash
# The README's Install section works as written: its build commands, read
# from the README itself, build in a folder of their own with the compiler
# of this machine (a warning does not stop a user's build), and its install
# without root, `cmake --install build --prefix ~/.local`, run for a scratch
# home, gives a program that speaks German and a user unit systemd finds.
# It builds the program from nothing, so scripts/test.sh runs it, not ctest.
#   bash tests/readme/test_build_as_readme.sh [BUILD_DIR]   (default build-readme)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
dir=${1:-build-readme}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The indented command lines of the Install section, as a reader copies them.
section=$(awk '/^## / { on = ($0 == "## Install"); next } on' README.md)
configure=$(grep -E '^    cmake -S \. -B build ' <<<"$section" | head -1 | sed 's/^ *//')
build=$(grep -E '^    cmake --build build( |$)' <<<"$section" | head -1 | sed 's/^ *//')
install=$(grep -oE 'cmake --install build --prefix ~/\.local' <<<"$section" | head -1)
[ -n "$configure" ] && [ -n "$build" ] && [ -n "$install" ] ||
  fail "the README's Install section lacks its build or install commands"
grep -q -- '-DCMAKE_BUILD_TYPE=Release' <<<"$configure" || fail "the README's build is not Release: $configure"

# The same commands, in their own folder: `build` is the tests' build.
configure=${configure/ -B build / -B \"\$dir\" }
build=${build/--build build/--build \"\$dir\"}
rm -rf "$dir"
echo "\$ $configure"
eval "$configure" >/dev/null || fail "the README's configure step failed"
echo "\$ $build"
eval "$build" || fail "the README's build failed"
[ -x "$dir/quorvane" ] || fail "the README's build made no program"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
install=${install/--install build/--install \"\$dir\"}
echo "\$ $install   (HOME=$home)"
(HOME=$home && eval "$install" >/dev/null) || fail "the README's install failed"
prefix=$home/.local
[ -f "$prefix/share/systemd/user/quorvane.service" ] ||
  fail "the install put no user unit in ~/.local/share/systemd/user"
help=$(env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u LC_MESSAGES LC_ALL=C.UTF-8 LANGUAGE=de \
  "$prefix/bin/quorvane" --help) || fail "the installed quorvane --help failed"
grep -q '^Aufruf: quorvane' <<<"$help" || fail "the installed program does not speak German: $help"
echo "the README's Release build, and its install under ~/.local, work as written"
