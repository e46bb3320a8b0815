// SPDX-License-Identifier: MIT
// Line reading and line copying for the profile file library; private to ini_subs2.
//
// A profile file is read in blocks from a file descriptor into a fixed buffer, and written the
// same way. A line is read in two steps: line_next takes its text, then line_skip, line_copy or
// line_drop takes the rest of it. This lets the update decide on a line by its text and still
// copy the whole line, however long, in constant memory.
#ifndef KESTROVE_INI_SUBS2_LINES_H
#define KESTROVE_INI_SUBS2_LINES_H

#include <cstddef>

typedef int boolean;

constexpr int INI_LINE_MAX = 256;    // the most bytes of a line's text
constexpr size_t INI_BLOCK = 65536;  // bytes read or written at a time

// An input file read in blocks.
struct LineSource {
  int fd;
  int error;   // errno of a read error, 0 while there is none
  int at_end;  // the end of the file, or a read error, has been met
  size_t pos, end;
  unsigned char block[INI_BLOCK];
};

// How line_next ended.
enum LineHow {
  LINE_LF,    // a line ended by its line feed was delivered; the line feed is consumed
  LINE_CUT,   // a line was delivered whose text a CR, 0x0E or its 257th byte cut short; the
              // rest of the line, from that byte up to its line feed, is not yet consumed
  LINE_EOF,   // no line: the file ended among the bytes of the line text
  LINE_FF,    // no line: a byte 0xFF stood among the bytes of the line text; it is not consumed
  LINE_ERROR  // no line: a read error
};

// The text of the line that line_next read last.
struct LineHead {
  char text[INI_LINE_MAX + 1];  // the line text, terminated; for no line, the bytes read of it
  int text_len;
  int how;  // a LineHow
};

// An output file written in blocks. Line ends are normalised on the way: a CR or 0x0E byte
// directly before a line feed is dropped.
struct LineSink {
  int fd;
  int error;      // errno of the first failed write, 0 while there is none
  int line_open;  // bytes of a line have been written and its line feed has not
  int held;       // a CR or 0x0E held back until the next byte shows whether it ends a line;
                  // -1 when none
  size_t len;
  unsigned char block[INI_BLOCK];
};

void source_init(LineSource* s, int fd);
void sink_init(LineSink* w, int fd);

// Reads the text of the next line into h, as ReadLine does. Returns 1 when a line was
// delivered (h->how LINE_LF or LINE_CUT); then exactly one of line_skip or line_copy must
// follow before the next call. Returns 0 when no line was delivered; h->how says why.
// maxlen is clamped to 0 .. INI_LINE_MAX.
boolean line_next(LineSource* s, LineHead* h, int maxlen);

// Consumes the rest of a delivered line, dropping it.
void line_skip(LineSource* s, const LineHead* h);

// Writes a delivered line to w whole, its line end normalised, and consumes its rest.
void line_copy(LineSource* s, const LineHead* h, LineSink* w);

// Writes the bytes read of a line that was not delivered, then everything up to the end of the
// file, line ends normalised; a last line without a line feed gets one.
void copy_to_end(LineSource* s, const LineHead* h, LineSink* w);

// Writes everything from the start of the next line up to the end of the file, as copy_to_end.
void copy_rest(LineSource* s, LineSink* w);

// Writes bytes as they are; a text of a line that is complete ends with "\n".
void sink_put(LineSink* w, const char* p, size_t n);
void sink_puts(LineSink* w, const char* s);

// Writes out what the sink holds. Returns 0, or the errno of the first failed write.
int sink_flush(LineSink* w);

// The line reader. Reads the next line of fp into bp, at most maxlen (0 to 256) bytes of its
// text and a terminator, and returns 1. Returns 0, leaving bp as it was, when no line is
// delivered: at the end of the file, on a read error or on a byte 0xFF among the bytes of the
// line text, and on a last line without a line feed.
//
// The text of a line ends at its line feed, at a CR or 0x0E byte, or after maxlen bytes; the
// rest of the line, up to and including its line feed, is skipped. When the file ends or a read
// error comes while that rest is skipped, the line is still delivered, and the end of the file
// is reported by the next call; the reader never waits for a line feed that does not come. So a
// last line without a line feed is delivered when a CR or 0x0E ended its text or it holds at
// least maxlen (and at least one) bytes, and not otherwise. On a result of 0, bp keeps the last
// line delivered, so that the lookup's section diagnostic shows that line.
boolean ReadLine(LineSource* fp, char* bp, int maxlen);

#endif
