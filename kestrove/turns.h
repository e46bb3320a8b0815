// SPDX-License-Identifier: MIT
// How updates of one profile file take turns; private to ini_subs2. A turn is an exclusive lock
// of the kernel's on a file, held from the moment it is taken until the turn is let go. The
// lock reaches the processes of one machine (on a FUSE mount, of one mount); on NFS, where the
// kernel locks only a descriptor open for writing, the file is opened for writing too, where
// the process may write it. Where no lock can be had, there is no turn to wait for.
#ifndef KESTROVE_TURNS_H
#define KESTROVE_TURNS_H

#include "profile_fd.h"

// What trying a turn came to.
enum TurnTry {
  TURN_TAKEN,  // the turn is this process's
  TURN_BUSY,   // another process holds it: wait_turn waits for it
  TURN_NONE    // the file system keeps no lock that this process can take: it goes on alone
};

// The turn of this process at one file, let go when the object goes, or when the descriptor
// that was locked closes. Keep it for as long as the turn must last.
class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Tries to take the turn at the file open in fd, without waiting.
  TurnTry try_take(int fd);
  // Waits for the turn that try_take found busy, until it is this process's, or until an ending
  // signal has come during the update (signal_ended_update), whichever is first.
  void wait();

 private:
  int locked_ = -1;  // the descriptor locked, or to be locked
  Fd writer_;        // the file opened for writing, where the lock needs it
};

#endif
