// SPDX-License-Identifier: MIT
// The scanner's 64-byte windows: the matcher taken over 64 bytes at a time through bit masks,
// with the result that it would reach one byte at a time. Only the scanner includes this file:
// its routines are inline there, since a call for every window slows the scan of input dense
// with partial matches.
//
// A window is held as bit masks, bit i for its byte i, and the matcher's course over it is
// worked out from them without a branch per byte.
//
// Why the result is the matcher's own. The matcher stands at the target's first character, call
// it F, before the window, and only targets whose F occurs nowhere else in them go through
// windows (window_target). Call each byte F of the window a start: no partial match can begin
// anywhere else.
//
// 1. The partial match that begins at a start s covers the bytes from s on while they equal the
//    target's characters. As F is only the target's first character, it covers no other start:
//    when it reaches the next start, that byte is the one that ends it.
// 2. The matcher consumes the byte that ends a partial match and stands at F again without
//    comparing that byte with F. So a start that ends the partial match of a start that the
//    matcher followed is lost: no match begins there. The matcher then passes at F over the
//    bytes that the lost start's partial match covers, none of which is F, and meets the byte
//    that ends it standing at F: if that byte is a start, a match begins there.
// 3. Call prefix the bytes that the partial matches of all starts cover, short of the whole target
//    (that would be an occurrence). After a byte outside prefix the matcher stands at F, as it does
//    before the window: such a byte is not a start, and it ends any partial match that the matcher
//    follows up to it. So at the first byte of each run of prefix bytes the matcher stands at F,
//    and that byte is a start, since only a start's own partial match can cover a byte whose
//    predecessor is not covered. The bytes between two starts of a run are covered, and by 1 only
//    the first start's partial match can cover them; so by 1 and 2 every further start of the run
//    ends the partial match of the start before it, the starts of a run are followed and lost by
//    turns, the first followed, and the matcher follows exactly the starts of odd rank within their
//    run.
// 4. The parity trick finds those without a loop over the runs. prefix_parity of the starts'
//    mask gives at each byte the parity of the count of starts up to it, itself included: at a
//    start, 1 for an odd rank counted from the window's first byte. That rank has the parity of
//    the rank within the run when an even number of starts comes before the run, and the other
//    parity when an odd number does, which is when the run's first start has parity 0. Adding 1
//    at the first byte of each such run carries through the whole run and clears it, so
//    prefix & ~(prefix + those first bytes) is the mask of the runs to flip, and the starts the
//    matcher follows are starts & (parity ^ that mask).
// 5. From the followed starts, the partial matches are stepped on one target character at a
//    time: a mask shifted on by one byte and kept where the byte equals the next character. The
//    first that reaches the target's end is the first occurrence; up to it, 1 to 4 hold, so what
//    follows it changes nothing. With no occurrence, at most one followed partial match is open
//    over the window's last byte (a second would cover the first's start), and its length is the
//    count that the matcher has matched there.
#ifndef GLIMMET_GLIMMET_WINDOWS_H
#define GLIMMET_GLIMMET_WINDOWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// GLIMMET_PLAIN_WINDOWS builds the windows without vector instructions, for other machines and
// for testing that way of building here.
#if defined(__SSE2__) && !defined(GLIMMET_PLAIN_WINDOWS)
#define GLIMMET_SSE2 1
#include <emmintrin.h>
#endif

// The size of a window in bytes.
const size_t kWindow = 64;

// The longest target that goes through windows: one mask per target character.
const size_t kWindowTargetMax = 16;

// Returns true when target, target_len characters long, can go through windows: it has 2 to 16
// characters and its first character occurs nowhere else in it.
static inline bool window_target(const unsigned char* target, size_t target_len) {
  return target_len >= 2 && target_len <= kWindowTargetMax &&
         std::memchr(target + 1, target[0], target_len - 1) == nullptr;
}

// The window's type is private to the file that includes this header, as the static routines
// below are, so that its two forms, with and without vector instructions, never share a name.
// NOLINTNEXTLINE(cert-dcl59-cpp): only glimmet_scan.cpp includes this file
namespace {

// The 64 bytes of one window.
struct Window {
#if defined(GLIMMET_SSE2)
  __m128i part[4];
#else
  const unsigned char* bytes;
#endif
};

}  // namespace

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

// Runs the matcher over the kWindow bytes at from, standing at the target's first character
// before them; target must pass window_target. Returns true with *last the offset in the window
// of the last byte of the first occurrence. Returns false when the window holds no occurrence,
// with *matched the count of target characters that the matcher has matched after the window's
// last byte (0 when it stands at the target's first character again).
static inline bool match_window(const unsigned char* from, const unsigned char* target,
                                size_t target_len, unsigned* last, size_t* matched) {
  *matched = 0;
  Window w = load_window(from);
  uint64_t equal[kWindowTargetMax];
  equal[0] = equal_mask(w, target[0]);
  if (equal[0] == 0) return false;
  equal[1] = equal_mask(w, target[1]);
  // Without a first and second character in a row, every partial match ends at its second byte.
  if (((equal[0] << 1) & equal[1]) == 0 && (equal[0] >> 63) == 0) return false;
  for (size_t j = 2; j < target_len; ++j) equal[j] = equal_mask(w, target[j]);
  // prefix (3 above): reach holds the ends of the partial matches of j + 1 characters.
  uint64_t prefix = equal[0];
  uint64_t reach = equal[0];
  for (size_t j = 1; j + 1 < target_len; ++j) {
    reach = (reach << 1) & equal[j];
    prefix |= reach;
  }
  // The starts that the matcher follows (4 above).
  uint64_t run_starts = prefix & ~(prefix << 1);
  uint64_t parity = prefix_parity(equal[0]);
  uint64_t runs_after_odd = prefix & ~(prefix + (run_starts & ~parity));
  uint64_t state = equal[0] & (parity ^ runs_after_odd);
  // Step their partial matches on (5 above): state holds the bytes after which the matcher has
  // matched j + 1 characters.
  for (size_t j = 1; j < target_len; ++j) {
    if ((state >> 63) != 0) *matched = j;
    state = (state << 1) & equal[j];
  }
  if (state == 0) return false;
  *last = static_cast<unsigned>(__builtin_ctzll(state));
  return true;
}

// True when the 65 bytes at at hold no byte first followed by second, and the 64th is not first.
// Then every partial match in the first 64 ends at its second byte and none is open after the
// 64th, so the matcher, standing at the target's start before them, stands there after them.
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
// follows them in the block of end bytes: the matcher, standing at the target's first character
// before them, stands there again after them, having found nothing. target must pass
// window_target.
static inline size_t pass_windows(const unsigned char* block, size_t pos, size_t end,
                                  const unsigned char* target) {
  while (end - pos > kWindow && window_passes(block + pos, target[0], target[1])) pos += kWindow;
  return pos;
}

#endif
