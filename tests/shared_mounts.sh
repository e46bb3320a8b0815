# SPDX-License-Identifier: MIT
# The variables work, base and why are shared with the script that sources this one.
# shellcheck shell=bash disable=SC2034,SC2154
# One folder of a file server of this machine's own, mounted twice as two machines reach it,
# for the scripts that run kestrove there (tests/shared_fs.sh, bench/shared.sh, and the helpers
# of bench/rclone_probe.sh). Each of
#   bindfs     a local folder mounted twice;
#   sshfs      an sshd of its own, with its own configuration, host key and client key, mounted
#              twice;
#   smbnetfs   an smbd of its own, with its own smb.conf, mounted twice;
#   rclone     rclone's mount (its cache for files written) of its own WebDAV server of a local
#              folder, mounted twice;
#   glusterfs  a glusterd of its own, with its state in the scratch folder, serving a volume of
#              one brick, a local folder, mounted twice by the FUSE client;
# has every server on 127.0.0.1 alone, on a free high port. bindfs, sshfs and glusterfs are
# mounted with their defaults, as a user mounts them, rclone with its cache for files written and
# its other defaults, as its users mount it; smbnetfs without its caches.
# Sourced after tests/crash/common.sh, which defines needs and needs_fuse; the caller sets work,
# its scratch folder, and calls shared_mounts_init before it mounts:
#   . tests/shared_mounts.sh
#   shared_mounts_init
#   base=$work/bindfs; mkdir "$base"; mount_bindfs || echo "skip: $why"   # sets one, two, server
# Everything it mounts, starts and makes is undone by stop_all, and on every way out of the
# script with the scratch folder too.

