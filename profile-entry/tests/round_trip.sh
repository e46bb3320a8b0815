#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every value that profile-entry accepts, set from the shell and read back through $(...), comes
# back byte for byte: each byte 0x01 to 0xFE that a value may hold, alone, inside a value and at
# its ends, and values of several lengths up to the longest that an entry line holds.
#   round_trip.sh PROFILE_ENTRY
set -euo pipefail
export LC_ALL=C
pe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/p.ini
failures=0

# check ENTRY VALUE: sets ENTRY of section S to VALUE and reads it back.
check() {
  local got
  if ! "$pe" set "$file" S "$1" "$2" 2>"$dir/err"; then
    echo "set of entry $1 refused or failed:" >&2
    cat "$dir/err" >&2
    failures=$((failures + 1))
    return
  fi
  got=$("$pe" get "$file" S "$1")
  if [ "$got" != "$2" ]; then
    printf 'entry %s: set %q, read back %q\n' "$1" "$2" "$got" >&2
    failures=$((failures + 1))
  fi
}

# The bytes that a value may hold: all but 0x00 (no argument holds it), line feed, carriage
# return, 0x0E and 0xFF.
allowed=()
for b in $(seq 1 254); do
  case $b in 10 | 13 | 14) continue ;; esac
  allowed+=("$(printf "\\$(printf '%03o' "$b")")")
done

i=0
for c in "${allowed[@]}"; do
  i=$((i + 1))
  [ "$c" = " " ] || check "one$i" "$c"
  check "mid$i" "a${c}z"
  [ "$c" = " " ] || check "ends$i" "${c}x${c}"
done

# Long values of every allowed byte in turn, up to 253 bytes behind the one-byte name "L"; the
# blank never at an end.
all=$(printf '%s' "${allowed[@]}")
for len in 2 17 64 128 200 252 253; do
  v=${all:0:len}
  v="q${v:1:len-2}q"
  v=${v:0:len}
  check L "$v"
done

# Each name stands once: a set replaced the entry's line rather than add another.
[ -z "$("$pe" entries "$file" S | sort | uniq -d)" ] || {
  echo "an entry stands twice in the file" >&2
  failures=$((failures + 1))
}
[ "$failures" -eq 0 ] || { echo "$failures values did not come back" >&2; exit 1; }
echo "round trip: every value came back"
