// SPDX-License-Identifier: MIT
#include "ini_subs2_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

// INI_SUBS2_PLAIN_SEARCH looks for the bytes that stop a line's text one byte at a time, without
// vector instructions, as machines without them do, and for testing that way of building here.
#if defined(__SSE2__) && !defined(INI_SUBS2_PLAIN_SEARCH)
#define INI_SUBS2_SSE2 1
#include <emmintrin.h>
#endif

// The bytes that stop the text of a line.
static bool is_special(unsigned char c) { return c == '\n' || c == '\r' || c == 0x0E || c == 0xFF; }

// Returns the offset of the first byte of p[0, n) that stops the text of a line, or n.
static size_t find_special(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(INI_SUBS2_SSE2)
  // Sixteen bytes at a time, so that lines are read at memory speed.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i so = _mm_set1_epi8(0x0E);
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, so), _mm_cmpeq_epi8(v, ff)));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !is_special(p[i])) ++i;
  return i;
}

void source_init(LineSource* s, int fd) {
  s->fd = fd;
  s->error = 0;
  s->at_end = 0;
  s->pos = 0;
  s->end = 0;
}

// Reads the next block. Returns false at the end of the file or on a read error.
static bool source_fill(LineSource* s) {
  if (s->at_end) return false;
  for (;;) {
    ssize_t n = read(s->fd, s->block, sizeof s->block);
    if (n > 0) {
      s->pos = 0;
      s->end = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s->error = errno != 0 ? errno : EIO;
    s->at_end = 1;
    return false;
  }
}

boolean line_next(LineSource* s, LineHead* h, int maxlen) {
  size_t max = maxlen < 0 ? 0 : maxlen > INI_LINE_MAX ? INI_LINE_MAX : static_cast<size_t>(maxlen);
  size_t stored = 0;
  for (;;) {
    if (s->pos == s->end && !source_fill(s)) {
      h->text_len = static_cast<int>(stored);
      h->text[stored] = '\0';
      // With maxlen bytes stored the rest of the line is being skipped, and a line whose
      // skipped rest meets the end of the file is delivered. With nothing read there is no line.
      if (stored == max && stored > 0) {
        h->how = LINE_CUT;
        return 1;
      }
      h->how = s->error != 0 ? LINE_ERROR : LINE_EOF;
      return 0;
    }
    const unsigned char* p = s->block + s->pos;
    size_t avail = s->end - s->pos;
    size_t n = max - stored < avail ? max - stored : avail;
    size_t i = find_special(p, n);
    std::memcpy(h->text + stored, p, i);
    stored += i;
    s->pos += i;
    if (i == avail) continue;  // the block ended inside the text
    h->text_len = static_cast<int>(stored);
    h->text[stored] = '\0';
    unsigned char c = p[i];
    if (c == '\n') {
      ++s->pos;
      h->how = LINE_LF;
      return 1;
    }
    // A 0xFF byte after maxlen stored bytes belongs to the skipped rest of the line.
    if (c == 0xFF && stored < max) {
      h->how = LINE_FF;
      return 0;
    }
    h->how = LINE_CUT;
    return 1;
  }
}

void sink_init(LineSink* w, int fd) {
  w->fd = fd;
  w->error = 0;
  w->line_open = 0;
  w->held = -1;
  w->len = 0;
}

int sink_flush(LineSink* w) {
  size_t done = 0;
  while (w->error == 0 && done < w->len) {
    ssize_t n = write(w->fd, w->block + done, w->len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w->error = n < 0 && errno != 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  w->len = 0;
  return w->error;
}

void sink_put(LineSink* w, const char* p, size_t n) {
  while (n > 0 && w->error == 0) {
    if (w->len == sizeof w->block) sink_flush(w);
    size_t room = sizeof w->block - w->len;
    size_t k = n < room ? n : room;
    std::memcpy(w->block + w->len, p, k);
    w->len += k;
    p += k;
    n -= k;
  }
}

void sink_puts(LineSink* w, const char* s) { sink_put(w, s, std::strlen(s)); }

// Copies bytes of one or more lines, dropping a CR or 0x0E directly before each line feed.
static void sink_copy(LineSink* w, const unsigned char* p, size_t n) {
  while (n > 0) {
    const void* found = std::memchr(p, '\n', n);
    const unsigned char* lf = static_cast<const unsigned char*>(found);
    size_t span = lf != nullptr ? static_cast<size_t>(lf - p) : n;
    if (span > 0) {
      if (w->held >= 0) {
        char held = static_cast<char>(w->held);
        sink_put(w, &held, 1);
        w->held = -1;
      }
      unsigned char last = p[span - 1];
      bool hold = last == '\r' || last == 0x0E;
      sink_put(w, reinterpret_cast<const char*>(p), hold ? span - 1 : span);
      if (hold) w->held = last;
      w->line_open = 1;
    }
    if (lf == nullptr) return;
    w->held = -1;
    sink_put(w, "\n", 1);
    w->line_open = 0;
    p += span + 1;
    n -= span + 1;
  }
}

// Ends a line that the file left without a line feed; a CR or 0x0E at its end goes.
static void sink_end_line(LineSink* w) {
  if (!w->line_open) return;
  w->held = -1;
  sink_put(w, "\n", 1);
  w->line_open = 0;
}

// Consumes the rest of a cut line up to and including its line feed, copying it to w when w
// is given. Stops at the end of the file or at a read error.
static void take_rest(LineSource* s, LineSink* w) {
  for (;;) {
    if (s->pos == s->end && !source_fill(s)) {
      if (w != nullptr) sink_end_line(w);
      return;
    }
    const unsigned char* p = s->block + s->pos;
    size_t avail = s->end - s->pos;
    const void* found = std::memchr(p, '\n', avail);
    size_t n = found != nullptr
                   ? static_cast<size_t>(static_cast<const unsigned char*>(found) - p) + 1
                   : avail;
    if (w != nullptr) sink_copy(w, p, n);
    s->pos += n;
    if (found != nullptr) return;
  }
}

void line_skip(LineSource* s, const LineHead* h) {
  if (h->how == LINE_CUT) take_rest(s, nullptr);
}

void line_copy(LineSource* s, const LineHead* h, LineSink* w) {
  // A delivered text holds no line feed, CR or 0x0E, and a delivered line starts a line of the
  // output, so the text goes out as it is.
  sink_put(w, h->text, static_cast<size_t>(h->text_len));
  if (h->how == LINE_CUT) {
    w->line_open = h->text_len > 0;
    take_rest(s, w);
  } else {
    sink_put(w, "\n", 1);
  }
}

void copy_to_end(LineSource* s, const LineHead* h, LineSink* w) {
  sink_copy(w, reinterpret_cast<const unsigned char*>(h->text), static_cast<size_t>(h->text_len));
  copy_rest(s, w);
}

void copy_rest(LineSource* s, LineSink* w) {
  for (;;) {
    if (s->pos == s->end && !source_fill(s)) break;
    sink_copy(w, s->block + s->pos, s->end - s->pos);
    s->pos = s->end;
  }
  sink_end_line(w);
}

boolean ReadLine(LineSource* fp, char* bp, int maxlen) {
  LineHead h;
  if (!line_next(fp, &h, maxlen)) return 0;
  line_skip(fp, &h);
  std::memcpy(bp, h.text, static_cast<size_t>(h.text_len) + 1);
  return 1;
}
