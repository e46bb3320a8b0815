#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Static analysis of the programs and their library: clang-tidy with the checks listed in
# .clang-tidy, then cppcheck, over the sources in system/, kestrove/ (the library's folders in
# kestrove/ini_subs2/ too), glimmet/ and profile-entry/ (not the tests, not the fuzz targets).
# Both read the compiler flags of each source from the compilation database of a CMake build
# configured, not built, in build-lint/: a debug build with the tests switched on, so that the
# library's and the scanner's builds without vector instructions are analysed as well. Fails on
# any finding of either tool.
#
# A finding that is wrong, or code that is meant as it is, is suppressed at its line, with the
# reason, and nowhere else:
#   // NOLINTNEXTLINE(check-name): reason        clang-tidy, on the line before
#   // cppcheck-suppress id ; reason             cppcheck, on the line before
# cppcheck's check for unused functions is left out: the library's routines that only the
# tests call would all be reported, as the tests are not analysed.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh

tools/install-deps.sh lint

build=build-lint
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
files=(system/*.cpp kestrove/*.cpp kestrove/ini_subs2/*.cpp kestrove/ini_subs2/*/*.cpp glimmet/*.cpp
  profile-entry/*.cpp)
status=0

echo "== clang-tidy: ${files[*]}"
# clang-tidy counts on standard error the warnings it did not show (those of system headers).
clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${files[@]}" 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; } || status=1

echo "== cppcheck: ${files[*]}"
# Of the database's sources, only those named are analysed, each in every build it has.
filters=()
for f in "${files[@]}"; do filters+=("--file-filter=$f"); done
cppcheck --project="$build/compile_commands.json" "${filters[@]}" --std=c++17 --library=posix \
  --enable=warning,style,performance,portability --inconclusive --inline-suppr \
  --error-exitcode=1 --quiet --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
  2>&1 || status=1

if [ "$status" -ne 0 ]; then
  echo "lint: findings above; fix them, or suppress one at its line with the reason" >&2
  exit 1
fi
echo "lint: no findings"
