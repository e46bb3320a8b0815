// SPDX-License-Identifier: MIT
// The line reader's byte search: the first byte of a stretch that is one of four given bytes,
// sixteen bytes at a time with SSE2, or one byte at a time, the plain loop, which is the
// reference. Only ini_subs2_lines.cpp includes this file: the search is inline there, as it runs
// for every stretch of every line.
//
// Why the vector search finds the byte that the plain loop finds. The plain loop returns the
// offset of the first byte in p[0, n) that equals one of the four, or n. The vector search walks
// p[0, n) in whole stretches of sixteen bytes, in order, then leaves the last fewer than sixteen
// to the plain loop. For one stretch, _mm_cmpeq_epi8 against a byte repeated sixteen times gives
// 0xFF exactly at the positions of the bytes equal to it and 0x00 elsewhere; the OR over the four
// is 0xFF exactly at the bytes that are in the set, and _mm_movemask_epi8 takes the top bit of
// each position, bit k for the byte at k. So a stretch whose mask is 0 holds no byte of the set,
// and in one whose mask is not, the lowest set bit is the first byte of the set in it. As the
// stretches before it held none, that byte is the first of p[0, n), and where no stretch holds
// one, the plain loop over the rest finds what is left. The loads are unaligned and lie wholly
// inside p[0, n), so nothing outside the stretch is read.
#ifndef KESTROVE_INI_SUBS2_SEARCH_H
#define KESTROVE_INI_SUBS2_SEARCH_H

#include <cstddef>

// INI_SUBS2_PLAIN_SEARCH builds the plain loop alone, as machines without SSE2 get it, for
// testing that way of building here and for measuring what the vector search gains.
#if defined(__SSE2__) && !defined(INI_SUBS2_PLAIN_SEARCH)
#define INI_SUBS2_SSE2 1
#include <emmintrin.h>
#endif

// Four bytes to look for; a set of fewer repeats one of them.
struct ByteSet {
  unsigned char a, b, c, d;
};

static inline bool is_in(unsigned char c, const ByteSet& set) {
  return c == set.a || c == set.b || c == set.c || c == set.d;
}

// Returns the offset of the first byte of p[0, n) that is in set, or n.
static inline size_t find_any(const unsigned char* p, size_t n, const ByteSet& set) {
  size_t i = 0;
#if defined(INI_SUBS2_SSE2)
  const __m128i a = _mm_set1_epi8(static_cast<char>(set.a));
  const __m128i b = _mm_set1_epi8(static_cast<char>(set.b));
  const __m128i c = _mm_set1_epi8(static_cast<char>(set.c));
  const __m128i d = _mm_set1_epi8(static_cast<char>(set.d));
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, d)));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !is_in(p[i], set)) ++i;
  return i;
}

#endif
