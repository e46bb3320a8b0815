// SPDX-License-Identifier: MIT
// How updates of one profile file take turns on one machine; private to ini_subs2.
//
// A turn is an exclusive lock of the kernel's on a file (Turn), held from the moment it is taken
// until the turn is let go. Such a lock reaches the processes of one machine only, and on a FUSE
// mount those of one mount. On NFS, where the kernel locks only a descriptor open for writing,
// the file is opened for writing too, where the process may write it. Where no lock can be had,
// there is no turn to wait for. Among machines that share a folder, updates take turns by
// another means instead (shared_turn.h).
#ifndef KESTROVE_TURNS_H
#define KESTROVE_TURNS_H

#include "profile_fd.h"

// What trying a turn came to.
enum TurnTry {
  TURN_TAKEN,    // the turn is this process's
  TURN_BUSY,     // another process holds it
  TURN_NONE,     // no turn can be had here: the update goes on alone
  TURN_STRANGER  // what stands at the turn's name is no turn, and is never removed
};

// The turn of this process at one file on this machine, let go when the object goes, or when
// the descriptor that was locked closes. Keep it for as long as the turn must last.
class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Tries to take the turn at the file open in fd, without waiting.
  TurnTry try_take(int fd);
  // Waits for the turn that try_take found busy, until it is this process's, or until an ending
  // signal has come during the update (signal_ended_update), whichever is first: the lock is
  // tried again after pauses of up to 50 ms, so that such a signal ends the wait within one.
  void wait();

 private:
  int locked_ = -1;  // the descriptor locked, or to be locked
  Fd writer_;        // the file opened for writing, where the lock needs it
};

#endif
