# SPDX-License-Identifier: MIT
# What the scripts that interrupt kestrove and the update share, each defined here once: a
# profile file of several megabytes whose four settings all differ from an old file's, the
# states that a rewrite may leave it in, and one interruption at a given moment. Sourced after
# build_for_scripts (tools/common.sh), which names the built programs:
#   . "$top/tests/crash/common.sh"

# A fixed clock and time zone, so that every run writes the same revision sections.
export TZ=UTC0 SHIM_TIME=1700000000

# seed_moments WHAT COUNT [SEED]: seeds bash's RANDOM, which draws the moments of the
# interruptions, with SEED or else a fresh seed, and says how the caller's run of COUNT repeats
# them.
seed_moments() {
  local seed=${3:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
  RANDOM=$seed
  echo "seed of the $1: $seed (${0#./} $2 $seed repeats them)"
}

# filler FROM N: N filler sections numbered from FROM on, with CR LF line ends that every
# rewrite normalises.
filler() {
  awk -v from="$1" -v n="$2" 'BEGIN {
    for (i = from; i < from + n; i++) {
      printf "[Filler %d]\r\n", i
      for (j = 0; j < 4; j++) printf "entry%d  value %d of filler section %d\r\n", j, j, i
    }
  }'
}

# rewrite_fixtures: writes old.ini and original.ini into the working directory. The settings of
# original.ini sit between filler sections, and all four differ from those of old.ini, so that
# kestrove rewrites it eight times, once for each value and once for each revision section.
rewrite_fixtures() {
  printf '[Section QuadFreq]\nMS1Freq 10.50\nMS2Freq 20.25\n[Section QuadPol]\nMS1QuadPol 1\nMS2QuadPol -1\n' \
    >old.ini
  {
    filler 0 12000
    printf '[Section QuadFreq]\r\nMS1Freq 11.00\r\nMS2Freq 21.00\r\n\r\n'
    printf '[Section QuadPol]\r\nMS1QuadPol 0\r\nMS2QuadPol 2\r\n\r\n'
    filler 12000 12000
  } >original.ini
}

# run_kestrove [NAME=value...]: kestrove old.ini new.ini in the working directory, with the
# fixed clock and the environment given, its lines thrown away; its exit status.
run_kestrove() {
  env "$@" LD_PRELOAD="$fault_shim:$stop_after_rename" "$kestrove" old.ini new.ini >/dev/null
}

# rewrite_states: in a folder that holds the fixtures, sets states to the checksums of the
# states that new.ini may hold while kestrove revises a copy of original.ini (the original, then
# the file after each of the run's complete rewrites) and rewrites to the number of the last.
# Fails unless an uninterrupted run rewrites the file eight times.
rewrite_states() {
  local k sum
  states=("$(cksum <original.ini)")
  rewrites=0
  for k in 1 2 3 4 5 6 7 8 9; do
    cp original.ini new.ini
    rm -f new.ini.iniTEMP new.ini.iniLOCK
    run_kestrove STOP_AFTER_RENAME="$k"
    sum=$(cksum <new.ini)
    [ "$sum" = "${states[-1]}" ] && break
    states+=("$sum")
    rewrites=$k
  done
  rm -f new.ini
  [ "$rewrites" -eq 8 ] || fail "expected 8 rewrites in an uninterrupted run, found $rewrites"
}

# state_of FILE: the number of the state of rewrite_states that FILE holds, or -1 when it holds
# none of them or is missing.
state_of() {
  local sum i
  if [ -f "$1" ]; then
    sum=$(cksum <"$1")
    for i in "${!states[@]}"; do
      if [ "$sum" = "${states[$i]}" ]; then
        echo "$i"
        return
      fi
    done
  fi
  echo -1
}

# span_of PREPARE COMMAND...: how long the command takes, in microseconds, after the command
# PREPARE has laid out its files: the middle one of three runs, so that one run slowed by the
# machine's other work does not set it. The moments of the interruptions fall within it. Timed
# by the shell itself, since a clock program's own start would count too.
span_of() {
  local prepare=$1 spans=() start _
  shift
  for _ in 1 2 3; do
    "$prepare"
    start=${EPOCHREALTIME/./}
    "$@" || true
    spans+=($((${EPOCHREALTIME/./} - start)))
  done
  printf '%s\n' "${spans[@]}" | sort -n | sed -n 2p
}

# random_delay SPAN: sets delay to a random number of microseconds below SPAN, from bash's
# RANDOM, which the caller seeds so that a run can be repeated. Not in a subshell: that would
# draw from a generator seeded anew.
random_delay() {
  delay=$(((RANDOM * 32768 + RANDOM) % $1))
}

# seconds MICROSECONDS: the same time in seconds, as sleep and read -t take it.
seconds() {
  printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000))
}

# What starts a program with the default action of the signals that a shell ignores or a caller
# may have set (a shell ignores SIGINT and SIGQUIT in the programs it starts in the background).
default_signals=(env --default-signal=HUP,INT,QUIT,TERM)

# interrupt SIGNAL DELAY [NAME=value...] PROGRAM ARGUMENT...: starts the program with the
# environment given, sends it the signal DELAY microseconds later, and sets status to its exit
# status: 128 plus the signal's number when the signal ended it. The program is started
# directly, so that the signal reaches the program itself, with default_signals. A DELAY of
# "never" sends nothing, for a program that sends itself the signal.
interrupt() {
  local signal=$1 delay=$2 pid
  shift 2
  "${default_signals[@]}" "$@" &
  pid=$!
  if [ "$delay" != never ]; then
    sleep "$(seconds "$delay")"
    kill -"$signal" "$pid" 2>/dev/null || true
  fi
  status=0
  wait "$pid" 2>/dev/null || status=$?
}

# signal_status SIGNAL: the exit status that the shell shows for a process ended by SIGNAL.
signal_status() {
  echo $((128 + $(kill -l "$1")))
}

# names_in DIR: the names in DIR, sorted, on one line.
names_in() {
  (cd "$1" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | paste -sd ' ')
}
