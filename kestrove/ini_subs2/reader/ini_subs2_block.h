// SPDX-License-Identifier: MIT
// The line reader's large block: a reader reads a large file in a fraction of the reads (and its
// copies in a fraction of the writes) when it reads into the process's one block of
// INI_SHARED_BLOCK bytes, which is too large for the stack, instead of into the small block of
// its own, the plain way, which is the reference. Only ini_subs2_lines.cpp includes this file;
// reader_init takes a block with take_block, the one call, and a reader that holds the large
// block gives it back when it goes.
//
// Why a reader delivers and copies the same lines through either block. No routine of the reader
// decides anything by where a block ends. Each that reaches the end of the bytes read refills the
// block, keeping ahead of the new bytes those it still needs (the line's text being read, or the
// CR or 0x0E whose next byte decides whether it is dropped), and goes on where it stopped; those
// are at most INI_LINE_MAX + 1 bytes, which either block holds many times over. The copies that
// point into the block are written out before its bytes move. So the size of the block changes
// how many reads and writes there are, never their bytes.
//
// One reader at a time holds the block: a second reader that lives while the first does reads into
// its own. Each call of the library has one reader, and the programs run one thread; the library
// is not to be called from two threads at once, so the block needs no lock.
#ifndef KESTROVE_INI_SUBS2_BLOCK_H
#define KESTROVE_INI_SUBS2_BLOCK_H

#include <cstddef>

#include "ini_subs2_lines.h"

// INI_SUBS2_PLAIN_BLOCK reads every file through the reader's own block, for testing that way of
// building and for measuring what the large block gains.
#if !defined(INI_SUBS2_PLAIN_BLOCK)
static unsigned char large_block[INI_SHARED_BLOCK];
static bool large_block_taken = false;
#endif

// Points r at the block it reads into: the large block where no other reader holds it, which r
// then holds until it gives it back with large_block_give_back, else its own.
static inline void take_block(LineReader* r) {
#if !defined(INI_SUBS2_PLAIN_BLOCK)
  if (!large_block_taken) {
    large_block_taken = true;
    r->holds_large = true;
    r->block = large_block;
    r->block_size = sizeof large_block;
    return;
  }
#endif
  r->block = r->own;
  r->block_size = sizeof r->own;
}

// Gives the large block back.
static inline void large_block_give_back() {
#if !defined(INI_SUBS2_PLAIN_BLOCK)
  large_block_taken = false;
#endif
}

#endif
