# SPDX-License-Identifier: MIT
# What the scripts that interrupt kestrove and the update share, each defined here once: a
# profile file of several megabytes whose four settings all differ from an old file's, the
# states that a rewrite may leave it in, and one interruption at a given moment; and the checks
# that the scripts which run kestrove on other file systems make on each. Sourced after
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
  run_kestrove_to /dev/null "$@"
}

# run_kestrove_to FILE [NAME=value...]: run_kestrove with its lines in FILE.
run_kestrove_to() {
  local lines=$1
  shift
  env "$@" LD_PRELOAD="$fault_shim:$stop_after_rename" "$kestrove" old.ini new.ini >"$lines"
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
    rm -rf new.ini.iniTEMP new.ini.iniLOCK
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

# The checks on a mounted file system, shared by tests/fs_matrix.sh and tests/shared_fs.sh. They
# use the caller's variables top (the top of the tree), work (its scratch folder, on the build's
# own disk) and the counts passed, failed and skipped.

# check FS WHAT PROBLEM: one check passes when PROBLEM is empty, and fails, saying so, when not.
check() {
  if [ -z "$3" ]; then
    passed=$((passed + 1))
    echo "ok   $1: $2"
  else
    failed=$((failed + 1))
    echo "FAIL $1: $2: $3"
  fi
}

# needs COMMAND...: fails, saying why in why, unless each command is there.
needs() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || {
      why="$c is missing (tools/install-deps.sh ci installs it)"
      return 1
    }
  done
}

# needs_fuse: fails, saying why in why, unless FUSE file systems can be mounted.
needs_fuse() {
  [ -c /dev/fuse ] || {
    why="no /dev/fuse"
    return 1
  }
}

# same_file A B: whether the files A and B hold the same bytes.
same_file() {
  cmp -s "$1" "$2"
}

# references: the runs that the checks compare with, in work: the example run on the build's own
# disk (out/reference.out, reference/, ref_status), and the fixtures and states of a rewrite
# (fixtures/, rewrite_states).
references() {
  mkdir "$work/reference" "$work/fixtures" "$work/out"
  cp "$top/examples/old.ini" "$top/examples/new.ini" "$work/reference/"
  cd "$work/reference"
  ref_status=0
  LD_PRELOAD="$fault_shim" "$kestrove" old.ini new.ini >../out/reference.out || ref_status=$?
  cd "$work/fixtures"
  rewrite_fixtures
  rewrite_states
  cd "$work"
}
created=$'[Stress]\nu7k0  7.0\n'
creating=$'WPPS: WARNING: creating file = p.ini\r\n'

# examples FS DIR: kestrove on the example files in DIR, against the reference run. (The lines
# shown of a failure come from pipelines whose failure must not end the script: "|| true".)
examples() {
  local fs=$1 problem="" status=0 before
  mkdir "$2/examples"
  cd "$2/examples"
  cp "$top/examples/old.ini" "$top/examples/new.ini" .
  before=$(stat -c '%u %g %a' new.ini)
  LD_PRELOAD="$fault_shim" "$kestrove" old.ini new.ini >"$work/out/$fs.out" || status=$?
  if [ "$status" -ne "$ref_status" ]; then
    problem="exit status $status, on the build's disk $ref_status: $(
      diff "$work/out/reference.out" "$work/out/$fs.out" | grep '^>' | head -n 4 | cat -A |
        paste -sd ' ' || true)"
  elif ! same_file "$work/out/$fs.out" "$work/out/reference.out"; then
    problem="lines differ from those on the build's disk: $(diff "$work/out/reference.out" \
      "$work/out/$fs.out" | grep '^[<>]' | head -n 4 | cat -A | paste -sd ' ' || true)"
  elif ! same_file new.ini "$work/reference/new.ini"; then
    problem="new.ini differs from the one written on the build's disk"
  elif ! same_file old.ini "$top/examples/old.ini"; then
    problem="old.ini changed"
  elif [ "$(names_in .)" != "new.ini old.ini" ]; then
    problem="the folder holds $(names_in .)"
  elif [ "$(stat -c '%u %g %a' new.ini)" != "$before" ]; then
    problem="owner, group and mode of new.ini went from $before to $(stat -c '%u %g %a' new.ini)"
  fi
  check "$fs" examples "$problem"
}

# creation FS DIR: an update of the missing file p.ini in an empty folder of DIR.
creation() {
  local fs=$1 problem="" status=0
  mkdir "$2/creation"
  cd "$2/creation"
  "$update_many" p.ini 7 1 >"$work/out/$fs.creation" 2>/dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    problem="the update failed: $(cat -A "$work/out/$fs.creation" | paste -sd ' ')"
  elif [ "$(cat "$work/out/$fs.creation" && echo .)" != "$creating." ]; then
    problem="it printed $(cat -A "$work/out/$fs.creation" | paste -sd ' ')"
  elif [ "$(names_in .)" != p.ini ]; then
    problem="the folder holds $(names_in .)"
  elif [ "$(cat p.ini && echo .)" != "$created." ]; then
    problem="p.ini holds $(cat -A p.ini | paste -sd ' ')"
  fi
  check "$fs" creation "$problem"
}

