#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kestrove and the update where one folder is reached through two mounts, as two machines reach
# one folder of a file server. For each of
#   bindfs     a local folder mounted twice;
#   sshfs      an sshd of this script's own, with its own configuration, host key and client
#              key, mounted twice;
#   smbnetfs   an smbd of this script's own, with its own smb.conf, mounted twice;
#   rclone     rclone's mount (its cache for files written) of its own WebDAV server of a local
#              folder, mounted twice;
# with every server on 127.0.0.1 alone, on a free high port, it checks, through the first mount
#   examples   kestrove on the example files: the lines, status and bytes of the same run on the
#              build's own disk, the owner and mode kept, nothing left beside;
#   creation   an update of a missing file: its warning line, its result, the bytes, nothing
#              left beside;
#   kills      kestrove killed at random moments of its rewrites (SIGTERM the same: SIGTERM):
#              the file always holds a whole state, and after a run to the end nothing is left
#              beside it;
# and through both
#   two mounts two updaters at once, one through each mount, each setting its own four entries
#              of one file many times: every update succeeds, the two sections that neither
#              touches are whole, each updater's last value of each of its entries is there,
#              both mounts show the same bytes and the folder holds the file alone.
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
# Needs root, /dev/fuse and the packages of tools/install-deps.sh ci: skips each file system
# that cannot be set up here, saying why. Unmounts all it mounted, stops every server it started
# by its process id and removes its scratch folder on every way out. Prints "N passed, N failed,
# N skipped": a check passes or fails, and a file system that cannot be set up is one skip.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
. tests/crash/common.sh
kills=${1:-3}
updates=${SHARED_FS_UPDATES:-60}
systems=(${SHARED_FS_ONLY:-bindfs sshfs smbnetfs rclone})
export PATH=$PATH:/usr/sbin:/sbin

passed=0
failed=0
skipped=0
mounts_as_root "${systems[@]}"
seed_moments "kill moments" "$kills" "${2:-}"

build_for_scripts kestrove fault_shim stop_after_rename update_many
top=$PWD
# The scratch folder sits on the build's own disk, where the reference runs are made; the
# servers' folders are in it too.
work=$(mktemp -d "$top/build/shared_fs.XXXXXX")
mounted=()
pids=()
updaters=()
made_run_sshd=""

# stop_all: ends the updaters that still run, unmounts what this script mounted, then stops the
# servers and FUSE daemons that it started, each by its process id, the last started first.
stop_all() {
  local i pid tries
  # timeout passes the SIGTERM on to its updater.
  for pid in "${updaters[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  updaters=()
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    fusermount3 -u "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  mounted=()
  pids=()
}
# cleanup: what every way out does.
cleanup() {
  cd /
  stop_all
  rm -rf --one-file-system "$work"
  [ -z "$made_run_sshd" ] || rmdir /run/sshd 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# start LOG COMMAND...: starts a server or a FUSE daemon that stays in the foreground, in the
# background of this script, its lines in LOG; its process id joins pids.
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}

# until_true WHAT COMMAND...: waits, a bounded while, until the command succeeds; fails, setting
# why to "WHAT" and the last line of the log of the fs, when it never does.
until_true() {
  local what=$1 tries
  shift
  for ((tries = 0; tries < 150; tries++)); do
    "$@" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  why="$what: $(tail -q -n 1 "$base"/*.log 2>/dev/null | tail -n 1)"
  return 1
}

# listening PORT: whether something listens on 127.0.0.1:PORT or on every address.
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6
}

# free_port: sets port to a high port that nothing listens on.
free_port() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    port=$((40000 + RANDOM % 20000))
    listening "$port" || return 0
  done
  why="no free port found"
  return 1
}

# fuse_mount DIR COMMAND...: starts the FUSE daemon COMMAND, which mounts on DIR in the
# foreground, and waits until DIR is a mount point.
fuse_mount() {
  local dir=$1
  shift
  mkdir -p "$dir"
  start "$base/mount.${dir##*/}.log" "$@"
  until_true "cannot mount $dir" mountpoint -q "$dir" || return 1
  mounted+=("$dir")
}

# What the FUSE daemons are given so that a mount sees another mount's changes at once: no
# cache of names, of missing names or of attributes in the kernel.
no_kernel_cache=attr_timeout=0,entry_timeout=0,negative_timeout=0

