#!/usr/bin/env bash
# Builds quorvane from nothing and runs every test:
#   1. the normal build (warnings are errors here): core tests, GUI tests
#      under Xvfb, end-to-end tests; then the README's own Release build and
#      install, as a user runs them (warnings are not errors there);
#   2. the core tests once more under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the fuzz targets (clang, libFuzzer) for a short run each;
#   4. the README's screenshots made anew into a scratch folder (a window that
#      cannot be shown fails the run);
#   5. the layers check, clang-tidy over src/ and tests/, and the formatting check.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

bash scripts/deps.sh build test
# A comma-decimal locale for the tests that numbers for machines ignore it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen ||
    echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON \
  -DQV_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== the README's Release build and its install under ~/.local, as written"
bash tests/readme/test_build_as_readme.sh build-readme

echo "== core tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_GUI=OFF \
  -DQV_BUILD_BENCH=OFF -DQV_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L core

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets (short run each)"
  CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_BUILD_GUI=OFF \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_WERROR=ON >/dev/null
  cmake --build build-fuzz -j"$jobs"
  # Every fuzz/fuzz_*.cpp must have given a target: one that did not build
  # fails the run instead of being skipped.
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    f=build-fuzz/fuzz/$name
    if [ ! -x "$f" ]; then
      echo "fuzz target $name was not built" >&2
      exit 1
    fi
    seeds="fuzz/seeds/${name#fuzz_}"
    # New inputs go to a scratch corpus in the build folder, never into the
    # seeds kept in the repository; so does the reproducer of a crash.
    corpus="build-fuzz/corpus-${name#fuzz_}"
    mkdir -p "$corpus"
    args=(-max_total_time="${QV_FUZZ_SECONDS:-20}" -rss_limit_mb=1024
      -artifact_prefix="$top/build-fuzz/$name-" "$corpus")
    if [ -d "$seeds" ]; then args+=("$seeds"); fi
    echo "-- $name"
    log="build-fuzz/$name.log"
    if "$f" "${args[@]}" >"$log" 2>&1; then
      tail -2 "$log"
    else
      cat "$log"
      echo "fuzz target $name failed; reproducer: $(ls build-fuzz/"$name"-* 2>/dev/null || echo none)" >&2
      exit 1
    fi
  done
fi

echo "== screenshots: every window of the README can be shown (into a scratch folder)"
shots=$(mktemp -d)
QV_BUILD_DIR=build bash scripts/screenshots.sh "$shots"
rm -rf "$shots"

echo "== layers: each folder of src/ uses only those below it"
bash scripts/check-layers.sh build

echo "== clang-tidy over src/ and tests/ (the normal build's compile commands)"
git ls-files 'src/*.cpp' 'tests/*.cpp' | xargs -P"$jobs" -n1 clang-tidy -p build --quiet

echo "== desktop entry and AppStream metadata (the built package is checked by e2e_test_deb)"
desktop-file-validate data/org.quorvane.Quorvane.desktop
appstreamcli validate --no-net data/org.quorvane.Quorvane.metainfo.xml

echo "== formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "all checks passed"
