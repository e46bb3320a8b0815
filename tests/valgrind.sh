#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs kestrove, glimmet and profile-entry under valgrind's memcheck, one case per path through them, and fails
# on any memory error or leak that valgrind reports, or on an exit status other than the case's.
#   tests/valgrind.sh
# Builds the programs in build/. Prints "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
build_for_scripts kestrove glimmet profile-entry fault_shim

work=$(mktemp -d "${TMPDIR:-/tmp}/kgvalgrind.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir fixtures logs

# The fixtures, laid out afresh before every case.
settings() {
  printf '[Section QuadFreq]\r\nMS1Freq %s\r\nMS2Freq %s\r\n\r\n[Section QuadPol]\r\n' "$1" "$2"
  printf 'MS1QuadPol %s\r\nMS2QuadPol %s\r\n' "$3" "$4"
}
long=$(printf '%0300d' 0)
settings 10.50 20.25 1 -1 >fixtures/old.ini
settings 10.50 20.25 1 -1 >fixtures/same.ini
{
  printf 'p%s\r\nvalue\0after a zero byte\n' "$long"
  settings 11 21 0 2
  printf '[Other]\nk %s\n\xff in a line\nlast line without a line feed' "$long"
} >fixtures/differ.ini
printf '[Section QuadFreq]\nMS1Freq 1\nMS2Freq 2\n[Section QuadPol]\nMS1QuadPol 1\n' \
  >fixtures/missing.ini
awk 'BEGIN {
  srand(7)
  for (i = 0; i < 200000; i++) printf "%c", int(rand() * 256)
  for (i = 0; i < 100; i++) printf "@(#)%s\n@@(#)x\t@(#)", sprintf("%0" int(rand() * 400) "d", i)
}' >fixtures/scan.bin

passed=0
failed=0
n=0
# run STATUS PROGRAM [NAME=value...] -- ARGUMENTS...: one case, with the environment given.
run() {
  local want=$1 program=$2
  shift 2
  local env=()
  while [ "$1" != "--" ]; do
    env+=("$1")
    shift
  done
  shift
  n=$((n + 1))
  find . -maxdepth 1 -mindepth 1 ! -name fixtures ! -name logs -exec rm -rf {} +
  cp fixtures/* .
  local log=logs/$n.log status=0
  env ${env[@]+"${env[@]}"} valgrind -q --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --log-file="$log" \
    "$program" "$@" >"logs/$n.out" 2>&1 || status=$?
  # valgrind before 3.20 knows no openat2 (system call 437), with which kestrove asks whether a
  # new file's name leads through an open file's link: it answers ENOSYS, which kestrove takes
  # for a kernel that cannot tell, and says so in five lines, dropped here.
  sed -i '/WARNING: unhandled [a-z0-9]*-linux syscall: 437$/,/bug_reports.html\.$/d' "$log"
  if [ "$status" -eq "$want" ] && [ ! -s "$log" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "case $n: $(basename "$program") $*: exit status $status, expected $want"
    cat "$log"
  fi
}

clock=(TZ=UTC0 SHIM_TIME=1700000000 LD_PRELOAD="$fault_shim")
run 1 "$kestrove" -- 
run 1 "$kestrove" -- old.ini
run 2 "$kestrove" -- none.ini same.ini
run 3 "$kestrove" -- old.ini none.ini
run 4 "$kestrove" -- old.ini missing.ini
run 4 "$kestrove" -- missing.ini old.ini
run 0 "$kestrove" -- old.ini same.ini
run 0 "$kestrove" "${clock[@]}" -- old.ini differ.ini
run 5 "$kestrove" "${clock[@]}" SHIM_FAIL_RENAME=1 -- old.ini differ.ini
run 5 "$kestrove" "${clock[@]}" SHIM_FAIL_FSYNC=file -- old.ini differ.ini
run 7 "$kestrove" LD_PRELOAD="$fault_shim" SHIM_FAIL_GETTIMEOFDAY=1 -- old.ini differ.ini
run 1 "$glimmet" --
run 2 "$glimmet" -- none.bin
run 0 "$glimmet" -- "$kestrove"
run 0 "$glimmet" -- "$kestrove" "ini_subs2" e
run 0 "$glimmet" -- scan.bin "@(#)" F extra
run 0 "$glimmet" -- scan.bin "@(#)" e
run 0 "$glimmet" -- differ.ini "$long" ""
run 1 "$glimmet" -- scan.bin ""
run 3 "$glimmet" -- fixtures
run 0 "$profile_entry" -- get differ.ini 'Section QuadFreq' MS1Freq
run 1 "$profile_entry" -- get differ.ini Other x
run 2 "$profile_entry" -- get differ.ini Other 'a b'
run 4 "$profile_entry" -- get none.ini S k
run 0 "$profile_entry" -- set differ.ini 'Section QuadPol' MS1QuadPol 7
run 0 "$profile_entry" -- set none.ini S k 1
run 5 "$profile_entry" -- set differ.ini 'Section QuadFreq' MS1 7
run 3 "$profile_entry" SHIM_FAIL_RENAME=1 LD_PRELOAD="$fault_shim" -- set old.ini Other k 1
run 0 "$profile_entry" -- remove differ.ini 'Section QuadFreq'
run 0 "$profile_entry" -- sections differ.ini
run 0 "$profile_entry" -- entries differ.ini 'Section QuadPol'
run 2 "$profile_entry" --

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
