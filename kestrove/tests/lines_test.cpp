// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fault_shim.h"
#include "ini_subs2_lines.h"
#include "reference_lines.h"
#include "testkit.h"

namespace {

using testkit::rep;
using testkit::TempDir;

// All lines that ReadLine delivers from a file holding bytes, and what bp holds at the end.
struct Reading {
  std::vector<std::string> lines;
  std::string last;
};

// With fail_at not negative, every read fails from that offset of the file on. With
// interrupted, a signal interrupts each read once, which must then be tried again.
Reading read_all(const std::string& bytes, long long fail_at = -1, bool interrupted = false) {
  TempDir dir;
  testkit::write_file(dir.file("f"), bytes);
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  LineReader src;
  reader_init(&src, fd, nullptr);
  char bp[258];
  std::memset(bp, 0, sizeof bp);
  std::strcpy(bp, "initial");
  Reading r;
  shim_set_read_fail_at(fail_at);
  shim_set_read_interrupts(interrupted);
  while (ReadLine(&src, bp, 256)) r.lines.push_back(bp);
  // Once it has reported the end, the reader reports it again.
  if (ReadLine(&src, bp, 256)) r.lines.push_back("a line after the end: " + std::string(bp));
  shim_set_read_interrupts(false);
  shim_set_read_fail_at(-1);
  close(fd);
  r.last = bp;
  return r;
}

// Checks the lines read from input and that bp keeps the last of them.
void expect_lines(const Reading& r, const std::vector<std::string>& lines, const char* name) {
  EXPECT_EQ(r.lines, lines) << name;
  EXPECT_EQ(r.last, lines.empty() ? "initial" : lines.back()) << name << ": bp keeps the last line";
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(ReadLineTest, DeliversLinesByTheLineRules) {
  const LineCase cases[] = {
      {"plain lines", "abc\n\nd e\n", {"abc", "", "d e"}},
      {"CR LF reads as LF", "a\r\nb\n", {"a", "b"}},
      {"0x0E LF reads as LF", "a\x0e\nb\n", {"a", "b"}},
      {"a CR inside a line ends its text", "ab\rcd\nx\n", {"ab", "x"}},
      {"a last line without a line feed is not delivered", "a\nlast", {"a"}},
      {"a cut last line without a line feed is delivered", "a\nlast\rmore", {"a", "last"}},
      {"256 bytes are read whole", rep('x', 256) + "\ny\n", {rep('x', 256), "y"}},
      {"the 257th byte starts the skipped rest", rep('x', 257) + "zz\ny\n", {rep('x', 256), "y"}},
      {"0xFF after 256 bytes is skipped", rep('x', 256) + "\xff" + "z\ny\n", {rep('x', 256), "y"}},
      {"0xFF in the text ends the reading",
       "a\nb\xff"
       "c\nd\n",
       {"a"}},
      {"0xFF behind a CR is skipped", "a\r\xff\nd\n", {"a", "d"}},
      {"a long last line without a line feed is cut and delivered", rep('x', 300), {rep('x', 256)}},
      {"a last line of 256 bytes without a line feed is delivered", rep('x', 256), {rep('x', 256)}},
      {"a last line of 255 bytes without a line feed is not", rep('x', 255), {}},
      {"an empty file", "", {}},
  };
  for (const LineCase& c : cases) {
    expect_lines(read_all(c.input), c.lines, c.name);
    // A read that a signal interrupts is tried again, never taken for a read error.
    expect_lines(read_all(c.input, -1, true), c.lines,
                 (std::string(c.name) + ", each read interrupted once").c_str());
  }
}

// A read error ends the reading as the end of the file does: a line whose rest is being skipped
// when it comes is delivered; a line whose text it cuts is not.
TEST(ReadLineTest, AReadErrorEndsTheReadingAsTheEndOfTheFileDoes) {
  const struct {
    const char* name;
    std::string input;
    long long fail_at;
    std::vector<std::string> lines;
  } cases[] = {
      {"in the rest behind a CR", "ab\rcdef\nnext\n", 5, {"ab"}},
      {"right behind a CR", "ab\rcdef\nnext\n", 3, {"ab"}},
      {"in the rest behind a 0x0E",
       "ab\x0e"
       "cdef\nnext\n",
       4,
       {"ab"}},
      {"in the rest behind the 256th byte", rep('x', 300) + "\nnext\n", 280, {rep('x', 256)}},
      {"right behind the 256th byte", rep('x', 300) + "\nnext\n", 256, {rep('x', 256)}},
      {"in the text of a line", "ab\ncdef\nnext\n", 5, {"ab"}},
      {"right before a line feed", "ab\ncd\nnext\n", 5, {"ab"}},
      {"at a line's start", "ab\ncd\nnext\n", 6, {"ab", "cd"}},
      {"at the first read", "ab\n", 0, {}},
  };
  for (const auto& c : cases) expect_lines(read_all(c.input, c.fail_at), c.lines, c.name);
}

TEST(ReadLineTest, AFileThatDoesNotReadGivesNoLine) {
  TempDir dir;
  // A directory opens for reading and then fails to read: no line, and no wait.
  int fd = open(dir.path().c_str(), O_RDONLY);
  LineReader src;
  reader_init(&src, fd, nullptr);
  char bp[257] = "keep";
  EXPECT_EQ(ReadLine(&src, bp, 256), 0);
  EXPECT_STREQ(bp, "keep");
  close(fd);
}

// Random profile-like bytes: short and long lines, CR, 0x0E, 0x00 and, when wanted, 0xFF.
std::string random_input(std::mt19937& rng, size_t size, bool with_ff) {
  const char alphabet[] = "ab[] =\"'";
  std::string s;
  while (s.size() < size) {
    size_t len = std::uniform_int_distribution<size_t>(0, 9)(rng) == 0
                     ? std::uniform_int_distribution<size_t>(250, 600)(rng)
                     : std::uniform_int_distribution<size_t>(0, 40)(rng);
    for (size_t i = 0; i < len; ++i) {
      unsigned r = std::uniform_int_distribution<unsigned>(0, 999)(rng);
      if (r < 5) {
        s += '\r';
      } else if (r < 7) {
        s += '\x0e';
      } else if (r < 9) {
        s += '\0';
      } else if (r < 10 && with_ff) {
        s += '\xff';
      } else {
        s += alphabet[r % (sizeof alphabet - 1)];
      }
    }
    s += std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "\r\n" : "\n";
  }
  return s;
}

// Through the process's large block and, while another reader holds that, through the reader's
// own block.
TEST(ReadLineTest, AgreesWithTheByteAtATimeReferenceAcrossBlocks) {
  std::mt19937 rng(20261216);
  LineReader holder;
  for (int round = 0; round < 40; ++round) {
    bool with_ff = round % 4 == 3;
    // The rounds of the second half read through the reader's own block.
    if (round == 20) reader_init(&holder, -1, nullptr);
    size_t block = round < 20 ? INI_SHARED_BLOCK : INI_READ_BLOCK;
    std::string input = random_input(rng, 3 * block / 2 + round * 997, with_ff);
    if (round % 5 == 1) input.pop_back();  // a last line without its line feed
    for (int maxlen : {256, 3, 0}) {
      TempDir dir;
      testkit::write_file(dir.file("f"), input);
      int fd = open(dir.file("f").c_str(), O_RDONLY);
      LineReader src;
      reader_init(&src, fd, nullptr);
      size_t pos = 0;
      std::string want;
      char bp[257];
      size_t n = 0;
      for (;; ++n) {
        bool ref = reference_read_line(input, &pos, &want, static_cast<size_t>(maxlen));
        int got = ReadLine(&src, bp, maxlen);
        ASSERT_EQ(got, ref ? 1 : 0) << "round " << round << " line " << n;
        if (!ref) break;
        // Compare the whole stored text, 0x00 bytes included.
        ASSERT_EQ(std::string(bp, want.size()), want) << "round " << round << " line " << n;
        ASSERT_EQ(bp[want.size()], '\0');
      }
      close(fd);
    }
  }
}

}  // namespace
