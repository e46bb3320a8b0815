// SPDX-License-Identifier: MIT
// The marker scanner. Input is taken a block at a time. While no partial match is open, the scan
// takes 64 bytes at a time through the windows of glimmet_windows.h where the target allows it,
// and otherwise jumps to the next byte equal to the target's first character; it steps one byte
// at a time only inside a partial match or a capture. Each step gives what a character-at-a-time
// reader would give, so the lines are the same whatever the block size and however the input
// arrives.
#include "glimmet_scan.h"

#include <cstring>

#include "glimmet_windows.h"

namespace {

// The input as a character stream: the block, the read position in it, and the end-of-file and
// error indicators, which stay set once set. Also the lines waiting to be written.
struct BlockStream {
  const ScanIo* io;
  size_t pos;  // next byte of the block to hand out
  size_t end;  // bytes in the block
  int eof;
  int err;
  size_t lines_used;
  bool write_failed;
};

}  // namespace

// Writes out the waiting lines; a failure stops all further reading and writing.
static void flush_lines(BlockStream* fp) {
  if (fp->lines_used > 0 && !fp->write_failed &&
      fp->io->write(fp->io->write_ctx, fp->io->lines, fp->lines_used) == 0)
    fp->write_failed = true;
  fp->lines_used = 0;
}

// Returns where the next line goes, with room for the longest line (kLinesMin bytes), or
// nullptr once writing has failed. The line waits to be written once lines_used counts it.
static char* line_space(BlockStream* fp) {
  if (fp->io->lines_len - fp->lines_used < kLinesMin) flush_lines(fp);
  if (fp->write_failed) return nullptr;
  return fp->io->lines + fp->lines_used;
}

// Reads the next block. The waiting lines go out first, because the read may wait for input.
static void fill_block(BlockStream* fp) {
  flush_lines(fp);
  if (fp->write_failed) return;
  long n = fp->io->read(fp->io->read_ctx, fp->io->block, fp->io->block_len);
  fp->pos = 0;
  fp->end = n > 0 ? static_cast<size_t>(n) : 0;
  if (n == 0) fp->eof = 1;
  if (n < 0) fp->err = 1;
}

// Reports a read error with the character last stored, after the lines waiting before it.
static void report_read_error(BlockStream* fp, unsigned char ichar) {
  flush_lines(fp);
  if (!fp->write_failed && fp->io->write_read_error(fp->io->write_ctx, fp->err, ichar) == 0)
    fp->write_failed = true;
}

// Stores the next character in *ichar (0xFF when there is none). Returns 1 when a character was
// read without error before the end of the input; otherwise 0, after reporting the read error
// when the error indicator is set. A stream whose error indicator is set is read again, as a
// character stream would be, but the result stays 0.
static inline int get1char(BlockStream* fp, unsigned char* ichar) {
  if (fp->pos < fp->end && fp->err == 0) {
    *ichar = fp->io->block[fp->pos++];
    return 1;
  }
  if (fp->pos == fp->end && fp->eof == 0 && !fp->write_failed) fill_block(fp);
  if (fp->write_failed) return 0;
  *ichar = fp->pos < fp->end ? fp->io->block[fp->pos++] : 0xFF;
  int result = 1;
  if (fp->err != 0) {
    report_read_error(fp, *ichar);
    result = 0;
  }
  if (fp->eof != 0) result = 0;
  return result;
}

// Returns the position of the next byte equal to first in block from pos on, or end. Passing
// over the other bytes is what the matcher would do: each resets it to the target's start.
static inline size_t next_candidate(const unsigned char* block, size_t pos, size_t end,
                                    unsigned char first) {
  // In dense input the next candidate is near, where a look costs less than a call.
  for (size_t near = pos + 8 < end ? pos + 8 : end; pos < near; ++pos)
    if (block[pos] == first) return pos;
  const void* hit = std::memchr(block + pos, first, end - pos);
  return hit != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - block) : end;
}

// Moves the matcher over chari: on to the next target character when chari equals the one at
// *tsptr, else back to the target's start. Returns true when the whole target has just occurred.
static inline bool match_step(const unsigned char* target, const unsigned char* tsend,
                              const unsigned char** tsptr, unsigned char chari) {
  if (chari != **tsptr) {
    *tsptr = target;
    return false;
  }
  if (*tsptr == tsend) {
    *tsptr = target;
    return true;
  }
  ++*tsptr;
  return false;
}

