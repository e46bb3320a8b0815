// SPDX-License-Identifier: MIT
// How the profile file library reads a file's lines in blocks and copies them by reference
// (LineReader, LineWriter), and ReadLine, which gives a line in a buffer of the caller's.
#include "ini_subs2_lines.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ini_subs2_block.h"
#include "ini_subs2_pass.h"
#include "ini_subs2_search.h"

// The bytes that stop the text of a line.
constexpr ByteSet kStopsText = {'\n', '\r', 0x0E, 0xFF};
// The bytes that end a stretch of whole lines that may be passed as they are.
constexpr ByteSet kUnusual = {'\r', 0x0E, 0xFF, 0xFF};
// The bytes that a copy drops when a line feed follows them.
constexpr ByteSet kDroppable = {'\r', 0x0E, 0x0E, 0x0E};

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

static const char kLineFeed[] = "\n";

LineReader::~LineReader() {
  if (holds_large) large_block_give_back();
}

void reader_init(LineReader* r, int fd, LineWriter* copies) {
  if (!r->holds_large) take_block(r);
  r->fd = fd;
  r->copies = copies;
  r->read_error = 0;
  r->at_end = false;
  r->rest_unread = false;
  r->line_start = 0;
  r->pos = 0;
  r->end = 0;
  r->plain_end = 0;
  r->how = LINE_EOF;
  r->line.text[0] = '\0';
  r->line.len = 0;
}

// Reads more bytes behind block[keep, end), the bytes still needed, which move to the block's
// start, pos and line_start with them (a line_start before keep is no longer needed). The copies
// gathered so far may point into the block, so they are written out first, and when that write
// fails nothing more is read. Returns false when no byte came.
static bool reader_fill(LineReader* r, size_t keep) {
  if (r->at_end) return false;
  if (r->copies != nullptr && writer_flush(r->copies) != 0) {
    r->at_end = true;
    return false;
  }
  size_t kept = r->end - keep;
  if (kept > 0) std::memmove(r->block, r->block + keep, kept);
  r->pos -= keep;
  r->line_start = r->line_start >= keep ? r->line_start - keep : 0;
  r->end = kept;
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
    if (r->pos == r->end && !reader_fill(r, r->pos)) return;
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
    if (need_bytes && !reader_fill(r, r->pos)) {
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

// Makes the len bytes at p the reader's last line.
static void set_line(LineReader* r, const unsigned char* p, size_t len) {
  std::memcpy(r->line.text, p, len);
  r->line.text[len] = '\0';
  r->line.len = static_cast<int>(len);
}

// Reads the text of the line that starts at the reader's position, at most max bytes, and
// delivers it into r->line as line_next does; the line's bytes stay in the block from
// r->line_start on, up to r->pos.
static boolean next_text(LineReader* r, size_t max) {
  r->line_start = r->pos;
  for (;;) {
    size_t stored = r->pos - r->line_start;
    if (r->pos == r->end && !reader_fill(r, r->line_start)) {
      // With max bytes stored the rest of the line is being skipped, and a line whose skipped
      // rest meets the end of the file is delivered. With nothing read there is no line.
      if (stored == max && stored > 0) {
        set_line(r, r->block + r->line_start, stored);
        r->how = LINE_CUT;
        r->rest_unread = true;
        return 1;
      }
      r->how = r->read_error != 0 ? LINE_ERROR : LINE_EOF;
      return 0;
    }
    const unsigned char* p = r->block + r->pos;
    size_t avail = r->end - r->pos;
    size_t n = max - stored < avail ? max - stored : avail;
    size_t i = find_text_end(p, n);
    r->pos += i;
    if (i == avail) continue;  // the block ended inside the text
    stored += i;
    unsigned char c = p[i];
    // A 0xFF byte after max stored bytes belongs to the skipped rest of the line.
    if (c == 0xFF && stored < max) {
      r->how = LINE_FF;
      return 0;
    }
    set_line(r, r->block + r->line_start, stored);
    if (c == '\n') {
      ++r->pos;
      r->how = LINE_LF;
      return 1;
    }
    r->how = LINE_CUT;
    r->rest_unread = true;
    return 1;
  }
}

// From the start of a line on, passes the plain lines (ini_subs2_pass.h) that do not begin with
// first, as the plain loop of line_next would one by one: they go to r->copies as they are,
// where there is one, and the last of them becomes r->line, its text cut at max bytes. Stops at
// the first other line, which is left to the plain loop.
static void pass_plain_lines(LineReader* r, char first, size_t max) {
  for (;;) {
    if (r->pos == r->end && !reader_fill(r, r->pos)) return;
    const unsigned char* p = r->block + r->pos;
    if (r->plain_end <= r->pos) r->plain_end = r->pos + find_unusual(p, r->end - r->pos);
    bool stopped = false;
    size_t whole = plain_lines(p, r->plain_end - r->pos, first, &stopped);
    if (whole == 0) return;
    if (r->copies != nullptr) writer_put(r->copies, reinterpret_cast<const char*>(p), whole);
    size_t from = last_line_start(p, whole);
    set_line(r, p + from, whole - 1 - from < max ? whole - 1 - from : max);
    r->pos += whole;
    if (r->pos != r->end || stopped) return;  // another line, not plain or not whole, follows
  }
}

boolean line_next(LineReader* r, int maxlen, int first) {
  size_t max = text_limit(maxlen);
  for (;;) {
    if (r->rest_unread) skip_rest(r);
    if (kPassPlainLines && first != kAnyLine) pass_plain_lines(r, static_cast<char>(first), max);
    if (!next_text(r, max)) return 0;
    if (first == kAnyLine || r->line.text[0] == static_cast<char>(first)) return 1;
    if (r->copies != nullptr) line_copy(r);
  }
}

// Writes the bytes of the current line that line_next consumed, which are still in the block.
static void put_consumed(LineReader* r) {
  writer_put(r->copies, reinterpret_cast<const char*>(r->block + r->line_start),
             r->pos - r->line_start);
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
  if (r->how == LINE_LF || r->how == LINE_CUT) {
    if (r->rest_unread) skip_rest(r);
    copy_bytes(r, false, false);
    return;
  }
  put_consumed(r);
  copy_bytes(r, false, r->pos > r->line_start);
}

boolean ReadLine(LineReader* reader, char* bp, int maxlen) {
  if (!line_next(reader, maxlen, kAnyLine)) return 0;
  std::memcpy(bp, reader->line.text, static_cast<size_t>(reader->line.len) + 1);
  return 1;
}
