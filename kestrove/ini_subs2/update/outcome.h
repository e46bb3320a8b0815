// SPDX-License-Identifier: MIT
// What a step of an update of a profile file came to: the one closed set of outcomes by which
// every room of the update, its turns included, tells its caller what happened; private to
// ini_subs2. A call's errno is read once, where the call is made, and mapped here; no errno is
// made up to carry a decision. The real errno of a failure travels only to the line that prints
// it (update_lines.h).
#ifndef KESTROVE_OUTCOME_H
#define KESTROVE_OUTCOME_H

enum Outcome : unsigned char {
  OUT_DONE,            // it did what it set out to do: the new bytes have the file's name, the
                       // turn is this process's, the name is made
  OUT_HELD,            // the file is open and held by the update's turn, and its name holds it
  OUT_ALONE,           // no turn can be had here: the update goes on as the only writer
  OUT_RULED_OUT,       // the file system lacks what this way needs: the next way is taken
  OUT_BUSY,            // another process holds it, or the server calls it busy: wait, or try again
  OUT_GONE,            // nothing stands at the name: a missing file is to be created
  OUT_MOVED,           // the name holds another file than the one in hand, or none that the
                       // update may use: the name is opened anew
  OUT_TAKEN_BY_OTHER,  // another process made the name first: that file is updated
  OUT_STRANGER,        // what stands at the turn's name is no turn, and is never removed
  OUT_GAVE_UP,         // the same holder kept the turn for the whole bound of the wait
  OUT_ACROSS_MOUNTS,   // the turn is another mount's, where turns cannot hold across mounts
  OUT_INTERRUPTED,     // an ending signal came: the update's names are gone
  OUT_FAILED,          // a call failed: the failure, with the call's errno, is kept for its line
  OUT_NOT_REGULAR,     // the name holds a device, a FIFO or a socket, which is never read from
                       // nor replaced
};

#endif
