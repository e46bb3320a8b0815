#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the two programs and runs them on the bundled example files. kestrove works on a scratch
# copy of examples/, so the files in the repository stay as they are. Needs only a C++ compiler,
# CMake and Ninja: a build/ made here leaves the tests out, and ./run-tests.sh adds them later.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh
echo "== building kestrove and glimmet in build/"
# A build/ made before, by ./run-tests.sh for one, keeps its settings.
configure_programs build
cmake --build build --target kestrove glimmet
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp examples/old.ini examples/new.ini "$scratch"/

echo "== kestrove old.ini new.ini"
status=0
(cd "$scratch" && "$OLDPWD/build/kestrove/kestrove" old.ini new.ini) || status=$?
echo "== exit status $status"
echo "== new.ini afterwards"
cat "$scratch/new.ini"
echo "== glimmet build/kestrove/kestrove"
status=0
build/glimmet/glimmet build/kestrove/kestrove || status=$?
echo "== exit status $status"
