#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the three programs and runs them on the bundled example files. kestrove and profile-entry
# work on a scratch copy of examples/, so the files in the repository stay as they are. Needs only
# a C++ compiler, CMake and Ninja: a build/ made here leaves the tests out, and ./run-tests.sh adds
# them later.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh
echo "== building kestrove, glimmet and profile-entry in build/"
# A build/ made before, by ./run-tests.sh for one, keeps its settings.
configure_programs build
cmake --build build --target kestrove glimmet profile-entry
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp examples/old.ini examples/new.ini "$scratch"/

echo "== kestrove old.ini new.ini"
status=0
(cd "$scratch" && "$OLDPWD/build/kestrove/kestrove" old.ini new.ini) || status=$?
echo "== exit status $status"
echo "== new.ini afterwards"
cat "$scratch/new.ini"
# profile-entry ARGUMENTS...: profile-entry run in the scratch folder, with its status.
profile_entry() {
  echo "== profile-entry $*"
  local status=0
  (cd "$scratch" && "$OLDPWD/build/profile-entry/profile-entry" "$@") || status=$?
  echo "== exit status $status"
}
profile_entry sections new.ini
profile_entry get new.ini "Section QuadFreq" MS1Freq
profile_entry set new.ini "Section QuadPol" MS1QuadPol -1
profile_entry entries new.ini "Section QuadPol"
profile_entry get new.ini "Section QuadPol" MS1
echo "== glimmet build/kestrove/kestrove"
status=0
build/glimmet/glimmet build/kestrove/kestrove || status=$?
echo "== exit status $status"
