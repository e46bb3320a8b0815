#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The profile file library as other programs take it: installed into a temporary prefix, each of
# its forms holds the two calls as its only global names; a C program built through pkg-config
# and a C++ project built through find_package link it, shared and static, and run
# (consumer.c); the same project takes the tree in with add_subdirectory, keeps its own build
# type and tests, and runs under AddressSanitizer. Every program built carries the library's
# identification string, in itself or in the shared library it loads.
#   library_test.sh CMAKE BUILD_DIR SOURCE_DIR GLIMMET CC CXX INSTRUMENTED [CONFIG]
#   INI_SUBS2_PREFIX=DIR library_test.sh ...   the library in DIR, which is left as it is
# INSTRUMENTED is 1 in a sanitizer, coverage or fuzz build, whose library carries the
# instrumentation's own names and run-time needs: the test then skips, saying so. Exits 77 (a
# skip) where pkg-config is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/common.sh"
cmake=$1 build=$2 source=$3 glimmet=$4 cc=$5 cxx=$6 instrumented=$7 config=${8:-}
if [ "$instrumented" = 1 ]; then
  echo "library_test: skipped: this build instruments the library, whose forms then hold the" \
    "instrumentation's names; the normal build checks them"
  exit 77
fi
command -v pkg-config >/dev/null || {
  echo "library_test: skipped: pkg-config is missing (tools/install-deps.sh tests installs it)"
  exit 77
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# INI_SUBS2_PREFIX names a tree that holds the library already, such as the packages' files:
# the consumers are built against it, and the tree is not taken in.
prefix=${INI_SUBS2_PREFIX:-}
if [ -z "$prefix" ]; then
  prefix=$scratch/prefix
  "$cmake" --install "$build" --prefix "$prefix" ${config:+--config "$config"} >/dev/null
fi
pc=$(find "$prefix"/lib* -maxdepth 3 -name ini_subs2.pc)
[ -n "$pc" ] || fail "no ini_subs2.pc was installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/ini_subs2.h" ] || fail "the header was not installed"

# globals FILE...: the global names that FILE defines, one a line, sorted.
globals() { nm -g --defined-only "$@" | awk 'NF == 3 { print $2, $3 }' | sort; }
expected=$'T GetPrivateProfileString\nT WritePrivateProfileString'
[ "$(globals "$libdir/libini_subs2.a")" = "$expected" ] ||
  fail "libini_subs2.a defines these global names:"$'\n'"$(globals "$libdir/libini_subs2.a")"
# The shared library's dynamic names: the two calls, of their version INI_SUBS2_1, and the
# version's own name.
[ "$(globals -D "$libdir/libini_subs2.so")" = "$(printf '%s\n' 'A INI_SUBS2_1' \
  'T GetPrivateProfileString@@INI_SUBS2_1' 'T WritePrivateProfileString@@INI_SUBS2_1')" ] ||
  fail "libini_subs2.so exports:"$'\n'"$(globals -D "$libdir/libini_subs2.so")"
