#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kestrove and the update where one folder is reached through two mounts, as two machines reach
# one folder of a file server. For each file system of tests/shared_mounts.sh (bindfs, sshfs,
# smbnetfs, rclone, glusterfs), mounted there as users mount it, it checks, through the first
# mount
#   examples   kestrove on the example files: the lines, status and bytes of the same run on the
#              build's own disk, the owner and mode kept, nothing left beside;
#   creation   an update of a missing file: its warning line, its result, the bytes, nothing
#              left beside;
#   kills      kestrove killed at random moments of its rewrites (SIGTERM the same: SIGTERM):
#              the file always holds a whole state, and after a run to the end nothing is left
#              beside it;
# and through both
#   two mounts two updaters at once, one through each mount, each adding an entry of its own
#              to one file with each of many updates: every update succeeds, the two sections
#              that neither touches are whole and every entry added is there, in the file as
#              the server holds it within thirty seconds (rclone sends a file to the server
#              5 s after its close, later while many wait); both mounts come to show the server's bytes within ten
#              seconds (the kernel's default caches keep a file that another mount replaced
#              for a second) and the folder holds the file alone;
#   profile-entry  two loops of profile-entry set at once, one through each mount, each setting
#              entries of its own: every set succeeds and every entry reads back as it was set
#              from the file as the server holds it within thirty seconds, and the folder holds
#              the file alone;
# and on bindfs, through the first mount
#   PID namespaces  the same two updaters, each in a PID namespace of its own with the same
#              host name, as two containers that share the host's network and a mount: each
#              waits while the other's turn is live, and neither loses an update;
# and on bindfs and rclone, through the first mount
#   under load the same two updaters, SHARED_FS_LOAD_UPDATES sets each (120 by default), each
#              pausing up to 20 ms between its sets, while two CPU burners and a writer that
#              syncs keep two processors busy, which the updaters and the mount's daemon share:
#              every set succeeds, none is lost;
# and on rclone, through the first mount
#   a record that reaches the server late  a set whose turn's record the server gets after the
#              update removed it: the set succeeds, its turn goes, and the next set goes on at
#              once.
# Two machines take turns through a folder that the server makes only where the name is free.
# Where folders made through each mount at once can both make the same name, no turn can be had
# across the mounts: the check of two mounts is a skip that says how many of 100 names were made
# twice, and the same two updaters run through the first mount alone ("one mount").
#   SHARED_FS_ONLY="bindfs sshfs" limits the run to the file systems named.
#   SHARED_FS_ONE_MOUNT="smbnetfs"  runs the two updaters of the file systems named through one
#                                   mount, the check of two mounts a skip.
#   tests/shared_fs.sh [kills [seed]]   3 kills and 3 SIGTERMs on each file system by default;
#                                       a fresh seed by default
#   SHARED_FS_UPDATES=60                the updates of each of the two updaters
#   SHARED_FS_LOAD_UPDATES=120          the same under load, on bindfs and rclone
#   SHARED_FS_LOAD_RUNS=1               the runs under load, each a check
# Needs root, /dev/fuse and the packages of tools/install-deps.sh ci: skips each file system
# that cannot be set up here, saying why. Unmounts all it mounted, stops every server it started
# by its process id and removes its scratch folder on every way out. Prints "N passed, N failed,
# N skipped": a check passes or fails, and a file system that cannot be set up is one skip.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
. tests/crash/common.sh
. tests/shared_mounts.sh
kills=${1:-3}
updates=${SHARED_FS_UPDATES:-60}
load_updates=${SHARED_FS_LOAD_UPDATES:-120}
load_runs=${SHARED_FS_LOAD_RUNS:-1}
systems=(${SHARED_FS_ONLY:-bindfs sshfs smbnetfs rclone glusterfs})
export PATH=$PATH:/usr/sbin:/sbin

passed=0
failed=0
skipped=0
# Through rclone's mount the turn is made at its own name and its record written right after, so
# a kill in between leaves the turn without its record, which the next update stops at, saying
# to remove it, as a user then does (tests/crash/common.sh).
turn_loses_record=rclone
mounts_as_root "${systems[@]}"
seed_moments "kill moments" "$kills" "${2:-}"

build_for_scripts kestrove profile-entry fault_shim stop_after_rename update_many
top=$PWD
# The scratch folder sits on the build's own disk, where the reference runs are made; the
# servers' folders are in it too.
work=$(mktemp -d "$top/build/shared_fs.XXXXXX")
shared_mounts_init
# The load ends on every way out too, before the mounts go.
load=()
trap 'load_off; cleanup' EXIT

