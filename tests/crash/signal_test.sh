#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a signal that ends an update leaves: sends SIGINT and SIGTERM at random moments while
# kestrove revises a profile file of several megabytes and while an update creates a missing
# file, and each of SIGHUP, SIGINT, SIGQUIT and SIGTERM at the moment the new file is synced. The
# update writes its new file under a name of its own there (files without a name are switched
# off). After each signal: nothing is left beside the file, the file holds a whole state (the
# one before, or one that a complete rewrite or creation wrote), and the process ended by that
# signal, or else ran to the end before the signal came.
#   tests/crash/signal_test.sh [trials [seed]]   20 trials of each signal and kind by default;
#                                                a fresh seed by default
# Prints the seed of the signal moments and "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/common.sh
. tests/crash/common.sh
trials=${1:-20}
seed_moments "signal moments" "$trials" "${2:-}"

build_for_scripts kestrove fault_shim stop_after_rename update_many
work=$(mktemp -d "${TMPDIR:-/tmp}/kgsignal.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A signal whose default action dumps core leaves no core file beside the profile file.
ulimit -c 0
mkdir "$work/fixtures" "$work/rewrite" "$work/create"
cd "$work/fixtures"
rewrite_fixtures
rewrite_states
cp old.ini ../rewrite/
created=$'[Stress]\nu7k0  7.0\n'
mkfifo "$work/out.fifo" "$work/idle.fifo"
# Opened for reading and writing, the pipe neither waits for a writer nor ever has data.
exec {idle}<>"$work/idle.fifo"
creating=$'WPPS: WARNING: creating file = p.ini\r'

passed=0
failed=0
# verdict WHAT PROBLEM: one trial passes when PROBLEM is empty, and fails, said with WHAT, when
# not.
verdict() {
  if [ -z "$2" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "$1: $2"
  fi
}

# moment DELAY: when the signal came, in words.
moment() {
  if [ "$1" = never ]; then echo "at the sync of the new file"; else echo "after $1 us"; fi
}

# The signal may come after the run has ended, unless the run sends it to itself.
may_end_first=1

# rewrite SIGNAL DELAY [NAME=value...]: kestrove revises a fresh copy of the original in
# rewrite/ and gets SIGNAL after DELAY microseconds; checks what it left. Sets hit (1 when the
# signal left the file between the first and the last rewrite).
rewrite() {
  local signal=$1 delay=$2 problem="" names
  shift 2
  cp ../fixtures/original.ini new.ini
  interrupt "$signal" "$delay" SHIM_NO_TMPFILE=1 "$@" LD_PRELOAD="$fault_shim" "$kestrove" \
    old.ini new.ini >/dev/null
  state=$(state_of new.ini)
  hit=0
  [ "$state" -gt 0 ] && [ "$state" -lt "$rewrites" ] && hit=1
  names=$(names_in .)
  if [ "$names" != "new.ini old.ini" ]; then
    problem="the folder holds $names"
    find . -mindepth 1 ! -name new.ini ! -name old.ini -delete
  elif [ "$state" -lt 0 ]; then
    problem="new.ini holds no state of the run"
  elif [ "$status" -ne "$(signal_status "$signal")" ] && { [ "$may_end_first" -eq 0 ] ||
    [ "$status" -ne 0 ] || [ "$state" -ne "$rewrites" ]; }; then
    problem="exit status $status, not ended by SIG$signal"
  fi
  verdict "rewrite, SIG$signal $(moment "$delay")" "$problem"
}

# start_creation [NAME=value...]: starts an update that creates p.ini in the working folder, and
# returns once it has printed its first line, which it prints before it creates anything, or
# has ended. Sets pid, line (the first line) and out (the descriptor of its standard output).
start_creation() {
  "${default_signals[@]}" SHIM_NO_TMPFILE=1 "$@" LD_PRELOAD="$fault_shim" "$update_many" \
    p.ini 7 1 >../out.fifo 2>/dev/null &
  pid=$!
  exec {out}<../out.fifo
  line=""
  IFS= read -r line <&"$out" || true
}

# create SIGNAL DELAY [NAME=value...]: an update creates p.ini in the empty folder create/ and
# gets SIGNAL DELAY microseconds after its first line; checks what it left. Sets hit (1 when the
# signal ended the update after its first line).
create() {
  local signal=$1 delay=$2 problem="" names
  shift 2
  start_creation "$@"
  if [ "$delay" != never ]; then
    # A read that nothing answers waits without starting a program.
    read -rt "$(seconds "$delay")" -u "$idle" || true
    kill -"$signal" "$pid" 2>/dev/null || true
  fi
  status=0
  wait "$pid" 2>/dev/null || status=$?
  exec {out}<&-
  hit=0
  [ "$status" -eq "$(signal_status "$signal")" ] && [ "$line" = "$creating" ] && hit=1
  names=$(names_in .)
  if [ -n "$names" ] && [ "$names" != "p.ini" ]; then
    problem="the folder holds $names"
  elif [ -e p.ini ] && [ "$(cat p.ini && echo .)" != "$created." ]; then
    problem="p.ini holds $(od -An -c p.ini | tr -s ' ' | head -c 200)"
  elif [ "$status" -ne "$(signal_status "$signal")" ] && { [ "$may_end_first" -eq 0 ] ||
    [ "$status" -ne 0 ] || [ ! -e p.ini ]; }; then
    problem="exit status $status, not ended by SIG$signal"
  fi
  find . -mindepth 1 -delete
  verdict "creation, SIG$signal $(moment "$delay")" "$problem"
}

# At the sync of the new file, when the new file exists for sure: the run sends itself the
# signal.
may_end_first=0
for signal in HUP INT QUIT TERM; do
  cd "$work/rewrite"
  rewrite "$signal" never SHIM_SIGNAL_AT_FSYNC="$(kill -l "$signal")"
  cd "$work/create"
  create "$signal" never SHIM_SIGNAL_AT_FSYNC="$(kill -l "$signal")"
done
may_end_first=1

# at_random_moments TRIAL: TRIAL with SIGINT and with SIGTERM, each at trials random moments
# below span. Sets hits to the number of trials whose signal ended the run midway.
at_random_moments() {
  local signal trial
  hits=0
  for signal in INT TERM; do
    for ((trial = 1; trial <= trials; trial++)); do
      random_delay "$span"
      "$1" "$signal" "$delay"
      hits=$((hits + hit))
    done
  done
}

# At random moments of a rewrite. The moments fall within an uninterrupted run.
cd "$work/rewrite"
fresh_copy() { cp ../fixtures/original.ini new.ini; }
quiet_rewrite() { env SHIM_NO_TMPFILE=1 LD_PRELOAD="$fault_shim" "$kestrove" old.ini new.ini >/dev/null; }
span=$(span_of fresh_copy quiet_rewrite)
echo "original file: $(wc -c <../fixtures/original.ini) bytes; an uninterrupted run: $((span / 1000)) ms"
at_random_moments rewrite
echo "signals that left the file between the first and the last rewrite: $hits of $((2 * trials))"

# At random moments of a creation, counted from its first line. The moments fall within the
# time from the first line to the end of an uninterrupted creation.
cd "$work/create"
started_creation() {
  find . -mindepth 1 -delete
  start_creation
}
finish_creation() {
  wait "$pid" || true
  exec {out}<&-
}
span=$(span_of started_creation finish_creation)
find . -mindepth 1 -delete
echo "an uninterrupted creation after its first line: $span us"
at_random_moments create
echo "signals that ended a creation after its first line: $hits of $((2 * trials))"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
