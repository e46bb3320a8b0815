#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded time on a
# copy of its seed corpus, so that the committed corpus does not grow.
#   fuzz/run.sh [seconds] [target...]    seconds per target, 60 by default; all targets by default
# Prints, per target, the runs executed and the coverage reached. Exits non-zero on any finding;
# the input that caused it is kept under build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(lookup_fuzzer update_fuzzer scan_fuzzer safecatn_fuzzer)

CC=clang CXX=clang++ configure build-fuzz -DENABLE_SANITIZERS=ON -DBUILD_FUZZERS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --target "${targets[@]}"

# The update writes its files in a scratch directory, in memory where that is possible.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
scratch=$(mktemp -d "$scratch_base/kgfuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

mkdir -p build-fuzz/findings build-fuzz/logs
failed=0
for t in "${targets[@]}"; do
  work=build-fuzz/corpus-run/$t
  rm -rf "$work"
  mkdir -p "$work"
  cp fuzz/corpus/"$t"/* "$work"/
  log=build-fuzz/logs/$t.log
  status=0
  TMPDIR=$scratch with_sanitizer_options \
    build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/"$t"- "$work" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 || true)
  cov=$(grep -oE 'cov: .*' "$log" | tail -n 1 || true)
  if [ "$status" -eq 0 ]; then
    echo "$t: ${runs:-?} runs in ${seconds} s; ${cov:-no coverage line}"
  else
    failed=1
    echo "$t: FINDING (exit status $status) after ${runs:-?} runs; ${cov:-no coverage line}"
    grep -E 'INVARIANT FAILED|ERROR: |SUMMARY: |artifact_prefix|Test unit written' "$log" | head -n 20
    echo "  full log: $log"
  fi
done
exit $failed
