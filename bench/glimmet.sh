#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times glimmet against `cat FILE >/dev/null` and `grep -c -a -F '@(#)' FILE` on a file of random
# bytes with a few hundred markers in it and on a file dense with @, @(, @(# and whole markers,
# alternating the three in each round and taking the medians; then prints glimmet's peak RSS.
#   bench/glimmet.sh [GLIMMET]      GLIMMET defaults to build/glimmet/glimmet, built if missing
# Environment: RUNS rounds (default 5), RANDOM_MIB and DENSE_MIB file sizes (1024 and 256).
# The files live in a temporary directory that is removed at the end. The page cache holds both
# files after the first round, so the times are those of reading memory, not the disk.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
runs=${RUNS:-5}
random_mib=${RANDOM_MIB:-1024}
dense_mib=${DENSE_MIB:-256}
glimmet=${1:-build/glimmet/glimmet}
if [ ! -x "$glimmet" ]; then
  configure_programs build
  cmake --build build --target glimmet >/dev/null
fi
glimmet=$(realpath "$glimmet")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Random bytes, with 300 markers written over them at random offsets.
random_file=$work/random.bin
head -c "$((random_mib << 20))" /dev/urandom >"$random_file"
for i in $(seq 1 300); do
  offset=$((((RANDOM << 15) | RANDOM) % ((random_mib << 20) - 64)))
  printf '@(#)bench marker %03d\n' "$i" |
    dd of="$random_file" bs=1 seek="$offset" conv=notrunc status=none
done

# One MiB of pieces drawn at random, most of them partial markers, repeated to the size.
dense_file=$work/dense.bin
awk 'BEGIN {
  srand(12); n = split("@ @( @(# @(#)v1.2 x (#) @@", piece, " ");
  for (size = 0; size < 1048576;) {
    p = piece[int(rand() * n) + 1];
    if (p == "@(#)v1.2") p = p "\n";
    printf "%s", p; size += length(p);
  }
}' | head -c 1048576 >"$work/chunk"
for _ in $(seq 1 "$dense_mib"); do cat "$work/chunk"; done >"$dense_file"
rm "$work/chunk"

# Prints the seconds that one run of the command takes, its output sent to the file named first.
seconds() {
  local out=$1 start=$EPOCHREALTIME
  shift
  "$@" >"$out"
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'
}

# Peak resident set of one glimmet run, in KiB: from time(1) where it is, else from /proc.
peak_kib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' -o "$work/rss" "$glimmet" "$1" >/dev/null
    cat "$work/rss"
  else
    "$glimmet" "$1" >/dev/null &
    local pid=$! hwm=0 now
    while now=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$now" ]; do
      hwm=$now
    done
    wait "$pid"
    echo "$hwm"
  fi
}

echo "glimmet: $glimmet"
echo "files: random ${random_mib} MiB, dense ${dense_mib} MiB; $runs rounds; $(nproc) cores"
# Other work on the machine slows all three alike only roughly: the load shows how much there was.
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for file in "$random_file" "$dense_file"; do
  name=$(basename "$file" .bin)
  cat "$file" >/dev/null
  : >"$work/cat.t"
  : >"$work/glimmet.t"
  : >"$work/grep.t"
  for _ in $(seq 1 "$runs"); do
    seconds /dev/null cat "$file" >>"$work/cat.t"
    seconds /dev/null "$glimmet" "$file" >>"$work/glimmet.t"
    # Not /dev/null: there grep would stop at its first match.
    seconds "$work/count" grep -c -a -F '@(#)' "$file" >>"$work/grep.t"
  done
  t_cat=$(median <"$work/cat.t")
  t_glimmet=$(median <"$work/glimmet.t")
  t_grep=$(median <"$work/grep.t")
  lines=$("$glimmet" "$file" | wc -l)
  awk -v n="$name" -v c="$t_cat" -v g="$t_glimmet" -v r="$t_grep" -v l="$lines" 'BEGIN {
    printf "%-7s median s: cat %.3f  glimmet %.3f  grep -c -a -F %.3f  (glimmet lines: %d)\n",
      n, c, g, r, l
    printf "%-7s glimmet/cat %.2fx  glimmet/grep %.2fx\n", n, g / c, g / r
  }'
  echo "$name   glimmet peak RSS: $(peak_kib "$file") KiB"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
