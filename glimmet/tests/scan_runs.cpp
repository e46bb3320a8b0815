// SPDX-License-Identifier: MIT
#include "scan_runs.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference_scan.h"

// Runs one scripted input through either the block scanner or the character-at-a-time reference
// and returns both results in the same form, so that a caller can compare them directly. Each
// runner takes the script by value, so one run's reads do not advance the next. Callbacks collect
// the block scanner's output in a string; the reference goes through stdio streams instead.
long read_script(void* ctx, unsigned char* buf, size_t len) {
  return testkit::scripted_read(static_cast<testkit::ScriptedInput*>(ctx),
                                reinterpret_cast<char*>(buf), len);
}

ScanRun run_blocks(testkit::ScriptedInput in, const std::string& target, bool echo,
                   size_t block_len, size_t lines_len) {
  std::vector<unsigned char> block(block_len);
  std::vector<char> lines(lines_len);
  std::string out;
  ScanWriter writer = [](void* ctx, const char* text, size_t len) {
    static_cast<std::string*>(ctx)->append(text, len);
    return 1;
  };
  // The line that glimmet writes for a read error, which the reference prints too.
  ScanReadErrorWriter report = [](void* ctx, int err, unsigned char ichar) {
    char line[64];
    // Widening through signed char repeats the top bit: byte 0x80 prints as 0xffffff80, byte 0x63
    // as 0x00000063.
    int len = std::snprintf(line, sizeof line, "glimmet: ferror=%d ichar=0x%08x\n", err,
                            static_cast<unsigned>(static_cast<signed char>(ichar)));
    static_cast<std::string*>(ctx)->append(line, static_cast<size_t>(len));
    return 1;
  };
  ScanIo io = {read_script,  &in,          writer,       &out,        report,
               block.data(), block.size(), lines.data(), lines.size()};
  ScanEnd end = scan_input(target.c_str(), echo, io);
  return {out, end};
}

ScanRun run_reference(testkit::ScriptedInput in, const std::string& target, char echo_initial) {
  cookie_io_functions_t fns = {[](void* ctx, char* buf, size_t len) -> ssize_t {
                                 return testkit::scripted_read(
                                     static_cast<testkit::ScriptedInput*>(ctx), buf, len);
                               },
                               nullptr, nullptr, nullptr};
  // The stream reads from the local copy, so it must be closed before this function returns.
  FILE* fp = fopencookie(&in, "r", fns);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (fp == nullptr || out == nullptr) std::abort();
  bool error = reference_scan(fp, out, target.c_str(), echo_initial);
  std::fclose(fp);
  // Closing flushes the stream and settles text and size, so the string is built only afterwards;
  // the buffer remains ours to free.
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return {s, error ? SCAN_READ_ERROR : SCAN_END_OF_INPUT};
}
