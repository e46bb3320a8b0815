// SPDX-License-Identifier: MIT
// Fuzzes the block scanner against the character-at-a-time reference scan: arbitrary bytes,
// target and echo flag, with any block size, reads cut short and a read error anywhere. The
// runs are those that the scanner's unit tests make.
//
// Input: six control bytes (the echo flag and the kind of read error, the block size, the size
// of the line area, the read size, the read error's offset low and high), then the target,
// ended by a 0x00, then the bytes to scan.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "scan_runs.h"
#include "scripted_input.h"
#include "testkit.h"

using testkit::visible;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields in(data, size);
  uint8_t flags = in.byte();
  size_t block_len = 1 + in.byte() * 17 % 4096;
  size_t lines_len = kLinesMin + in.byte();
  size_t chunk = in.byte();
  size_t fail_at = in.byte() | in.byte() << 8;
  std::string target = in.field();
  testkit::ScriptedInput script;
  script.data = in.rest();
  if (chunk != 0) script.chunks = {chunk};
  script.fail_once = (flags & 4) != 0;
  if (flags & 2) script.fail_at = fail_at % (script.data.size() + 1);
  const bool echo = (flags & 1) != 0;

  ScanRun got = run_blocks(script, target, echo, block_len, lines_len);
  if (target.empty()) {
    // Nothing to find: the scanner reads and writes nothing.
    FUZZ_CHECK(got.out.empty() && got.end == SCAN_END_OF_INPUT, visible(got.out));
    return 0;
  }
  ScanRun want = run_reference(script, target, echo ? 'e' : 'F');
  const std::string what = "target |" + visible(target) + "|, echo " + std::to_string(echo) +
                           ", block " + std::to_string(block_len) + ", lines " +
                           std::to_string(lines_len) + ", read size " + std::to_string(chunk) +
                           ", error at " + std::to_string(script.fail_at) +
                           (script.fail_once ? " once" : "") + "\ninput:\n" + visible(script.data) +
                           "\nwant:\n" + visible(want.out) + "\ngot:\n" + visible(got.out);
  FUZZ_CHECK(got.out == want.out, what);
  FUZZ_CHECK(got.end == want.end, what);
  return 0;
}
