# SPDX-License-Identifier: MIT
# What the repository's scripts share, each defined here once. Sourced, not run:
#   . tools/common.sh                    from the top of the tree, where configure works
#   . "$(dirname "$0")/../../tools/common.sh"      from elsewhere, by its path
#
# The build folders, one for each kind of build; every script that wants a kind of build uses
# its folder, so that a build made by one script serves the next:
#   build/            the default compiler, RelWithDebInfo. ./run-examples.sh (which configures
#                     it without the tests), ./run-tests.sh, tests/variants.sh, tests/valgrind.sh,
#                     tests/crash/kill_test.sh, tests/crash/signal_test.sh, tests/fs_matrix.sh,
#                     tests/shared_fs.sh, doc/check-package.sh (the packages are made here),
#                     bench/kestrove.sh, bench/glimmet.sh and bench/shared.sh. tests/fs_matrix.sh
#                     keeps its images and scratch files in a folder of its own there while it
#                     runs, and tests/shared_fs.sh and bench/shared.sh their servers' folders
#                     and scratch files
#   build-sanitize/   clang with AddressSanitizer and UndefinedBehaviorSanitizer, Debug.
#                     ./run-tests.sh sanitize, tests/variants.sh repeated
#   build-fuzz/       clang with the sanitizers and the libFuzzer targets, RelWithDebInfo; also
#                     holds the fuzz runs' corpora, logs and findings. fuzz/run.sh
#   build-coverage/   g++ with --coverage, Debug. tests/coverage.sh
#   build-aarch64/, build-armhf/, build-s390x/   the cross-build for each machine and the
#                     googletest built for it. tests/cross.sh ARCH
#   build-renameat2/  as build/, with renameat2 made through the system call.
#                     tests/variants.sh renameat2-syscall
#   build-lint/       configured only, for its compilation database (Debug, tests on).
#                     tools/lint.sh
#   build-reproducible/  the packages built twice, in first/ and the-second-one/, without the
#                     tests, RelWithDebInfo, each made anew. doc/check-reproducible.sh
#   build-bench/      one folder for each way of building kestrove's line reader, with one fast
#                     path or all of them left out, programs only. bench/kestrove_paths.sh
# A build with the tests writes BUILD/tests/paths.sh, which names the built programs and the
# libraries that the test scripts preload (see tests/CMakeLists.txt).

# configure DIR CMAKE_ARGUMENT...: configures the build folder DIR, quietly, with Ninja. A folder
# configured before keeps its generator and every setting that the arguments leave alone.
configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" "$@" >/dev/null
  else
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

# configure_programs DIR CMAKE_ARGUMENT...: configures DIR for the programs alone. A new folder
# leaves the tests out, so that neither GoogleTest nor mandoc is needed; a folder configured
# before keeps its settings, its tests included.
configure_programs() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ]; then
    configure "$dir" "$@"
  else
    configure "$dir" -DBUILD_TESTING=OFF "$@"
  fi
}

# build_for_scripts TARGET...: the prologue of the test scripts that run built programs. From the
# top of the tree, configures build/ with the tests, builds the targets named there quietly, and
# sources build/tests/paths.sh, which names the built programs and the preloaded libraries.
build_for_scripts() {
  configure build -DBUILD_TESTING=ON
  cmake --build build --target "$@" >/dev/null
  . build/tests/paths.sh
}

# with_sanitizer_options COMMAND...: runs the command with the options of the sanitizer
# run-time: leaks are errors, a pointer into the frame of a call that returned is one too, and
# the first error ends the process with a stack trace.
with_sanitizer_options() {
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# fail MESSAGE...: the script stops, with the message on standard error.
fail() {
  echo "${0##*/}: FAIL: $*" >&2
  exit 1
}

# What an installation puts under its prefix, and each package under /usr, by component: the
# programs, the shared library, and what programs are built with. The library's folder is
# GNUInstallDirs' lib for the prefixes the scripts use.
programs_files=(
  bin/kestrove
  bin/glimmet
  bin/profile-entry
  share/man/man1/kestrove.1.gz
  share/man/man1/glimmet.1.gz
  share/man/man1/profile-entry.1.gz
  share/man/man5/profile-file.5.gz
  share/doc/kestrove-glimmet/copyright
  share/doc/kestrove-glimmet/changelog.gz
)
library_files=(
  lib/libini_subs2.so.1.0.0
  lib/libini_subs2.so.1
  share/doc/libini-subs2-1/copyright
  share/doc/libini-subs2-1/changelog.gz
)
development_files=(
  include/ini_subs2.h
  lib/libini_subs2.so
  lib/libini_subs2.a
  lib/pkgconfig/ini_subs2.pc
  lib/cmake/ini_subs2/ini_subs2Config.cmake
  lib/cmake/ini_subs2/ini_subs2ConfigVersion.cmake
  share/man/man3/ini_subs2.3.gz
  share/man/man3/GetPrivateProfileString.3.gz
  share/man/man3/WritePrivateProfileString.3.gz
  share/doc/libini-subs2-dev/copyright
  share/doc/libini-subs2-dev/changelog.gz
)
installed_files=("${programs_files[@]}" "${library_files[@]}" "${development_files[@]}")

# median: the median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
