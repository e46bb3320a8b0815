// SPDX-License-Identifier: MIT
// The line reader's pass over plain lines: where the reader looks for the next line that begins
// with a given byte, it passes the lines ahead of that one a stretch of the block at a time
// instead of one line at a time, the plain loop, which is the reference. Only
// ini_subs2_lines.cpp includes this file: line_next passes through one call of its
// pass_plain_lines, which finds the stretch with plain_lines below.
//
// A plain line ends with its line feed and holds no CR, 0x0E or 0xFF. Why passing a stretch of
// plain lines, none of which begins with the byte first, does what the plain loop does to them.
// The plain loop reads each line with line_next: as a plain line holds no byte that stops its
// text but its line feed, its text is its first maxlen bytes, and the line is consumed up to and
// including its line feed (when the text limit cut it, the rest is consumed by line_copy or
// dropped before the next line). The text does not begin with first: first is not 0x00, and the
// line's first byte is not first. So the loop moves on, and with copies it calls line_copy, which
// writes the line's bytes with a CR or 0x0E before the line feed dropped: as there is none, the
// line's bytes as they are. Over the stretch, the loop therefore writes the stretch as it is,
// stands at the first byte behind it, and holds as its last line the text of the last line of
// the stretch, cut at maxlen. The pass does exactly that, and it may stop at any line's start,
// since what it leaves is read by the plain loop. It reads no byte that the plain loop would
// not, and it reads more only where the plain loop would, at the end of the block.
#ifndef KESTROVE_INI_SUBS2_PASS_H
#define KESTROVE_INI_SUBS2_PASS_H

#include <cstddef>
#include <cstring>

// INI_SUBS2_PLAIN_PASS leaves every line to the plain loop, for testing that way of building and
// for measuring what the pass gains.
#if defined(INI_SUBS2_PLAIN_PASS)
constexpr bool kPassPlainLines = false;
#else
constexpr bool kPassPlainLines = true;
#endif

// Returns the length of the lines that p[0, plain) holds whole ahead of the first line that
// begins with first, where p starts a line and p[0, plain) holds no CR, 0x0E or 0xFF: those up to
// that line, else those up to the last line feed. *stopped says whether such a line ended them.
static inline size_t plain_lines(const unsigned char* p, size_t plain, char first, bool* stopped) {
  *stopped = false;
  for (size_t i = 0; i < plain;) {
    const void* found = std::memchr(p + i, first, plain - i);
    if (found == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const unsigned char*>(found) - p);
    if (at == 0 || p[at - 1] == '\n') {
      *stopped = true;
      return at;
    }
    i = at + 1;
  }
  const void* lf = memrchr(p, '\n', plain);
  return lf == nullptr ? 0 : static_cast<size_t>(static_cast<const unsigned char*>(lf) - p) + 1;
}

// Returns where the last line of p[0, whole) begins, where whole (at least 1) ends with a line
// feed.
static inline size_t last_line_start(const unsigned char* p, size_t whole) {
  const void* before = whole > 1 ? memrchr(p, '\n', whole - 1) : nullptr;
  return before == nullptr ? 0
                           : static_cast<size_t>(static_cast<const unsigned char*>(before) - p) + 1;
}

#endif
