// SPDX-License-Identifier: MIT
// The door of an update of a profile file: it finds the file as the kernel opens it, holds it
// by its turn, lets new_file.h put the new bytes in its place, tries again where another
// process changed the name meanwhile, and prints the one error line of an update that fails.
#include "ini_subs2_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "new_file.h"
#include "owned_names.h"
#include "profile_place.h"

namespace {
// Which of its waits an update has announced, each once: for the file's lock (and, in a
// creation, its temporary name's), and for the shared turn.
struct WaitsSaid {
  bool lock = false;
  bool turn = false;
};

// What the update has learnt of the file system of the file's folder, across its attempts: the
// first attempt that opens the folder learns it from the folder's type (offers_of), and each
// later one starts from what the earlier ones learnt, the answers of their ways included, for
// as long as the folder is on the same device. A link that now leads to a folder on another
// device has it learnt anew there.
struct KnownOffers {
  bool learnt = false;  // offers holds what was learnt of the folder on the device dev
  bool taken = false;   // the attempt under way took offers into its ProfileFile
  dev_t dev = 0;
  FsOffers offers;
};
}  // namespace

// Gives p, whose folder is open, what the update knows of its file system, learning it where
// the update knows nothing yet of the folder's device.
static void take_offers(ProfileFile* p, KnownOffers* known) {
  struct stat dir;
  const bool dev_known = fstat(p->dir.get(), &dir) == 0;
  if (!known->learnt || !dev_known || dir.st_dev != known->dev) {
    known->offers = offers_of(p->dir.get());
    known->learnt = dev_known;
    known->dev = dev_known ? dir.st_dev : 0;
  }
  p->offers = known->offers;
  known->taken = true;
}

// Prints what the update says of a name that leads to no file it could create or replace: a
// link that leads nowhere, or to a file without a name. Returns OUT_FAILED.
static Outcome leads_nowhere(UpdateFailure* failure, const char* file_name) {
  say_creating(file_name);
  keep_failure(failure, CANNOT_OPEN, file_name, "", 0);
  return OUT_FAILED;
}

// Prepares p for the creation of file_name, which does not open for want of a file.
static Outcome find_missing(const char* file_name, ProfileFile* p, KnownOffers* known,
                            WaitsSaid* said) {
  p->name = file_name;
  int err = set_path(p, file_name);
  if (err != 0) return fail(*p, CANNOT_READ, file_name, "", err);
  if (!temp_name_fits(*p)) return fail(*p, NAME_TOO_LONG, file_name, "", ENAMETOOLONG);
  size_t len = std::strlen(p->path);
  // A name that ends in "/" names a folder, which is never created: the creation fails.
  if (len > 0 && p->path[len - 1] == '/') return OUT_GONE;
  err = open_parent(p);
  if (err == ENOENT) return OUT_GONE;  // the creation finds no folder to work in
  if (err != 0) return fail(*p, CANNOT_READ, file_name, "", err);
  struct stat st;
  const bool present = fstatat(p->dir.get(), p->base, &st, AT_SYMLINK_NOFOLLOW) == 0;
  // A link that leads nowhere is never replaced, nor followed to create a file.
  if (present && S_ISLNK(st.st_mode)) return leads_nowhere(p->failure, file_name);
  take_offers(p, known);
  // On a local disk any other file came meanwhile, and is opened anew.
  if (!p->offers.shared) return present ? OUT_MOVED : OUT_GONE;
  // Through a client of a shared folder the name may be missing for a moment while another
  // machine's rename replaces the file, and a FUSE client may fail the open of the file that it
  // still shows under the name (ENOENT) until that rename is done: the file is missing only
  // where the name is still missing once the turn is this update's, and no other update renames
  // meanwhile; where it is there, it is opened in the turn and rewritten.
  if (take_shared_turn(p, &said->turn) != OUT_DONE) return OUT_FAILED;
  Outcome step = reopen_in_turn(p);
  return step == OUT_MOVED && !name_present(*p) ? OUT_GONE : step;
}

