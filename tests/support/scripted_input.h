// SPDX-License-Identifier: MIT
// Input read from a script: its bytes handed out in chunks of chosen sizes, as a pipe or a file
// gives them, with a read error at a chosen offset.
#ifndef TESTS_SUPPORT_SCRIPTED_INPUT_H
#define TESTS_SUPPORT_SCRIPTED_INPUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

// An offset or a count that is never reached.
constexpr size_t kNever = static_cast<size_t>(-1);

// The script and how far it has been read. A read error comes when the read position reaches
// fail_at: on every read from then on, or only on the first when fail_once is set.
struct ScriptedInput {
  std::string data;
  std::vector<size_t> chunks;  // the most bytes each read gives, in turn; empty: no limit
  size_t fail_at = kNever;
  bool fail_once = false;
  size_t pos = 0;
  size_t reads = 0;
  bool failed = false;
};

// Reads the next bytes of the script into buf, at most len. Returns the count read, 0 at the
// end of the script, or -1 for the read error.
long scripted_read(ScriptedInput* in, char* buf, size_t len);

}  // namespace testkit

#endif
