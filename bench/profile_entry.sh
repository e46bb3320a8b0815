#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times profile-entry on a large parameter file, each against a reference measured in this same
# invocation, on the same file:
#   get   the last entry of the file, against `grep -m1` of its line, which reads as far;
#   set   one setting, against one round of the floor of bench/kestrove.sh (`cat FILE
#         >/dev/null`, `cp FILE COPY`, `sync COPY`, `mv COPY FILE`, `sync FOLDER`), beside
#         kestrove's own ratio to that floor (its 8 rewrites against 8 rounds) in the same run.
# Prints the ratios of the medians.
#   bench/profile_entry.sh [MiB] [runs]    defaults: 64 MiB, 5 runs
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
size_mib=${1:-64}
runs=${2:-5}
configure_programs build
cmake --build build --target profile-entry kestrove >/dev/null
pe=$PWD/build/profile-entry/profile-entry
kestrove=$PWD/build/kestrove/kestrove
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
# timed FILE COMMAND...: appends the seconds that COMMAND takes to FILE.
timed() {
  local out=$1 t0 t1
  shift
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$out"
}
# floor ROUNDS FILE: what ROUNDS rewrites of FILE do at the least.
floor() {
  local j
  for ((j = 0; j < $1; j++)); do
    cat "$2" >/dev/null
    cp "$2" "$work/copy.ini"
    sync "$work/copy.ini"
    mv "$work/copy.ini" "$2"
    sync "$work"
  done
}
ratio() { echo "$(median <"$work/$1") / $(median <"$work/$2")" | bc -l; }

bench/make_profile.py "$size_mib" "$work/old.ini" 12.345 3.5 1 -1
bench/make_profile.py "$size_mib" "$work/pristine.ini" 10 4 -1 1
cp "$work/pristine.ini" "$work/p.ini"
: >"$work/get" && : >"$work/grep" && : >"$work/set" && : >"$work/floor1"
: >"$work/kestrove" && : >"$work/floor8"
[ "$("$pe" get "$work/p.ini" 'Section QuadPol' MS2QuadPol)" = 1 ] || fail "get read no value"
for ((i = 0; i < runs; i++)); do
  cat "$work/p.ini" >/dev/null
  timed "$work/get" "$pe" get "$work/p.ini" 'Section QuadPol' MS2QuadPol
  timed "$work/grep" grep -m1 '^MS2QuadPol ' "$work/p.ini"
  cp "$work/pristine.ini" "$work/p.ini"
  timed "$work/set" "$pe" set "$work/p.ini" 'Section QuadFreq' MS1Freq "$i"
  cp "$work/pristine.ini" "$work/f.ini"
  timed "$work/floor1" floor 1 "$work/f.ini"
  cp "$work/pristine.ini" "$work/new.ini"
  timed "$work/kestrove" sh -c 'cd "$1" && "$2" old.ini new.ini' sh "$work" "$kestrove"
  cp "$work/pristine.ini" "$work/f.ini"
  timed "$work/floor8" floor 8 "$work/f.ini"
done
printf '%d MiB: get %.3f s, grep -m1 %.3f s, ratio %.2f\n' "$size_mib" \
  "$(median <"$work/get")" "$(median <"$work/grep")" "$(ratio get grep)"
printf '%d MiB: set %.3f s, floor (cat + cp + sync + mv + sync folder) %.3f s, ratio %.2f\n' \
  "$size_mib" "$(median <"$work/set")" "$(median <"$work/floor1")" "$(ratio set floor1)"
printf '%d MiB: kestrove %.3f s, floor x 8 %.3f s, ratio %.2f (kestrove'"'"'s floor ratio)\n' \
  "$size_mib" "$(median <"$work/kestrove")" "$(median <"$work/floor8")" "$(ratio kestrove floor8)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
