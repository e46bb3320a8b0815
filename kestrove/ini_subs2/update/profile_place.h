// SPDX-License-Identifier: MIT
// Where a profile file lives, and how an update holds it; private to ini_subs2. A profile file
// under update is a folder, opened, and a name in it (ProfileFile), found from the name given as
// the kernel opens it; the update holds it by its turn, and reads it as the server holds it
// where other machines may share the folder.
#ifndef KESTROVE_PROFILE_PLACE_H
#define KESTROVE_PROFILE_PLACE_H

#include <limits.h>
#include <sys/stat.h>

#include "fs_offers.h"
#include "outcome.h"
#include "profile_fd.h"
#include "shared_turn.h"
#include "turns.h"
#include "update_lines.h"

// The suffix of the temporary name through which new bytes replace a profile file.
inline constexpr char kTempSuffix[] = ".iniTEMP";
// The suffix of the name of a profile file's turn among machines that share its folder.
inline constexpr char kTurnSuffix[] = ".iniLOCK";
static_assert(sizeof kTempSuffix == sizeof kTurnSuffix,
              "the turn's name fits where the temporary name does");
static_assert(sizeof kTempSuffix <= kSuffixSize, "a failure keeps the suffix whole");

// A profile file held for an update.
struct ProfileFile {
  const char* name;        // the name in messages: the name given, or the file's path
  char path[PATH_MAX];     // the name split into its folder and its last component
  const char* base;        // the last component, in the folder dir
  Fd dir;                  // the folder that holds the file; -1 when it does not exist
  int dir_sync_error;      // why dir cannot be synced (it opened without read permission), or 0
  Fd fd;                   // the file, open for reading and locked; -1 when it does not exist
  Turn turn;               // the update's turn at the file on this machine
  struct stat st;          // the file's status, when it exists
  FsOffers offers;         // what the folder's file system offers (offers.shared: may be
                           // shared), as this attempt of the update and the earlier ones learnt it
  SharedTurn shared_turn;  // the update's turn among machines that share the folder
  StaleRetries stale;      // the attempt's retries for a file that the server calls stale
  UpdateFailure* failure = nullptr;  // where a step that fails says why: the door's, which
                                     // outlives the attempt
};

// Keeps in p's failure that the update failed to do what, for the file name followed by
// suffix, for the errno err (0: a line without a reason). Returns OUT_FAILED.
Outcome fail(const ProfileFile& p, FailedTo what, const char* name, const char* suffix, int err);
// The same, for a reason of the update's own.
Outcome fail_because(const ProfileFile& p, FailedTo what, const char* name, Reason reason);
// Keeps the failure of an update that an ending signal interrupted, whose names the signal
// removed; the process went on, as a handler of the caller's returned. Returns OUT_FAILED.
Outcome interrupted(const ProfileFile& p, const char* name);

bool same_file(const struct stat& a, const struct stat& b);

// Whether the name in p's folder holds, by itself and not through a link, the file st.
bool name_holds(const ProfileFile& p, const char* name, const struct stat& st);

// Whether something has the profile file's name in its folder, a link included.
bool name_present(const ProfileFile& p);

// Puts in name (NAME_MAX + 1 bytes) a name beside the file in its folder: the last component
// followed by suffix, kTempSuffix or kTurnSuffix. The name was checked to leave room for it.
void name_beside(const ProfileFile& p, const char* suffix, char* name);

// Whether the temporary name, the whole name followed by the whole suffix, fits within the
// limits of a path and of its last component.
bool temp_name_fits(const ProfileFile& p);

// Copies name into p->path, where open_parent splits it. Returns 0 or ENAMETOOLONG.
int set_path(ProfileFile* p, const char* name);

// Splits p->path into its folder, which is opened, for reading where that is allowed so that it
// can be synced, and its last component p->base. Returns 0 or errno.
int open_parent(ProfileFile* p);

// Finds the folder, and the name in it, that hold the file open in fd of status st: the name
// given where it holds that file itself, else the path that the kernel keeps for the
// descriptor (the name given is a link, or the file moved). Returns OUT_DONE; OUT_MOVED where no
// name was found to hold it (it moved, or was replaced and has no name any more); or OUT_FAILED,
// its failure kept in p for file_name: for a link whose file's folder only /proc could tell,
// where /proc is not there, or for the errno of the call that failed.
Outcome locate(const char* file_name, int fd, const struct stat& st, ProfileFile* p);

// Takes the turn at the file open in fd, kept in turn, saying once (for each said_wait) that it
// waits when another process holds it, with the name of the locked file: name followed by
// suffix. Where the file system keeps no lock that the process can take, the file goes without.
// Stops waiting when an ending signal comes (signal_ended_update). Returns OUT_DONE where the
// turn is this process's or the file goes without, OUT_INTERRUPTED where the signal came, or
// OUT_FAILED, with the lock's errno in turn->error(), where the lock failed after another
// process was seen to hold it: such an update may not go on alone. *waited says whether it
// waited, where waited is not null.
Outcome lock_file(Turn* turn, int fd, const char* name, const char* suffix, bool* said_wait,
                  bool* waited = nullptr);

// Takes the update's turn among the machines that may share p's folder, waiting for it, and
// saying so once (for each said_wait) while another has it. Returns OUT_DONE, or OUT_FAILED.
Outcome take_shared_turn(ProfileFile* p, bool* said_wait);

// Opens p's file once more by its name in its folder, now that the shared turn is this
// update's, and works from that: another machine may have replaced the file since its first
// opening, which a file system that numbers files by their names (sshfs) would not show. The
// file's status comes from the server, past what the client keeps, and a file that the server
// calls stale is opened again, as long as p->stale has retries. Returns OUT_HELD, OUT_MOVED
// where no regular file has the name, or OUT_FAILED.
Outcome reopen_in_turn(ProfileFile* p);
// As reopen_in_turn, into held and st rather than p's own, with the retries of stale: for a
// reading of the new bytes that the server called stale.
Outcome open_anew_in_turn(const ProfileFile& p, StaleRetries* stale, Fd* held, struct stat* st);

// Checks that the reading of p's file, open in a shared folder in fd, ended at the size that the
// server gave for it: a client that still keeps an older size ends its reads short, and the new
// bytes would lose the rest. Returns OUT_DONE, or OUT_FAILED.
Outcome check_read_whole(const ProfileFile& p, int fd, off_t size);

// Makes the change of a name in p's folder durable: by a sync of the folder, or where that
// cannot be had (a folder that opened without read permission, say), by a sync of the whole
// file system that holds fd. When neither works, says so: the file holds its new bytes, which
// may not be durable yet.
void sync_directory(const ProfileFile& p, int fd);

#endif