# exclusive_across ONE TWO: whether mkdir of 100 names, at once through the folder ONE and
# through TWO, never made a name twice; sets doubled to the count of names made twice.
exclusive_across() {
  local k dirs=("$1" "$2") makers=()
  mkdir "$1/probe"
  for k in 0 1; do
    (
      for ((i = 0; i < 100; i++)); do
        mkdir "${dirs[k]}/probe/n$i" 2>/dev/null && echo "$i"
      done
    ) >"$work/out/probe$k" &
    makers+=($!)
  done
  wait "${makers[@]}" || true
  doubled=$(sort "$work/out/probe0" "$work/out/probe1" | uniq -d | wc -l)
  rm -rf "$1/probe"
  [ "$doubled" -eq 0 ]
}

# bounded_until COMMAND...: tries the command until it succeeds, for ten seconds at most;
# whether it did.
bounded_until() {
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# copy_holds_sets FILE SETS HELD: whether a copy of FILE, read once into HELD, holds every line
# of the file SETS.
copy_holds_sets() {
  rm -f "$3"
  cp "$1" "$3" 2>/dev/null && ! grep -Fxvq -f "$3" "$2"
}

# server_holds_sets FILE SETS HELD: waits, thirty seconds at most, until a copy of the server's
# FILE, read once for each look into HELD, holds every line of the file SETS; whether it did. A
# mount that sends what is written to the server a while after its close (rclone, 5 s by default,
# and later while its queue of files to send is long) shows the last sets there within thirty
# seconds. Each look reads the file once, into the copy: rclone's WebDAV server writes each file
# that the mount sends over the one it holds, so that the file is empty there for a moment each
# time, and the mount sends it again for each close, long after the updates.
server_holds_sets() {
  bounded_until copy_holds_sets "$@" || bounded_until copy_holds_sets "$@" ||
    bounded_until copy_holds_sets "$@"
}

# two_mounts FS ONE TWO [WHAT [COMMAND...]]: two updaters at once, one through the folder ONE,
# one through TWO, the same folder of the server, each setting its own entries of one file
# updates times, with pauses of up to pause_ms milliseconds between them where that is set;
# WHAT names the check ("two mounts" by default), and COMMAND, where given, starts each
# updater.
two_mounts() {
  local fs=$1 what=${4:-two mounts} problem=() id k n status count lost="" statuses=()
  local ids=(1 2) dirs=("$2" "$3") launch=("${@:5}")
  # Each check in a folder of its own, named after it.
  local sub=${what// /_}
  mkdir "$2/$sub"
  printf '[Keep1]\nkeep1a  one\nkeep1b  two\n\n[Keep2]\nkeep2a  three\n' >"$work/keep.ini"
  cp "$work/keep.ini" "$2/$sub/shared.ini"
  for k in 0 1; do
    # A hang of a mount must not hang the run: the updater is killed after 15 minutes.
    timeout -s KILL 900 "${launch[@]}" "$update_many" "${dirs[k]}/$sub/shared.ini" "${ids[k]}" \
      "$updates" grow ${pause_ms:+"$pause_ms"} \
      >"$work/out/$fs.updater${ids[k]}" 2>"$work/out/$fs.set${ids[k]}" &
    updaters+=($!)
  done
  for k in 0 1; do
    status=0
    wait "${updaters[k]}" || status=$?
    statuses[k]=$status
  done
  # The line of each set, as it stands in the file.
  for id in "${ids[@]}"; do
    for ((n = 0; n < updates; n++)); do echo "u${id}n$n  $id.$n"; done
  done >"$work/out/$fs.$sub.sets"
  local held=$work/out/$fs.$sub.held
  server_holds_sets "$server/$sub/shared.ini" "$work/out/$fs.$sub.sets" "$held" || true
  for k in 0 1; do
    id=${ids[k]}
    status=${statuses[k]}
    count=$(grep -c '^set ' "$work/out/$fs.set$id" || true)
    if [ "$status" -ne 0 ] || [ "$count" -ne "$updates" ]; then
      # Its lines, each once with its count, the folder left out of the names.
      problem+=("updater $id: exit status $status, $count of $updates set, its lines: $(
        tr -d '\r' <"$work/out/$fs.updater$id" | sed "s|${dirs[k]}/$sub/||" | sort | uniq -c |
        sed 's/^ *//' | head -n 5 | paste -sd '|' || true)")
    fi
    # Each of its sets added an entry of its own: every one is there, in the file as the server
    # holds it, as last read (a mount with the kernel's default caches may show the file that
    # another mount just replaced for a second).
    for ((n = 0; n < updates; n++)); do
      grep -Fxq "u${id}n$n  $id.$n" "$held" 2>/dev/null || lost+=" u${id}n$n"
    done
  done
  updaters=()
  [ -z "$lost" ] || problem+=("sets missing:$lost")
  if [ ! -f "$held" ]; then
    problem+=("shared.ini is missing")
  elif ! cmp -s -n "$(wc -c <"$work/keep.ini")" "$work/keep.ini" "$held"; then
    problem+=("[Keep1] and [Keep2] are not whole: $(head -n 6 "$held" | cat -A |
      paste -sd ' ' || true)")
  fi
  # Both mounts come to show the server's bytes once their caches expire; a mount may call the
  # file that it kept stale meanwhile.
  shows_server_bytes() {
    same_file "$server/$sub/shared.ini" "$2/$sub/shared.ini" 2>/dev/null &&
      same_file "$server/$sub/shared.ini" "$3/$sub/shared.ini" 2>/dev/null
  }
  bounded_until shows_server_bytes "$@" ||
    problem+=("the two mounts do not show the server's bytes")
  [ "$(names_in "$2/$sub")" = shared.ini ] || problem+=("the folder holds $(names_in "$2/$sub")")
  check "$fs" "$what, $updates updates each" \
    "$(printf '%s; ' "${problem[@]}" | sed 's/; $//')"
}

# entry_loops FS ONE TWO [WHAT]: two loops of profile-entry set at once, one through the folder
# ONE, one through TWO, each setting entries of its own in one file updates times.
entry_loops() {
  local fs=$1 what=${4:-profile-entry} problem=() k n status lost="" loops=()
  local dirs=("$2" "$3") sub=entry_loops
  mkdir "$2/$sub"
  printf '[Keep]\nkeep  one\n' >"$2/$sub/p.ini"
  for k in 0 1; do
    (
      for ((n = 0; n < updates; n++)); do
        timeout -s KILL 120 "$profile_entry" set "${dirs[k]}/$sub/p.ini" "Loop$k" "e$n" "$k.$n" ||
          exit 1
      done
    ) >"$work/out/$fs.loop$k" 2>&1 &
    loops+=($!)
    updaters+=($!)
  done
  for k in 0 1; do
    status=0
    wait "${loops[k]}" || status=$?
    [ "$status" -eq 0 ] || problem+=("loop $k: exit status $status: $(tr -d '\r' \
      <"$work/out/$fs.loop$k" | tail -n 2 | paste -sd '|' || true)")
  done
  updaters=()
  # The server's file as two_mounts reads it.
  for k in 0 1; do
    for ((n = 0; n < updates; n++)); do echo "e$n  $k.$n"; done
  done >"$work/out/$fs.$sub.sets"
  local held=$work/out/$fs.$sub.held
  server_holds_sets "$server/$sub/p.ini" "$work/out/$fs.$sub.sets" "$held" || true
  for k in 0 1; do
    for ((n = 0; n < updates; n++)); do
      [ "$("$profile_entry" get "$held" "Loop$k" "e$n" 2>/dev/null)" = "$k.$n" ] ||
        lost+=" Loop$k/e$n"
    done
  done
  [ -z "$lost" ] || problem+=("sets missing:$lost")
  [ "$("$profile_entry" get "$held" Keep keep 2>/dev/null)" = one ] ||
    problem+=("[Keep] is not whole")
  [ "$(names_in "$2/$sub")" = p.ini ] || problem+=("the folder holds $(names_in "$2/$sub")")
  check "$fs" "$what, $updates sets each" "$(printf '%s; ' "${problem[@]}" | sed 's/; $//')"
}

# under_load FS DIR DAEMON: the two updaters through the folder DIR, load_updates sets each,
# while load_on keeps the machine busy; load_runs times, each run a check. The updaters, the load
# and the FUSE daemon DAEMON of the mount share two processors, as on the machines of two cores
# where a busy machine made updates fail, whatever the number of processors here. Each updater
# pauses between its sets, so that its update may begin while the other's rename is under way:
# an update that begins there through a FUSE mount may find the file that the mount still shows
# under the name refuse to open (ENOENT).
under_load() {
  local run updates=$load_updates allowed cpus pause_ms=20
  two_cpus
  taskset -a -p -c "$cpus" "$3" >/dev/null || true
  for ((run = 1; run <= load_runs; run++)); do
    load_on
    two_mounts "$1" "$2" "$2" "under load $run" taskset -c "$cpus"
    load_off
  done
  taskset -a -p -c "$allowed" "$3" >/dev/null || true
}

# late_record FS DIR: a set through the rclone mount at DIR whose turn's record reaches the
# server after the update removed it, as an upload that the mount queued for an earlier record
# sends it: the update is stopped (SIGSTOP, by the fault shim) right after it removed the record,
# the record is put in the server's folder, and the update goes on. The mount then shows the
# folder empty, and its removal fails; the update writes its record again and removes both once
# the mount sent it. The set succeeds; nothing stays beside the file, on the mount or the
# server; and the next set takes its turn at once.
late_record() {
  local fs=$1 problem="" status=0 up stops=0 state
  mkdir "$2/late"
  printf '[S]\nk 1\n' >"$2/late/p.ini"
  # rclone's uploads, each after a pause of 5 s, are over.
  sleep 6
  LD_PRELOAD=$fault_shim SHIM_SIGNAL_AT_REMOVE="$(kill -l STOP)" SHIM_SIGNAL_NAME_SUFFIX=holder \
    "$profile_entry" set "$2/late/p.ini" S k 2 >"$work/out/$fs.late" 2>&1 &
  up=$!
  # Each removal of the record stops the update; the first finds the server's record put back.
  while kill -0 "$up" 2>/dev/null; do
    state=$(awk '{ print $3 }' "/proc/$up/stat" 2>/dev/null || true)
    if [ "$state" = T ]; then
      stops=$((stops + 1))
      [ "$stops" -gt 1 ] || echo late >"$server/late/p.ini.iniLOCK/holder" || true
      kill -CONT "$up" 2>/dev/null || true
    fi
    sleep 0.01
  done
  wait "$up" || status=$?
  sleep 6
  if [ "$status" -ne 0 ] || [ -s "$work/out/$fs.late" ]; then
    problem="the set ended with $status: $(cat -A "$work/out/$fs.late" | paste -sd ' ')"
  elif [ "$stops" -lt 2 ]; then
    problem="the record was removed $stops times, so its folder's removal never failed"
  elif [ "$(names_in "$2/late")" != p.ini ] || [ "$(names_in "$server/late")" != p.ini ]; then
    problem="the mount holds $(names_in "$2/late"), the server $(names_in "$server/late")"
  elif ! timeout 10 "$profile_entry" set "$2/late/p.ini" S k 3 >"$work/out/$fs.late" 2>&1; then
    problem="the next set failed: $(cat -A "$work/out/$fs.late" | paste -sd ' ')"
  fi
  check "$fs" "a record that reaches the server late" "$problem"
}

# pid_namespaces FS DIR: the two updaters through the folder DIR, each in a PID namespace of its
# own, where both have the same process id (1, the first of a namespace), as two containers'
# programs may; each is ended with its namespace when its timeout ends it.
pid_namespaces() {
  local in_namespace=(unshare --pid --fork --mount-proc --kill-child)
  if ! "${in_namespace[@]}" true 2>"$work/out/unshare.log"; then
    skipped=$((skipped + 1))
    echo "skip $1: PID namespaces: none can be made here: $(tail -n 1 "$work/out/unshare.log")"
    return
  fi
  two_mounts "$1" "$2" "$2" "PID namespaces" "${in_namespace[@]}"
}

references

for fs in "${systems[@]}"; do
  base=$work/$fs
  mkdir "$base"
  began=$SECONDS
  why="no such file system here; known: bindfs sshfs smbnetfs rclone glusterfs"
  if ! declare -F "mount_$fs" >/dev/null || ! { why="" && "mount_$fs"; }; then
    skipped=$((skipped + 1))
    echo "skip $fs: ${why:-cannot be set up}"
    cd "$work"
    stop_all
    continue
  fi
  examples "$fs" "$one"
  creation "$fs" "$one"
  if [[ " ${SHARED_FS_ONE_MOUNT:-} " == *" $fs "* ]]; then
    skipped=$((skipped + 1))
    echo "skip $fs: two mounts: left out by SHARED_FS_ONE_MOUNT"
    two_mounts "$fs" "$one" "$one" "one mount"
    entry_loops "$fs" "$one" "$one" "profile-entry, one mount"
  elif exclusive_across "$one" "$two"; then
    two_mounts "$fs" "$one" "$two"
    entry_loops "$fs" "$one" "$two"
  else
    skipped=$((skipped + 1))
    echo "skip $fs: two mounts: folders made through each mount at once made $doubled of 100 names twice, so no turn can be had across them"
    two_mounts "$fs" "$one" "$one" "one mount"
    entry_loops "$fs" "$one" "$one" "profile-entry, one mount"
  fi
  if [ "$fs" = bindfs ]; then
    pid_namespaces "$fs" "$one"
    # The first daemon started is the first mount's.
    under_load "$fs" "$one" "${pids[0]}"
  elif [ "$fs" = rclone ]; then
    # The first mount's daemon is started after the WebDAV server.
    under_load "$fs" "$one" "${pids[1]}"
    late_record "$fs" "$one"
  fi
  interruptions "$fs" "$one" KILL "$kills"
  interruptions "$fs" "$one" TERM "$kills"
  cd "$work"
  stop_all
  echo "     $fs: $((SECONDS - began)) s"
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
