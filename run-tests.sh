#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need where it is missing, builds everything and runs every test.
#   ./run-tests.sh            the normal build, in build/
#   ./run-tests.sh sanitize   a clang build with AddressSanitizer and UndefinedBehaviorSanitizer,
#                             in build-sanitize/
# The tests are switched on whatever the build folder held before (./run-examples.sh configures
# build/ without them), and a run that finds no test fails.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh
mode=${1:-normal}
case "$mode" in
  normal)
    tools/install-deps.sh tests
    configure build -DBUILD_TESTING=ON
    cmake --build build
    ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"
    ;;
  sanitize)
    tools/install-deps.sh sanitize
    CC=clang CXX=clang++ configure build-sanitize -DENABLE_SANITIZERS=ON -DCMAKE_BUILD_TYPE=Debug \
      -DBUILD_TESTING=ON
    cmake --build build-sanitize
    with_sanitizer_options ctest --test-dir build-sanitize --output-on-failure --no-tests=error \
      -j "$(nproc)"
    ;;
  *)
    echo "usage: $0 [normal|sanitize]" >&2
    exit 2
    ;;
esac
