// SPDX-License-Identifier: MIT
// The names that an update of a profile file makes beside the file, and the signals that end
// the process while it runs; private to ini_subs2. While an update runs, a SIGHUP, SIGINT,
// SIGQUIT or SIGTERM first removes every name that the update owns, each only where it still
// holds the file that the update made there, and then takes its course as it would have without
// the update: a signal that ends the process ends it, a handler of the caller's runs, a signal
// ignored stays ignored. Async-signal-safe where it must be, and without a heap.
//
// The states of an OwnedName, and the calls that move between them:
//
//             take(dir, name, file)
//   none --------------------------> owned(name) --+  hold(file): known by that file too;
//    ^                                 |    ^      |  moved_to(new), rename_to(new): owned(new);
//    |                                 |    +------+  remove that the server calls busy: still
//    |                                 |              owned, for another try
//    +---------------------------------+
//      remove (done, or failed), remove_for_good, give_up
//
// take is legal in none only; hold, moved_to and rename_to in owned only; remove,
// remove_for_good and give_up in either, and do nothing in none. A debug build checks each call,
// and names a state by its number: 0 none, 1 owned.
#ifndef KESTROVE_OWNED_NAMES_H
#define KESTROVE_OWNED_NAMES_H

#include <limits.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>

#include "outcome.h"

class Fd;
struct OwnedSlot;
struct stat;

// While it lives, the ending signals wait, so that their handler never sees the owned names
// halfway through a change.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// While it lives, an ending signal removes the owned names first. One lives for each update.
// Where a handler of the caller's lets the process go on after such a signal, the update must
// stop: its names are gone (signal_ended_update() says so).
class SignalCleanup {
 public:
  SignalCleanup();
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  bool installed_[4] = {};
};

// Whether an ending signal has come since the update's SignalCleanup began: its names were
// removed then, and the update may not give its new bytes the file's name. Read it with the
// ending signals held, right before that step, so that no signal comes between.
bool signal_ended_update();

// The one file that a folder made by an update holds (its turn in a shared folder).
constexpr char kFolderFile[] = "holder";
// The room that folder_file needs.
constexpr size_t kFolderFilePathSize = NAME_MAX + sizeof kFolderFile + 1;

// Puts the path of the one file of the folder name, "NAME/holder", in path, which has
// kFolderFilePathSize bytes, and returns path. Async-signal-safe.
const char* folder_file(const char* name, char* path);

// Whether name in the folder dir holds, by itself and not through a link, the file of device dev
// and inode ino; where st is not null, it gets the status of what stands at the name, if
// anything does. The one test of whether a name still holds a file. Async-signal-safe.
bool name_holds_file(int dir, const char* name, dev_t dev, ino_t ino, struct stat* st = nullptr);

// Whether name in the folder dir is a folder that holds, as its one file kFolderFile, the file of
// device file_dev and inode file_ino; st gets the folder's status. A file system may give a
// folder a new inode number as it renames it (rclone), but not the files in it: such a folder
// is known by its file.
bool folder_holds(int dir, const char* name, dev_t file_dev, ino_t file_ino, struct stat* st);

// Removes name from the folder dir where it still holds, by itself, the file of device dev and
// inode ino; never another file, nor a link. Where that file is a folder made by an update, the
// one file that it holds, kFolderFile, goes first, removed through the folder opened without
// following a link, so that a link put at the name never leads the removal elsewhere.
// Async-signal-safe. Returns OUT_DONE (removed, gone, or holding another file), OUT_BUSY where
// the server refuses it while the file is in use, or OUT_FAILED; for OUT_BUSY and OUT_FAILED,
// err (where it is not null) gets the errno of the removal refused. The server calls a file busy
// (EBUSY) while a client holds it open (SMB); and a folder that still holds a file once its own
// is gone is busy too, whatever the server answers (ENOTEMPTY, EEXIST, fusefat's EPERM): a FUSE
// file system keeps a file removed while a client has it open under a hidden name in its
// folder, until it sees the file closed.
Outcome remove_if_holds(int dir, const char* name, dev_t dev, ino_t ino, int* err = nullptr);

// Removes name as remove_if_holds does, trying again for kBusyRetryMs at most (backoff.h) while
// the server calls the file busy: an SMB server refuses to remove a file that a client holds open,
// and a FUSE client lets the server know that a file closed a moment after the close.
// Async-signal-safe. Returns as remove_if_holds does, for its last try.
Outcome remove_once_free(int dir, const char* name, dev_t dev, ino_t ino, int* err = nullptr);

// A name that the update made for its new bytes. It is removed, where it still holds the file
// made there, on every path out of its owner's scope and by an ending signal, unless the update
// gives it up (once it is the profile file's name, or gone in a rename). An update owns at most
// three names at once.
class OwnedName {
 public:
  OwnedName() = default;
  // Where the server calls the file busy, its descriptor is closed first.
  ~OwnedName();
  OwnedName(const OwnedName&) = delete;
  OwnedName& operator=(const OwnedName&) = delete;

  // Owns name in the folder dir, which holds the file open in file; file outlives the owner.
  // Call it with the ending signals held, right where the name is made. Returns false, owning
  // nothing, when the file's status cannot be had or three names are owned already. A signal
  // that ends the process closes the file before it removes the name. For a folder, made with
  // its one file kFolderFile to come, file is null.
  bool take(int dir, const char* name, Fd* file);
  // From now on the file open in file, or none where file is null, is the one that an ending
  // signal closes before it removes the name, and that the owner closes where the server calls
  // the name busy: the record's file of a folder, while it is written. Call it with the ending
  // signals held, right where the file opens or closes. A folder whose file opens so is known by
  // that file from then on where a rename gives the folder a new number (folder_holds).
  void hold(Fd* file);
  // Removes the name where it still holds the file made there, as remove_if_holds does, and
  // owns nothing. Returns as remove_if_holds does; after OUT_BUSY (a server that refuses to
  // remove a file that a client still has open) the name is still owned, for another try.
  Outcome remove(int* err = nullptr);
  // Removes the name as remove does, trying again for kBusyRetryMs at most while the server
  // calls it busy (it has not yet seen the file closed), and owns nothing, whatever came of it.
  void remove_for_good();
  // Removes the name as remove_for_good does, but owns it still where it stands after all:
  // returns OUT_DONE (gone, and owned no more), or the last try's OUT_BUSY or OUT_FAILED.
  Outcome remove_or_keep();
  // Whether the name owned still holds what the update made there.
  bool holds();
  // The name owned is now name, in the same folder, which a rename gave the file made there.
  // Call it with the ending signals held, right after the rename.
  void moved_to(const char* name);
  // Renames the name owned to name, in the same folder, where it still holds the file made there
  // and nothing has the new name but, for a folder, an empty folder; the new name is owned from
  // then on. Returns whether it was renamed.
  bool rename_to(const char* name);
  // Leaves the name as it is, and owns nothing.
  void give_up();

 private:
  // Removes the name as remove does, and owns it still, whatever came of it.
  Outcome remove_kept(int* err);

  OwnedSlot* slot_ = nullptr;
  Fd* file_ = nullptr;
};

#endif
