// SPDX-License-Identifier: MIT
// How updates of one profile file take turns on one machine; private to ini_subs2.
//
// A turn is an exclusive lock of the kernel's on a file (Turn), held from the moment it is taken
// until the descriptor locked closes. Such a lock reaches the processes of one machine only, and
// on a FUSE mount those of one mount. Where no lock can be had, there is no turn to wait for.
// Among machines that share a folder, updates take turns by another means instead
// (shared_turn.h): there the only files locked are those of new bytes that the update made,
// open for reading and writing, and the record of a dead holder's turn, open for reading, whose
// removal the updates of one mount take in turns.
//
// Where a lock fails because the kernel locks only a descriptor open for writing
// (lock_needs_writer), the file is opened for writing once more and locked through that, where
// the process may write it. NFS is such a file system; as its type counts as shared, the one
// lock that needs this there is that of a dead holder's record.
#ifndef KESTROVE_TURNS_H
#define KESTROVE_TURNS_H

#include "outcome.h"
#include "profile_fd.h"

// The turn of this process at one file on this machine. Turn never unlocks: the lock lasts until
// the descriptor locked closes, the caller's, or the one that Turn opened for writing itself,
// which closes as the object goes.
class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Tries to take the turn at the file open in fd, without waiting: OUT_DONE, OUT_BUSY (another
  // process holds it) or OUT_ALONE (no turn can be had here: the update goes on alone).
  Outcome try_take(int fd);
  // Waits for the turn that try_take found busy, until it is this process's (OUT_DONE), or until
  // an ending signal has come during the update (signal_ended_update: OUT_INTERRUPTED),
  // whichever is first: the lock is tried again after pauses of up to 50 ms, so that such a
  // signal ends the wait within one. A try that fails for any other reason than another's
  // holding the lock (as ENOLCK) ends the wait without the turn: OUT_FAILED, with that errno in
  // error(). Another process held the turn, so the update may not go on alone.
  Outcome wait();
  // The errno of the try that made wait fail.
  int error() const { return error_; }

 private:
  int locked_ = -1;  // the descriptor locked, or to be locked
  Fd writer_;        // the file opened for writing, where the lock needs it
  int error_ = 0;    // why wait failed
};

#endif
