// SPDX-License-Identifier: MIT
// How updates of one profile file take turns; private to ini_subs2.
//
// On one machine a turn is an exclusive lock of the kernel's on a file (Turn), held from the
// moment it is taken until the turn is let go. Such a lock reaches the processes of one machine
// only, and on a FUSE mount those of one mount. On NFS, where the kernel locks only a
// descriptor open for writing, the file is opened for writing too, where the process may write
// it. Where no lock can be had, there is no turn to wait for.
//
// In a folder that other machines may share (any file system but the local disks' own), the
// turn is also a folder beside the file, NAME.iniLOCK (SharedTurn), which the server makes for
// one client only where several ask at once: an exclusive create of a file is not carried out
// so by every client (smbnetfs). Its one file, kFolderFile, holds "HOST PID DEVICE": the
// machine, the process and the folder's device as its holder sees it. A turn of an earlier form
// is a file that holds the record itself, and is read the same way. Only its holder removes
// the turn, when it ends, and an ending signal removes it too. A leftover of a holder that died
// is removed by the next update of the same mount on the same machine, which can tell that the
// holder is gone. One of another machine or mount cannot be told from a live turn: it is waited
// for, and after kTurnWaitSeconds of the same holder the update gives up and says which name to
// remove. A turn without a record, whose holder died before it could write one, is removed
// after kTurnWaitSeconds.
#ifndef KESTROVE_TURNS_H
#define KESTROVE_TURNS_H

#include <limits.h>
#include <sys/stat.h>

#include "owned_names.h"
#include "profile_fd.h"

// What trying a turn came to.
enum TurnTry {
  TURN_TAKEN,  // the turn is this process's
  TURN_BUSY,   // another process holds it
  TURN_NONE    // no turn can be had here: the update goes on alone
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
  // signal has come during the update (signal_ended_update), whichever is first.
  void wait();

 private:
  int locked_ = -1;  // the descriptor locked, or to be locked
  Fd writer_;        // the file opened for writing, where the lock needs it
};

// How long an update waits for the same holder of a shared turn before it gives up.
constexpr int kTurnWaitSeconds = 30;

// The suffix of a shared turn's name.
extern const char kTurnSuffix[];

// Whether an exclusive create (O_CREAT|O_EXCL), a link or a mkdir of name in the folder dir,
// which failed with err, failed because the name is taken: EEXIST, or another error while
// something stands at the name, as an SFTP server answers a create that meets a name made a
// moment before (sshfs says EPERM).
bool name_was_taken(int err, int dir, const char* name);

// Whether the folder open in dir lies on a file system that other machines may share: all but
// the local disks' own and memory's.
bool may_be_shared(int dir);

// What waiting for a shared turn came to.
enum TurnWait {
  TURN_WAIT_TAKEN,        // the turn is this process's, or none can be had here
  TURN_WAIT_GAVE_UP,      // the same holder kept it for kTurnWaitSeconds: holder() says who
  TURN_WAIT_INTERRUPTED,  // an ending signal came
};

// The turn of this process at one file among machines that share its folder. The turn's name
// is removed when the object goes.
class SharedTurn {
 public:
  SharedTurn() = default;
  // Removes the turn's name, trying again for a while where the server calls it busy.
  ~SharedTurn();
  SharedTurn(const SharedTurn&) = delete;
  SharedTurn& operator=(const SharedTurn&) = delete;

  // Tries to take the turn named name (the file's name followed by kTurnSuffix) in the folder
  // dir, without waiting; a leftover of a holder known to have died is removed first.
  TurnTry try_take(int dir, const char* name);
  // Waits for the turn that try_take found busy.
  TurnWait wait(int dir, const char* name);
  // The holder that wait gave up on, as its name says: "HOST PID DEVICE", or "nobody known".
  const char* holder() const { return holder_; }

 private:
  bool clear_if_dead(int dir, const char* name);

  Fd record_;  // the turn's file while its record is written; goes after owned_
  OwnedName owned_;
  char holder_[96] = "";  // the holder last read
  dev_t holder_dev_ = 0;  // the device and inode of its turn name
  ino_t holder_ino_ = 0;
};

#endif
