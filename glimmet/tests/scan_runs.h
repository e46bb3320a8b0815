// SPDX-License-Identifier: MIT
// Runs of the block scanner and of the reference scan over the same scripted input, for the
// scanner's tests and its fuzz target alike. Test and fuzz code only.
#ifndef GLIMMET_TESTS_SCAN_RUNS_H
#define GLIMMET_TESTS_SCAN_RUNS_H

#include <cstddef>
#include <string>

#include "glimmet_scan.h"
#include "scripted_input.h"

// What a scan wrote, and how it ended.
struct ScanRun {
  std::string out;
  ScanEnd end;
};

// Reads the next bytes of the ScriptedInput at ctx into buf, at most len: the scanner's reader of
// a script.
long read_script(void* ctx, unsigned char* buf, size_t len);

// Runs the block scanner over in with an input block of block_len bytes and a line area of
// lines_len bytes (at least kLinesMin).
ScanRun run_blocks(testkit::ScriptedInput in, const std::string& target, bool echo,
                   size_t block_len, size_t lines_len);

// Runs the reference scan over in, through a stdio stream that reads the same script.
ScanRun run_reference(testkit::ScriptedInput in, const std::string& target, char echo_initial);

#endif
