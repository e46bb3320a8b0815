// The marker scanner. Input is taken a block at a time; while no partial match is open, the scan
// jumps to the next byte equal to the target's first character, and it steps one byte at a time
// only inside a partial match or a capture. Each step is the one a character-at-a-time reader
// would take, so the lines are the same whatever the block size and however the input arrives.
#include "glimmet_scan.h"

#include <cstdio>
#include <cstring>

const char pgm_id[] = "glimmet";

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

// Makes room for len bytes (at most kLinesMin) in the staging area and returns where they go,
// or nullptr once writing has failed.
static char* line_room(BlockStream* fp, size_t len) {
  if (fp->io->lines_len - fp->lines_used < len) flush_lines(fp);
  if (fp->write_failed) return nullptr;
  char* at = fp->io->lines + fp->lines_used;
  fp->lines_used += len;
  return at;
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

// Prints the read error line for the character last stored, widened with its sign.
static void print_read_error(BlockStream* fp, int err, unsigned char ichar) {
  char text[64];
  int len = std::snprintf(text, sizeof text, "%s: ferror=%d ichar=0x%08x\n", pgm_id, err,
                          static_cast<unsigned>(static_cast<int>(static_cast<signed char>(ichar))));
  char* at = line_room(fp, static_cast<size_t>(len));
  if (at != nullptr) std::memcpy(at, text, static_cast<size_t>(len));
}

// Stores the next character in *ichar (0xFF when there is none). Returns 1 when a character was
// read without error before the end of the input; otherwise 0, after printing the error line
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
    print_read_error(fp, fp->err, *ichar);
    result = 0;
  }
  if (fp->eof != 0) result = 0;
  return result;
}

// Moves the read position to the next byte equal to first within the block, or to its end.
// Passing over the other bytes is what the matcher would do: each resets it to the start.
static void skip_to(BlockStream* fp, unsigned char first) {
  const unsigned char* from = fp->io->block + fp->pos;
  const void* hit = std::memchr(from, first, fp->end - fp->pos);
  fp->pos = hit != nullptr
                ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - fp->io->block)
                : fp->end;
}

// Printable means 0x20 to 0x7E, whatever the locale.
static inline bool is_printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Reads the printable run after an occurrence into buffer, starting at buffptr, and returns the
// new end. A full buffer drops the character read next; a character that is not printable ends
// the run and is consumed.
static char* capture_run(BlockStream* fp, char* buffer, char* buffptr) {
  char* const full = buffer + kLineTextMax;
  for (;;) {
    // Take at once what the steps below would take one by one from the block at hand. After a
    // read error the block is empty until the read that ends the scan.
    size_t room = static_cast<size_t>(full - buffptr);
    size_t have = fp->end - fp->pos;
    size_t n = room < have ? room : have;
    const unsigned char* from = fp->io->block + fp->pos;
    size_t k = 0;
    while (k < n && is_printable(from[k])) ++k;
    std::memcpy(buffptr, from, k);
    buffptr += k;
    fp->pos += k;
    unsigned char chari;
    if (get1char(fp, &chari) == 0) break;
    if (buffptr == full) break;
    if (!is_printable(chari)) break;
    *buffptr++ = static_cast<char>(chari);
  }
  return buffptr;
}

// Captures the line of one occurrence and stages it: two blanks, the text, a line feed.
static void capture_line(BlockStream* fp, const char* target_string, size_t target_len, bool echo) {
  char buffer[kLineTextMax];
  char* buffptr = buffer;
  if (echo) {
    size_t n = target_len < kLineTextMax ? target_len : kLineTextMax;
    std::memcpy(buffer, target_string, n);
    buffptr += n;
  }
  buffptr = capture_run(fp, buffer, buffptr);
  size_t len = static_cast<size_t>(buffptr - buffer);
  char* at = line_room(fp, len + 3);
  if (at == nullptr) return;
  at[0] = ' ';
  at[1] = ' ';
  std::memcpy(at + 2, buffer, len);
  at[len + 2] = '\n';
}

ScanEnd scan_input(const char* target_string, bool echo, const ScanIo& io) {
  size_t target_len = std::strlen(target_string);
  if (target_len == 0) return SCAN_END_OF_INPUT;
  BlockStream stream = {&io, 0, 0, 0, 0, 0, false};
  BlockStream* fp = &stream;
  const unsigned char* target = reinterpret_cast<const unsigned char*>(target_string);
  const unsigned char* tsptr = target;
  const unsigned char* const tsend = target + target_len - 1;
  for (;;) {
    if (tsptr == target) skip_to(fp, *target);
    unsigned char chari;
    if (get1char(fp, &chari) == 0) break;
    if (chari != *tsptr) {
      tsptr = target;
    } else if (tsptr == tsend) {
      capture_line(fp, target_string, target_len, echo);
      tsptr = target;
    } else {
      ++tsptr;
    }
  }
  flush_lines(fp);
  if (fp->write_failed) return SCAN_WRITE_ERROR;
  if (fp->err != 0) return SCAN_READ_ERROR;
  return SCAN_END_OF_INPUT;
}
