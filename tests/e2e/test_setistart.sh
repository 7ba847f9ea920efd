#!/usr/bin/env bash
# shellcheck disable=SC2016 # the single-quoted $ texts are meant literally
# setistart, the helper copied onto a remote machine: it must run the client
# from the client's folder with every argument passed on unchanged (nothing
# split, globbed or expanded again), and fail with a clear message and a
# non-zero status when the folder or the client is missing.
set -euo pipefail
: "${QV_SOURCE_DIR:?}"
setistart=$QV_SOURCE_DIR/tools/setistart
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A client that reports where it runs and what it was given.
mkdir -p "$scratch/seti dir" "$scratch/-dash" "$scratch/noexec"
client='#!/bin/sh
printf "cwd=%s\n" "$(pwd)"
for a in "$@"; do printf "arg=[%s]\n" "$a"; done'
for d in "seti dir" -dash; do
  printf '%s\n' "$client" >"$scratch/$d/setiathome"
  chmod +x "$scratch/$d/setiathome"
done
printf '%s\n' "$client" >"$scratch/noexec/setiathome"
cp "$scratch/seti dir/setiathome" "$scratch/seti dir/other"

# expect NAME STATUS EXPECTED-OUTPUT -- ARGUMENTS...
expect() {
  local name=$1 want_status=$2 want=$3 got status=0
  shift 4
  got=$(cd "$scratch" && sh "$setistart" "$@" 2>&1) || status=$?
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: status $status (want $want_status), output:"
    echo "$got"
    echo "wanted:"
    echo "$want"
    failures=$((failures + 1))
  fi
}

expect "default client" 0 "cwd=$scratch/seti dir" -- "seti dir"
expect "arguments unchanged" 0 "cwd=$scratch/seti dir
arg=[a b]
arg=[\$(id)]
arg=[*]
arg=[]" -- "seti dir" setiathome "a b" '$(id)' '*' ''
expect "other client" 0 "cwd=$scratch/seti dir
arg=[-x]" -- "seti dir" other -x
expect "folder named like an option" 0 "cwd=$scratch/-dash" -- -dash
expect "missing folder" 1 "setistart: no such folder: nowhere" -- nowhere
expect "missing client" 1 "setistart: no client ./nope in seti dir" -- "seti dir" nope
expect "client not executable" 1 \
  "setistart: client ./setiathome in noexec is not executable" -- noexec
expect "no arguments" 2 "usage: setistart DIR [CLIENT [ARGUMENT...]]" --

if [ "$failures" -ne 0 ]; then
  echo "$failures setistart case(s) failed"
  exit 1
fi
echo "setistart: all cases passed"
