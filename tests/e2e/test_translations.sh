#!/usr/bin/env bash
# Every language of po/LINGUAS is complete for the texts the code marks: a
# template made from po/POTFILES.in as the build's quorvane-pot target makes
# it (the same keywords, read from po/CMakeLists.txt) has no message that a
# catalogue lacks or leaves untranslated, and each catalogue passes
# msgfmt --check (its format strings agree with the English ones).
set -euo pipefail
: "${QV_SOURCE_DIR:?}"
work=$(mktemp -d /tmp/qv-e2e-po.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

po=$QV_SOURCE_DIR/po
mapfile -t keywords < <(grep -oE -- '--(keyword|flag)=[^ ]+' "$po/CMakeLists.txt")
[ ${#keywords[@]} -ge 4 ] || fail "no xgettext keywords found in po/CMakeLists.txt"
xgettext --from-code=UTF-8 --language=C++ "${keywords[@]}" --directory="$QV_SOURCE_DIR" \
  --files-from="$po/POTFILES.in" --output="$work/quorvane.pot" ||
  fail "xgettext failed"
marked=$(grep -c '^msgid ' "$work/quorvane.pot")
[ "$marked" -gt 50 ] || fail "only $marked marked texts: is the code marked at all?"

while read -r lang; do
  [ -n "$lang" ] || continue
  msgcmp "$po/$lang.po" "$work/quorvane.pot" 2>"$work/msgcmp.log" ||
    { grep -v 'not used' "$work/msgcmp.log" >&2; fail "$lang.po lacks texts the code marks"; }
  msgfmt --check --output-file=/dev/null "$po/$lang.po" || fail "$lang.po does not compile"
  echo "$lang: every one of the $((marked - 1)) marked texts is translated"
done < <(grep -v '^#' "$po/LINGUAS")
