#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Crash consistency of kestrove's rewrites: kills kestrove with SIGKILL at a random moment while
# it revises a profile file of several megabytes, and checks after each kill that the file exists
# and holds exactly the bytes it had before the run or those of one of the run's complete
# rewrites, never a missing, empty or partial file. Temporary files left by a kill stay for the
# next run, which must cope with them.
#   tests/crash/kill_test.sh [trials [seed]]     100 trials by default; a fresh seed by default
# Prints the seed of the kill moments, which repeats them as far as the machine's speed allows,
# and "N passed, N failed" for the kill trials (a failed run to the end after them counts as one
# more failure). Fails, too, when fewer than a quarter of the kills land between the first and
# the last rewrite: then the run did not test what it is for.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/common.sh
trials=${1:-100}
seed=${2:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
RANDOM=$seed
echo "seed of the kill moments: $seed (tests/crash/kill_test.sh $trials $seed repeats them)"

configure build -DBUILD_TESTING=ON
cmake --build build --target kestrove fault_shim stop_after_rename >/dev/null
. build/tests/paths.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/kgcrash.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A fixed clock and time zone, so that every run writes the same revision sections.
export TZ=UTC0 SHIM_TIME=1700000000

printf '[Section QuadFreq]\nMS1Freq 10.50\nMS2Freq 20.25\n[Section QuadPol]\nMS1QuadPol 1\nMS2QuadPol -1\n' \
  >old.ini
# Filler sections around the settings, with CR LF line ends that every rewrite normalises; all
# four settings differ from the old file's.
filler() {
  awk -v from="$1" -v n="$2" 'BEGIN {
    for (i = from; i < from + n; i++) {
      printf "[Filler %d]\r\n", i
      for (j = 0; j < 4; j++) printf "entry%d  value %d of filler section %d\r\n", j, j, i
    }
  }'
}
{
  filler 0 12000
  printf '[Section QuadFreq]\r\nMS1Freq 11.00\r\nMS2Freq 21.00\r\n\r\n'
  printf '[Section QuadPol]\r\nMS1QuadPol 0\r\nMS2QuadPol 2\r\n\r\n'
  filler 12000 12000
} >original.ini

run_kestrove() {
  LD_PRELOAD="$fault_shim:$stop_after_rename" "$kestrove" old.ini new.ini >/dev/null
}

# The valid states: the original and the file after each of the run's complete rewrites.
states=("$(cksum <original.ini)")
rewrites=0
for k in 1 2 3 4 5 6 7 8 9; do
  cp original.ini new.ini
  rm -f new.ini.iniTEMP
  STOP_AFTER_RENAME=$k run_kestrove
  sum=$(cksum <new.ini)
  [ "$sum" = "${states[-1]}" ] && break
  states+=("$sum")
  rewrites=$k
done
if [ "$rewrites" -ne 8 ]; then
  echo "expected 8 rewrites in an uninterrupted run, found $rewrites" >&2
  exit 1
fi

# How long an uninterrupted run takes, in microseconds: the kills fall within it. The middle one
# of three runs, so that one run slowed by the machine's other work does not set it.
spans=()
for _ in 1 2 3; do
  cp original.ini new.ini
  start=$(date +%s%N)
  run_kestrove
  spans+=($((($(date +%s%N) - start) / 1000)))
done
span=$(printf '%s\n' "${spans[@]}" | sort -n | sed -n 2p)
echo "original file: $(wc -c <original.ini) bytes; an uninterrupted run: $((span / 1000)) ms, $rewrites rewrites"

passed=0
failed=0
declare -a seen
stale=0
for ((trial = 1; trial <= trials; trial++)); do
  cp original.ini new.ini
  delay=$(((RANDOM * 32768 + RANDOM) % span))
  # Started directly, so that the kill reaches kestrove itself.
  LD_PRELOAD="$fault_shim:$stop_after_rename" "$kestrove" old.ini new.ini >/dev/null &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -e new.ini.iniTEMP ] && stale=$((stale + 1))
  state=-1
  if [ -f new.ini ]; then
    sum=$(cksum <new.ini)
    for i in "${!states[@]}"; do
      if [ "$sum" = "${states[$i]}" ]; then
        state=$i
        break
      fi
    done
  fi
  if [ "$state" -ge 0 ]; then
    passed=$((passed + 1))
    seen[state]=$((${seen[state]:-0} + 1))
  else
    failed=$((failed + 1))
    if [ -e new.ini ]; then
      echo "trial $trial: killed after $delay us: new.ini ($(wc -c <new.ini) bytes) is no state of the run"
    else
      echo "trial $trial: killed after $delay us: new.ini is missing"
    fi
  fi
done

line="kills that left the file at stage:"
middle=0
for i in "${!states[@]}"; do
  line+=" $i:${seen[i]:-0}"
  [ "$i" -gt 0 ] && [ "$i" -lt "$rewrites" ] && middle=$((middle + ${seen[i]:-0}))
done
echo "$line; kills that left a temporary file behind: $stale"
# Kills before the first rewrite or after the last test little; most must fall in between.
echo "kills between the first and the last rewrite: $middle of $trials"
if [ $((middle * 4)) -lt "$trials" ]; then
  echo "fewer than a quarter of the kills fell between the first and the last rewrite"
  failed=$((failed + 1))
fi

# A run to the end copes with whatever the last kill left, a stale temporary file included, and
# afterwards nothing differs. A file that the last run finished starts over from the original.
[ "$state" -eq "$rewrites" ] && cp original.ini new.ini
[ -e new.ini.iniTEMP ] || printf '[Section QuadFreq]\nMS1Fr' >new.ini.iniTEMP
from=$(cksum <new.ini)
if ! run_kestrove || [ -e new.ini.iniTEMP ]; then
  echo "the run after the kills did not end cleanly"
  failed=$((failed + 1))
elif [ "$from" = "${states[0]}" ] && [ "$(cksum <new.ini)" != "${states[$rewrites]}" ]; then
  echo "the run after the kills did not write what an uninterrupted run writes"
  failed=$((failed + 1))
elif [ "$(LD_PRELOAD="$fault_shim" "$kestrove" old.ini new.ini | grep -c ' not changed\.$')" \
  -ne 4 ]; then
  echo "after the run to the end, the new file's settings still differ from the old file's"
  failed=$((failed + 1))
else
  echo "the run to the end after the kills: ok"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
