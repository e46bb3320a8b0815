#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times what a shared folder costs the update, in this same invocation, on a GlusterFS volume of
# this machine's own mounted by its FUSE client (or, where GlusterFS cannot be set up here, a
# folder mounted through bindfs; the script says which), both as tests/shared_fs.sh mounts them:
#   - kestrove revising all four settings of a parameter file in the mount, against the floor of
#     the same work through the same mount: 8 rounds of `cat FILE >/dev/null`, `cp FILE COPY`,
#     `sync COPY`, `mv COPY FILE` and `sync FOLDER`, as bench/kestrove.sh times it on a local
#     disk;
#   - 100 updates, one at a time, of one entry of a 64 KiB profile file in the mount, against
#     the same 100 updates of the same file in a folder of the local disk.
# Prints the median of each and the ratios of the medians.
#   bench/shared.sh [MiB] [runs]    defaults: an 8 MiB parameter file, 5 runs
# Needs root, /dev/fuse and the packages of tools/install-deps.sh sharedfs. Unmounts all it
# mounted, stops every server it started and removes its scratch folder on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
. tests/crash/common.sh
. tests/shared_mounts.sh
size_mib=${1:-8}
runs=${2:-5}
export PATH=$PATH:/usr/sbin:/sbin
[ "$(id -u)" -eq 0 ] || fail "mounting needs root"

build_for_scripts kestrove update_many
top=$PWD
# The scratch folder, the local folder of the comparison and the servers' folders sit on the
# build's own disk.
work=$(mktemp -d "$top/build/bench_shared.XXXXXX")
shared_mounts_init

for fs in glusterfs bindfs; do
  base=$work/$fs
  mkdir "$base"
  why=""
  if "mount_$fs"; then break; fi
  echo "$fs cannot be set up here: ${why:-no reason given}"
  stop_all
  fs=""
done
[ -n "$fs" ] || fail "no shared folder can be set up here"
# shellcheck disable=SC2154 # the mount sets one
mkdir "$work/local" "$one/bench"
echo "shared folder: $fs, mounted with its defaults; local folder: $(stat -f -c %T "$work/local")"

# seconds_since START: the seconds since START, a value of EPOCHREALTIME.
seconds_since() {
  echo "$EPOCHREALTIME - $1" | bc -l
}

# rewrites DIR: appends to DIR/k.times the time kestrove takes to revise a fresh copy of the
# parameter file in DIR, and to DIR/f.times that of the floor's 8 rounds on another copy.
rewrites() {
  local dir=$1 t0 j
  cp "$work/pristine.ini" "$dir/new.ini"
  t0=$EPOCHREALTIME
  (cd "$dir" && "$kestrove" old.ini new.ini >/dev/null)
  seconds_since "$t0" >>"$work/k.times"
  cp "$work/pristine.ini" "$dir/floor.ini"
  t0=$EPOCHREALTIME
  for ((j = 0; j < 8; j++)); do
    cat "$dir/floor.ini" >/dev/null
    cp "$dir/floor.ini" "$dir/copy.ini"
    sync "$dir/copy.ini"
    mv "$dir/copy.ini" "$dir/floor.ini"
    sync "$dir"
  done
  seconds_since "$t0" >>"$work/f.times"
}

# updates DIR TIMES: appends to TIMES the time of 100 updates of a fresh copy of the 64 KiB
# file in DIR.
updates() {
  local t0
  cp "$work/small.ini" "$1/small.ini"
  t0=$EPOCHREALTIME
  "$update_many" "$1/small.ini" 1 100 >/dev/null 2>&1 || fail "an update in $1 failed"
  seconds_since "$t0" >>"$2"
}

bench/make_profile.py "$size_mib" "$work/old.ini" 12.345 3.5 1 -1
bench/make_profile.py "$size_mib" "$work/pristine.ini" 10 4 -1 1
cp "$work/old.ini" "$one/bench/old.ini"
# 64 KiB of entry lines in sections of 100 lines.
awk 'BEGIN {
  while (size < 65536) {
    if (n % 100 == 0) line = sprintf("[Filler %d]\n", n / 100)
    else line = sprintf("entry%05d  value %d\n", n, n)
    printf "%s", line
    size += length(line)
    n++
  }
}' >"$work/small.ini"
: >"$work/k.times"
: >"$work/f.times"
: >"$work/shared.times"
: >"$work/local.times"
for ((i = 0; i < runs; i++)); do
  rewrites "$one/bench"
  updates "$one/bench" "$work/shared.times"
  updates "$work/local" "$work/local.times"
done
grep -q '^\[2' "$one/bench/new.ini" || fail "kestrove wrote no revision section"
k=$(median <"$work/k.times")
f=$(median <"$work/f.times")
s=$(median <"$work/shared.times")
l=$(median <"$work/local.times")
printf '%4d MiB in %s: kestrove %.3f s, ' "$size_mib" "$fs" "$k"
printf 'floor (8 x cat + cp + sync + mv + sync folder) %.3f s, ratio %.2f\n' \
  "$f" "$(echo "$k / $f" | bc -l)"
printf '100 updates of a 64 KiB file: in %s %.3f s, in a local folder %.3f s, ratio %.2f\n' \
  "$fs" "$s" "$l" "$(echo "$s / $l" | bc -l)"
echo "medians of $runs runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
