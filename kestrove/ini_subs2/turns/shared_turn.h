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
//
// The states of a SharedTurn, and the calls that move between them; take makes every move but
// the last, and waits in staged (or, where the private name is the turn's own, in none):
//
//          stage: the private name made,     publish: renamed to the turn's name, never
//          its record written                over anything there; the record's file closed
//   none ------------------------------> staged ------------------------------> published
//    ^ ^                                  |  ^ |                                     |
//    | |  a folder that refuses the       |  | | the name taken: what stands there   |
//    | +------- turn's names -------------+  +-+ looked at, a dead holder's turn     |
//    |                                           removed, a live one's waited for    |
//    +------ the record lost in the rename (fusefat) and not written again ----------+
//
// Where the private name is the turn's own (it does not fit, or through rclone's mount), staged
// is the turn held. ~SharedTurn, in any state: a published turn is renamed back to its private
// name, then the name owned is removed; through rclone's mount, a turn's folder that stays
// without its record has it written again and is removed once more (kRcloneRewrites). take
// is legal in none only; a debug build checks it, and names a state by its number: 0 none,
// 1 staged, 2 published.
#ifndef KESTROVE_SHARED_TURN_H
#define KESTROVE_SHARED_TURN_H

#include <limits.h>
#include <sys/stat.h>

#include "fs_offers.h"
#include "outcome.h"
#include "owned_names.h"
#include "profile_fd.h"
#include "turn_record.h"
#include "turns.h"
#include "update_lines.h"

// How long an update waits for the same holder of a shared turn before it gives up, and the
// longest pause between two looks at the turn meanwhile.
constexpr int kTurnWaitSeconds = 30;
constexpr long kTurnPauseCapMs = 200;

// Through rclone's mount, a turn's folder may stay when its removal failed, its record gone: an
// upload that the mount had queued for an earlier record of the name sent the turn's record to
// the server after the turn removed it, and the server refuses to remove a folder that is not
// empty. The record is written again, the update pauses past the mount's delay before it sends a
// file (5 s unless it was mounted otherwise), and the record and the folder are removed again:
// kRcloneRewrites times at most, the pauses from kRcloneFirstPauseMs on, each twice the one
// before, up to kRcloneLastPauseMs.
constexpr int kRcloneRewrites = 3;
constexpr long kRcloneFirstPauseMs = 6000;
constexpr long kRcloneLastPauseMs = 24000;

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
  // whose), or OUT_INTERRUPTED. Where offers is not null, it is what the update has learnt of
  // the folder's file system (fs_offers.h), which the turn believes and adds to: whether the
  // folder is on rclone's mount, and whether a rename that never replaces can be had; it
  // outlives the object. Without it, the turn learns the mount by itself.
  Outcome take(int dir, const char* name, bool* said_wait, void (*announce)(const void*),
               const void* context, FsOffers* offers = nullptr);
  // What stands at the name, as the last look found it, for a line: "has been held by RECORD",
  // "is a symbolic link, not a turn of an update" and the like (update_lines.h), the record
  // escaped and cut (turn_record.h).
  const char* what() const { return what_; }

 private:
  enum State : unsigned char { TURN_NONE, TURN_STAGED, TURN_PUBLISHED };

  // The private name of this process's turn, in private_. Returns false without a holder.
  bool set_private_name(int dir, const char* name, const FsOffers* offers);
  // One try at the turn, without waiting: OUT_DONE, OUT_BUSY, OUT_ALONE or OUT_STRANGER.
  Outcome try_take(int dir, const char* name);
  // Writes this process's record into the new file kFolderFile of the folder folder in dir,
  // and closes it unless keep_open. Returns OUT_DONE, or OUT_FAILED with the errno of the call
  // that failed in err (0 for a record written short).
  Outcome write_record(int dir, const char* folder, bool keep_open, int* err);
  // Closes the record's file, where it is open. Returns OUT_DONE, or OUT_FAILED with the
  // close's errno in err.
  Outcome close_record(int* err);
  // Makes the turn, with its record, at the private name, and moves none to staged; the
  // record's file stays open where keep_open, until the turn is renamed into place. Returns
  // OUT_DONE, or OUT_FAILED with the errno of the call that failed in err (0 where the name
  // could not be owned, or the record was written short), the private name gone.
  Outcome stage(int dir, bool keep_open, int* err);
  // Renames the private name of the staged turn to name without replacing anything there.
  // Returns OUT_DONE, OUT_INTERRUPTED where an ending signal came, OUT_TAKEN_BY_OTHER where
  // something was found at name before a rename that could replace it, or OUT_FAILED with the
  // rename's errno in err.
  Outcome publish(int dir, const char* name, int* err);
  // Looks at what stands at name, says what it is in what_, and removes a leftover of this
  // machine whose holder died: OUT_GONE (nothing), OUT_BUSY (a holder's turn, or a folder that
  // may still become or stop being one) or OUT_STRANGER (something that is no turn).
  Outcome look(int dir, const char* name);
  // Looks into the folder at name, of status st, open in folder_fd, which it may close.
  Outcome look_into(int dir, const char* name, Fd* folder_fd, const struct stat& st);
  void clear_own_leftovers(int dir, const char* name);
  // Removes the turn held through rclone's mount at its own name, writing its record again
  // where the folder stays without it (kRcloneRewrites); what stays is ~SharedTurn's to remove.
  void remove_through_rclone();
  // Sets what_ to the words for sight (update_lines.h), with the len bytes of text shown
  // through printable where the words take a text.
  void describe(TurnSight sight, const char* text, size_t len);

  Fd record_;  // the turn's file while its record is written; goes after owned_
  OwnedName owned_;
  Holder me_ = {};
  FsOffers* offers_ = nullptr;  // the update's table, where take was given it
  int dir_ = -1;                // the folder of the turn, once take was called
  State state_ = TURN_NONE;
  bool keeps_files_ = true;          // a rename of a folder here keeps the files in it
  bool across_mounts_ = false;       // the turn is another mount's, where none holds across
  bool renames_folders_ = true;      // a turn is renamed here (not through rclone's mount)
  char private_[NAME_MAX + 1] = "";  // the private name, or the turn's where it does not fit
  char what_[kPrintedRecordSize + 96] = "";  // what stands at the name
  dev_t seen_dev_ = 0;                       // the device and inode of what stands there
  ino_t seen_ino_ = 0;
};
#endif