// Printable means 0x20 to 0x7E, whatever the locale.
static inline bool is_printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Copies the printable bytes at the block's read position, at most room of them, to text and
// moves the read position past them. Returns their count.
static inline size_t take_printable(BlockStream* fp, char* text, size_t room) {
  size_t have = fp->end - fp->pos;
  size_t n = room < have ? room : have;
  const unsigned char* from = fp->io->block + fp->pos;
  size_t k = 0;
  for (; k < n && is_printable(from[k]); ++k) text[k] = static_cast<char>(from[k]);
  fp->pos += k;
  return k;
}

// Reads the printable run after an occurrence into buffer, starting at buffptr, and returns the
// new end. A full buffer drops the character read next; a character that is not printable ends
// the run and is consumed.
static char* capture_run(BlockStream* fp, char* buffer, char* buffptr) {
  char* const full = buffer + kLineTextMax;
  for (;;) {
    // At once what the steps below would take one by one from the block at hand. After a read
    // error the block is empty until the read that ends the scan.
    buffptr += take_printable(fp, buffptr, static_cast<size_t>(full - buffptr));
    unsigned char chari;
    if (get1char(fp, &chari) == 0) break;
    if (buffptr == full) break;
    if (!is_printable(chari)) break;
    *buffptr++ = static_cast<char>(chari);
  }
  return buffptr;
}

// Captures the line of one occurrence and stages it: two blanks, the first echo_len characters
// of the target, the captured characters, a line feed.
static void capture_line(BlockStream* fp, const char* target_string, size_t echo_len) {
  char* at = line_space(fp);
  if (at == nullptr) return;
  at[0] = ' ';
  at[1] = ' ';
  char* text = at + 2;
  if (echo_len > 0) std::memcpy(text, target_string, echo_len);
  size_t len = echo_len + take_printable(fp, text + echo_len, kLineTextMax - echo_len);
  if (fp->pos < fp->end) {
    // The run ended inside the block. The byte at the read position ended it, as one that is
    // not printable or one that a full line drops, and is consumed.
    ++fp->pos;
  } else {
    // The run goes on past the block, so the capture reads on. A read first writes out the
    // waiting lines and starts the staging area afresh, which moves this line's place. So the
    // text waits in a buffer of its own while the run is read, and is staged again once the run
    // has ended.
    char buffer[kLineTextMax];
    std::memcpy(buffer, text, len);
    len = static_cast<size_t>(capture_run(fp, buffer, buffer + len) - buffer);
    at = line_space(fp);
    if (at == nullptr) return;
    at[0] = ' ';
    at[1] = ' ';
    std::memcpy(at + 2, buffer, len);
  }
  at[len + 2] = '\n';
  fp->lines_used += len + 3;
}

ScanEnd scan_input(const char* target_string, bool echo, const ScanIo& io) {
  size_t target_len = std::strlen(target_string);
  if (target_len == 0) return SCAN_END_OF_INPUT;
  BlockStream stream = {&io, 0, 0, 0, 0, 0, false};
  BlockStream* fp = &stream;
  const unsigned char* block = io.block;
  const unsigned char* target = reinterpret_cast<const unsigned char*>(target_string);
  const unsigned char* tsptr = target;
  const unsigned char* const tsend = target + target_len - 1;
  const bool windows = window_target(target, target_len);
  const size_t echo_len = !echo ? 0 : target_len < kLineTextMax ? target_len : kLineTextMax;
  for (;;) {
    // The bytes already in the block, without get1char: it would hand them out one by one
    // without error, as the block was filled without one.
    size_t pos = fp->pos;
    while (pos < fp->end) {
      if (tsptr == target && windows && fp->end - pos >= kWindow) {
        unsigned last;
        size_t matched;
        if (match_window(block + pos, target, target_len, &last, &matched)) {
          fp->pos = pos + last + 1;
          capture_line(fp, target_string, echo_len);
          pos = fp->pos;
        } else {
          pos += kWindow;
          tsptr = target + matched;
          // A window without an occurrence hints at sparse input, where most windows pass.
          if (matched == 0) pos = pass_windows(block, pos, fp->end, target);
        }
        continue;
      }
      if (tsptr == target) {
        pos = next_candidate(block, pos, fp->end, *target);
        if (pos == fp->end) break;
      }
      if (match_step(target, tsend, &tsptr, block[pos++])) {
        fp->pos = pos;
        capture_line(fp, target_string, echo_len);
        pos = fp->pos;
      }
    }
    fp->pos = pos;
    unsigned char chari;
    if (get1char(fp, &chari) == 0) break;
    if (match_step(target, tsend, &tsptr, chari)) capture_line(fp, target_string, echo_len);
  }
  flush_lines(fp);
  if (fp->write_failed) return SCAN_WRITE_ERROR;
  if (fp->err != 0) return SCAN_READ_ERROR;
  return SCAN_END_OF_INPUT;
}
