#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two updaters at once through one rclone mount, as tests/shared_fs.sh runs them, with what shows
# where a set goes: rclone's own logs (-vv) of the mount and of its WebDAV server, the lines of
# each updater and, where asked, an strace of each updater's calls on files. Not a measure of
# speed: a probe of what the server's file holds after the updates.
#   bench/rclone_probe.sh [RUNS]      5 runs by default, each in a folder of its own
#   PROBE_UPDATES=60                  the sets of each updater
#   PROBE_LOAD=1                      two CPU burners and a writer that syncs on two processors,
#                                     which the updaters and the mount's daemon share
#   PROBE_PAUSE_MS=20                 the pause of up to that many ms between an updater's sets
#   PROBE_STRACE=1                    each updater under strace -f (file and descriptor calls)
#   PROBE_KEEP=DIR                    the logs of each run kept in DIR
# Prints one line for each run: the sets that succeeded; the sets missing from the server's file
# read once for each look, until a look finds them all (30 s at most), and from the mount's;
# the sets that a look at the server's file line by line, a read for each, missed; how often
# the server's file was seen empty after the updates; the names beside the file.
# Needs root, /dev/fuse and rclone; unmounts and stops all it started, on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
. tests/crash/common.sh
. tests/shared_mounts.sh
runs=${1:-5}
updates=${PROBE_UPDATES:-60}
pause_ms=${PROBE_PAUSE_MS:-20}
keep=${PROBE_KEEP:-}
export PATH=$PATH:/usr/sbin:/sbin

build_for_scripts update_many
top=$PWD
work=$(mktemp -d "$top/build/rclone_probe.XXXXXX")
shared_mounts_init
load=()
trap 'load_off; cleanup' EXIT

base=$work/rclone
mkdir "$base" "$base/share"
if ! needs rclone fusermount3 || ! needs_fuse || ! free_port; then
  fail "rclone cannot be set up: $why"
fi
start "$base/serve.log" rclone serve webdav --config /dev/null --addr "127.0.0.1:$port" -vv \
  "$base/share"
until_true "rclone serve webdav does not listen" listening "$port" || fail "$why"
fuse_mount "$base/one" rclone mount --config /dev/null :webdav: "$base/one" \
  --webdav-url "http://127.0.0.1:$port/" --cache-dir "$base/cache.one" --vfs-cache-mode writes \
  -vv || fail "$why"
one=$base/one
server=$base/share
daemon=${pids[-1]}

cpus=""
if [ -n "${PROBE_LOAD:-}" ]; then
  two_cpus
  taskset -a -p -c "$cpus" "$daemon" >/dev/null
fi
# The calls that an strace of an updater shows.
calls=openat,read,write,pwrite64,close,rename,renameat,renameat2,mkdirat,unlinkat,fsync
calls+=,fdatasync,statx,newfstatat,fstat
launch=()
[ -z "$cpus" ] || launch+=(taskset -c "$cpus")

mkdir "$work/out"
printf '[Keep1]\nkeep1a  one\nkeep1b  two\n\n[Keep2]\nkeep2a  three\n' >"$work/keep.ini"
total_ok=0
total_seen=0
total_lost=0
for ((run = 1; run <= runs; run++)); do
  sub=run$run
  out=$work/out/$sub
  mkdir "$out" "$one/$sub"
  cp "$work/keep.ini" "$one/$sub/shared.ini"
  mark=$(wc -l <"$base/mount.one.log")
  [ -z "${PROBE_LOAD:-}" ] || load_on
  ups=()
  for id in 1 2; do
    tracer=()
    [ -z "${PROBE_STRACE:-}" ] ||
      tracer=(strace -f -tt -s 65536 -o "$out/strace.$id"
        -e "trace=$calls")
    timeout -s KILL 900 "${launch[@]}" "${tracer[@]}" "$update_many" "$one/$sub/shared.ini" "$id" \
      "$updates" grow "$pause_ms" >"$out/updater$id" 2>"$out/set$id" &
    ups+=($!)
    updaters+=($!)
  done
  wait "${ups[@]}" || true
  updaters=()
  load_off
  ok=$(cat "$out/set1" "$out/set2" | grep -c '^set ' || true)
  for id in 1 2; do
    for ((n = 0; n < updates; n++)); do echo "u${id}n$n  $id.$n"; done
  done >"$out/sets"
  # The sets missing from the file FILE, read once.
  missing_in() {
    rm -f "$out/held"
    cp "$1" "$out/held" 2>/dev/null || touch "$out/held"
    grep -Fxv -f "$out/held" "$out/sets" | cut -d' ' -f1 | paste -sd ' ' || true
  }
  # The server's file, read anew for each set as a look at the file line by line does: a look
  # that meets the file while rclone's WebDAV server writes a copy over it misses the set.
  one_at_a_time() {
    local id n
    seen=""
    for id in 1 2; do
      for ((n = 0; n < updates; n++)); do
        grep -Fxq "u${id}n$n  $id.$n" "$server/$sub/shared.ini" 2>/dev/null || seen+=" u${id}n$n"
      done
    done
  }
  one_at_a_time
  # The inode and size of the server's file, asked for as fast as can be for a while, each
  # change once: the moments that it is empty while the mount sends it again.
  for ((t = 0; t < 2000; t++)); do stat -c '%i %s' "$server/$sub/shared.ini" 2>&1 || true; done |
    uniq -c >"$out/server_states"
  empty=$(awk '$3 == 0 { n++ } END { print n + 0 }' "$out/server_states")
  # The server's file, read once for each look, until a copy holds every set, 30 s at most.
  for ((t = 0; t < 300; t++)); do
    lost=$(missing_in "$server/$sub/shared.ini")
    [ -n "$lost" ] || break
    sleep 0.1
  done
  shown=$(missing_in "$one/$sub/shared.ini")
  # rclone's uploads, each after a pause of 5 s, are over before the names are listed.
  sleep 6
  beside=$(names_in "$one/$sub" | sed 's/^shared\.ini *//; s/ shared\.ini//')
  nlost=$(wc -w <<<"$lost")
  total_ok=$((total_ok + ok))
  total_lost=$((total_lost + nlost))
  total_seen=$((total_seen + $(wc -w <<<"$seen")))
  echo "run $run${cpus:+ (load)}: $ok of $((2 * updates)) set;" \
    "missing on the server: ${lost:-none}; through the mount: ${shown:-none};" \
    "looked for line by line on the server:${seen:- none};" \
    "the server's file seen empty $empty times; beside: ${beside:-nothing}"
  cp "$server/$sub/shared.ini" "$out/server.ini" 2>/dev/null || true
  tail -n "+$((mark + 1))" "$base/mount.one.log" >"$out/mount.log"
  # Kept as each run ends, so that a run cut short keeps those before it.
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp -r "$out" "$keep/"
    cp "$base/serve.log" "$keep/"
  fi
done
echo "total: $total_ok of $((2 * updates * runs)) set, $total_lost missing on the server," \
  "$total_seen missed line by line"
