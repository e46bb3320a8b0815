// SPDX-License-Identifier: MIT
#include "safecatn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "testkit.h"

namespace {

// One row of the table: the buffer's text before the call, the arguments, and the text and result
// expected after it.
struct AppendCase {
  const char* name;
  const char* before;
  const char* cstr;
  // The test refills strlen(before) + maxbuflen + 2 bytes of its 32-byte buffer, so before and
  // maxbuflen together may come to 30 at most.
  int maxbuflen;
  int nchars;
  const char* after;
  int result;
};

// In "nchars beyond the text", 3 + 4 exceeds 5, so the result is 0 although "de" went in whole.
const AppendCase kCases[] = {
    {"fits", "abc", "de", 5, -1, "abcde", 5},
    {"cut", "abc", "defgh", 5, -1, "abcde", 0},
    {"full buffer, non-empty text", "abcde", "x", 5, -1, "abcde", 0},
    {"full buffer, empty text", "abcde", "", 5, -1, "abcde", 5},
    {"nchars 0", "abc", "xyz", 10, 0, "abc", 3},
    {"nchars 2 of 5", "abc", "vwxyz", 10, 2, "abcvw", 5},
    {"nchars beyond the text", "abc", "de", 5, 4, "abcde", 0},
    {"empty on empty", "", "", 5, -1, "", 0},
    {"any negative count is the whole text", "", "abc", 5, -7, "abc", 3},
    {"limit 0", "", "abc", 0, -1, "", 0},
    {"text already past the limit stays", "abcdef", "x", 3, -1, "abcdef", 0},
};

class SafecatnTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(SafecatnTest, AppendsWithinTheLimit) {
  const AppendCase& c = GetParam();
  // Guard bytes behind the room that the limit allows show any write past it.
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  std::strcpy(buf, c.before);
  size_t room = static_cast<size_t>(c.maxbuflen) + 1;
  if (std::strlen(c.before) < room) std::memset(buf + std::strlen(c.before) + 1, '#', room);
  EXPECT_EQ(safecatn(buf, c.cstr, c.maxbuflen, c.nchars), c.result);
  EXPECT_STREQ(buf, c.after);
  // Checking starts behind the terminator's last permitted place: byte 6 for limit 5. "abcdef"
  // with limit 3 keeps its own terminator at byte 6, so there it starts at 7.
  size_t guard = std::strlen(c.before) > room ? std::strlen(c.before) + 1 : room;
  for (size_t i = guard; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "byte " << i;
}

// A case shows as its name in a failure message, not as the bytes of its pointers.
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, SafecatnTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AppendCase>& info) {
                           // gtest takes only letters, digits and underscores in these names,
                           // which must also be unique; the table's hold blanks and commas.
                           return testkit::case_name(info.param.name);
                         });

TEST(SafecatnTest, CutAppendFillsTheBufferToItsLastByte) {
  char buf[8] = "abc";
  // The initializer zeroed this byte; '#' makes the text end properly only if safecatn itself
  // writes the terminator here, after 3 + 4 characters.
  buf[7] = '#';
  EXPECT_EQ(safecatn(buf, "0123456789", 7, -1), 0);
  EXPECT_STREQ(buf, "abc0123");
}

}  // namespace
