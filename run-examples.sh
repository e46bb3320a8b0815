#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the programs and runs them on the bundled example files. kestrove works on a scratch
# copy of examples/, so the files in the repository stay as they are.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp examples/old.ini examples/new.ini "$scratch"/

echo "== kestrove old.ini new.ini"
status=0
(cd "$scratch" && "$OLDPWD/build/kestrove/kestrove" old.ini new.ini) || status=$?
echo "== exit status $status"
echo "== new.ini afterwards"
cat "$scratch/new.ini"
if [ -x build/glimmet/glimmet ]; then
  echo "== glimmet build/kestrove/kestrove"
  status=0
  build/glimmet/glimmet build/kestrove/kestrove || status=$?
  echo "== exit status $status"
fi