# two_cpus: sets allowed to the processors that this script may run on, and cpus to the first
# two of them ("0,1"), or the one where there is one.
two_cpus() {
  local range n found=()
  allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  for range in ${allowed//,/ }; do
    for ((n = ${range%-*}; n <= ${range#*-} && ${#found[@]} < 2; n++)); do found+=("$n"); done
  done
  cpus=$(IFS=, && echo "${found[*]}")
}

# load_on: two CPU burners and a writer that syncs (its file in work), on the processors cpus,
# each ended after 15 minutes at most, their process ids in load, which the caller empties first
# and ends with load_off on every way out.
load_on() {
  local k
  for k in 1 2; do
    timeout -s KILL 900 taskset -c "$cpus" sh -c 'while :; do :; done' &
    load+=($!)
  done
  # shellcheck disable=SC2016 # the inner shell expands its own argument
  timeout -s KILL 900 taskset -c "$cpus" sh -c 'while :; do
      dd if=/dev/zero of="$1" bs=64k count=64 conv=fsync 2>/dev/null || exit 1
    done' sh "$work/load.bin" &
  load+=($!)
}

# load_off: the load ended, each process by its id.
load_off() {
  local pid
  for pid in "${load[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  load=()
  rm -f "$work/load.bin"
}

# shared_mounts_init: no mounts, servers or updaters yet; the way out undoes them all.
shared_mounts_init() {
  mounted=()
  pids=()
  updaters=()
  stops=()
  made_run_sshd=""
  trap cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# ended PID: whether the process PID has ended: gone, or a zombie that nobody reaps.
ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# end_process PID: ends the process PID, which may be no child of this shell: SIGTERM, and
# SIGKILL after ten seconds if it still runs.
end_process() {
  local tries
  kill -TERM "$1" 2>/dev/null || return 0
  for ((tries = 0; tries < 100; tries++)); do
    ended "$1" && break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# stop_all: ends the updaters that still run, unmounts what was mounted, runs the stops (what a
# server needs done while it still runs), then stops the servers and FUSE daemons started, each
# by its process id, the last started first.
stop_all() {
  local i pid
  # timeout passes the SIGTERM on to its updater.
  for pid in "${updaters[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  updaters=()
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    fusermount3 -u "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
  for ((i = ${#stops[@]} - 1; i >= 0; i--)); do
    ${stops[i]} || true
  done
  stops=()
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    end_process "${pids[i]}"
  done
  pids=()
}

# cleanup: what every way out does.
cleanup() {
  cd /
  stop_all
  rm -rf --one-file-system "$work"
  [ -z "$made_run_sshd" ] || rmdir /run/sshd 2>/dev/null || true
}

# start LOG COMMAND...: starts a server or a FUSE daemon that stays in the foreground, in the
# background of this script, its lines in LOG; its process id joins pids.
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}

# until_true WHAT COMMAND...: waits, a bounded while, until the command succeeds; fails, setting
# why to "WHAT" and the last line of the logs in base, when it never does.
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

# What smbnetfs is given so that a mount sees another mount's changes at once: no cache of
# names, of missing names or of attributes in the kernel.
no_kernel_cache=attr_timeout=0,entry_timeout=0,negative_timeout=0

# mount_bindfs: the folder share mounted twice, with bindfs's defaults. The lock of one mount
# reaches no other.
mount_bindfs() {
  needs bindfs fusermount3 && needs_fuse || return 1
  mkdir "$base/share"
  fuse_mount "$base/one" bindfs -f "$base/share" "$base/one" &&
    fuse_mount "$base/two" bindfs -f "$base/share" "$base/two" || return 1
  one=$base/one
  two=$base/two
  server=$base/share
}

# mount_sshfs: an sshd of its own on 127.0.0.1, its folder share mounted twice through SFTP with
# sshfs's defaults (its caches on, no reconnecting); sshfs is told only how to reach that sshd.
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
    fuse_mount "$base/$m" sshfs -f -F /dev/null -p "$port" \
      -o "IdentityFile=$base/client_key,UserKnownHostsFile=$base/known_hosts" \
      -o StrictHostKeyChecking=yes,BatchMode=yes "root@127.0.0.1:$base/share" "$base/$m" ||
      return 1
  done
  one=$base/one
  two=$base/two
  server=$base/share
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
  server=$base/share
  until_true "smbnetfs does not reach the share" test -d "$one" || return 1
  until_true "smbnetfs does not reach the share" test -d "$two"
}

# mount_rclone: rclone's WebDAV server of the folder share on 127.0.0.1, mounted twice by rclone
# with its cache for files written and its other defaults: a file reaches the server 5 s after
# its close, and each mount keeps its view of a folder for 5 minutes.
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
      --webdav-url "$url" --cache-dir "$base/cache.$m" --vfs-cache-mode writes || return 1
  done
  one=$base/one
  two=$base/two
  server=$base/share
}

# The folders in which glusterd, its bricks and its command line keep state and logs, or make
# sockets, whatever their configuration says. Each runs in a mount namespace of its own where
# folders of base's scratch area are mounted over them, so that the machine's own are left as
# they were.
# gluster_folders COMMAND...: sets run to the command that runs COMMAND so.
gluster_folders() {
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  run=(unshare --mount --propagation private sh -c '
    mount --bind "$1/lib" /var/lib/glusterd && mount --bind "$1/log" /var/log/glusterfs &&
      mount --bind "$1/sockets" /run && mkdir -p /run/gluster && shift && exec "$@"'
  sh "$base/gluster" "$@")
}

# gluster_cli VERB...: the gluster command, through the socket of the glusterd of base, its log in
# base; a call that gets no answer ends after a minute.
gluster_cli() {
  local run
  gluster_folders gluster --mode=script --timeout=60 \
    --glusterd-sock="$base/gluster/run/glusterd.socket" --log-file="$base/gluster/cli.log" "$@"
  timeout -s KILL 90 "${run[@]}"
}

# mount_glusterfs: a glusterd of its own on 127.0.0.1, its state in base, serving the volume
# share of one brick, the folder brick, mounted twice by the FUSE client with its defaults.
# glusterd listens on its usual port, 24007, where the bricks that it starts look for it.
mount_glusterfs() {
  local m d run g=$base/gluster port=24007
  needs glusterd glusterfsd glusterfs gluster unshare fusermount3 && needs_fuse || return 1
  for d in /var/lib/glusterd /var/log/glusterfs; do
    [ -d "$d" ] || {
      why="$d is missing (tools/install-deps.sh ci installs glusterfs-server)"
      return 1
    }
  done
  if listening "$port"; then
    why="port $port, where glusterd's bricks look for it, is taken"
    return 1
  fi
  mkdir -p "$base/brick" "$g/state" "$g/run" "$g/lib" "$g/log" "$g/sockets"
  cat >"$g/glusterd.vol" <<EOF
volume management
  type mgmt/glusterd
  option working-directory $g/state
  option run-directory $g/run
  option glusterd-sockfile $g/run/glusterd.socket
  option transport-type socket
  option transport.socket.bind-address 127.0.0.1
  option transport.socket.listen-port $port
  option ping-timeout 0
  option event-threads 1
end-volume
EOF
  # The bricks that glusterd starts listen on its address too, each on a port of its choosing.
  gluster_folders glusterd -N -f "$g/glusterd.vol" -l "$base/glusterd.log"
  start "$g/glusterd.out" "${run[@]}"
  stops+=(stop_gluster_volume)
  until_true "glusterd does not listen" listening "$port" || return 1
  # Its command line refuses a brick on 127.0.0.1 by that name or localhost; 127.1 is the same
  # address.
  if ! gluster_cli volume create share "127.1:$base/brick" force >"$g/create.log" 2>&1 ||
    ! gluster_cli volume start share >>"$g/create.log" 2>&1; then
    why="the volume cannot be made: $(tail -n 1 "$g/create.log")"
    return 1
  fi
  for m in one two; do
    fuse_mount "$base/$m" glusterfs -N --volfile-server=127.0.0.1 --volfile-server-port="$port" \
      --volfile-id=share --log-file="$base/client.$m.log" "$base/$m" || return 1
  done
  one=$base/one
  two=$base/two
  server=$base/brick
}

# stop_gluster_volume: the volume share of the glusterd of base stopped and deleted while
# glusterd still runs, and its bricks, which glusterd starts as processes of their own, ended
# by the process ids of their pid files where they still run.
stop_gluster_volume() {
  local pidfile pid
  gluster_cli volume stop share force >/dev/null 2>&1 || true
  gluster_cli volume delete share >/dev/null 2>&1 || true
  for pidfile in "$base"/gluster/run/vols/*/*.pid; do
    [ -f "$pidfile" ] || continue
    read -r pid <"$pidfile" || continue
    # Only a brick of this volume: its process id may have gone to another since.
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -Fxq "$base/brick" &&
      end_process "$pid"
  done
  return 0
}
