# SPDX-License-Identifier: MIT
# What the repository's scripts share, each defined here once. Sourced, not run, from the top
# of the tree:
#   . tools/common.sh

# with_sanitizer_options COMMAND...: runs the command with the options of the sanitizer
# run-time: leaks are errors, and the first error ends the process with a stack trace.
with_sanitizer_options() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$@"
}
