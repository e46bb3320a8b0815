#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times what each of the line reader's fast paths gains: kestrove built without one of them, and
# without all three (the plain way), each against kestrove as built, in turn run by run on the
# large parameter file of bench/kestrove.sh. Prints for each the median over the runs of the
# ratio of its time to that of the run of kestrove as built beside it; a ratio of 1.25 says that
# the path left out saves a fifth of the time.
#   bench/kestrove_paths.sh [MiB] [runs]    defaults: 64 MiB, 7 runs
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
size_mib=${1:-64}
runs=${2:-7}
top=$PWD
variants=(built no_block no_pass no_search plain)
declare -A flags=([built]="" [no_block]="-DINI_SUBS2_PLAIN_BLOCK" [no_pass]="-DINI_SUBS2_PLAIN_PASS"
  [no_search]="-DINI_SUBS2_PLAIN_SEARCH"
  [plain]="-DINI_SUBS2_PLAIN_BLOCK -DINI_SUBS2_PLAIN_PASS -DINI_SUBS2_PLAIN_SEARCH")
for v in "${variants[@]}"; do
  configure_programs "build-bench/$v" "-DCMAKE_CXX_FLAGS=${flags[$v]}"
  cmake --build "build-bench/$v" --target kestrove >/dev/null
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

bench/make_profile.py "$size_mib" "$work/old.ini" 12.345 3.5 1 -1
bench/make_profile.py "$size_mib" "$work/pristine.ini" 10 4 -1 1
for ((i = 0; i < runs; i++)); do
  for v in "${variants[@]}"; do
    cp "$work/pristine.ini" "$work/new.ini"
    t0=$(now)
    (cd "$work" && "$top/build-bench/$v/kestrove/kestrove" old.ini new.ini >/dev/null)
    t1=$(now)
    echo "$t1 - $t0" | bc -l >"$work/$v.time"
  done
  for v in "${variants[@]}"; do
    echo "$(cat "$work/$v.time") / $(cat "$work/built.time")" | bc -l >>"$work/$v.ratios"
  done
done
for v in "${variants[@]:1}"; do
  printf '%4d MiB: kestrove %-9s %.2fx kestrove as built\n' "$size_mib" "$v" \
    "$(median <"$work/$v.ratios")"
done
