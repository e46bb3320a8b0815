// SPDX-License-Identifier: MIT
// The ways of an update's new bytes: how each makes their file, fills and syncs it, and gives it
// the profile file's name, for a rewrite and for a creation.
#include "new_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backoff.h"
#include "owned_names.h"
#include "rename_noreplace.h"

// The permission bits of the file that takes a rewrite's new bytes until they are written:
// nobody but the updater can open it before it has the old file's owner and mode.
constexpr mode_t kPrivateMode = 0600;
// The permission bits of a created file, before the umask.
constexpr mode_t kCreatedMode = 0666;

namespace {

// The file of new bytes that a way makes. Its name goes before its lock, and its lock before
// the file closes.
struct NewFile {
  Fd fd;                   // the file, open for reading and writing
  Turn turn;               // its lock, where others wait for it
  OwnedName owned;         // its name, while it is the update's own
  bool said_wait = false;  // whether a wait for a lock at its name was said
};

// Where a way's new bytes come from: the caller's routine, or the file of an earlier way that
// wrote them and could not publish them, which the next way copies.
struct Source {
  WriteNewBytes write;
  const void* context;
  Fd written;  // the earlier way's file, or -1
};

}  // namespace

static Way last_way = WAY_NONE;

Way way_of_last_update() { return last_way; }

// Notes that the new bytes took the file's place by way. Returns OUT_DONE.
static Outcome done_by(Way way) {
  last_way = way;
  return OUT_DONE;
}

// ---- Making the file ----------------------------------------------------------------------

