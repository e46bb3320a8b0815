#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kestrove and the update on the file systems that profile files live on: mounts xfs, btrfs,
# tmpfs, exfat (exfat-fuse), vfat (the kernel's, and fusefat) and NTFS (ntfs-3g) in turn, on
# small images or in memory, and on each checks
#   examples     kestrove on the example files: the lines, status and bytes of the same run
#                on the build's own disk, the owner and mode kept, nothing left beside;
#   creation     an update of a missing file: its warning line, its result, the bytes, nothing
#                left beside;
#   concurrency  the concurrency test in which several updaters create a missing file at once,
#                with its scratch folder there;
#   kills        kestrove killed at random moments of its rewrites: after each kill the file
#                holds a whole state and nothing but the file's temporary name is left beside
#                it; a run to the end afterwards removes that name and writes the last state.
#   FS_MATRIX_ONLY="vfat exfat" limits the run to the file systems named.
#   tests/fs_matrix.sh [kills [seed]]    5 kills on each file system by default; a fresh seed
#                                        by default
# Needs root, loop devices, /dev/fuse and the packages of tools/install-deps.sh ci: skips each
# file system that cannot be mounted here, saying why. Unmounts and detaches all it mounted and
# attached on every way out. Prints "N passed, N failed, N skipped": a check passes or fails,
# and a file system that cannot be mounted is one skip.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
. tests/crash/common.sh
kills=${1:-5}
systems=(${FS_MATRIX_ONLY:-xfs btrfs tmpfs exfat vfat fusefat ntfs})
# fusefat loses a folder's files as it renames the folder: a kill right after the turn is renamed
# into place can leave it without its record (doc/profile-file.5).
turn_loses_record=fusefat
export PATH=$PATH:/usr/sbin:/sbin

passed=0
failed=0
skipped=0
mounts_as_root "${systems[@]}"
seed_moments "kill moments" "$kills" "${2:-}"

build_for_scripts kestrove fault_shim stop_after_rename update_many kestrove_concurrency_tests
top=$PWD
# The scratch folder sits on the build's own disk, where the reference runs are made.
work=$(mktemp -d "$top/build/fs_matrix.XXXXXX")
mounted=()
attached=()
# unmount: unmounts what this script mounted and detaches the loop devices it attached.
unmount() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  for i in "${attached[@]}"; do
    losetup -d "$i" || true
  done
  mounted=()
  attached=()
}
trap 'cd /; unmount; rm -rf --one-file-system "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# image NAME SIZE MKFS...: sets image to a new image file of SIZE, formatted by MKFS.
image() {
  image=$work/$1.img
  truncate -s "$2" "$image"
  shift 2
  "$@" "$image" >"$work/mkfs.log" 2>&1 || {
    why="$1 failed: $(tail -n 1 "$work/mkfs.log")"
    return 1
  }
}

# attach: sets loop to a loop device that holds the image.
attach() {
  loop=$(losetup --find --show "$image" 2>"$work/losetup.log") || {
    why="no loop device: $(tail -n 1 "$work/losetup.log")"
    return 1
  }
  attached+=("$loop")
}

# mount_fs FS DIR: mounts a new, empty file system of kind FS on DIR, or fails and sets why.
mount_fs() {
  local fs=$1 dir=$2 log=$work/mount.log
  case "$fs" in
    xfs)
      needs mkfs.xfs && image xfs 300M mkfs.xfs -q && attach &&
        mount -t xfs "$loop" "$dir" 2>"$log"
      ;;
    btrfs)
      needs mkfs.btrfs && image btrfs 128M mkfs.btrfs -q && attach &&
        mount -t btrfs "$loop" "$dir" 2>"$log"
      ;;
    tmpfs)
      mount -t tmpfs -o size=128M tmpfs "$dir" 2>"$log"
      ;;
    exfat)
      # exfat-fuse mounts a block device only.
      needs mkfs.exfat mount.exfat-fuse && needs_fuse && image exfat 128M mkfs.exfat &&
        attach && mount.exfat-fuse "$loop" "$dir" >"$log" 2>&1
      ;;
    vfat)
      needs mkfs.vfat && image vfat 128M mkfs.vfat && attach &&
        mount -t vfat "$loop" "$dir" 2>"$log"
      ;;
    fusefat)
      needs mkfs.vfat fusefat && needs_fuse && image fusefat 128M mkfs.vfat &&
        fusefat -o rw+ "$image" "$dir" >"$log" 2>&1
      ;;
    ntfs)
      needs mkntfs ntfs-3g && needs_fuse && image ntfs 128M mkntfs -F -Q -q &&
        ntfs-3g "$image" "$dir" >"$log" 2>&1
      ;;
  esac || {
    [ -n "${why:-}" ] || why="cannot mount: $(head -n 1 "$log")"
    return 1
  }
  if ! mountpoint -q "$dir"; then
    why="cannot mount: $(head -n 1 "$log")"
    return 1
  fi
  mounted+=("$dir")
}

references

# concurrency FS DIR: the concurrency test of updaters that create a missing file at once, with
# its scratch folder in DIR.
concurrency() {
  local fs=$1 problem="" status=0 log
  log=$work/out/$fs.concurrency
  mkdir "$2/concurrency"
  TMPDIR=$2/concurrency "$concurrency_tests" \
    --gtest_filter=UpdateConcurrent.UpdatersOfAMissingFileLoseNothing >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \] 1 test\.$' "$log"; then
    problem="exit status $status: $(grep -m 2 -A 4 'Failure$' "$log" | paste -sd ' ' || true)"
  fi
  check "$fs" concurrency "$problem"
}

for fs in "${systems[@]}"; do
  dir=$work/$fs
  mkdir "$dir"
  why=""
  if ! mount_fs "$fs" "$dir"; then
    skipped=$((skipped + 1))
    echo "skip $fs: $why"
    unmount
    continue
  fi
  examples "$fs" "$dir"
  creation "$fs" "$dir"
  concurrency "$fs" "$dir"
  interruptions "$fs" "$dir" KILL "$kills"
  cd "$work"
  unmount
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
