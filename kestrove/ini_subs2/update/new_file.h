// SPDX-License-Identifier: MIT
// The file of an update's new bytes, and how it takes the profile file's place; private to
// ini_subs2.
//
// A file of new bytes (NewFile) goes through these states, each arrow one of its calls; a debug
// build checks at each call that it comes in a state that the diagram allows:
//
//   none --made--> made --written--> written --synced--> synced --published--> published
//     ^             |                                     |  |
//     +----lost-----+                                     |  +--kept--> kept
//                                                         +--gone--> gone
//
//   made       the file is open: at a name that the update owns, or without a name
//   lost       another update took the file at its name for a leftover and removed it
//   written    the new bytes are in it, with the old file's owner and group in a rewrite
//   synced     they have the old file's mode in a rewrite, and are synced whole; a file without
//              a name may now get the temporary name
//   published  the file has the profile file's name, and closes
//   kept       a way that could not publish it leaves it to the next, which copies its bytes
//   gone       its name is removed, or the file without a name closed, and it was never the file
//
// A creation made in place has the file's name from made on, and is published once its owner
// gives the name up.
//
// The ways of doing it are data: for a rewrite and for a creation, an ordered list of ways,
// each a routine that makes the new bytes' file and a step that publishes it under the file's
// name. A way that the file system's table (fs_offers.h), or the first answer of a call, rules
// out gives way to the next. A way that takes over from one that wrote the bytes and could not
// publish them copies them from that way's file without a name, and never reads the old file
// again; in a folder that other machines may share it writes them again instead, rather than
// read them back through the mount that just wrote them. A creation made in place writes its
// first lines once more for the same reason.
//
//   rewrite   WAY_NAMELESS_TO_TEMP  a file without a name, linked to the temporary name, renamed
//                                   over the file; needs nameless files and hard links
//             WAY_TEMP              a file made at the temporary name, renamed over the file
//   creation  WAY_NAMELESS_LINKED   a file without a name, linked to the file's name; needs
//                                   nameless files and hard links
//             WAY_TEMP_LINKED       a file made at the temporary name, linked to the file's
//                                   name; needs hard links
//             WAY_TEMP_RENAMED      the same file, renamed to the file's name by a rename that
//                                   never replaces; needs such a rename
//             WAY_IN_PLACE          the file's name claimed empty and locked, the bytes written
//                                   there; readers may find it empty until they are
//
// A rewrite's new bytes are private from the first: their file is made for its owner alone,
// given the old file's owner and group, and given the old file's mode only once written. Every
// file of new bytes is synced whole before it gets the file's name, but WAY_IN_PLACE's, which has
// the name from the first and is synced once written.
#ifndef KESTROVE_NEW_FILE_H
#define KESTROVE_NEW_FILE_H

#include "new_bytes.h"
#include "owned_names.h"
#include "profile_place.h"

// A way in which new bytes take a profile file's place.
enum Way {
  WAY_NONE,
  WAY_NAMELESS_TO_TEMP,
  WAY_TEMP,
  WAY_NAMELESS_LINKED,
  WAY_TEMP_LINKED,
  WAY_TEMP_RENAMED,
  WAY_IN_PLACE,
};

// A file of new bytes that a way makes, in the states of the diagram above. Its name goes before
// its lock, and its lock before the file closes. It alone holds its descriptor: its owner and its
// lock only name it.
class NewFile {
 public:
  enum State : unsigned char { NONE, MADE, WRITTEN, SYNCED, PUBLISHED, KEPT, GONE };

  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The moves of the diagram, each named as its arrow. A call in a state that has no such arrow
  // aborts in a debug build.
  void made();
  void lost();
  void written();
  void synced();
  void published();
  void kept();
  void gone();
  // The descriptor of a kept file, from which the next way copies the bytes.
  int bytes() const;
  State state() const { return state_; }

  Fd fd;            // the file, open for reading and writing
  Turn turn;        // its lock, where others wait for it
  OwnedName owned;  // its name, while it is the update's own

 private:
  void move(unsigned legal, State to, const char* call);
  State state_ = NONE;
};

// Rewrites the locked profile file p through write, and puts the new bytes in its place.
// Returns OUT_DONE, or OUT_FAILED.
Outcome rewrite(ProfileFile* p, WriteNewBytes write, const void* context);

// Creates the missing profile file p with the bytes that write writes, saying so first, and
// saying once (for each said_wait) that it waits for another creator. Returns OUT_DONE,
// OUT_TAKEN_BY_OTHER where another process created the file first, or OUT_FAILED.
Outcome create(ProfileFile* p, WriteNewBytes write, const void* context, bool* said_wait);

// The way by which the last update of this process that put new bytes in place did so, or
// WAY_NONE: for a test that asks which way a file system takes.
Way way_of_last_update();

#endif