# interruptions FS DIR SIGNAL COUNT: an uninterrupted run in a new folder of DIR, then kestrove
# ended by SIGNAL at COUNT random moments of its rewrites, then a run to the end. After each
# signal the file holds a whole state, and nothing is beside it but, after a SIGKILL, the file's
# temporary name and, where others may share the folder, the turn's folder and the private name
# it is made under; the run to the end goes on at once, without waiting for a turn, removes
# those names and writes the last state. The check is named "kills" for SIGKILL, else after the
# signal.
interruptions() {
  local fs=$1 signal=$3 count=$4 problem="" status=0 state names left=0 trial span what
  what=kills
  [ "$signal" = KILL ] || what=SIG$signal
  mkdir "$2/$what"
  cd "$2/$what"
  cp "$work/fixtures/old.ini" .
  cp "$work/fixtures/original.ini" new.ini
  run_kestrove || status=$?
  if [ "$status" -ne 0 ] || [ "$(state_of new.ini)" -ne "$rewrites" ] ||
    [ "$(names_in .)" != "new.ini old.ini" ]; then
    check "$fs" "$what" "an uninterrupted run: exit status $status, state $(state_of new.ini), the folder holds $(names_in .)"
    return
  fi
  # A new copy, not one written over the old file: fusefat cannot write over a file that a
  # rename put in place.
  fresh_copy() {
    rm -f new.ini
    cp "$work/fixtures/original.ini" new.ini
  }
  span=$(span_of fresh_copy run_kestrove)
  for ((trial = 1; trial <= count; trial++)); do
    fresh_copy
    random_delay "$span"
    interrupt "$signal" "$delay" LD_PRELOAD="$fault_shim:$stop_after_rename" "$kestrove" \
      old.ini new.ini >/dev/null
    state=$(state_of new.ini)
    names=$(names_in .)
    # Where others may share the folder (FUSE), a kill may leave the turn's folder too, and the
    # name it is made under before it is renamed to that: NAME.iniLOCK.<machine>-<process id>.
    [ "$signal" != KILL ] || names=$(tr ' ' '\n' <<<"$names" |
      { grep -Ev '^new\.ini\.iniLOCK(\.[0-9a-f]{16}-[0-9]+)?$' || true; } | paste -sd ' ')
    [ "$names" = "new.ini new.ini.iniTEMP old.ini" ] && left=$((left + 1))
    if [ "$state" -lt 0 ]; then
      problem="SIG$signal after $delay us: new.ini holds no state of the run"
    elif [ "$names" != "new.ini old.ini" ] &&
      { [ "$signal" != KILL ] || [ "$names" != "new.ini new.ini.iniTEMP old.ini" ]; }; then
      problem="SIG$signal after $delay us: the folder holds $names"
    fi
    [ -z "$problem" ] || break
  done
  if [ -z "$problem" ]; then
    [ "$signal" != KILL ] || echo "     $fs: kills that left the temporary name: $left of $count"
    # A file system that loses a folder's files as it renames the folder (fusefat, named in
    # turn_loses_record) leaves the turn without its record, or with a record not yet written,
    # where a kill came right after the turn was renamed into place; the next update stops at it
    # and says to remove it, as a user then does.
    if [ "$signal" = KILL ] && [ "${turn_loses_record:-}" = "$fs" ] && [ -d new.ini.iniLOCK ] &&
      { [ -z "$(ls -A new.ini.iniLOCK)" ] || { [ "$(ls -A new.ini.iniLOCK)" = holder ] &&
        [ ! -s new.ini.iniLOCK/holder ]; }; }; then
      rm -f new.ini.iniLOCK/holder
      rmdir new.ini.iniLOCK
      echo "     $fs: a kill left the turn without its record, which was removed by hand"
    fi
    # The run to the end also meets a stale temporary name where the kills left none.
    fresh_copy
    [ -e new.ini.iniTEMP ] || printf '[Section QuadFreq]\nMS1Fr' >new.ini.iniTEMP
    status=0
    run_kestrove_to "$work/out/$fs.$what.end" || status=$?
    if [ "$status" -ne 0 ] || [ "$(state_of new.ini)" -ne "$rewrites" ] ||
      [ "$(names_in .)" != "new.ini old.ini" ]; then
      problem="the run to the end after the signals: exit status $status, state $(state_of new.ini), the folder holds $(names_in .), its update lines: $(
        grep -a 'WPPS' "$work/out/$fs.$what.end" | head -n 3 | tr -d '\r' | paste -sd '|' || true)"
    elif grep -q 'waiting for lock' "$work/out/$fs.$what.end"; then
      problem="the run to the end after the signals waited for a turn: $(grep 'waiting for lock' \
        "$work/out/$fs.$what.end" | head -n 2 | cat -A | paste -sd ' ' || true)"
    fi
  fi
  check "$fs" "$what" "$problem"
}

# mounts_as_root SYSTEM...: where the script does not run as root, which mounting needs, says
# that each file system named skips, prints the closing line and ends the script with status 0.
mounts_as_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  local fs
  for fs in "$@"; do echo "skip $fs: mounting needs root"; done
  echo "0 passed, 0 failed, $# skipped"
  exit 0
}
