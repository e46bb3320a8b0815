// SPDX-License-Identifier: MIT
#include "ini_subs2_lines.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// INI_SUBS2_PLAIN_SEARCH looks for the bytes that stop a line's text one byte at a time, without
// vector instructions, as machines without them do, and for testing that way of building here.
#if defined(__SSE2__) && !defined(INI_SUBS2_PLAIN_SEARCH)
#define INI_SUBS2_SSE2 1
#include <emmintrin.h>
#endif

// Four bytes to look for; a set of fewer repeats one of them.
struct ByteSet {
  unsigned char a, b, c, d;
};

// The bytes that stop the text of a line.
constexpr ByteSet kStopsText = {'\n', '\r', 0x0E, 0xFF};
// The bytes that end a stretch of whole lines that may be passed as they are.
constexpr ByteSet kUnusual = {'\r', 0x0E, 0xFF, 0xFF};
// The bytes that a copy drops when a line feed follows them.
constexpr ByteSet kDroppable = {'\r', 0x0E, 0x0E, 0x0E};

static bool is_in(unsigned char c, const ByteSet& set) {
  return c == set.a || c == set.b || c == set.c || c == set.d;
}

// Returns the offset of the first byte of p[0, n) that is in set, or n.
static inline size_t find_any(const unsigned char* p, size_t n, const ByteSet& set) {
  size_t i = 0;
#if defined(INI_SUBS2_SSE2)
  // Sixteen bytes at a time, so that lines are read at memory speed.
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

// Returns the offset of the first byte of p[0, n) that stops the text of a line, or n.
static size_t find_text_end(const unsigned char* p, size_t n) { return find_any(p, n, kStopsText); }

// Returns the offset of the first CR, 0x0E or 0xFF in p[0, n), or n: the bytes before it hold
// whole lines only where a line feed ends them.
static size_t find_unusual(const unsigned char* p, size_t n) { return find_any(p, n, kUnusual); }

// Returns the offset of the first CR or 0x0E in p[0, n), or n.
static size_t find_droppable(const unsigned char* p, size_t n) {
  return find_any(p, n, kDroppable);
}

void writer_init(LineWriter* w, int fd) {
  w->fd = fd;
  w->write_error = 0;
  w->pieces = 0;
  w->spill_len = 0;
}

int writer_flush(LineWriter* w) {
  struct iovec* v = w->piece;
  int count = w->pieces;
  while (w->write_error == 0 && count > 0) {
    ssize_t n = writev(w->fd, v, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w->write_error = n < 0 && errno != 0 ? errno : EIO;
      break;
    }
    // A short write: the pieces written whole go, and the first one left starts later.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  w->pieces = 0;
  w->spill_len = 0;
  return w->write_error;
}

void writer_put(LineWriter* w, const char* p, size_t n) {
  if (n == 0 || w->write_error != 0) return;
  if (w->pieces > 0) {
    // Bytes that follow the last piece in memory extend it.
    struct iovec* last = &w->piece[w->pieces - 1];
    if (static_cast<const char*>(last->iov_base) + last->iov_len == p) {
      last->iov_len += n;
      return;
    }
  }
  if (w->pieces == INI_WRITE_PIECES && writer_flush(w) != 0) return;
  w->piece[w->pieces].iov_base = const_cast<char*>(p);
  w->piece[w->pieces].iov_len = n;
  ++w->pieces;
}

void writer_puts(LineWriter* w, const char* s) { writer_put(w, s, std::strlen(s)); }

// Adds a copy of n bytes (at most INI_WRITE_SPILL) at p, for bytes that do not stay in place.
static void writer_put_copy(LineWriter* w, const char* p, size_t n) {
  if (w->spill_len + n > sizeof w->spill && writer_flush(w) != 0) return;
  std::memcpy(w->spill + w->spill_len, p, n);
  writer_put(w, w->spill + w->spill_len, n);
  w->spill_len += n;
}

static const char kLineFeed[] = "\n";

// The large block, and whether a reader holds it. Reading a large file through it takes a
// fraction of the calls that a block small enough for the stack would.
static unsigned char shared_block[INI_SHARED_BLOCK];
static std::atomic_flag shared_block_taken = ATOMIC_FLAG_INIT;

LineReader::~LineReader() {
  if (holds_shared) shared_block_taken.clear(std::memory_order_release);
}

void reader_init(LineReader* r, int fd, LineWriter* copies) {
  if (!r->holds_shared)
    r->holds_shared = !shared_block_taken.test_and_set(std::memory_order_acquire);
  r->block = r->holds_shared ? shared_block : r->own;
  r->block_size = r->holds_shared ? sizeof shared_block : sizeof r->own;
  r->fd = fd;
  r->copies = copies;
  r->read_error = 0;
  r->at_end = false;
  r->rest_unread = false;
  r->line_start = kNoStart;
  r->pos = 0;
  r->end = 0;
  r->plain_end = 0;
  r->line.text[0] = '\0';
  r->line.len = 0;
  r->line.how = LINE_EOF;
}

// Reads more bytes behind those not yet consumed, which move to the block's start. The copies
// gathered so far may point into the block, so they are written out first, and when that write
// fails nothing more is read. Returns false when no byte came.
static bool reader_fill(LineReader* r) {
  if (r->at_end) return false;
  if (r->copies != nullptr && writer_flush(r->copies) != 0) {
    r->at_end = true;
    return false;
  }
  size_t kept = r->end - r->pos;
  if (kept > 0) std::memmove(r->block, r->block + r->pos, kept);
  r->pos = 0;
  r->end = kept;
  r->line_start = kNoStart;
  r->plain_end = 0;
  for (;;) {
    ssize_t n = read(r->fd, r->block + kept, r->block_size - kept);
    if (n > 0) {
      r->end = kept + static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r->read_error = errno != 0 ? errno : EIO;
    r->at_end = true;
    return false;
  }
}

// Consumes the rest of the current line up to and including its line feed, dropping it. Stops
// at the end of the file or at a read error.
static void skip_rest(LineReader* r) {
  r->rest_unread = false;
  for (;;) {
    if (r->pos == r->end && !reader_fill(r)) return;
    const unsigned char* p = r->block + r->pos;
    const void* lf = std::memchr(p, '\n', r->end - r->pos);
    if (lf != nullptr) {
      r->pos += static_cast<size_t>(static_cast<const unsigned char*>(lf) - p) + 1;
      return;
    }
    r->pos = r->end;
  }
}

// Copies the bytes from the reader's position on, up to and including the next line feed when
// one_line, else up to the end of the file, dropping a CR or 0x0E directly before a line feed.
// open says whether the line being copied has bytes in the output already: a line that the end
// of the file leaves open gets its line feed there, and a CR or 0x0E at its end goes.
static void copy_bytes(LineReader* r, bool one_line, bool open) {
  LineWriter* w = r->copies;
  bool need_bytes = r->pos == r->end;
  for (;;) {
    if (need_bytes && !reader_fill(r)) {
      if (r->pos < r->end) {
        r->pos = r->end;  // the CR or 0x0E that ended the file
        open = true;
      }
      if (open) writer_put(w, kLineFeed, 1);
      return;
    }
    const unsigned char* p = r->block + r->pos;
    size_t n = r->end - r->pos;
    const void* lf = one_line ? std::memchr(p, '\n', n) : nullptr;
    if (lf != nullptr) n = static_cast<size_t>(static_cast<const unsigned char*>(lf) - p) + 1;
    size_t done = 0;
    size_t i = find_droppable(p, n);
    while (i + 1 < n) {
      if (p[i + 1] == '\n') {
        writer_put(w, reinterpret_cast<const char*>(p + done), i - done);
        done = i + 1;
      }
      i += 1 + find_droppable(p + i + 1, n - i - 1);
    }
    // A CR or 0x0E as the last byte read waits in the block until the next byte is known.
    size_t upto = i < n ? n - 1 : n;
    writer_put(w, reinterpret_cast<const char*>(p + done), upto - done);
    if (upto > 0) open = p[upto - 1] != '\n';
    r->pos += upto;
    if (lf != nullptr) return;
    need_bytes = true;
  }
}

// The limit of a line's text, clamped to 0 .. INI_LINE_MAX.
static size_t text_limit(int maxlen) {
  return maxlen < 0 ? 0 : maxlen > INI_LINE_MAX ? INI_LINE_MAX : static_cast<size_t>(maxlen);
}

boolean line_next(LineReader* r, int maxlen) {
  if (r->rest_unread) skip_rest(r);
  size_t max = text_limit(maxlen);
  LineText* l = &r->line;
  size_t stored = 0;
  r->line_start = r->pos;
  for (;;) {
    if (r->pos == r->end) {
      if (!reader_fill(r)) {
        l->len = static_cast<int>(stored);
        l->text[stored] = '\0';
        // With maxlen bytes stored the rest of the line is being skipped, and a line whose
        // skipped rest meets the end of the file is delivered. With nothing read there is no
        // line.
        if (stored == max && stored > 0) {
          l->how = LINE_CUT;
          r->rest_unread = true;
          return 1;
        }
        l->how = r->read_error != 0 ? LINE_ERROR : LINE_EOF;
        return 0;
      }
      if (stored == 0) r->line_start = r->pos;
    }
    const unsigned char* p = r->block + r->pos;
    size_t avail = r->end - r->pos;
    size_t n = max - stored < avail ? max - stored : avail;
    size_t i = find_text_end(p, n);
    std::memcpy(l->text + stored, p, i);
    stored += i;
    r->pos += i;
    if (i == avail) continue;  // the block ended inside the text
    l->len = static_cast<int>(stored);
    l->text[stored] = '\0';
    unsigned char c = p[i];
    if (c == '\n') {
      ++r->pos;
      l->how = LINE_LF;
      return 1;
    }
    // A 0xFF byte after maxlen stored bytes belongs to the skipped rest of the line.
    if (c == 0xFF && stored < max) {
      l->how = LINE_FF;
      return 0;
    }
    l->how = LINE_CUT;
    r->rest_unread = true;
    return 1;
  }
}

// From the start of a line on, passes every line that ends with a line feed, holds no CR, 0x0E
// or 0xFF and does not begin with first, as line_next would one by one: such a line is copied
// byte for byte to r->copies, where there is one, and its text (at most maxlen bytes) is what
// line_next would deliver. Stores the text of the last line passed in last, where that is not
// null. Stops at the first other line, which is left to line_next.
static void pass_plain_lines(LineReader* r, char first, char* last, size_t maxlen) {
  for (;;) {
    if (r->pos == r->end && !reader_fill(r)) return;
    const unsigned char* p = r->block + r->pos;
    if (r->plain_end <= r->pos) r->plain_end = r->pos + find_unusual(p, r->end - r->pos);
    size_t plain = r->plain_end - r->pos;
    // The first line of the plain bytes that begins with first ends the passing.
    size_t whole = 0;
    for (size_t i = 0; i < plain;) {
      const void* found = std::memchr(p + i, first, plain - i);
      if (found == nullptr) break;
      size_t at = static_cast<size_t>(static_cast<const unsigned char*>(found) - p);
      if (at == 0 || p[at - 1] == '\n') {
        whole = at;
        plain = 0;  // stop here
        break;
      }
      i = at + 1;
    }
    if (plain != 0) {
      const void* lf = memrchr(p, '\n', plain);
      if (lf != nullptr) whole = static_cast<size_t>(static_cast<const unsigned char*>(lf) - p) + 1;
    }
    if (whole == 0) return;
    if (r->copies != nullptr) writer_put(r->copies, reinterpret_cast<const char*>(p), whole);
    if (last != nullptr) {
      // The last line passed runs from behind the line feed before its own.
      const void* before = whole > 1 ? memrchr(p, '\n', whole - 1) : nullptr;
      size_t from = before != nullptr
                        ? static_cast<size_t>(static_cast<const unsigned char*>(before) - p) + 1
                        : 0;
      size_t len = whole - 1 - from < maxlen ? whole - 1 - from : maxlen;
      std::memcpy(last, p + from, len);
      last[len] = '\0';
    }
    r->pos += whole;
    if (r->pos != r->end || plain == 0) return;  // another line, not plain or not whole, follows
  }
}

boolean line_next_beginning(LineReader* r, int maxlen, char first) {
  for (;;) {
    if (!r->rest_unread) pass_plain_lines(r, first, nullptr, text_limit(maxlen));
    if (!line_next(r, maxlen)) return 0;
    if (r->line.text[0] == first) return 1;
    line_copy(r);
  }
}

boolean read_line_beginning(LineReader* r, char* bp, int maxlen, char first) {
  for (;;) {
    if (!r->rest_unread) pass_plain_lines(r, first, bp, text_limit(maxlen));
    if (!ReadLine(r, bp, maxlen)) return 0;
    if (bp[0] == first) return 1;
  }
}

// Writes the bytes of the current line that line_next consumed: from the block where they are
// still there, else from the line's text.
static void put_consumed(LineReader* r) {
  const LineText* l = &r->line;
  if (r->line_start != kNoStart) {
    writer_put(r->copies, reinterpret_cast<const char*>(r->block + r->line_start),
               r->pos - r->line_start);
    return;
  }
  writer_put_copy(r->copies, l->text, static_cast<size_t>(l->len));
  if (l->how == LINE_LF) writer_put(r->copies, kLineFeed, 1);
}

void line_copy(LineReader* r) {
  // A delivered text holds no line feed, CR or 0x0E, and a delivered line starts a line of the
  // output, so what was consumed goes out as it is; the rest follows with its line end
  // normalised.
  put_consumed(r);
  if (r->rest_unread) {
    r->rest_unread = false;
    copy_bytes(r, true, r->line.len > 0);
  }
}

void copy_to_end(LineReader* r) {
  bool delivered = r->line.how == LINE_LF || r->line.how == LINE_CUT;
  if (delivered) {
    if (r->rest_unread) skip_rest(r);
    copy_bytes(r, false, false);
    return;
  }
  put_consumed(r);
  copy_bytes(r, false, r->line.len > 0);
}

boolean ReadLine(LineReader* reader, char* bp, int maxlen) {
  if (!line_next(reader, maxlen)) return 0;
  std::memcpy(bp, reader->line.text, static_cast<size_t>(reader->line.len) + 1);
  return 1;
}
