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
. tests/crash/common.sh
trials=${1:-100}
seed_moments "kill moments" "$trials" "${2:-}"

build_for_scripts kestrove fault_shim stop_after_rename

work=$(mktemp -d "${TMPDIR:-/tmp}/kgcrash.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
rewrite_fixtures
rewrite_states
fresh_copy() { cp original.ini new.ini; }
span=$(span_of fresh_copy run_kestrove)
echo "original file: $(wc -c <original.ini) bytes; an uninterrupted run: $((span / 1000)) ms, $rewrites rewrites"

passed=0
failed=0
declare -a seen
stale=0
for ((trial = 1; trial <= trials; trial++)); do
  cp original.ini new.ini
  random_delay "$span"
  interrupt KILL "$delay" LD_PRELOAD="$fault_shim:$stop_after_rename" "$kestrove" old.ini new.ini \
    >/dev/null
  [ -e new.ini.iniTEMP ] && stale=$((stale + 1))
  state=$(state_of new.ini)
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
# afterwards nothing differs. A file whose four settings the last run all wrote (only the last
# revision section may be missing) would need no rewrite, so it starts over from the original.
[ "$state" -ge $((rewrites - 1)) ] && cp original.ini new.ini
[ -e new.ini.iniTEMP ] || printf '[Section QuadFreq]\nMS1Fr' >new.ini.iniTEMP
from=$(cksum <new.ini)
status=0
env LD_PRELOAD="$fault_shim:$stop_after_rename" "$kestrove" old.ini new.ini >last.out || status=$?
if [ "$status" -ne 0 ] || [ -e new.ini.iniTEMP ]; then
  echo "the run after the kills did not end cleanly: exit status $status, the folder holds" \
    "$(names_in .); its lines:"
  sed -n '/WPPS\|UPF\|ERROR/p' last.out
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
