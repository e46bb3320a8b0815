// SPDX-License-Identifier: MIT
// Fuzzes safecatn: arbitrary texts, limits and counts. The buffer holds exactly the bytes that
// the contract allows (maxbuflen + 1, or the longer text already in it), so that any write past
// them is caught, and the result and the text follow the contract.
//
// Input: four control bytes (maxbuflen low and high, nchars low and high, signed), then the
// text in the buffer, ended by a 0x00, then the text to append.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "safecatn.h"
#include "testkit.h"

using testkit::visible;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields in(data, size);
  int maxbuflen = (in.byte() | in.byte() << 8) % 1100;
  int nchars = static_cast<int16_t>(in.byte() | in.byte() << 8);
  std::string before = in.field(), cstr = in.field();

  size_t room = std::max(static_cast<size_t>(maxbuflen), before.size()) + 1;
  std::unique_ptr<char[]> buf(new char[room]);
  std::memset(buf.get(), 'G', room);
  std::memcpy(buf.get(), before.c_str(), before.size() + 1);
  int result = safecatn(buf.get(), cstr.c_str(), maxbuflen, nchars);

  // The contract, step by step.
  const size_t limit = static_cast<size_t>(maxbuflen);
  const size_t count = nchars < 0 ? cstr.size() : static_cast<size_t>(nchars);
  std::string want = before;
  int want_result = 0;
  if (before.size() <= limit) {
    if (before.size() + count > limit) {
      want += cstr.substr(0, limit - before.size());
    } else {
      want += cstr.substr(0, count);
      want_result = static_cast<int>(want.size());
    }
  }
  const std::string what = "maxbuflen " + std::to_string(maxbuflen) + ", nchars " +
                           std::to_string(nchars) + "\nbuf |" + visible(before) + "|\ncstr |" +
                           visible(cstr) + "|\ngot |" + visible(buf.get()) + "| " +
                           std::to_string(result);
  FUZZ_CHECK(std::strlen(buf.get()) < room, what);
  FUZZ_CHECK(buf.get() == want, what);
  FUZZ_CHECK(result == want_result, what);
  return 0;
}
