#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and runs the installed programs from there.
#   install_test.sh CMAKE BUILD_DIR [CONFIG]
set -euo pipefail
. "$(dirname "$0")/../../tools/common.sh"
cmake=$1
build=$2
config=${3:-}
examples=$(cd "$(dirname "$0")/../../examples" && pwd)
docs=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" ${config:+--config "$config"} >/dev/null
for f in "${installed_files[@]}"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/kestrove" ] && [ -x "$prefix/bin/glimmet" ] && [ -x "$prefix/bin/profile-entry" ] ||
  fail "programs not executable"

# Each page is its source, compressed.
for page in man1/kestrove.1 man1/glimmet.1 man1/profile-entry.1 man3/ini_subs2.3 man5/profile-file.5; do
  gzip -dc "$prefix/share/man/$page.gz" | cmp -s - "$docs/${page#*/}" ||
    fail "share/man/$page.gz is not doc/${page#*/} compressed"
done
# The copyright file carries the licence's text.
grep -qxF ' Permission is hereby granted, free of charge, to any person obtaining a copy' \
  "$prefix/share/doc/kestrove-glimmet/copyright" || fail "the copyright file lacks the licence"
# The programs are installed stripped, as the package ships them.
for program in kestrove glimmet profile-entry; do
  sections=$(LC_ALL=C readelf -S -W "$prefix/bin/$program")
  for section in .symtab .debug_info .comment; do
    ! grep -qF " $section " <<<"$sections" || fail "bin/$program keeps its $section section"
  done
done

# kestrove without arguments: the usage line last, status 1.
status=0
out=$(PATH="$prefix/bin:$PATH" kestrove) || status=$?
[ "$status" -eq 1 ] || fail "kestrove without arguments: status $status, expected 1"
[ "$(tail -n 1 <<<"$out")" = "kestrove: usage:  kestrove  old_file_name  new_file_name" ] ||
  fail "kestrove without arguments printed:"$'\n'"$out"

# kestrove on a copy of the bundled examples: the two settings that differ are carried over.
mkdir "$prefix/work"
cp "$examples/old.ini" "$examples/new.ini" "$prefix/work/"
status=0
out=$(cd "$prefix/work" && "$prefix/bin/kestrove" old.ini new.ini) || status=$?
[ "$status" -eq 0 ] || fail "kestrove old.ini new.ini: status $status"$'\n'"$out"
grep -qx 'MS1Freq  12.35' "$prefix/work/new.ini" && grep -qx 'MS2QuadPol  -1' "$prefix/work/new.ini" ||
  fail "new.ini after kestrove:"$'\n'"$(cat "$prefix/work/new.ini")"
[ "$(grep -c '^#comment1  Revised by kestrove\. ' "$prefix/work/new.ini")" -eq 2 ] ||
  fail "new.ini lacks its two revision sections"

# glimmet over the installed kestrove lists kestrove's identification strings.
status=0
out=$("$prefix/bin/glimmet" "$prefix/bin/kestrove") || status=$?
[ "$status" -eq 0 ] || fail "glimmet bin/kestrove: status $status"
for line in '   kestrove: version 13Mar2009 13:49' '   ini_subs2 version 13Mar2009 15:36'; do
  grep -qxF -- "$line" <<<"$out" || fail "glimmet bin/kestrove lacks the line |$line|:"$'\n'"$out"
done
# profile-entry reads back the value that kestrove carried over.
value=$("$prefix/bin/profile-entry" get "$prefix/work/new.ini" 'Section QuadFreq' MS1Freq) ||
  fail "profile-entry get on new.ini failed"
[ "$value" = 12.35 ] || fail "profile-entry get on new.ini printed '$value', not 12.35"
echo "installed into a temporary prefix and ran kestrove, glimmet and profile-entry from there"