// Opens a file without a name in p's folder, with the permission bits mode (less the umask),
// where the system can make one and give it a name later through /proc. Returns 0, or errno:
// one that says that the file system lacks such files (fs_offers.h) where it cannot.
static int open_nameless(const ProfileFile& p, mode_t mode, Fd* nb) {
  if (!proc_fd_present()) return EOPNOTSUPP;
  nb->reset(openat(p.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  return nb->get() >= 0 ? 0 : errno;
}

// Opens a file without a name for a way that names it by a link, unless the file system is
// known, or found here, to have no such files or no hard links. Returns 0, EOPNOTSUPP where the
// way is ruled out, or another errno.
static int open_nameless_to_link(ProfileFile* p, mode_t mode, Fd* nb) {
  if (p->offers.nameless == KNOWN_NO || p->offers.hard_links == KNOWN_NO) return EOPNOTSUPP;
  const int err = open_nameless(*p, mode, nb);
  return learn(&p->offers.nameless, err, lacks_nameless) ? EOPNOTSUPP : err;
}

// Creates name afresh in p's folder, with the permission bits mode (less the umask), owned by
// owned. Returns 0 or errno.
static int open_named(const ProfileFile& p, const char* name, mode_t mode, Fd* nb,
                      OwnedName* owned) {
  SignalsHeld quiet;
  nb->reset(openat(p.dir.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (nb->get() < 0) return errno;
  return owned->take(p.dir.get(), name, nb) ? 0 : errno;
}

// Gives the file without a name open in nb the name in p's folder, through its entry in /proc;
// never replaces a file there. With owned, the name is owned from the moment it is made.
// Returns 0 or errno.
static int link_nameless(const ProfileFile& p, Fd* nb, const char* name, OwnedName* owned) {
  char fd_path[kProcFdPathSize];
  SignalsHeld quiet;
  if (linkat(AT_FDCWD, proc_fd_path(nb->get(), fd_path), p.dir.get(), name, AT_SYMLINK_FOLLOW) != 0)
    return errno;
  if (owned != nullptr) owned->take(p.dir.get(), name, nb);
  return 0;
}

// Gives the new bytes in fd the old file's owner and group where the process may set them, and
// where they differ from the new file's. Returns 0 or errno.
static int keep_owner(int fd, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return errno;
  if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return 0;
  // A process that may not give a file away may still set a group that it is a member of;
  // where it may do neither, the file is the updater's, with the old file's bits.
  [[maybe_unused]] bool owner_or_group_kept = fchown(fd, old.st_uid, old.st_gid) == 0 ||
                                              fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  return 0;
}

// Gives the new bytes in fd the old file's permission bits where the file system keeps any and
// they differ from the new file's. Returns 0 or errno.
static int keep_mode(int fd, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return errno;
  if ((now.st_mode & 07777) == (old.st_mode & 07777)) return 0;
  if (fchmod(fd, old.st_mode & 07777) == 0 || lacks_modes(errno)) return 0;
  return errno;
}

// The room through which bytes written once are copied to another way's file.
constexpr size_t kCopySize = 8192;

// Copies the whole of the file open in from to fd, at its offset. Returns 0, or the errno of the
// failed write, or of the failed read as a negative number.
static int copy_bytes(int from, int fd) {
  char block[kCopySize];
  for (off_t at = 0;;) {
    ssize_t n = pread(from, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    at += n;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = write(fd, block + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      put += w;
    }
  }
}

// Puts the new bytes in fd: written by the source's routine from p's file, open at its start,
// or copied from the file that an earlier way wrote. Returns what the routine met.
static NewBytesResult put_bytes(const ProfileFile& p, const Source& src, int fd) {
  if (src.written.get() < 0) return src.write(p.fd.get(), fd, src.context);
  // A failed read of the earlier way's file fails the new file's bytes as a write would.
  const int err = copy_bytes(src.written.get(), fd);
  return NewBytesResult{err >= 0 ? err : -err, 0};
}

// Keeps the file open in written, which holds the new bytes of a way that could not publish
// them, in src for the next way to copy. In a folder that other machines may share the file goes
// instead, and the next way writes the bytes again: a FUSE file system (fusefat) can read back
// zeros through the descriptor that just wrote the bytes.
static void keep_written(const ProfileFile& p, Fd* written, Source* src) {
  if (!p.offers.shared) src->written.reset(written->release());
}

// Gives the new bytes written to fd the permission bits of mode_of where that is not null, and
// syncs them. Returns OUT_DONE, or OUT_FAILED for the file named by p's name followed by
// suffix.
static Outcome sync_new_bytes(const ProfileFile& p, int fd, const char* suffix,
                              const struct stat* mode_of) {
  int err = mode_of != nullptr ? keep_mode(fd, *mode_of) : 0;
  if (err != 0) return fail(p, CANNOT_WRITE, p.name, suffix, err);
  if (fsync(fd) != 0) return fail(p, CANNOT_WRITE, p.name, suffix, errno);
  return OUT_DONE;
}

// Puts a created file's new bytes in fd, then syncs them as sync_new_bytes does.
static Outcome write_and_sync(const ProfileFile& p, const Source& src, int fd) {
  NewBytesResult r = put_bytes(p, src, fd);
  if (r.write_error != 0) return fail(p, CANNOT_WRITE, p.name, "", r.write_error);
  if (r.read_error != 0) return fail(p, CANNOT_READ, p.name, "", r.read_error);
  return sync_new_bytes(p, fd, "", nullptr);
}

// Puts the new bytes of the locked file p in fd, which only its owner can open, with p's owner
// and group, then gives them p's mode and syncs them. In a shared folder, a file that the server
// calls stale as it is read is opened by its name again and read anew, and a reading that did
// not reach the server's size fails. Returns OUT_DONE, or OUT_FAILED.
static Outcome fill_new_bytes(ProfileFile* p, const Source& src, int fd) {
  for (int attempt = 1;; ++attempt) {
    if (lseek(p->fd.get(), 0, SEEK_SET) != 0) return fail(*p, CANNOT_READ, p->name, "", errno);
    int err = keep_owner(fd, p->st);
    if (err != 0) return fail(*p, CANNOT_WRITE, p->name, kTempSuffix, err);
    NewBytesResult r = put_bytes(*p, src, fd);
    if (r.write_error != 0) return fail(*p, CANNOT_WRITE, p->name, kTempSuffix, r.write_error);
    if (r.read_error == ESTALE && p->offers.shared && attempt < kStaleAttempts) {
      Outcome again = reopen_in_turn(p);
      if (again == OUT_FAILED) return OUT_FAILED;
      if (again != OUT_HELD) return fail(*p, CANNOT_READ, p->name, "", ESTALE);
      if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return fail(*p, CANNOT_WRITE, p->name, kTempSuffix, errno);
      continue;
    }
    if (r.read_error != 0) return fail(*p, CANNOT_READ, p->name, "", r.read_error);
    if (p->offers.shared && src.written.get() < 0 && check_read_whole(*p) != OUT_DONE)
      return OUT_FAILED;
    return sync_new_bytes(*p, fd, kTempSuffix, &p->st);
  }
}

// Removes what stands at the temporary name tmp of p, never followed: a file only while this
// process holds its lock, once another process (a creator) that holds it lets it go, and only
// where the name still holds it then; a link, a FIFO and the like at once; a folder stays
// (EISDIR). Every process removes a file at that name so, its own included (its owner goes
// before its lock), so that no removal meets a file that another made at the name meanwhile.
// A wait for the lock is said once for each said_wait, naming the file as p's name followed by
// suffix. With while_missing, a file stays where p's name came to hold a file meanwhile: it is
// then its updater's. Returns 0 or errno.
static int clear_temp_name(const ProfileFile& p, const char* tmp, const char* suffix,
                           bool* said_wait, bool while_missing) {
  struct stat st;
  // In a folder that other machines may share, the shared turn keeps every other update of the
  // file out, and a server (SMB) refuses to remove a file that a client holds open: the name is
  // removed without being opened.
  Fd other;
  if (!p.offers.shared) {
    other.reset(openat(p.dir.get(), tmp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (other.get() < 0 && errno == ENOENT) return 0;
  }
  if (other.get() >= 0 && fstat(other.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    Turn turn;
    const Outcome locked = lock_file(&turn, other.get(), p.name, suffix, said_wait);
    if (signal_ended_update()) return EINTR;
    if (locked == OUT_FAILED) return turn.error();
    // The holder of the lock is done with the name once it lets the lock go: its name is gone,
    // or it is a leftover.
    if (!name_holds(p, tmp, st)) return 0;
    if (while_missing && name_present(p)) return 0;
    int err = 0;
    return remove_once_free(p.dir.get(), tmp, st.st_dev, st.st_ino, &err) == OUT_DONE ? 0 : err;
  }
  other.reset(-1);
  if (fstatat(p.dir.get(), tmp, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  int err = 0;
  return remove_once_free(p.dir.get(), tmp, st.st_dev, st.st_ino, &err) == OUT_DONE ? 0 : err;
}

// How often a rewrite takes what stands at the temporary name for a leftover as it names its new
// bytes. Only the holder of the file's lock rewrites through that name, but a creator that found
// the file missing may still make it, until it sees the file and gives the name up.
constexpr int kTempNameTries = 4;

// Makes the temporary name tmp of the locked file p through make, which returns 0 or errno; where
// the name is taken, clears what stands there as a leftover (clear_temp_name, a wait said once
// for said_wait), and makes it again. Returns make's last answer.
template <typename Make>
static int make_temp_name(const ProfileFile& p, const char* tmp, bool* said_wait, Make make) {
  int err = make();
  for (int tries = 1; tries < kTempNameTries && err != 0 && name_was_taken(err, p.dir.get(), tmp);
       ++tries) {
    clear_temp_name(p, tmp, kTempSuffix, said_wait, false);
    if (signal_ended_update()) return EINTR;
    err = make();
  }
  return err;
}

// ---- The ways of a rewrite ----------------------------------------------------------------

// The rewrite's new bytes in a file without a name, linked to the temporary name tmp once
// written and synced. Returns OUT_DONE, OUT_FAILED, or OUT_RULED_OUT where the file system
// rules the way out, the bytes written kept in src for the next way.
static Outcome make_nameless_to_temp(ProfileFile* p, const char* tmp, Source* src, NewFile* nf) {
  int err = open_nameless_to_link(p, kPrivateMode, &nf->fd);
  if (err == EOPNOTSUPP) return OUT_RULED_OUT;
  if (err != 0) return fail(*p, CANNOT_OPEN, p->name, kTempSuffix, 0);
  if (fill_new_bytes(p, *src, nf->fd.get()) != OUT_DONE) return OUT_FAILED;
  err = make_temp_name(*p, tmp, &nf->said_wait,
                       [&] { return link_nameless(*p, &nf->fd, tmp, &nf->owned); });
  if (signal_ended_update()) return interrupted(*p, p->name);
  if (!learn(&p->offers.hard_links, err, lacks_hard_links)) {
    return err == 0 ? OUT_DONE : fail(*p, CANNOT_OPEN, p->name, kTempSuffix, 0);
  }
  keep_written(*p, &nf->fd, src);
  return OUT_RULED_OUT;
}

// The rewrite's new bytes in a file made at the temporary name tmp, locked, so that a creator
// who finds it there waits for the rename instead of taking it for a leftover: only the file's
// owner can open it to hold its lock meanwhile. Returns OUT_DONE or OUT_FAILED.
static Outcome make_temp(ProfileFile* p, const char* tmp, Source* src, NewFile* nf) {
  int err = make_temp_name(*p, tmp, &nf->said_wait,
                           [&] { return open_named(*p, tmp, kPrivateMode, &nf->fd, &nf->owned); });
  if (signal_ended_update()) return interrupted(*p, p->name);
  if (err != 0) return fail(*p, CANNOT_OPEN, p->name, kTempSuffix, 0);
  const Outcome locked = lock_file(&nf->turn, nf->fd.get(), p->name, kTempSuffix, &nf->said_wait);
  if (signal_ended_update()) return interrupted(*p, p->name);
  if (locked == OUT_FAILED)
    return fail(*p, CANNOT_TAKE_TURN, p->name, kTempSuffix, nf->turn.error());
  return fill_new_bytes(p, *src, nf->fd.get());
}

namespace {
// A way of a rewrite: the routine that makes its file at the temporary name.
struct RewriteWay {
  Way way;
  Outcome (*make)(ProfileFile* p, const char* tmp, Source* src, NewFile* nf);
};
}  // namespace

static const RewriteWay kRewriteWays[] = {
    {WAY_NAMELESS_TO_TEMP, make_nameless_to_temp},
    {WAY_TEMP, make_temp},
};

// How long a rename over a file that the server says is busy (a reader of another client has it
// open) is tried again before it fails.
constexpr long kBusyWaitMs = 10000;

// Renames the temporary name tmp, owned by owned, over p's name, unless an ending signal came
// during the update. Returns 0, EINTR for the signal, or the errno of the rename.
static int rename_once(const ProfileFile& p, const char* tmp, OwnedName* owned) {
  // No signal comes between the check and the rename.
  SignalsHeld quiet;
  if (signal_ended_update()) return EINTR;
  if (renameat(p.dir.get(), tmp, p.dir.get(), p.base) != 0) return errno;
  // The temporary name is gone; were it made again, it would be another update's.
  owned->give_up();
  return 0;
}

// Renames tmp over p's name as rename_once does; where the file is busy, tries again for
// kBusyWaitMs, saying so once.
static int rename_into_place(const ProfileFile& p, const char* tmp, OwnedName* owned) {
  Backoff busy(200, kBusyWaitMs);
  for (;;) {
    int err = rename_once(p, tmp, owned);
    if (!says_busy(err)) return err;
    if (busy.waited_ms() == 0) say_waiting_for_busy_file(p.name);
    if (!busy.pause()) return err;
  }
}

// Whether the rename of the new bytes, of status st, from tmp to p's name was kept all the same on
// a mount of rclone, which may show the name under the number of the file replaced while another
// process holds that open: the temporary name is gone, and the name holds as many bytes.
static bool kept_through_rclone(const ProfileFile& p, const char* tmp, const struct stat& st) {
  struct stat now;
  return p.offers.rclone && fstatat(p.dir.get(), tmp, &now, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT && fstatat(p.dir.get(), p.base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && now.st_size == st.st_size;
}

// Renames the new bytes' file nf, at the temporary name tmp, over the locked file p. Returns
// OUT_DONE or OUT_FAILED.
static Outcome rename_over(ProfileFile* p, const char* tmp, NewFile* nf, const struct stat& st) {
  int sync_fd = p->fd.get();
  bool renamed = false;
  if (p->offers.shared) {
    // A server that shares the folder (SMB) refuses to replace a file that a client holds
    // open; the shared turn keeps others out meanwhile.
    p->fd.reset(-1);
    sync_fd = p->dir.get();
    // Through rclone's mount, which sends a file to its server as it closes and can lose a
    // rename that follows the close, the new bytes are renamed while still open. Elsewhere they
    // are closed first: an SMB client (smbnetfs) replaces a name by removing the file there and
    // then renaming, and a server that then refuses to rename the open file leaves no file at
    // the name until the update tries again.
    if (p->offers.rclone) {
      int err = rename_once(*p, tmp, &nf->owned);
      if (err == EINTR) return interrupted(*p, p->name);
      if (err != 0 && !says_busy(err)) return fail(*p, CANNOT_REPLACE, p->name, "", err);
      renamed = err == 0;
    }
  }
  int err = nf->fd.close_checked();
  if (err != 0) return fail(*p, CANNOT_WRITE, p->name, renamed ? "" : kTempSuffix, err);
  if (!renamed) {
    err = rename_into_place(*p, tmp, &nf->owned);
    if (err == EINTR) return interrupted(*p, p->name);
    if (err != 0) return fail(*p, CANNOT_REPLACE, p->name, "", err);
  }
  // A file system that shares the folder may answer a rename that it did not keep: the name is
  // checked to hold the new bytes, which are removed where they are still beside it.
  if (p->offers.shared && !name_holds(*p, p->base, st) && !kept_through_rclone(*p, tmp, st)) {
    remove_if_holds(p->dir.get(), tmp, st.st_dev, st.st_ino);
    return fail_because(*p, CANNOT_REPLACE, p->name, REASON_RENAME_LOST);
  }
  sync_directory(*p, sync_fd);
  return OUT_DONE;
}

Outcome rewrite(ProfileFile* p, WriteNewBytes write, const void* context) {
  char tmp[NAME_MAX + 1];
  name_beside(*p, kTempSuffix, tmp);
  // Only the holder of the lock rewrites through the temporary name, so whatever stands there is
  // a leftover of an update that died, or the name of a creator that found the file missing and
  // gives it up once it sees the file, under its lock: a file or a link is removed, never
  // followed. A folder there stays and stops the update before anything is written.
  NewFile nf;
  clear_temp_name(*p, tmp, kTempSuffix, &nf.said_wait, false);
  if (signal_ended_update()) return interrupted(*p, p->name);
  struct stat st;
  if (fstatat(p->dir.get(), tmp, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(*p, CANNOT_OPEN, p->name, kTempSuffix, 0);
  Source src{write, context, Fd()};
  Way way = WAY_NONE;
  for (const RewriteWay& w : kRewriteWays) {
    Outcome made = w.make(p, tmp, &src, &nf);
    if (made == OUT_FAILED) return OUT_FAILED;
    if (made == OUT_DONE) {
      way = w.way;
      break;
    }
  }
  // The bytes put at the file's name are this update's own: the temporary name still holds
  // them, checked while they are open, so that a file system that numbers its files anew
  // cannot mislead the check.
  {
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(*p, p->name);
    if (fstat(nf.fd.get(), &st) != 0 || !name_holds(*p, tmp, st))
      return fail(*p, CANNOT_REPLACE, p->name, "", ESTALE);
  }
  if (rename_over(p, tmp, &nf, st) != OUT_DONE) return OUT_FAILED;
  return done_by(way);
}

// ---- The ways of a creation ---------------------------------------------------------------

// What a creation does when it finds the name taken: it updates the file that now has the name,
// unless the name is a link that leads nowhere, which is never replaced or followed.
static Outcome name_taken(const ProfileFile& p) {
  struct stat st;
  if (fstatat(p.dir.get(), p.base, &st, 0) != 0 && errno == ENOENT)
    return fail(p, CANNOT_OPEN, p.name, "", 0);
  return OUT_TAKEN_BY_OTHER;
}

// Creates p through a file without a name, linked to the name when written and synced. Returns
// OUT_RULED_OUT where the file system rules the way out, any bytes written kept in src.
static Outcome create_nameless(ProfileFile* p, Source* src) {
  Fd nb;
  int err = open_nameless_to_link(p, kCreatedMode, &nb);
  if (err == EOPNOTSUPP) return OUT_RULED_OUT;
  if (err != 0) return fail(*p, CANNOT_OPEN, p->name, "", 0);
  if (write_and_sync(*p, *src, nb.get()) != OUT_DONE) return OUT_FAILED;
  {
    // No signal comes between the check and the link.
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(*p, p->name);
    err = link_nameless(*p, &nb, p->base, nullptr);
  }
  if (err != 0 && name_was_taken(err, p->dir.get(), p->base)) return name_taken(*p);
  if (learn(&p->offers.hard_links, err, lacks_hard_links)) {
    keep_written(*p, &nb, src);
    return OUT_RULED_OUT;
  }
  if (err != 0) return fail(*p, CANNOT_OPEN, p->name, "", 0);
  sync_directory(*p, nb.get());
  err = nb.close_checked();
  return err == 0 ? done_by(WAY_NAMELESS_LINKED) : fail(*p, CANNOT_WRITE, p->name, "", err);
}

// Claims the temporary name of the missing file p for its new bytes: creates a file there and
// locks it, waiting for another creator of the same file. Returns OUT_DONE with the file made in
// nf, OUT_TAKEN_BY_OTHER when the file appeared meanwhile, or OUT_FAILED.
static Outcome claim_temp_name(const ProfileFile& p, const char* tmp, NewFile* nf,
                               bool* said_wait) {
  for (;;) {
    // Whatever stands at the temporary name while the file exists is an updater's.
    if (name_present(p)) return OUT_TAKEN_BY_OTHER;
    int err = open_named(p, tmp, kCreatedMode, &nf->fd, &nf->owned);
    if (err == 0) {
      const Outcome locked = lock_file(&nf->turn, nf->fd.get(), p.name, "", said_wait);
      if (signal_ended_update()) return interrupted(p, p.name);
      if (locked == OUT_FAILED) return fail(p, CANNOT_TAKE_TURN, p.name, "", nf->turn.error());
      struct stat st;
      if (fstat(nf->fd.get(), &st) == 0 && name_holds(p, tmp, st))
        return name_present(p) ? OUT_TAKEN_BY_OTHER : OUT_DONE;
      // Another creator took it for a leftover: the name is not this one's any more.
      nf->owned.give_up();
      continue;
    }
    if (!name_was_taken(err, p.dir.get(), tmp)) return fail(p, CANNOT_OPEN, p.name, "", 0);
    err = clear_temp_name(p, tmp, "", said_wait, true);
    if (signal_ended_update()) return interrupted(p, p.name);
    if (err != 0) return fail(p, CANNOT_OPEN, p.name, "", 0);
  }
}

// Gives the file at the temporary name tmp the missing file p's name by a link. Returns 0 or
// errno.
static int link_temp(ProfileFile* p, const char* tmp, NewFile*) {
  if (p->offers.hard_links == KNOWN_NO) return EPERM;
  int err = linkat(p->dir.get(), tmp, p->dir.get(), p->base, 0) == 0 ? 0 : errno;
  learn(&p->offers.hard_links, err, lacks_hard_links);
  return err;
}

// Gives the file at the temporary name tmp the missing file p's name by a rename that never
// replaces. Returns 0 or errno.
static int rename_temp(ProfileFile* p, const char* tmp, NewFile* nf) {
  if (p->offers.rename_flags == KNOWN_NO) return EINVAL;
  int err = rename_noreplace(p->dir.get(), tmp, p->dir.get(), p->base) == 0 ? 0 : errno;
  if (err == 0) nf->owned.give_up();
  learn(&p->offers.rename_flags, err, lacks_rename_flags);
  return err;
}

namespace {
// A way of a creation through the temporary name: the step that names the file made there.
struct TempWay {
  Way way;
  int (*publish)(ProfileFile* p, const char* tmp, NewFile* nf);
  Known FsOffers::*needs;
};
}  // namespace

static const TempWay kTempWays[] = {
    {WAY_TEMP_LINKED, link_temp, &FsOffers::hard_links},
    {WAY_TEMP_RENAMED, rename_temp, &FsOffers::rename_flags},
};

// Creates p under its own name, claimed empty and locked, with the new bytes of src. Readers may
// find the file empty until it is written. The bytes are not copied from the file made at the
// temporary name: a FUSE file system (fusefat) can read back zeros where bytes were just written
// through the mount, and a creation's first lines read no old file.
static Outcome create_in_place(ProfileFile* p, Source* src, bool* said_wait) {
  NewFile n;
  int err = open_named(*p, p->base, kCreatedMode, &n.fd, &n.owned);
  if (err != 0 && name_was_taken(err, p->dir.get(), p->base)) return name_taken(*p);
  if (err != 0) return fail(*p, CANNOT_OPEN, p->name, "", 0);
  const Outcome locked = lock_file(&n.turn, n.fd.get(), p->name, "", said_wait);
  if (signal_ended_update()) return interrupted(*p, p->name);
  if (locked == OUT_FAILED) return fail(*p, CANNOT_TAKE_TURN, p->name, "", n.turn.error());
  struct stat st;
  if (fstat(n.fd.get(), &st) != 0 || !name_holds(*p, p->base, st)) {
    // An update found the empty file first and replaced it: this one updates that file.
    n.owned.give_up();
    return OUT_TAKEN_BY_OTHER;
  }
  if (write_and_sync(*p, *src, n.fd.get()) != OUT_DONE) return OUT_FAILED;
  {
    // No signal comes between the check and the moment the name is the file's for good.
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(*p, p->name);
    n.owned.give_up();
  }
  sync_directory(*p, n.fd.get());
  err = n.fd.close_checked();
  return err == 0 ? done_by(WAY_IN_PLACE) : fail(*p, CANNOT_WRITE, p->name, "", err);
}

// Creates p through its temporary name, claimed under a lock: the new bytes are written and
// synced there, then get the file's name by the first of kTempWays that the file system allows,
// else in place.
static Outcome create_through_temp(ProfileFile* p, Source* src, bool* said_wait) {
  char tmp[NAME_MAX + 1];
  name_beside(*p, kTempSuffix, tmp);
  NewFile t;
  Outcome claim = claim_temp_name(*p, tmp, &t, said_wait);
  if (claim != OUT_DONE) return claim;
  if (write_and_sync(*p, *src, t.fd.get()) != OUT_DONE) return OUT_FAILED;
  for (const TempWay& w : kTempWays) {
    int err = 0;
    {
      // No signal comes between the check and the step that names the file.
      SignalsHeld quiet;
      if (signal_ended_update()) return interrupted(*p, p->name);
      err = w.publish(p, tmp, &t);
    }
    if (err != 0 && name_was_taken(err, p->dir.get(), p->base)) return name_taken(*p);
    if (err != 0 && p->offers.*w.needs == KNOWN_NO) continue;
    if (err != 0) return fail(*p, CANNOT_OPEN, p->name, "", 0);
    // The temporary name goes while the file is still locked: once the lock is let go, an
    // updater of the new file may make that name its own. A server that refuses to remove an
    // open file gets it closed first, as the owner goes; the shared turn keeps others out.
    t.owned.remove();
    sync_directory(*p, t.fd.get());
    err = t.fd.close_checked();
    return err == 0 ? done_by(w.way) : fail(*p, CANNOT_WRITE, p->name, "", err);
  }
  // The temporary name goes first, while its file is still locked: an updater of the file made
  // in place may wait for that lock before it makes the name its own, and this creation may
  // wait for that updater's lock on the file. A server that refuses to remove an open file gets
  // it closed first; the shared turn keeps other creators out meanwhile.
  if (p->offers.shared) t.fd.reset(-1);
  t.owned.remove_for_good();
  return create_in_place(p, src, said_wait);
}

Outcome create(ProfileFile* p, WriteNewBytes write, const void* context, bool* said_wait) {
  say_creating(p->name);
  if (p->dir.get() < 0) return fail(*p, CANNOT_OPEN, p->name, "", 0);
  Source src{write, context, Fd()};
  Outcome step = create_nameless(p, &src);
  if (step != OUT_RULED_OUT) return step;
  return create_through_temp(p, &src, said_wait);
}
