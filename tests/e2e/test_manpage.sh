#!/usr/bin/env bash
# The manual pages keep up with the programs: every option that
# `quorvane --help` (or `quorvane-standin --help`) prints has an entry of its
# own under OPTIONS in the program's page (its name first on the entry's
# line, alone or after the option it goes with, as in "--status --json"), and
# every command of the help's Usage lines is in the SYNOPSIS. An option added
# to the help without a word in the manual fails here. quorvane(1)'s SEE ALSO
# names every other page of the project and the tools of its user unit.
set -euo pipefail
: "${QV_BIN:?}" "${QV_STANDIN:?}" "${QV_SOURCE_DIR:?}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# check PROGRAM PAGE: the options of PROGRAM's --help against the page.
check() {
  local program=$1 page_file=$2 help page options synopsis opt form
  help=$(env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS LANGUAGE=C LC_ALL=C "$program" --help) ||
    fail "$program --help failed"
  # The page as a reader sees it, wide enough that no entry is wrapped.
  page=$(LC_ALL=C groff -man -Tascii -rHY=0 -rLL=300n -P-cbu "$page_file")
  section() { awk -v want="$1" '/^[A-Z]/ { on = ($0 == want); next } on' <<<"$page"; }
  options=$(section OPTIONS)
  synopsis=$(section SYNOPSIS)
  [ -n "$options" ] || fail "$page_file has no OPTIONS section"

  # Every option the help names, in its Usage lines or its list.
  local named=() missing=()
  mapfile -t named < <(grep -oE '(^|[[:space:][])--?[a-z][a-z-]*' <<<"$help" |
    sed 's/^[[:space:][]*//' | sort -u)
  [ ${#named[@]} -ge 1 ] || fail "found no options in $program --help: $help"
  for opt in "${named[@]}"; do
    # The entry's tag: the option first, or after others and their values.
    grep -qE -- "^[[:space:]]+((-[^[:space:]]+|[A-Z]+)[[:space:]]+)*${opt}([[:space:]=,]|$)" \
      <<<"$options" || missing+=("$opt")
  done
  [ ${#missing[@]} -eq 0 ] ||
    fail "options $program --help prints but $(basename "$page_file") does not describe: ${missing[*]}"

  # Every command form of the Usage lines is in the SYNOPSIS.
  while read -r form; do
    opt=$(grep -oE -- '--?[a-z][a-z-]*' <<<"$form" | head -1 || true)
    [ -n "$opt" ] || continue
    grep -qF -- "$opt" <<<"$synopsis" || fail "the SYNOPSIS of $page_file lacks $opt (usage: $form)"
  done < <(sed -n '/^Usage:/,/^$/p' <<<"$help" | sed 's/^Usage://')
  echo "every option of $(basename "$program") --help (${named[*]}) is described in its page"
}

check "$QV_BIN" "$QV_SOURCE_DIR/docs/quorvane.1"
check "$QV_STANDIN" "$QV_SOURCE_DIR/docs/quorvane-standin.1"

# The SEE ALSO of quorvane(1), as a reader sees it.
see_also=$(LC_ALL=C groff -man -Tascii -rHY=0 -rLL=300n -P-cbu "$QV_SOURCE_DIR/docs/quorvane.1" |
  awk '/^[A-Z]/ { on = ($0 == "SEE ALSO"); next } on')
wanted=(systemctl journalctl)
for page in "$QV_SOURCE_DIR"/docs/*.1; do
  name=$(basename "$page" .1)
  [ "$name" = quorvane ] || wanted+=("$name")
done
for name in "${wanted[@]}"; do
  grep -qE "(^|[[:space:],])$name\(1\)" <<<"$see_also" || fail "SEE ALSO of quorvane.1 lacks $name(1): $see_also"
done
echo "quorvane(1) refers to ${wanted[*]}"
