#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds for another machine and runs the unit tests under its emulator (qemu-user), so
# that the builds for machines unlike x86-64 are tested too: aarch64 without x86's vector
# instructions, armhf with 32-bit words, s390x big-endian. googletest is built for the machine
# from its sources in /usr/src/googletest. The tests labelled programs start the built programs
# themselves, which an x86 machine cannot without binfmt_misc, and those labelled doc check what
# is the same for every machine; CTest leaves both out. The built programs then run through the
# emulator on what a 32-bit build gets wrong first: a sparse file over 4 GiB, from which kestrove
# reads its settings and in which glimmet finds a marker past 4 GiB, and a clock past 2038
# (the fault shim's, built for the machine), whose date kestrove must write.
#   tests/cross.sh aarch64|armhf|s390x   builds in build-ARCH/
# Where the emulator is missing, the build is made and its tests are skipped, with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
arch=${1:-}
case "$arch" in
  aarch64) triplet=aarch64-linux-gnu processor=aarch64 qemu=qemu-aarch64-static ;;
  armhf) triplet=arm-linux-gnueabihf processor=arm qemu=qemu-arm-static ;;
  s390x) triplet=s390x-linux-gnu processor=s390x qemu=qemu-s390x-static ;;
  *)
    echo "usage: $0 aarch64|armhf|s390x" >&2
    exit 2
    ;;
esac
tools/install-deps.sh cross
build=$PWD/build-$arch
sysroot=/usr/$triplet
emulator=("$qemu" -L "$sysroot")
cross=(-DCMAKE_SYSTEM_NAME=Linux "-DCMAKE_SYSTEM_PROCESSOR=$processor"
  "-DCMAKE_C_COMPILER=$triplet-gcc" "-DCMAKE_CXX_COMPILER=$triplet-g++"
  -DCMAKE_FIND_ROOT_PATH="$sysroot;$build/gtest" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$qemu;-L;$sysroot")

if [ -z "$(find "$build/gtest" -name GTestConfig.cmake 2>/dev/null)" ]; then
  # The same file offsets and times as the tree that links it.
  cmake -S /usr/src/googletest -B "$build/gtest-build" -G Ninja "${cross[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" \
    -DCMAKE_INSTALL_PREFIX="$build/gtest" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build/gtest-build"
  cmake --install "$build/gtest-build" >/dev/null
fi
configure "$build/tree" "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$build/gtest"
cmake --build "$build/tree"
if ! command -v "$qemu" >/dev/null; then
  echo "${0##*/}: SKIP: $qemu is missing (Debian's qemu-user-static): the $arch build is not tested"
  exit 0
fi
ctest --test-dir "$build/tree" --output-on-failure --no-tests=error -j "$(nproc)" \
  -LE '^(programs|doc)$'

. "$build/tree/tests/paths.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kgcross.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# A sparse file of 4 GiB and 2 MiB: the old file's settings at its start, a marker 4 GiB and
# 1 MiB in.
printf '[Section QuadFreq]\nMS1Freq 12.345\nMS2Freq 3.0\n[Section QuadPol]\nMS1QuadPol 1\nMS2QuadPol -1\n' \
  >big.ini
printf '@(#)past 4 GiB\n' | dd of=big.ini bs=1M seek=4097 conv=notrunc status=none
truncate -s 4098M big.ini
new='[Section QuadFreq]\nMS1Freq 12.5\nMS2Freq 3\n[Section QuadPol]\nMS1QuadPol 1\nMS2QuadPol -1\n'
printf '%b' "$new" >new.ini

# check WHAT EXPECTED ACTUAL: fails, showing both, unless the two texts are the same.
check() {
  [ "$2" = "$3" ] || fail "$arch: $1: expected
$2
--- got
$3"
}

# kestrove reads the settings of the file over 4 GiB and revises the new file, with the clock
# at 2100-01-01 00:00:00 UTC.
status=0
out=$("${emulator[@]}" -E "LD_PRELOAD=$fault_shim" -E SHIM_TIME=4102444800 -E TZ=UTC0 \
  "$kestrove" big.ini new.ini) || status=$?
check "kestrove's status" 0 "$status"
check "kestrove's lines" "@(#) kestrove: version 13Mar2009 13:49
kestrove: Starting at 21000101.000000.
kestrove: argc=3, |argv[0]|=|$kestrove|
kestrove: |old_file|=|big.ini|
kestrove: |new_file|=|new.ini|
kestrove: SUMMARY of new_file revision decisions:
kestrove: ms1freq_old = 12.35
kestrove: ms1freq_new = 12.50
UPF: Revising [Section QuadFreq] MS1Freq to 12.35
kestrove: ms2freq_old = 3.00
kestrove: ms2freq_new = 3.00
kestrove: MS2Freq not changed.
kestrove: ms1polarity_old = 1
kestrove: ms1polarity_new = 1
kestrove: MS1QuadPol not changed.
kestrove: ms2polarity_old = -1
kestrove: ms2polarity_new = -1
kestrove: MS2QuadPol not changed.
kestrove: Done at 21000101.000000." "$(printf '%s' "$out" | tr -d '\r')"
check "the new file" "$(printf '%b' "$new" | sed 's/^MS1Freq 12.5$/MS1Freq  12.35/')

[21000101.000000.01]
#comment1  Revised by kestrove. [Section QuadFreq] MS1Freq=12.35" "$(cat new.ini)"

# glimmet scans the whole file and finds the marker past 4 GiB. The emulator's kernel opens
# every file as large whatever the flags; the open on a 32-bit machine rests on the build's
# 64-bit file offsets, which glimmet's compilation checks.
status=0
out=$("${emulator[@]}" "$glimmet" big.ini) || status=$?
check "glimmet's status" 0 "$status"
check "glimmet's lines" "  past 4 GiB" "$out"
echo "${0##*/}: $arch: the programs pass on a file over 4 GiB and with the clock in 2100"