// One attempt to open the file that the kernel opens for file_name, find where it lives, and
// hold it: by the kernel's lock on this machine, or by the shared turn where other machines may
// share its folder.
static Outcome open_once(const char* file_name, ProfileFile* p, KnownOffers* known,
                         WaitsSaid* said) {
  p->st = {};
  int err = 0;
  Outcome opened = open_profile_file_at(AT_FDCWD, file_name, 0, &p->stale, &p->fd, &p->st, &err);
  // A name that the server calls stale is looked up again.
  while (opened == OUT_FAILED && err == ESTALE && p->stale.take())
    opened = open_profile_file_at(AT_FDCWD, file_name, 0, &p->stale, &p->fd, &p->st, &err);
  if (opened == OUT_NOT_REGULAR)
    return fail_because(*p, CANNOT_READ, file_name, REASON_NOT_REGULAR);
  if (opened == OUT_FAILED) {
    if (err == ENOENT) return find_missing(file_name, p, known, said);
    return fail(*p, CANNOT_READ, file_name, "", err);
  }
  // A directory fails as its reading would, before anything is made beside or in it.
  if (S_ISDIR(p->st.st_mode)) return fail(*p, CANNOT_READ, file_name, "", EISDIR);
  const Outcome found = locate(file_name, p->fd.get(), p->st, p);
  if (found != OUT_DONE) return found;
  if (!temp_name_fits(*p)) return fail(*p, NAME_TOO_LONG, p->name, "", ENAMETOOLONG);
  take_offers(p, known);
  if (p->offers.shared) {
    // Where other machines may share the folder, their turn decides, and the file is not held
    // open meanwhile: a server (SMB) refuses to replace a file that another client holds open.
    p->fd.reset(-1);
    if (take_shared_turn(p, &said->turn) != OUT_DONE) return OUT_FAILED;
    return reopen_in_turn(p);
  }
  // Where the file system refuses the lock there is no turn to wait for; the name is checked
  // all the same.
  bool waited = false;
  const Outcome locked = lock_file(&p->turn, p->fd.get(), p->name, "", &said->lock, &waited);
  if (signal_ended_update()) return interrupted(*p, p->name);
  if (locked == OUT_FAILED) return fail(*p, CANNOT_TAKE_TURN, p->name, "", p->turn.error());
  if (!name_holds(*p, p->base, p->st)) return OUT_MOVED;
  if (!waited) return OUT_HELD;
  // A file written in place while the update waited (a creation on a file system without hard
  // links) is opened anew: some such file systems cannot read through the earlier descriptor
  // what was written through another.
  struct stat now;
  if (fstat(p->fd.get(), &now) != 0) return fail(*p, CANNOT_READ, p->name, "", errno);
  if (now.st_size != p->st.st_size || now.st_mtim.tv_sec != p->st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != p->st.st_mtim.tv_nsec)
    return OUT_MOVED;
  return OUT_HELD;
}

// How often in a row one file may be found where no name holds it before the update gives up:
// a file replaced or moved by others is found anew at the next attempt, while one that has no
// name, or a path that the kernel cannot name, is never found.
constexpr int kNameChangesOfOneFile = 8;

// How often in one update another process may create the missing file first before the update
// gives up: the update then updates that file, and finds it missing again only where others
// remove each file as soon as they make it.
constexpr int kCreationsByOthers = 8;

// One attempt of the update: it opens and holds the file, and has it rewritten, or created where
// it is missing. Its ProfileFile, with every descriptor, lock and turn of the attempt, ends with
// it; what the attempt learnt of the file system goes to known, its failure to failure, and the
// status of the file that it found to *found. Returns OUT_DONE, OUT_FAILED, OUT_TAKEN_BY_OTHER,
// or OUT_MOVED where the name is to be opened anew.
static Outcome attempt(const char* file_name, WriteNewBytes write, const void* context,
                       KnownOffers* known, WaitsSaid* said, UpdateFailure* failure,
                       struct stat* found) {
  // The lock is held until the new bytes have the file's name and the attempt returns.
  ProfileFile p;
  p.failure = failure;
  known->taken = false;
  Outcome step = open_once(file_name, &p, known, said);
  if (step == OUT_HELD) step = rewrite(&p, write, context);
  if (step == OUT_GONE) step = create(&p, write, context, &said->lock);
  // What this attempt's ways learnt of the file system holds in the next.
  if (known->taken) known->offers = p.offers;
  *found = p.st;
  return step;
}

int update_profile(const char* file_name, WriteNewBytes write, const void* context) {
  SignalCleanup cleanup;
  UpdateFailure failure;
  WaitsSaid said;
  KnownOffers known;
  struct stat last = {};
  int changes_of_last = 0;
  int creations_by_others = 0;
  // Each attempt ends the update, or counts against kNameChangesOfOneFile or
  // kCreationsByOthers, or finds another file than the last one, which others replaced. The
  // failure outlives the attempt that made it, and is printed once that attempt is over.
  for (;;) {
    if (signal_ended_update()) {
      keep_reason(&failure, CANNOT_UPDATE, file_name, REASON_INTERRUPTED);
      break;
    }
    struct stat found;
    const Outcome step = attempt(file_name, write, context, &known, &said, &failure, &found);
    if (step == OUT_DONE) return 1;
    if (step == OUT_FAILED) break;
    // Another process created the file first: this call updates that file.
    if (step == OUT_TAKEN_BY_OTHER) {
      if (++creations_by_others < kCreationsByOthers) continue;
      // Every file that others made was gone again when the update opened the name.
      keep_failure(&failure, CANNOT_READ, file_name, "", ENOENT);
      break;
    }
    // The previous holder of the lock replaced the file, or the file moved, or a link took the
    // name: the name is opened and the file locked anew.
    changes_of_last = same_file(found, last) ? changes_of_last + 1 : 1;
    last = found;
    if (changes_of_last < kNameChangesOfOneFile) continue;
    // A link to a file that no longer has a name leads nowhere, as a link to no file does.
    if (found.st_nlink == 0) {
      leads_nowhere(&failure, file_name);
    } else {
      keep_failure(&failure, CANNOT_READ, file_name, "", ENOENT);
    }
    break;
  }
  print_failure(failure);
  return 0;
}
