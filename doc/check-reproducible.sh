#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and checks the Debian and the RPM packages twice from these sources
# (doc/check-package.sh), each time in a new build folder: the second in a folder of another
# name, in another time zone and locale, under another umask and fifteen hours later by the
# clock that it sees. Each package must come out byte for byte the same; where the two differ,
# diffoscope shows where, and the check fails.
#   doc/check-reproducible.sh
# Installs what it needs where it is missing (tools/install-deps.sh package).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
tools/install-deps.sh package

builds=build-reproducible
first=$builds/first
second=$builds/the-second-one
rm -rf "$builds"
mkdir "$builds"

# build NAME BUILD_DIR COMMAND_PREFIX...: doc/check-package.sh BUILD_DIR, run after the prefix
# (an environment and a command), its output kept in BUILD_DIR.log and shown if it fails.
build() {
  local name=$1 dir=$2
  shift 2
  echo "check-reproducible: the $name build, in $dir"
  "$@" doc/check-package.sh "$dir" >"$dir.log" 2>&1 || {
    cat "$dir.log"
    fail "the $name build failed; its output is above and in $dir.log"
  }
}
(umask 022 && build first "$first" env TZ=UTC0 LC_ALL=C)
(umask 077 && build second "$second" env TZ='<+1345>-13:45' LC_ALL=C.UTF-8 LANG=C.UTF-8 \
  faketime -f +15h)

differ=0
for package in "$first"/*.deb "$first"/*.rpm; do
  other=$second/${package##*/}
  [ -f "$other" ] || fail "the second build made no ${package##*/}"
  if cmp -s "$package" "$other"; then
    echo "check-reproducible: ${package##*/} is the same in both builds"
  else
    diffoscope "$package" "$other" || true
    differ=1
  fi
done
[ "$differ" -eq 0 ] || fail "the two builds made different packages; diffoscope shows where above"
