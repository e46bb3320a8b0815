#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How much of the product code the test suite runs: builds everything with g++ --coverage in
# build-coverage/, runs the suite once, and prints gcovr's line and branch coverage of system/,
# kestrove/, glimmet/ and profile-entry/, their tests left out. The figures are information
# only: a low one fails nothing, while a failing build or test fails the run as anywhere else.
#   tests/coverage.sh
# Installs what it needs where it is missing (tools/install-deps.sh coverage).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
tools/install-deps.sh coverage
build=build-coverage
CC=gcc CXX=g++ configure "$build" -DENABLE_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON
cmake --build "$build"
# The counts of an earlier run would add to this one's.
find "$build" -name '*.gcda' -delete
# A program run under a file size limit has no room left for its counts, and the complaint of
# gcov's run-time would land on the standard error that its test compares: such complaints go to
# /dev/null, and the counts of such a run are lost.
GCOV_ERROR_FILE=/dev/null ctest --test-dir "$build" --output-on-failure --no-tests=error \
  -j "$(nproc)"

product=(--filter 'system/' --filter 'kestrove/' --filter 'glimmet/' --filter 'profile-entry/'
  --exclude '.*/tests/')
echo "== line coverage of the product code"
gcovr --root . --object-directory "$build" "${product[@]}"
echo "== branch coverage of the product code"
gcovr --root . --object-directory "$build" "${product[@]}" --branches
