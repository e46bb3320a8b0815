#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test.
#   ./run-tests.sh            the normal build, in build/
#   ./run-tests.sh sanitize   a clang build with AddressSanitizer and UndefinedBehaviorSanitizer,
#                             in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-normal}
case "$mode" in
  normal)
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build
    ctest --test-dir build --output-on-failure -j "$(nproc)"
    ;;
  sanitize)
    CC=clang CXX=clang++ cmake -S . -B build-sanitize -G Ninja -DENABLE_SANITIZERS=ON \
      -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build build-sanitize
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
    ;;
  *)
    echo "usage: $0 [normal|sanitize]" >&2
    exit 2
    ;;
esac
