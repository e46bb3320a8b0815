// SPDX-License-Identifier: MIT
// The marker scanner. Input is taken a block at a time. While no partial match is open, the scan
// takes 64 bytes at a time through bit masks where the target allows it, and otherwise jumps to
// the next byte equal to the target's first character; it steps one byte at a time only inside
// a partial match or a capture. Each step gives what a character-at-a-time reader would give, so
// the lines are the same whatever the block size and however the input arrives.
#include "glimmet_scan.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// GLIMMET_PLAIN_WINDOWS builds the windows without vector instructions, for other machines and
// for testing that way of building here.
#if defined(__SSE2__) && !defined(GLIMMET_PLAIN_WINDOWS)
#define GLIMMET_SSE2 1
#include <emmintrin.h>
#endif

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

// Prints the read error line for the character last stored, widened with its sign.
static void print_read_error(BlockStream* fp, int err, unsigned char ichar) {
  char text[64];
  int len = std::snprintf(text, sizeof text, "%s: ferror=%d ichar=0x%08x\n", pgm_id, err,
                          static_cast<unsigned>(static_cast<int>(static_cast<signed char>(ichar))));
  char* at = line_space(fp);
  if (at == nullptr) return;
  std::memcpy(at, text, static_cast<size_t>(len));
  fp->lines_used += static_cast<size_t>(len);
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

// Windows of 64 bytes, one bit per byte, take the matcher over input dense with partial matches
// without a branch per byte. They serve targets of 2 to kWindowTargetMax characters whose first
// character occurs nowhere else in them: there a partial match can only end at a byte that
// differs, and when that byte is the first character, it is consumed instead of starting a
// match. The starts that one partial match after another reaches in this way form a chain in
// which every second start is lost.
const size_t kWindow = 64;
const size_t kWindowTargetMax = 16;

// The 64 bytes of one window.
struct Window {
#if defined(GLIMMET_SSE2)
  __m128i part[4];
#else
  const unsigned char* bytes;
#endif
};

static inline Window load_window(const unsigned char* at) {
  Window w;
#if defined(GLIMMET_SSE2)
  w.part[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  w.part[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
  w.part[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
  w.part[3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 48));
#else
  w.bytes = at;
#endif
  return w;
}

// Returns the mask of the window's bytes that equal c.
static inline uint64_t equal_mask(const Window& w, unsigned char c) {
#if defined(GLIMMET_SSE2)
  __m128i v = _mm_set1_epi8(static_cast<char>(c));
  uint64_t m0 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w.part[0], v)));
  uint64_t m1 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w.part[1], v)));
  uint64_t m2 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w.part[2], v)));
  uint64_t m3 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w.part[3], v)));
  return m0 | m1 << 16 | m2 << 32 | m3 << 48;
#else
  uint64_t mask = 0;
  for (size_t i = 0; i < kWindow; ++i) mask |= static_cast<uint64_t>(w.bytes[i] == c) << i;
  return mask;
#endif
}

// Returns the mask whose bit i is the parity of the bits 0 to i of x.
static inline uint64_t prefix_parity(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// True when the 65 bytes at at hold no byte first followed by second, and the 64th is not first:
// then the matcher, standing at the target's start before them, stands there after the 64th.
static inline bool window_passes(const unsigned char* at, unsigned char first,
                                 unsigned char second) {
  if (at[kWindow - 1] == first) return false;
#if defined(GLIMMET_SSE2)
  __m128i f = _mm_set1_epi8(static_cast<char>(first));
  __m128i g = _mm_set1_epi8(static_cast<char>(second));
  __m128i pairs = _mm_setzero_si128();
  for (size_t i = 0; i < kWindow; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i + 1));
    pairs = _mm_or_si128(pairs, _mm_and_si128(_mm_cmpeq_epi8(here, f), _mm_cmpeq_epi8(next, g)));
  }
  return _mm_movemask_epi8(pairs) == 0;
#else
  for (size_t i = 0; i < kWindow; ++i)
    if (at[i] == first && at[i + 1] == second) return false;
  return true;
#endif
}

// Returns the position after the windows from pos on that window_passes, as long as a byte
// follows them in the block.
static size_t pass_windows(const unsigned char* block, size_t pos, size_t end,
                           const unsigned char* target) {
  while (end - pos > kWindow && window_passes(block + pos, target[0], target[1])) pos += kWindow;
  return pos;
}

// True when the target can go through windows.
static bool window_target(const unsigned char* target, size_t target_len) {
  return target_len >= 2 && target_len <= kWindowTargetMax &&
         std::memchr(target + 1, target[0], target_len - 1) == nullptr;
}

// Runs the matcher, standing at the target's first character, over the 64 bytes at from.
// Returns true with *last the offset of the last byte of the first occurrence; or false with
// *matched the count of target characters matched after the window's last byte.
static bool match_window(const unsigned char* from, const unsigned char* target, size_t target_len,
                         unsigned* last, size_t* matched) {
  *matched = 0;
  Window w = load_window(from);
  uint64_t equal[kWindowTargetMax];
  equal[0] = equal_mask(w, target[0]);
  if (equal[0] == 0) return false;
  equal[1] = equal_mask(w, target[1]);
  // Without a first and second character in a row, every attempt ends at its second byte.
  if (((equal[0] << 1) & equal[1]) == 0 && (equal[0] >> 63) == 0) return false;
  for (size_t j = 2; j < target_len; ++j) equal[j] = equal_mask(w, target[j]);
  // prefix: the bytes that some first character's partial match covers, the whole target
  // excepted. A first character right after such a byte is the byte that ends that match.
  uint64_t prefix = equal[0];
  uint64_t reach = equal[0];
  for (size_t j = 1; j + 1 < target_len; ++j) {
    reach = (reach << 1) & equal[j];
    prefix |= reach;
  }
  // In each run of prefix bytes, the first characters alternate between a start and a byte
  // that ends the previous start's match; the run's first one is a start.
  uint64_t run_starts = prefix & ~(prefix << 1);
  uint64_t parity = prefix_parity(equal[0]);
  uint64_t runs_after_odd = prefix & ~(prefix + (run_starts & ~parity));
  uint64_t state = equal[0] & (parity ^ runs_after_odd);
  // Follow the matcher from the real starts: state holds the bytes after which it has matched
  // j + 1 characters.
  for (size_t j = 1; j < target_len; ++j) {
    if ((state >> 63) != 0) *matched = j;
    state = (state << 1) & equal[j];
  }
  if (state == 0) return false;
  *last = static_cast<unsigned>(__builtin_ctzll(state));
  return true;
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
    // The run ended inside the block, at a byte that is not printable or that a full line drops.
    ++fp->pos;
  } else {
    // Reading on may write out the waiting lines first, so the rest goes to a buffer of its own.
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