soname=$(LC_ALL=C readelf -d "$libdir/libini_subs2.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libini_subs2.so.1 ] || fail "the shared library's soname is '$soname'"

# run PROGRAM: PROGRAM works on a new file in a folder of its own, and passes.
run() {
  local work
  work=$(mktemp -d "$scratch/work.XXXXXX")
  "$@" "$work" >"$work.out" || fail "$* failed:"$'\n'"$(cat "$work.out")"
}
# carries_id FILE: glimmet finds the library's identification string in FILE.
carries_id() {
  "$glimmet" "$1" | grep -qxF '   ini_subs2 version 13Mar2009 15:36' ||
    fail "$1 does not carry the library's identification string"
}
# needs_shared PROGRAM: PROGRAM loads the shared library; not_shared PROGRAM: it does not.
needs_shared() {
  LC_ALL=C readelf -d "$1" | grep -qF '[libini_subs2.so.1]' || fail "$1 does not load the library"
}
not_shared() {
  ! LC_ALL=C readelf -d "$1" | grep -qF 'libini_subs2' || fail "$1 loads the shared library"
}
carries_id "$libdir/libini_subs2.so.1"

# A C program through pkg-config, with the shared library and with the archive.
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -ra cflags <<<"$(pkg-config --cflags ini_subs2)"
read -ra libs <<<"$(pkg-config --libs ini_subs2)"
[ "$(pkg-config --modversion ini_subs2)" = "$(sed -n 's/^#define INI_SUBS2_VERSION "\(.*\)"$/\1/p' \
  "$prefix/include/ini_subs2.h")" ] || fail "ini_subs2.pc and the header name other versions"
c99=("$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${cflags[@]}" "$here/consumer.c")
"${c99[@]}" -o "$scratch/c_shared" "${libs[@]}"
"${c99[@]}" -o "$scratch/c_static" -Wl,-Bstatic "${libs[@]}" -Wl,-Bdynamic
needs_shared "$scratch/c_shared"
not_shared "$scratch/c_static"
carries_id "$scratch/c_static"
LD_LIBRARY_PATH=$libdir run "$scratch/c_shared"
run "$scratch/c_static"

# A C++ project through find_package, with each form. Debian's CMake does not look in lib64,
# where the RPM family keeps libraries and its CMake looks: there it is told the folder.
suffix=()
[ "${libdir##*/}" != lib64 ] || suffix=(-Dini_subs2_DIR="$libdir/cmake/ini_subs2")
for form in shared static; do
  static=OFF
  [ "$form" = shared ] || static=ON
  "$cmake" -S "$here" -B "$scratch/$form" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${suffix[@]}" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DINI_SUBS2_STATIC=$static >/dev/null
  "$cmake" --build "$scratch/$form" >/dev/null
  for program in consumer_c consumer_cxx; do
    if [ "$form" = shared ]; then
      needs_shared "$scratch/$form/$program"
    else
      not_shared "$scratch/$form/$program"
      carries_id "$scratch/$form/$program"
    fi
    LD_LIBRARY_PATH=$libdir run "$scratch/$form/$program"
  done
done

if [ -n "${INI_SUBS2_PREFIX:-}" ]; then
  echo "library_test: both forms in $prefix hold the two calls alone; the consumers built and" \
    "ran through pkg-config and find_package"
  exit 0
fi

# The tree taken in with add_subdirectory, under AddressSanitizer where the compiler has it: the
# project keeps no build type, none of the tree's tests and no -Werror of the tree's, and a
# program that passes sizeof buf - 1 runs clean, while one that passes sizeof buf is caught.
asan=()
printf 'int main(void) { return 0; }\n' >"$scratch/probe.c"
if "$cc" -fsanitize=address "$scratch/probe.c" -o "$scratch/probe" 2>/dev/null; then
  asan=(-DCMAKE_C_FLAGS=-fsanitize=address -DCMAKE_CXX_FLAGS=-fsanitize=address
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address)
else
  echo "library_test: $cc has no AddressSanitizer; the tree is taken in without it"
fi
inside=$scratch/inside
"$cmake" -S "$here" -B "$inside" -G Ninja -DKESTROVE_GLIMMET_SOURCE="$source" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${asan[@]}" >/dev/null
"$cmake" --build "$inside" >/dev/null
grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$inside/CMakeCache.txt" ||
  fail "the tree set the project's build type: $(grep '^CMAKE_BUILD_TYPE' "$inside/CMakeCache.txt")"
(cd "$inside" && ctest -N) | grep -qx 'Total Tests: 0' ||
  fail "the tree added its tests to the project"
! grep -qF -- -Werror "$inside/build.ninja" ||
  fail "the tree builds with -Werror inside the project"
for program in consumer_c consumer_cxx; do
  needs_shared "$inside/$program"
  with_sanitizer_options run "$inside/$program"
done
if [ ${#asan[@]} -gt 0 ]; then
  "$cc" -std=c99 -fsanitize=address -DPASS_WHOLE_SIZE \
    "${cflags[@]}" "$here/consumer.c" -o "$scratch/whole_size" \
    -L"$(dirname "$(find "$inside" -name libini_subs2.so | head -n 1)")" -lini_subs2
  status=0
  LD_LIBRARY_PATH=$(dirname "$(find "$inside" -name libini_subs2.so | head -n 1)") \
    ASAN_OPTIONS=detect_leaks=0 "$scratch/whole_size" "$(mktemp -d "$scratch/work.XXXXXX")" \
    >"$scratch/whole_size.out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -qF 'stack-buffer-overflow' "$scratch/whole_size.out" ||
    fail "passing sizeof buf went unseen (status $status):"$'\n'"$(cat "$scratch/whole_size.out")"
fi
echo "library_test: both forms hold the two calls alone; the consumers built and ran" \
  "through pkg-config, find_package and add_subdirectory"
