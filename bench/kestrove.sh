#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times kestrove revising all four settings of a large parameter file against the I/O floor of
# the same work, measured in this same invocation: 8 rounds of `cat FILE >/dev/null`,
# `cp FILE COPY`, `sync COPY`, `mv COPY FILE` and `sync FOLDER`, as each of kestrove's 8 rewrites
# reads the file, writes a copy, syncs it, renames it into place and syncs the folder. Prints the
# ratio of the medians and kestrove's peak memory at two file sizes.
#   bench/kestrove.sh [MiB] [runs]    defaults: 64 MiB, 5 runs
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
size_mib=${1:-64}
runs=${2:-5}
configure_programs build
cmake --build build --target kestrove >/dev/null
kestrove=$PWD/build/kestrove/kestrove
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

measure() {
  local mib=$1
  bench/make_profile.py "$mib" "$work/old.ini" 12.345 3.5 1 -1
  bench/make_profile.py "$mib" "$work/pristine.ini" 10 4 -1 1
  : >"$work/k.times"
  : >"$work/f.times"
  for ((i = 0; i < runs; i++)); do
    cp "$work/pristine.ini" "$work/new.ini"
    rm -f "$work/new.ini.iniTEMP"
    t0=$(now)
    (cd "$work" && "$kestrove" old.ini new.ini >/dev/null)
    t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$work/k.times"

    cp "$work/pristine.ini" "$work/floor.ini"
    t0=$(now)
    for ((j = 0; j < 8; j++)); do
      cat "$work/floor.ini" >/dev/null
      cp "$work/floor.ini" "$work/copy.ini"
      sync "$work/copy.ini"
      mv "$work/copy.ini" "$work/floor.ini"
      sync "$work"
    done
    t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$work/f.times"
  done
  grep -c '^\[2' "$work/new.ini" >"$work/sections"
  k=$(median <"$work/k.times")
  f=$(median <"$work/f.times")
  cp "$work/pristine.ini" "$work/new.ini"
  rss=$(cd "$work" && /usr/bin/time -f '%M' "$kestrove" old.ini new.ini 2>&1 >/dev/null | tail -1)
  printf '%4d MiB: kestrove %.3f s, floor (8 x cat + cp + sync + mv + sync folder) %.3f s, ratio %.2f, peak RSS %d KiB, revision sections %d\n' \
    "$mib" "$k" "$f" "$(echo "$k / $f" | bc -l)" "$rss" "$(cat "$work/sections")"
}

measure $((size_mib / 4))
measure "$size_mib"
