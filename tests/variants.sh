#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the test suite in the settings that a test bound to root, to the caller's environment or
# to chance would fail in, so that such a test shows before it lands.
#   tests/variants.sh unprivileged   builds and runs the suite as an unprivileged user, on a copy
#                                    of the tree, under a TMPDIR of more than 108 characters
#   tests/variants.sh environment    runs the built suite in build/ under a time zone whose offset
#                                    is not whole hours and another locale
#   tests/variants.sh repeated       runs the built suite in build/ and in build-sanitize/ three
#                                    times over, twice as many tests at once as processors
#   tests/variants.sh renameat2-syscall  builds and runs the suite in build-renameat2/, where
#                                    the rename that never replaces goes through the system call,
#                                    as on a C library without its wrapper
# environment and repeated need the builds of ./run-tests.sh (and of ./run-tests.sh sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
mode=${1:-}
jobs=$(nproc)

case "$mode" in
  unprivileged)
    if [ "$(id -u)" -ne 0 ]; then
      echo "already unprivileged: ./run-tests.sh runs the suite this way"
      exit 0
    fi
    user=65534
    copy=$(mktemp -d "${TMPDIR:-/tmp}/kgvariant.XXXXXX")
    trap 'rm -rf "$copy"' EXIT
    tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$copy"
    long=$copy/tmp/$(printf 'long-temporary-directory-%.0s' 1 2 3 4 5)
    mkdir -p "$long"
    chown -R "$user:$user" "$copy"
    cd "$copy"
    setpriv --reuid="$user" --regid="$user" --clear-groups env HOME="$copy" TMPDIR="$long" \
      ./run-tests.sh
    ;;
  environment)
    TZ='<+0545>-5:45' LC_ALL=C.UTF-8 LANG=C.UTF-8 \
      ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  repeated)
    ctest --test-dir build --output-on-failure -j "$((2 * jobs))" --repeat until-fail:3
    with_sanitizer_options \
      ctest --test-dir build-sanitize --output-on-failure -j "$((2 * jobs))" --repeat until-fail:3
    ;;
  renameat2-syscall)
    tools/install-deps.sh tests
    configure build-renameat2 -DBUILD_TESTING=ON -DFORCE_RENAMEAT2_SYSCALL=ON
    cmake --build build-renameat2
    ctest --test-dir build-renameat2 --output-on-failure --no-tests=error -j "$jobs"
    ;;
  *)
    echo "usage: $0 unprivileged|environment|repeated|renameat2-syscall" >&2
    exit 2
    ;;
esac