# mount_bindfs: the folder share mounted twice. The lock of one mount reaches no other.
mount_bindfs() {
  needs bindfs fusermount3 && needs_fuse || return 1
  mkdir "$base/share"
  fuse_mount "$base/one" bindfs -f -o "$no_kernel_cache" "$base/share" "$base/one" &&
    fuse_mount "$base/two" bindfs -f -o "$no_kernel_cache" "$base/share" "$base/two" || return 1
  one=$base/one
  two=$base/two
}

# mount_sshfs: an sshd of its own on 127.0.0.1, its folder share mounted twice through SFTP,
# without sshfs's cache of folders and without reconnecting.
mount_sshfs() {
  local m
  needs sshfs sshd ssh ssh-keygen fusermount3 && needs_fuse && free_port || return 1
  mkdir "$base/share"
  ssh-keygen -q -t ed25519 -N '' -C shared_fs -f "$base/host_key"
  ssh-keygen -q -t ed25519 -N '' -C shared_fs -f "$base/client_key"
  cp "$base/client_key.pub" "$base/authorized_keys"
  echo "[127.0.0.1]:$port $(cat "$base/host_key.pub")" >"$base/known_hosts"
  cat >"$base/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $base/host_key
AuthorizedKeysFile $base/authorized_keys
PidFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
  # sshd needs its folder for privilege separation.
  if [ ! -d /run/sshd ]; then
    mkdir -m 0755 /run/sshd
    made_run_sshd=1
  fi
  start "$base/sshd.log" "$(command -v sshd)" -D -e -f "$base/sshd_config"
  until_true "sshd does not listen" listening "$port" || return 1
  for m in one two; do
    fuse_mount "$base/$m" sshfs -f -F /dev/null -p "$port" -o "$no_kernel_cache,dir_cache=no" \
      -o "IdentityFile=$base/client_key,UserKnownHostsFile=$base/known_hosts" \
      -o StrictHostKeyChecking=yes,BatchMode=yes "root@127.0.0.1:$base/share" "$base/$m" ||
      return 1
  done
  one=$base/one
  two=$base/two
}

# mount_smbnetfs: an smbd of its own on 127.0.0.1, its share mounted twice, each mount with a
# configuration of its own. smbnetfs reaches a port other than 445 through the path
# MOUNT/127.0.0.1:PORT/SHARE.
mount_smbnetfs() {
  local m d
  needs smbd smbnetfs fusermount3 && needs_fuse && free_port || return 1
  mkdir "$base/share" "$base/smb"
  for d in run lock state cache private; do mkdir "$base/smb/$d"; done
  cat >"$base/smb/smb.conf" <<EOF
[global]
  server role = standalone server
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  pid directory = $base/smb/run
  lock directory = $base/smb/lock
  state directory = $base/smb/state
  cache directory = $base/smb/cache
  private dir = $base/smb/private
  ncalrpc dir = $base/smb/run/ncalrpc
  binddns dir = $base/smb/private/bind-dns
  passdb backend = tdbsam:$base/smb/private/passdb.tdb
  log file = $base/smb/log.%m
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = Bad User
  guest account = root
[share]
  path = $base/share
  read only = no
  guest ok = yes
  force user = root
EOF
  # smbd signals its whole process group when it ends: it gets a session of its own.
  start "$base/smbd.log" setsid "$(command -v smbd)" --foreground --no-process-group \
    --debug-stdout -s "$base/smb/smb.conf"
  until_true "smbd does not listen" listening "$port" || return 1
  for m in one two; do
    mkdir -p "$base/home.$m/.smb"
    printf '[global]\n  client min protocol = SMB2\n' >"$base/home.$m/.smb/smb.conf"
    # smbnetfs reads no configuration that others may read.
    (umask 077 && printf 'smb_query_browsers "false"\nauth "guest" ""\n' \
      >"$base/home.$m/.smb/smbnetfs.conf")
    HOME=$base/home.$m fuse_mount "$base/$m" smbnetfs -f "$base/$m" \
      -o "config=$base/home.$m/.smb/smbnetfs.conf,$no_kernel_cache" || return 1
  done
  one=$base/one/127.0.0.1:$port/share
  two=$base/two/127.0.0.1:$port/share
  until_true "smbnetfs does not reach the share" test -d "$one" || return 1
  until_true "smbnetfs does not reach the share" test -d "$two"
}

