#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the packages a task needs, where any is missing, so that a fresh machine needs nothing
# installed by hand. Installs and updates nothing when all are there.
#   tools/install-deps.sh TASK...
#     tests      the normal build and its tests (./run-tests.sh)
#     sanitize   the clang build with AddressSanitizer and UndefinedBehaviorSanitizer
#     package    the Debian package and its check with lintian (doc/check-package.sh)
#                and the RPM package with rpmlint, both built twice and compared
#     cross      the cross-builds for aarch64, armhf and s390x and the emulator that runs their
#                tests (tests/cross.sh)
#     coverage   the coverage build and its report (tests/coverage.sh)
#     lint       the static analysis with clang-tidy and cppcheck (tools/lint.sh)
#     filesystems  the tools that make and mount the file systems of tests/fs_matrix.sh
#     sharedfs   the FUSE file systems and the servers of tests/shared_fs.sh: bindfs, sshfs
#                with sshd, smbnetfs with smbd, rclone, glusterfs with glusterd
#     ci         all of these, the fuzz targets and valgrind (.ci/run)
# On Debian as root it installs them with apt-get, updating the package lists first. Anywhere
# else it stops at once with the command that installs them.
set -euo pipefail

build=(cmake ninja-build g++ binutils)
tests=("${build[@]}" googletest libgtest-dev mandoc manpages-dev pkgconf)
sanitize=("${tests[@]}" clang libclang-rt-14-dev)
package=("${build[@]}" dpkg-dev file lintian)
package+=(strip-nondeterminism rpm rpmlint cpio diffoscope-minimal python3-debian faketime)
cross=(cmake ninja-build g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu)
cross+=(qemu-user-static googletest)
coverage=("${tests[@]}" gcovr)
lint=("${tests[@]}" clang-tidy cppcheck)
# fuse3 serves the FUSE file systems too: it takes the place of the older fuse they ask for.
filesystems=(xfsprogs btrfs-progs dosfstools exfatprogs fuse3 exfat-fuse fusefat ntfs-3g)
sharedfs=(fuse3 bindfs sshfs openssh-server openssh-client samba smbnetfs rclone)
sharedfs+=(glusterfs-server glusterfs-client)
ci=("${sanitize[@]}" "${package[@]}" "${cross[@]}" "${coverage[@]}" "${lint[@]}"
  "${filesystems[@]}" "${sharedfs[@]}" valgrind)

# The command that each package brings, by which a machine without dpkg is checked.
command_of() {
  case "$1" in
    ninja-build) echo ninja ;;
    binutils) echo strip ;;
    g++-aarch64-linux-gnu) echo aarch64-linux-gnu-g++ ;;
    g++-arm-linux-gnueabihf) echo arm-linux-gnueabihf-g++ ;;
    g++-s390x-linux-gnu) echo s390x-linux-gnu-g++ ;;
    qemu-user-static) echo qemu-aarch64-static ;;
    dpkg-dev) echo dpkg-shlibdeps ;;
    pkgconf) echo pkg-config ;;
    xfsprogs) echo mkfs.xfs ;;
    btrfs-progs) echo mkfs.btrfs ;;
    dosfstools) echo mkfs.vfat ;;
    exfatprogs) echo mkfs.exfat ;;
    fuse3) echo fusermount3 ;;
    exfat-fuse) echo mount.exfat-fuse ;;
    openssh-server) echo sshd ;;
    openssh-client) echo ssh ;;
    samba) echo smbd ;;
    glusterfs-server) echo glusterd ;;
    glusterfs-client) echo glusterfs ;;
    rpm) echo rpmbuild ;;
    diffoscope-minimal) echo diffoscope ;;
    cmake | g++ | mandoc | clang | clang-tidy | cppcheck | file | lintian | valgrind | gcovr | \
      fusefat | ntfs-3g | strip-nondeterminism | rpmlint | cpio | faketime | bindfs | sshfs | \
      smbnetfs | rclone)
      echo "$1"
      ;;
  esac
}

[ $# -gt 0 ] || {
  echo "usage: $0 tests|sanitize|package|cross|coverage|lint|filesystems|sharedfs|ci..." >&2
  exit 2
}
listed=()
for task in "$@"; do
  case "$task" in
    tests) listed+=("${tests[@]}") ;;
    sanitize) listed+=("${sanitize[@]}") ;;
    package) listed+=("${package[@]}") ;;
    cross) listed+=("${cross[@]}") ;;
    coverage) listed+=("${coverage[@]}") ;;
    lint) listed+=("${lint[@]}") ;;
    filesystems) listed+=("${filesystems[@]}") ;;
    sharedfs) listed+=("${sharedfs[@]}") ;;
    ci) listed+=("${ci[@]}") ;;
    *)
      echo "$0: unknown task '$task'; tasks: tests sanitize package cross coverage lint filesystems sharedfs ci" >&2
      exit 2
      ;;
  esac
done
wanted=()
for p in "${listed[@]}"; do
  [[ " ${wanted[*]} " == *" $p "* ]] || wanted+=("$p")
done

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  # Not Debian: the package names are Debian's, so only the commands can be checked.
  missing=()
  for p in "${wanted[@]}"; do
    c=$(command_of "$p")
    if [ -n "$c" ] && ! command -v "$c" >/dev/null; then missing+=("$c"); fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$0: missing: ${missing[*]}" >&2
    echo "$0: install them with this system's package manager (Debian's packages: ${wanted[*]})" >&2
    exit 1
  fi
  exit 0
fi

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || true
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: missing packages: ${missing[*]}" >&2
  echo "$0: install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "$0: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt-get may hold the package database for a while; wait for it rather than fail.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
