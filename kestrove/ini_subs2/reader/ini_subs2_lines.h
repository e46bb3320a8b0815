// SPDX-License-Identifier: MIT
// Line reading and line copying for the profile file library; private to ini_subs2.
//
// A LineReader reads a profile file in blocks and hands out its lines one at a time. A
// LineWriter writes a file by reference: it gathers pieces of the reader's block and of the
// caller's texts and writes them out with one writev, so that copied bytes are never moved in
// memory. Both live on the caller's stack and hold no other resource; the caller owns the
// descriptors.
//
// The reading protocol, the only one:
//   reader_init(&r, fd, w)               w: the writer that lines are copied to, or null
//   while (line_next(&r, max, first)) {  the line's text is now in r.line
//     ... line_copy(&r) ...              optional, at most once: the whole line goes to w
//   }                                    r.how says why no line came
//   copy_to_end(&r)                      optional: the rest of the file goes to w
// A line that is not copied is dropped whole when line_next moves on. ReadLine is line_next for
// callers that want the text in a buffer of their own.
//
// Three fast paths serve large files, each in a file of its own beside its plain reference, with
// the reason why it reads what the plain way reads: the large block (ini_subs2_block.h), the pass
// over plain lines (ini_subs2_pass.h) and the vector byte search (ini_subs2_search.h). Building
// with INI_SUBS2_PLAIN_BLOCK, INI_SUBS2_PLAIN_PASS and INI_SUBS2_PLAIN_SEARCH leaves each out.
#ifndef KESTROVE_INI_SUBS2_LINES_H
#define KESTROVE_INI_SUBS2_LINES_H

#include <sys/uio.h>

#include <cstddef>

typedef int boolean;

constexpr int INI_LINE_MAX = 256;            // the most bytes of a line's text
constexpr size_t INI_READ_BLOCK = 16384;     // bytes read at a time into a reader's own block
constexpr size_t INI_SHARED_BLOCK = 262144;  // bytes read at a time into the process's one large
                                             // block, which one reader at a time holds
constexpr int INI_WRITE_PIECES = 128;        // pieces gathered for one write
constexpr int kAnyLine = -1;                 // line_next's first for the next line, whatever it
                                             // begins with

// A file written by reference. Pieces point into memory that must stay as it is until they are
// written: the reader's block (which the reader writes out before it reads over it), the
// caller's texts.
struct LineWriter {
  int fd;
  int write_error;  // errno of the first failed write; 0 while there is none. After a failure
                    // nothing more is written.
  int pieces;
  struct iovec piece[INI_WRITE_PIECES];
};

// Why line_next delivered its line, or why it delivered none.
enum LineHow {
  LINE_LF,    // a line ended by its line feed was delivered; the line feed is consumed
  LINE_CUT,   // a line was delivered whose text a CR, 0x0E or its text limit cut short; the rest
              // of the line, from that byte up to its line feed, is not yet consumed
  LINE_EOF,   // no line: the file ended among the bytes of the line text, or a write of the
              // copies failed
  LINE_FF,    // no line: a byte 0xFF stood among the bytes of the line text; it is not consumed
  LINE_ERROR  // no line: a read error
};

// The text of a line.
struct LineText {
  char text[INI_LINE_MAX + 1];  // the text, terminated
  int len;                      // bytes in text, 0x00 bytes included
};

// A profile file read in blocks: into the process's large block where no other reader holds it,
// else into the small block of its own (ini_subs2_block.h). The large block is given back when
// the reader goes.
struct LineReader {
  // reader_init sets every member before a use; a constructor that cleared the 16 KiB block
  // would do so on every lookup and update for nothing.
  // cppcheck-suppress uninitMemberVar ; reader_init sets the members, as said above
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  int fd;
  LineWriter* copies;    // where line_copy and copy_to_end write; null when nothing is copied
  int read_error;        // errno of a read error; 0 while there is none
  bool at_end;           // no byte will come any more: the end of the file, a read error, or a
                         // failed write of the copies, which stops the reading at once
  bool rest_unread;      // bytes of the current line after its text are not yet consumed
  size_t line_start;     // where the current line began in block: the bytes that line_next consumed
                         // of it, delivered or not, are block[line_start, pos)
  size_t pos, end;       // block[pos, end) is read and not yet consumed
  size_t plain_end;      // block[pos, plain_end) is known to hold no CR, 0x0E or 0xFF, where
                         // plain_end lies behind pos
  int how;               // a LineHow: why line_next delivered its line, or why it delivered none
  LineText line;         // the last line that line_next delivered or passed; "" before the first
  unsigned char* block;  // the large block, or own
  size_t block_size;
  bool holds_large = false;
  unsigned char own[INI_READ_BLOCK];
};

// Prepares r to read fd from its current offset, copying to copies (which may be null).
void reader_init(LineReader* r, int fd, LineWriter* copies);

// Drops what is left of the current line, then reads lines by ReadLine's rules (at most maxlen
// bytes of a text, maxlen clamped to 0 .. INI_LINE_MAX) up to the next line whose text begins
// with first, a byte other than 0x00, or up to the next line at all with first kAnyLine. Each
// line read before that one is passed: copied to r->copies whole, as line_copy copies, where r
// has copies, and dropped where it has none. Returns 1 with that line in r->line and r->how
// LINE_LF or LINE_CUT. Returns 0 when no such line comes, r->how saying why; r->line then holds
// the last line read, passed lines included, as ReadLine's bp does.
boolean line_next(LineReader* r, int maxlen, int first);

// Writes the current line to r->copies whole, its line end normalised, and consumes all of it.
// At most once per delivered line.
void line_copy(LineReader* r);

// After line_next has delivered no line: writes the bytes read of the line that was not
// delivered, then everything up to the end of the file, to r->copies, line ends normalised; a
// last line without a line feed gets one. After a delivered line: everything behind it. Before
// any line_next: the whole file.
void copy_to_end(LineReader* r);

// The line ends that every copy normalises: a CR or 0x0E directly before a line feed is dropped.

void writer_init(LineWriter* w, int fd);

// Adds n bytes at p to what w writes. p must stay as it is until w is written out.
void writer_put(LineWriter* w, const char* p, size_t n);

// Adds the terminated text s, which must stay as it is until w is written out.
void writer_puts(LineWriter* w, const char* s);

// Writes out every piece that w holds. Returns 0, or the errno of the first failed write.
int writer_flush(LineWriter* w);

// The line reader. Reads the next line into bp, at most maxlen (0 to 256) bytes of its text and
// a terminator, and returns 1. Returns 0, leaving bp as it was, when no line is delivered: at
// the end of the file, on a read error or on a byte 0xFF among the bytes of the line text, and
// on a last line without a line feed.
//
// The text of a line ends at its line feed, at a CR or 0x0E byte, or after maxlen bytes; the
// rest of the line, up to and including its line feed, is skipped. When the file ends or a read
// error comes while that rest is skipped, the line is still delivered, and the end of the file
// is reported by the next call; the reader never waits for a line feed that does not come. So a
// last line without a line feed is delivered when a CR or 0x0E ended its text or it holds at
// least maxlen (and at least one) bytes, and not otherwise. On a result of 0, bp keeps the last
// line delivered, so that the lookup's section diagnostic shows that line.
boolean ReadLine(LineReader* reader, char* bp, int maxlen);

#endif