# mount_rclone: rclone's WebDAV server of the folder share on 127.0.0.1, mounted twice by rclone
# with its cache for files written, which sends a file to the server as soon as it is closed,
# and without caches of folders or attributes.
mount_rclone() {
  local m url
  needs rclone fusermount3 && needs_fuse && free_port || return 1
  mkdir "$base/share"
  start "$base/serve.log" rclone serve webdav --config /dev/null --addr "127.0.0.1:$port" \
    "$base/share"
  until_true "rclone serve webdav does not listen" listening "$port" || return 1
  url=http://127.0.0.1:$port/
  for m in one two; do
    fuse_mount "$base/$m" rclone mount --config /dev/null :webdav: "$base/$m" \
      --webdav-url "$url" --cache-dir "$base/cache.$m" --vfs-cache-mode writes \
      --vfs-write-back 0s --dir-cache-time 0s --poll-interval 0 --attr-timeout 0s || return 1
  done
  one=$base/one
  two=$base/two
}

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

# two_mounts FS ONE TWO [WHAT]: two updaters at once, one through the folder ONE, one through TWO, the
# same folder of the server, each setting its own entries of one file updates times; WHAT names
# the check ("two mounts" by default).
two_mounts() {
  local fs=$1 what=${4:-two mounts} problem=() id k k2 n status count lost=""
  local ids=(1 2) dirs=("$2" "$3")
  mkdir "$2/two"
  printf '[Keep1]\nkeep1a  one\nkeep1b  two\n\n[Keep2]\nkeep2a  three\n' >"$work/keep.ini"
  cp "$work/keep.ini" "$2/two/shared.ini"
  for k in 0 1; do
    # A hang of a mount must not hang the run: the updater is killed after 15 minutes.
    timeout -s KILL 900 "$update_many" "${dirs[k]}/two/shared.ini" "${ids[k]}" "$updates" \
      >"$work/out/$fs.updater${ids[k]}" 2>"$work/out/$fs.set${ids[k]}" &
    updaters+=($!)
  done
  for k in 0 1; do
    id=${ids[k]}
    status=0
    wait "${updaters[k]}" || status=$?
    count=$(grep -c '^set ' "$work/out/$fs.set$id" || true)
    if [ "$status" -ne 0 ] || [ "$count" -ne "$updates" ]; then
      # Its lines, each once with its count, the folder left out of the names.
      problem+=("updater $id: exit status $status, $count of $updates set, its lines: $(
        tr -d '\r' <"$work/out/$fs.updater$id" | sed "s|${dirs[k]}/two/||" | sort | uniq -c |
        sed 's/^ *//' | head -n 5 | paste -sd '|' || true)")
    fi
    # Its last value of each of its four entries.
    for k2 in 0 1 2 3; do
      n=$((updates - 1 - (updates - 1 - k2) % 4))
      grep -Fxq "u${id}k$k2  $id.$n" "$2/two/shared.ini" 2>/dev/null || lost+=" u${id}k$k2=$id.$n"
    done
  done
  updaters=()
  [ -z "$lost" ] || problem+=("last values missing:$lost")
  if [ ! -f "$2/two/shared.ini" ]; then
    problem+=("shared.ini is missing")
  elif ! cmp -s -n "$(wc -c <"$work/keep.ini")" "$work/keep.ini" "$2/two/shared.ini"; then
    problem+=("[Keep1] and [Keep2] are not whole: $(head -n 6 "$2/two/shared.ini" | cat -A |
      paste -sd ' ' || true)")
  fi
  same_file "$2/two/shared.ini" "$3/two/shared.ini" ||
    problem+=("the two mounts show different bytes")
  [ "$(names_in "$2/two")" = shared.ini ] || problem+=("the folder holds $(names_in "$2/two")")
  check "$fs" "$what, $updates updates each" \
    "$(printf '%s; ' "${problem[@]}" | sed 's/; $//')"
}

references

for fs in "${systems[@]}"; do
  base=$work/$fs
  mkdir "$base"
  why="no such file system here; known: bindfs sshfs smbnetfs rclone"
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
  elif exclusive_across "$one" "$two"; then
    two_mounts "$fs" "$one" "$two"
  else
    skipped=$((skipped + 1))
    echo "skip $fs: two mounts: folders made through each mount at once made $doubled of 100 names twice, so no turn can be had across them"
    two_mounts "$fs" "$one" "$one" "one mount"
  fi
  interruptions "$fs" "$one" KILL "$kills"
  interruptions "$fs" "$one" TERM "$kills"
  cd "$work"
  stop_all
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
