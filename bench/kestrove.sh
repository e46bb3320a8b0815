#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times kestrove revising all four settings of a large parameter file against the I/O floor of
# the same work, measured in this same invocation: 8 rounds of `cat FILE >/dev/null`,
# `cp FILE COPY` and `sync COPY`, the sync because each of kestrove's 8 rewrites is synced to
# disk before it replaces the file. Prints the ratio of the medians and kestrove's peak memory at
# two file sizes.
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

# A profile file of about size MiB of entry lines, with the two sections at its end.
make_profile() {
  local mib=$1 file=$2 f1=$3 f2=$4 p1=$5 p2=$6
  python3 - "$mib" "$file" "$f1" "$f2" "$p1" "$p2" <<'PY'
import sys
mib, path = int(sys.argv[1]), sys.argv[2]
f1, f2, p1, p2 = sys.argv[3:7]
line = b"SomeEntryName%07d  value of an ordinary setting\n"
with open(path, "wb") as out:
    n, written, sec = 0, 0, 0
    while written < mib * 1024 * 1024:
        if n % 1000 == 0:
            chunk = b"\n[Filler %d]\n" % sec
            sec += 1
        else:
            chunk = line % n
        out.write(chunk)
        written += len(chunk)
        n += 1
    out.write(b"[Section QuadFreq]\nMS1Freq %s\nMS2Freq %s\n" % (f1.encode(), f2.encode()))
    out.write(b"[Section QuadPol]\nMS1QuadPol %s\nMS2QuadPol %s\n" % (p1.encode(), p2.encode()))
PY
}

now() { date +%s.%N; }

measure() {
  local mib=$1
  make_profile "$mib" "$work/old.ini" 12.345 3.5 1 -1
  make_profile "$mib" "$work/pristine.ini" 10 4 -1 1
  : >"$work/k.times"
  : >"$work/f.times"
  for ((i = 0; i < runs; i++)); do
    cp "$work/pristine.ini" "$work/new.ini"
    rm -f "$work/new.ini.iniTEMP"
    t0=$(now)
    (cd "$work" && "$kestrove" old.ini new.ini >/dev/null)
    t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$work/k.times"

    t0=$(now)
    for ((j = 0; j < 8; j++)); do
      cat "$work/pristine.ini" >/dev/null
      cp "$work/pristine.ini" "$work/copy.ini"
      sync "$work/copy.ini"
    done
    t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$work/f.times"
  done
  grep -c '^\[2' "$work/new.ini" >"$work/sections"
  k=$(median <"$work/k.times")
  f=$(median <"$work/f.times")
  cp "$work/pristine.ini" "$work/new.ini"
  rss=$(cd "$work" && /usr/bin/time -f '%M' "$kestrove" old.ini new.ini 2>&1 >/dev/null | tail -1)
  printf '%4d MiB: kestrove %.3f s, floor (8 x cat + cp + sync) %.3f s, ratio %.2f, peak RSS %d KiB, revision sections %d\n' \
    "$mib" "$k" "$f" "$(echo "$k / $f" | bc -l)" "$rss" "$(cat "$work/sections")"
}

measure $((size_mib / 4))
measure "$size_mib"
