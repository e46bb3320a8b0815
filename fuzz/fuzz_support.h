// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: splitting an input into fields, a scratch directory and
// a capture of standard output. Reads cut short or failing come from the fault shim.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Reads a fuzz input front to back: control bytes, then terminated fields, then the rest. Past
// the end every byte is 0 and every field empty, so that any input splits.
class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  // The bytes up to the next 0x00, which is consumed, or up to the end.
  std::string field();
  // Everything not yet read.
  std::string rest();

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Returns the path of name in a directory of this process under TMPDIR (else /tmp), which is
// removed with what it holds when the process exits.
std::string scratch_file(const char* name);

// Standard output goes to an in-memory file from the first call on. Returns what was written
// since the last call, and empties it.
std::string take_stdout();

// A failed invariant: prints what and aborts, so that the fuzzer keeps the input.
[[noreturn]] void fail(const char* what, const std::string& detail = std::string());

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)            \
  do {                                      \
    if (!(cond)) fuzz::fail(#cond, detail); \
  } while (0)

#endif
