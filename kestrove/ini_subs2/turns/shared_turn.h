// SPDX-License-Identifier: MIT
// How updates of one profile file take turns among machines that share its folder; private to
// ini_subs2.
//
// In a folder that other machines may share (any file system but the local disks' own), the
// turn is a folder beside the file, NAME.iniLOCK (SharedTurn), which the server lets only one
// client make, or rename into place, where several try at once: an exclusive create of a file is
// not carried out so by every client (smbnetfs). Its one file, kFolderFile, holds the holder's
// record (turn_record.h). A turn appears whole: it is made under a private name,
// NAME.iniLOCK.TAG-PID (TAG the machine's tag, PID the process), its record written, and then
// renamed to NAME.iniLOCK without replacing anything there. Its holder removes the turn when it
// ends, and an ending signal removes it too; another update removes it only as a leftover, below.
//
// The update removes nothing of others but a turn, or a private name, whose holder it knows to
// be dead: one of this machine, PID namespace, boot and mount, whose process is gone. A turn of
// a holder that it cannot know (another machine's, a container's, another mount's) is waited
// for, and after kTurnWaitSeconds of the same holder the update gives up and says which name to
// remove. Anything else at NAME.iniLOCK is never removed, emptied or followed: a file, a link, a
// FIFO or a device stops the update at once, and so does, on a mount of rclone (fs_offers.h),
// the turn of another mount or machine, as rclone's mounts cannot take turns; a folder that is
// no turn of an update's own form is waited for as a holder is, then stops it; the update says
// what stands there and what to do.
#ifndef KESTROVE_SHARED_TURN_H
#define KESTROVE_SHARED_TURN_H

#include <limits.h>
#include <sys/stat.h>

#include "owned_names.h"
#include "profile_fd.h"
#include "turn_record.h"
#include "turns.h"

// How long an update waits for the same holder of a shared turn before it gives up.
constexpr int kTurnWaitSeconds = 30;

// The turn of this process at one file among machines that share its folder. The turn's name,
// or its private name, is removed when the object goes.
class SharedTurn {
 public:
  SharedTurn() = default;
  // Removes the turn's name, trying again for a while where the server calls it busy.
  ~SharedTurn();
  SharedTurn(const SharedTurn&) = delete;
  SharedTurn& operator=(const SharedTurn&) = delete;

  // Takes the turn named name (the file's name followed by kTurnSuffix) in the folder dir, waiting
  // while another holds it: before the first pause announce is called with context, unless
  // *said_wait says that the wait was announced already, and *said_wait becomes true (where
  // said_wait is not null). A leftover of a holder known to have died is removed on the way.
  // Returns OUT_DONE (the turn is this process's), OUT_ALONE (no turn can be had here),
  // OUT_GAVE_UP (the same holder kept it for kTurnWaitSeconds: what() says who), OUT_STRANGER
  // (what stands at the name is no turn, and stays: what() says what), OUT_ACROSS_MOUNTS (a turn
  // of another mount, where turns cannot hold across mounts, as through rclone: what() says
  // whose), or OUT_INTERRUPTED.
  Outcome take(int dir, const char* name, bool* said_wait, void (*announce)(const void*),
               const void* context);
  // What stands at the name, as the last look found it, for a line: "has been held by RECORD",
  // or "is a symbolic link" and the like, the record escaped and cut (turn_record.h).
  const char* what() const { return what_; }

 private:
  // The private name of this process's turn, in private_. Returns false without a holder.
  bool set_private_name(int dir, const char* name);
  // One try at the turn, without waiting: OUT_DONE, OUT_BUSY, OUT_ALONE or OUT_STRANGER.
  Outcome try_take(int dir, const char* name);
  // Writes this process's record into the new file kFolderFile of the folder folder in dir,
  // and closes it unless keep_open. Returns 0 or errno.
  int write_record(int dir, const char* folder, bool keep_open);
  // Closes the record's file, where it is open. Returns 0 or errno.
  int close_record();
  // Makes the turn, with its record, at the private name; the record's file stays open where
  // keep_open, until the turn is renamed into place. Returns 0 or errno.
  int stage(int dir, bool keep_open);
  // Renames the private name to name without replacing anything there. Returns 0 or errno;
  // EINTR where an ending signal came.
  int publish(int dir, const char* name);
  // Looks at what stands at name, says what it is in what_, and removes a leftover of this
  // machine whose holder died: OUT_GONE (nothing), OUT_BUSY (a holder's turn, or a folder that
  // may still become or stop being one) or OUT_STRANGER (something that is no turn).
  Outcome look(int dir, const char* name);
  // Looks into the folder at name, of status st, open in folder_fd, which it may close.
  Outcome look_into(int dir, const char* name, Fd* folder_fd, const struct stat& st);
  void clear_own_leftovers(int dir, const char* name);
  // Sets what_ from the format how, which holds one %s, and the text shown through printable.
  void describe(const char* how, const char* text, size_t len);

  Fd record_;  // the turn's file while its record is written; goes after owned_
  OwnedName owned_;
  Holder me_ = {};
  bool staged_ = false;              // the private name holds this process's turn
  bool published_ = false;           // the turn's name holds it, renamed from the private name
  bool keeps_files_ = true;          // a rename of a folder here keeps the files in it
  bool across_mounts_ = false;       // the turn is another mount's, where none holds across
  bool renames_folders_ = true;      // a turn is renamed here (not through rclone's mount)
  char private_[NAME_MAX + 1] = "";  // the private name, or the turn's where it does not fit
  char what_[kPrintedRecordSize + 96] = "";  // what stands at the name
  dev_t seen_dev_ = 0;                       // the device and inode of what stands there
  ino_t seen_ino_ = 0;
};
#endif
