// SPDX-License-Identifier: MIT
// The marker scanner: finds each occurrence of a target string in a stream of bytes and writes,
// one line per occurrence, the run of printable characters that follows it.
#ifndef GLIMMET_GLIMMET_SCAN_H
#define GLIMMET_GLIMMET_SCAN_H

#include <cstddef>

// The most characters in the text of one output line, without its two leading blanks and its
// line feed: the echoed target and the captured characters count together.
const size_t kLineTextMax = 256;

// The least room the line staging area must have: one whole output line.
const size_t kLinesMin = 2 + kLineTextMax + 1;

// How a scan ended.
enum ScanEnd {
  SCAN_END_OF_INPUT,  // the input ended and every line was written
  SCAN_READ_ERROR,    // a read failed; its report and all lines found before it were written
  SCAN_WRITE_ERROR    // writing failed; nothing was read after that
};

// Reads at most len bytes into buf without waiting for more than are there. Returns the count
// read (1 to len), 0 at the end of the input, or -1 on a read error.
typedef long (*ScanReader)(void* ctx, unsigned char* buf, size_t len);

// Writes all len bytes of text. Returns 1 when all were written, 0 when writing failed.
typedef int (*ScanWriter)(void* ctx, const char* text, size_t len);

// Writes the report of a failed read where the lines go, and is given the writer's ctx: err is
// the input's error indicator (1), ichar the byte read last (0xFF when no byte came). Returns 1
// when the report was written, 0 when writing failed.
typedef int (*ScanReadErrorWriter)(void* ctx, int err, unsigned char ichar);

// Where a scan reads, where it writes, and the two fixed buffers it works in.
struct ScanIo {
  ScanReader read;
  void* read_ctx;
  ScanWriter write;
  void* write_ctx;
  ScanReadErrorWriter write_read_error;
  unsigned char* block;  // input block, block_len bytes (at least 1)
  size_t block_len;
  char* lines;  // finished lines wait here until the next read; lines_len >= kLinesMin
  size_t lines_len;
};

// Scans the whole input for target_string. For each occurrence writes two blanks, with echo the
// target (at most kLineTextMax characters of it), then the bytes 0x20 to 0x7E that follow it up
// to kLineTextMax characters in all, and a line feed. The byte that ends a capture is consumed
// and never starts a match; the matcher never steps back, so an occurrence that begins inside a
// failed partial match is not found. A read error is reported through write_read_error, after
// every line found before it, and ends the scan; a read error during a capture is reported, then
// the capture's line is written, then the scan's next read reports the error again. Every line
// found is written before the next read, so input that trickles in is answered as it arrives. An
// empty target_string reads and writes nothing and gives SCAN_END_OF_INPUT. Returns how the scan
// ended.
ScanEnd scan_input(const char* target_string, bool echo, const ScanIo& io);

#endif
