#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds for aarch64 and runs the unit tests under qemu-aarch64-static, so that the
# builds for another machine, without x86's vector instructions, are tested too. googletest is
# built for aarch64 from its sources in /usr/src/googletest. The tests labelled programs start
# the built programs themselves (kestrove, glimmet, or the stress test's updater), which an x86
# machine cannot without binfmt_misc, and those labelled doc check what is the same for every
# machine; both are left out.
#   tests/aarch64.sh        builds in build-aarch64/
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
tools/install-deps.sh cross
build=$PWD/build-aarch64
sysroot=/usr/aarch64-linux-gnu
cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
  -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++
  -DCMAKE_FIND_ROOT_PATH="$sysroot;$build/gtest" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  "-DCMAKE_CROSSCOMPILING_EMULATOR=qemu-aarch64-static;-L;$sysroot")

if [ ! -f "$build/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/gtest-build" -G Ninja "${cross[@]}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$build/gtest" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build/gtest-build"
  cmake --install "$build/gtest-build" >/dev/null
fi
configure "$build/tree" "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$build/gtest"
cmake --build "$build/tree"
ctest --test-dir "$build/tree" --output-on-failure -j "$(nproc)" -LE '^(programs|doc)$'
