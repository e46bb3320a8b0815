// SPDX-License-Identifier: MIT
// The ways of an update's new bytes: how each makes their file, fills and syncs it, and gives it
// the profile file's name, for a rewrite and for a creation.
#include "new_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "backoff.h"
#include "ini_subs2_lines.h"
#include "rename_noreplace.h"
#include "state_check.h"

// The permission bits of the file that takes a rewrite's new bytes until they are written:
// nobody but the updater can open it before it has the old file's owner and mode.
constexpr mode_t kPrivateMode = 0600;
// The permission bits of a created file, before the umask.
constexpr mode_t kCreatedMode = 0666;

// ---- A file of new bytes ------------------------------------------------------------------

// The state as a member of a set of states, legal in move.
static constexpr unsigned bit(NewFile::State state) { return 1U << state; }

// Moves to the state to by call, which the states of legal (bits) allow.
void NewFile::move([[maybe_unused]] unsigned legal, State to, [[maybe_unused]] const char* call) {
  STATE_CHECK(((legal >> state_) & 1U) != 0, "NewFile", call, state_);
  state_ = to;
}

void NewFile::made() { move(bit(NONE), MADE, "made"); }
void NewFile::lost() { move(bit(MADE), NONE, "lost"); }
void NewFile::written() { move(bit(MADE), WRITTEN, "written"); }
void NewFile::synced() { move(bit(WRITTEN), SYNCED, "synced"); }
void NewFile::published() { move(bit(SYNCED), PUBLISHED, "published"); }
void NewFile::kept() { move(bit(SYNCED), KEPT, "kept"); }
void NewFile::gone() { move(bit(SYNCED), GONE, "gone"); }

int NewFile::bytes() const {
  STATE_CHECK(state_ == KEPT, "NewFile", "bytes", state_);
  return fd.get();
}

namespace {

// Where a way's new bytes come from: the caller's routine, which reads the old file, or the file
// of an earlier way that wrote them and could not publish them, which the next way copies.
struct Source {
  Source(WriteNewBytes w, const void* c, int fd, const struct stat& st)
      : write(w), context(c), old_fd(fd), old_st(st) {}
  WriteNewBytes write;
  const void* context;
  int old_fd;                        // the old file as the door holds it; -1 in a creation
  struct stat old_st;                // the status of the old file that is read
  Fd old_again;                      // the old file opened anew where the server called the
                                     // first stale as it was read, or -1
  const NewFile* written = nullptr;  // the earlier way's file, kept, or null
  // The old file that the routine reads.
  int old() const { return old_again.get() >= 0 ? old_again.get() : old_fd; }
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

// Opens a file without a name in p's folder for nf, with the permission bits mode (less the
// umask), for a way that names it later by a link through /proc, unless the file system is known
// to have no such files or no hard links, or /proc is not there to name it. Returns OUT_DONE;
// OUT_RULED_OUT where the way is ruled out, known so or found here; or OUT_FAILED, for the file
// named by p's name followed by suffix.
static Outcome open_nameless_to_link(ProfileFile* p, mode_t mode, const char* suffix, NewFile* nf) {
  if (p->offers.nameless == KNOWN_NO || p->offers.hard_links == KNOWN_NO || !proc_fd_present())
    return OUT_RULED_OUT;
  nf->fd.reset(openat(p->dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  const int err = nf->fd.get() >= 0 ? 0 : errno;
  if (learn(&p->offers.nameless, err, lacks_nameless)) return OUT_RULED_OUT;
  if (err != 0) return fail(*p, CANNOT_OPEN, p->name, suffix, 0);
  nf->made();
  return OUT_DONE;
}

// Creates name afresh in p's folder for nf, with the permission bits mode (less the umask), and
// owns it. Returns OUT_DONE; OUT_TAKEN_BY_OTHER where something stands at the name; or
// OUT_FAILED, for the file named by p's name followed by suffix.
static Outcome open_named(const ProfileFile& p, const char* name, mode_t mode, const char* suffix,
                          NewFile* nf) {
  SignalsHeld quiet;
  nf->fd.reset(openat(p.dir.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (nf->fd.get() < 0) {
    const int err = errno;
    return name_was_taken(err, p.dir.get(), name) ? OUT_TAKEN_BY_OTHER
                                                  : fail(p, CANNOT_OPEN, p.name, suffix, 0);
  }
  // Where no owner can be had (the file's status cannot be had), the file made stands at the
  // name as another process's would.
  if (!nf->owned.take(p.dir.get(), name, &nf->fd)) {
    nf->fd.reset(-1);
    return OUT_TAKEN_BY_OTHER;
  }
  nf->made();
  return OUT_DONE;
}

// What a step that names the new bytes (a link, a rename that never replaces) came to, which
// failed with err as it made name in p's folder: OUT_TAKEN_BY_OTHER where something stands at the
// name; OUT_RULED_OUT where err says that the file system lacks property, learnt so; else
// OUT_FAILED, for the file named by p's name followed by suffix.
static Outcome naming_failed(ProfileFile* p, int err, const char* name, const char* suffix,
                             Known* property, bool (*lacks)(int)) {
  if (name_was_taken(err, p->dir.get(), name)) return OUT_TAKEN_BY_OTHER;
  if (learn(property, err, lacks)) return OUT_RULED_OUT;
  return fail(*p, CANNOT_OPEN, p->name, suffix, 0);
}

// Gives the synced file without a name nf the name in p's folder, through its entry in /proc;
// never replaces a file there. With own, the name is owned from the moment it is made. Returns
// OUT_DONE, or as naming_failed.
static Outcome link_nameless(ProfileFile* p, NewFile* nf, const char* name, const char* suffix,
                             bool own) {
  char fd_path[kProcFdPathSize];
  SignalsHeld quiet;
  if (linkat(AT_FDCWD, proc_fd_path(nf->fd.get(), fd_path), p->dir.get(), name,
             AT_SYMLINK_FOLLOW) != 0)
    return naming_failed(p, errno, name, suffix, &p->offers.hard_links, lacks_hard_links);
  learn(&p->offers.hard_links, 0, lacks_hard_links);
  if (own) nf->owned.take(p->dir.get(), name, &nf->fd);
  return OUT_DONE;
}

// Gives the new bytes in fd the old file's owner and group where the process may set them, and
// where they differ from the new file's. Returns OUT_DONE, or OUT_FAILED for the file named by
// p's name followed by suffix.
static Outcome keep_owner(const ProfileFile& p, int fd, const struct stat& old,
                          const char* suffix) {
  struct stat now;
  if (fstat(fd, &now) != 0) return fail(p, CANNOT_WRITE, p.name, suffix, errno);
  if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return OUT_DONE;
  // A process that may not give a file away may still set a group that it is a member of;
  // where it may do neither, the file is the updater's, with the old file's bits.
  [[maybe_unused]] bool owner_or_group_kept = fchown(fd, old.st_uid, old.st_gid) == 0 ||
                                              fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  return OUT_DONE;
}

// Gives the new bytes in fd the old file's permission bits where the file system keeps any and
// they differ from the new file's. Returns OUT_DONE, or OUT_FAILED for the file named by p's
// name followed by suffix.
static Outcome keep_mode(const ProfileFile& p, int fd, const struct stat& old, const char* suffix) {
  struct stat now;
  if (fstat(fd, &now) != 0) return fail(p, CANNOT_WRITE, p.name, suffix, errno);
  if ((now.st_mode & 07777) == (old.st_mode & 07777)) return OUT_DONE;
  if (fchmod(fd, old.st_mode & 07777) == 0) return OUT_DONE;
  const int err = errno;
  return lacks_modes(err) ? OUT_DONE : fail(p, CANNOT_WRITE, p.name, suffix, err);
}

// The room through which bytes written once are copied to another way's file.
constexpr size_t kCopySize = 8192;

// Copies the whole of the file open in from, of size bytes, to fd, at its offset, through the
// writer of the new bytes; an interrupted read is tried again. The copy ends at size, or where
// the file ends first. Returns what it met.
static NewBytesResult copy_bytes(int from, off_t size, int fd) {
  char block[kCopySize];
  LineWriter w;
  writer_init(&w, fd);
  for (off_t at = 0; at < size;) {
    const ssize_t n = pread(from, block, sizeof block, at);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return NewBytesResult{0, err};
    }
    if (n == 0) break;
    at += n;
    writer_put(&w, block, static_cast<size_t>(n));
    if (writer_flush(&w) != 0) return NewBytesResult{w.write_error, 0};
  }
  return NewBytesResult{0, 0};
}

// Puts the new bytes in fd: written by the source's routine from the old file, open at its
// start, or copied from the file that an earlier way wrote. Returns what the routine met.
static NewBytesResult put_bytes(const Source& src, int fd) {
  if (src.written == nullptr) return src.write(src.old(), fd, src.context);
  struct stat st;
  const int from = src.written->bytes();
  NewBytesResult r =
      fstat(from, &st) == 0 ? copy_bytes(from, st.st_size, fd) : NewBytesResult{0, errno};
  // A failed read of the earlier way's file fails the new file's bytes as a write would.
  return NewBytesResult{r.write_error != 0 ? r.write_error : r.read_error, 0};
}

// Keeps nf, which holds the new bytes of a way that could not publish them, in src for the next
// way to copy. In a folder that other machines may share the file goes instead, and the next way
// writes the bytes again: a FUSE file system (fusefat) can read back zeros through the descriptor
// that just wrote the bytes.
static void keep_written(const ProfileFile& p, NewFile* nf, Source* src) {
  if (p.offers.shared) {
    nf->gone();
    nf->fd.reset(-1);
    return;
  }
  nf->kept();
  src->written = nf;
}

// Gives the new bytes written to nf the permission bits of mode_of where that is not null, and
// syncs them. Returns OUT_DONE, or OUT_FAILED for the file named by p's name followed by
// suffix.
static Outcome sync_new_bytes(const ProfileFile& p, NewFile* nf, const char* suffix,
                              const struct stat* mode_of) {
  if (mode_of != nullptr && keep_mode(p, nf->fd.get(), *mode_of, suffix) != OUT_DONE)
    return OUT_FAILED;
  if (fsync(nf->fd.get()) != 0) return fail(p, CANNOT_WRITE, p.name, suffix, errno);
  nf->synced();
  return OUT_DONE;
}

// Puts a created file's new bytes in nf, then syncs them as sync_new_bytes does.
static Outcome write_and_sync(const ProfileFile& p, const Source& src, NewFile* nf) {
  NewBytesResult r = put_bytes(src, nf->fd.get());
  if (r.write_error != 0) return fail(p, CANNOT_WRITE, p.name, "", r.write_error);
  if (r.read_error != 0) return fail(p, CANNOT_READ, p.name, "", r.read_error);
  nf->written();
  return sync_new_bytes(p, nf, "", nullptr);
}

// Puts the new bytes of the locked file p in nf, which only its owner can open, with the old
// file's owner and group, then gives them its mode and syncs them. In a shared folder, a file
// that the server calls stale as it is read is opened by its name again, into src, and read
// anew while the attempt has retries for stale files; a reading that did not reach the server's
// size fails. Returns OUT_DONE, or OUT_FAILED.
static Outcome fill_new_bytes(ProfileFile* p, Source* src, NewFile* nf) {
  const int fd = nf->fd.get();
  NewBytesResult r = {0, 0};
  for (;;) {
    if (lseek(src->old(), 0, SEEK_SET) != 0) return fail(*p, CANNOT_READ, p->name, "", errno);
    if (keep_owner(*p, fd, src->old_st, kTempSuffix) != OUT_DONE) return OUT_FAILED;
    r = put_bytes(*src, fd);
    if (r.write_error != 0) return fail(*p, CANNOT_WRITE, p->name, kTempSuffix, r.write_error);
    if (!p->offers.shared || !says_stale(r.read_error) || !p->stale.take()) break;
    const Outcome again = open_anew_in_turn(*p, &p->stale, &src->old_again, &src->old_st);
    if (again == OUT_FAILED) return OUT_FAILED;
    if (again != OUT_HELD) return fail(*p, CANNOT_READ, p->name, "", r.read_error);
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
      return fail(*p, CANNOT_WRITE, p->name, kTempSuffix, errno);
  }
  if (r.read_error != 0) return fail(*p, CANNOT_READ, p->name, "", r.read_error);
  if (p->offers.shared && src->written == nullptr &&
      check_read_whole(*p, src->old(), src->old_st.st_size) != OUT_DONE)
    return OUT_FAILED;
  nf->written();
  return sync_new_bytes(*p, nf, kTempSuffix, &src->old_st);
}

// Removes what stands at the temporary name tmp of p, never followed: a file only while this
// process holds its lock, once another process (a creator) that holds it lets it go, and only
// where the name still holds it then; a link, a FIFO and the like at once; a folder stays.
// Every process removes a file at that name so, its own included (its owner goes before its
// lock), so that no removal meets a file that another made at the name meanwhile. A wait for the
// lock is said once for each said_wait, naming the file as p's name followed by suffix. With
// while_missing, a file stays where p's name came to hold a file meanwhile: it is then its
// updater's. Returns OUT_DONE where the name is free or left to an updater; OUT_INTERRUPTED where
// an ending signal came during the wait; or OUT_FAILED where something stays at the name, kept as
// the failure to open the file named by p's name followed by suffix.
static Outcome clear_temp_name(const ProfileFile& p, const char* tmp, const char* suffix,
                               bool* said_wait, bool while_missing) {
  struct stat st;
  // In a folder that other machines may share, the shared turn keeps every other update of the
  // file out, and a server (SMB) refuses to remove a file that a client holds open: the name is
  // removed without being opened.
  Fd other;
  if (!p.offers.shared) {
    other.reset(openat(p.dir.get(), tmp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (other.get() < 0 && errno == ENOENT) return OUT_DONE;
  }
  Outcome removed = OUT_DONE;
  if (other.get() >= 0 && fstat(other.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    Turn turn;
    const Outcome locked = lock_file(&turn, other.get(), p.name, suffix, said_wait);
    if (signal_ended_update()) return OUT_INTERRUPTED;
    if (locked == OUT_FAILED) return fail(p, CANNOT_OPEN, p.name, suffix, 0);
    // The holder of the lock is done with the name once it lets the lock go: its name is gone,
    // or it is a leftover.
    if (!name_holds(p, tmp, st)) return OUT_DONE;
    if (while_missing && name_present(p)) return OUT_DONE;
    removed = remove_once_free(p.dir.get(), tmp, st.st_dev, st.st_ino);
  } else {
    other.reset(-1);
    if (fstatat(p.dir.get(), tmp, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? OUT_DONE : fail(p, CANNOT_OPEN, p.name, suffix, 0);
    if (S_ISDIR(st.st_mode)) return fail(p, CANNOT_OPEN, p.name, suffix, 0);
    removed = remove_once_free(p.dir.get(), tmp, st.st_dev, st.st_ino);
  }
  return removed == OUT_DONE ? OUT_DONE : fail(p, CANNOT_OPEN, p.name, suffix, 0);
}

// How often a rewrite takes what stands at the temporary name for a leftover as it names its new
// bytes. Only the holder of the file's lock rewrites through that name, but a creator that found
// the file missing may still make it, until it sees the file and gives the name up.
constexpr int kTempNameTries = 4;

// Makes the temporary name tmp of the locked file p through make, which returns OUT_DONE,
// OUT_TAKEN_BY_OTHER where the name is taken, or another outcome; where the name is taken,
// clears what stands there as a leftover (clear_temp_name, a wait said once for said_wait), and
// makes it again, kTempNameTries times in all. Returns make's last outcome; OUT_INTERRUPTED where
// an ending signal came; or OUT_FAILED where the name stays taken.
template <typename Make>
static Outcome make_temp_name(const ProfileFile& p, const char* tmp, bool* said_wait, Make make) {
  Outcome made = make();
  for (int tries = 1; tries < kTempNameTries && made == OUT_TAKEN_BY_OTHER; ++tries) {
    // What stays at the name fails the next try.
    if (clear_temp_name(p, tmp, kTempSuffix, said_wait, false) == OUT_INTERRUPTED ||
        signal_ended_update())
      return OUT_INTERRUPTED;
    made = make();
  }
  return made == OUT_TAKEN_BY_OTHER ? fail(p, CANNOT_OPEN, p.name, kTempSuffix, 0) : made;
}

// ---- The ways of a rewrite ----------------------------------------------------------------

// The rewrite's new bytes in a file without a name, linked to the temporary name tmp once
// written and synced. Returns OUT_DONE, OUT_FAILED, or OUT_RULED_OUT where the file system
// rules the way out, the bytes written kept in src for the next way.
static Outcome make_nameless_to_temp(ProfileFile* p, const char* tmp, Source* src, NewFile* nf,
                                     bool* said_wait) {
  const Outcome opened = open_nameless_to_link(p, kPrivateMode, kTempSuffix, nf);
  if (opened != OUT_DONE) return opened;
  if (fill_new_bytes(p, src, nf) != OUT_DONE) return OUT_FAILED;
  const Outcome linked = make_temp_name(
      *p, tmp, said_wait, [&] { return link_nameless(p, nf, tmp, kTempSuffix, true); });
  if (linked == OUT_INTERRUPTED || signal_ended_update()) return interrupted(*p, p->name);
  if (linked != OUT_RULED_OUT) return linked;
  keep_written(*p, nf, src);
  return OUT_RULED_OUT;
}

// The rewrite's new bytes in a file made at the temporary name tmp, locked, so that a creator
// who finds it there waits for the rename instead of taking it for a leftover: only the file's
// owner can open it to hold its lock meanwhile. Returns OUT_DONE or OUT_FAILED.
static Outcome make_temp(ProfileFile* p, const char* tmp, Source* src, NewFile* nf,
                         bool* said_wait) {
  const Outcome made = make_temp_name(
      *p, tmp, said_wait, [&] { return open_named(*p, tmp, kPrivateMode, kTempSuffix, nf); });
  if (made == OUT_INTERRUPTED || signal_ended_update()) return interrupted(*p, p->name);
  if (made != OUT_DONE) return OUT_FAILED;
  const Outcome locked = lock_file(&nf->turn, nf->fd.get(), p->name, kTempSuffix, said_wait);
  if (signal_ended_update()) return interrupted(*p, p->name);
  if (locked == OUT_FAILED)
    return fail(*p, CANNOT_TAKE_TURN, p->name, kTempSuffix, nf->turn.error());
  return fill_new_bytes(p, src, nf);
}

namespace {
// A way of a rewrite: the routine that makes its file at the temporary name, a wait there said
// once for said_wait.
struct RewriteWay {
  Way way;
  Outcome (*make)(ProfileFile* p, const char* tmp, Source* src, NewFile* nf, bool* said_wait);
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
// during the update. Returns OUT_DONE; OUT_INTERRUPTED for the signal; OUT_BUSY where the server
// calls the file busy; or OUT_FAILED. A failed rename, busy or not, is kept as the failure to
// replace the file.
static Outcome rename_once(const ProfileFile& p, const char* tmp, OwnedName* owned) {
  // No signal comes between the check and the rename.
  SignalsHeld quiet;
  if (signal_ended_update()) return OUT_INTERRUPTED;
  if (renameat(p.dir.get(), tmp, p.dir.get(), p.base) != 0) {
    const int err = errno;
    fail(p, CANNOT_REPLACE, p.name, "", err);
    return says_busy(err) ? OUT_BUSY : OUT_FAILED;
  }
  // The temporary name is gone; were it made again, it would be another update's.
  owned->give_up();
  return OUT_DONE;
}

// Renames tmp over p's name as rename_once does; where the file is busy, tries again for
// kBusyWaitMs, saying so once. Returns as rename_once does, OUT_FAILED for a file still busy.
static Outcome rename_into_place(const ProfileFile& p, const char* tmp, OwnedName* owned) {
  Backoff busy(200, kBusyWaitMs);
  bool said = false;
  Outcome renamed = OUT_FAILED;
  while ((renamed = rename_once(p, tmp, owned)) == OUT_BUSY) {
    announce_once(&said, [&] { say_waiting_for_busy_file(p.name); });
    if (!busy.pause()) return OUT_FAILED;
  }
  return renamed;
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

// Renames the new bytes' file nf, at the temporary name tmp, over the locked file p, whose old
// bytes src read. Returns OUT_DONE or OUT_FAILED.
static Outcome rename_over(ProfileFile* p, const char* tmp, NewFile* nf, const struct stat& st,
                           Source* src) {
  int sync_fd = p->fd.get();
  bool renamed = false;
  if (p->offers.shared) {
    // A server that shares the folder (SMB) refuses to replace a file that a client holds
    // open; the shared turn keeps others out meanwhile.
    p->fd.reset(-1);
    src->old_again.reset(-1);
    sync_fd = p->dir.get();
    // Through rclone's mount, which sends a file to its server as it closes and can lose a
    // rename that follows the close, the new bytes are renamed while still open. Elsewhere they
    // are closed first: an SMB client (smbnetfs) replaces a name by removing the file there and
    // then renaming, and a server that then refuses to rename the open file leaves no file at
    // the name until the update tries again.
    if (p->offers.rclone) {
      const Outcome once = rename_once(*p, tmp, &nf->owned);
      if (once == OUT_INTERRUPTED) return interrupted(*p, p->name);
      if (once == OUT_FAILED) return OUT_FAILED;
      renamed = once == OUT_DONE;
    }
  }
  int err = nf->fd.close_checked();
  if (err != 0) return fail(*p, CANNOT_WRITE, p->name, renamed ? "" : kTempSuffix, err);
  if (!renamed) {
    const Outcome into = rename_into_place(*p, tmp, &nf->owned);
    if (into == OUT_INTERRUPTED) return interrupted(*p, p->name);
    if (into != OUT_DONE) return OUT_FAILED;
  }
  // A file system that shares the folder may answer a rename that it did not keep: the name is
  // checked to hold the new bytes, which are removed where they are still beside it.
  if (p->offers.shared && !name_holds(*p, p->base, st) && !kept_through_rclone(*p, tmp, st)) {
    remove_if_holds(p->dir.get(), tmp, st.st_dev, st.st_ino);
    return fail_because(*p, CANNOT_REPLACE, p->name, REASON_RENAME_LOST);
  }
  nf->published();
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
  bool said_wait = false;
  clear_temp_name(*p, tmp, kTempSuffix, &said_wait, false);
  if (signal_ended_update()) return interrupted(*p, p->name);
  struct stat st;
  if (fstatat(p->dir.get(), tmp, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(*p, CANNOT_OPEN, p->name, kTempSuffix, 0);
  Source src(write, context, p->fd.get(), p->st);
  // Each way's file, of which the first may be kept for the next to copy.
  NewFile files[std::size(kRewriteWays)];
  NewFile* nf = nullptr;
  Way way = WAY_NONE;
  for (size_t i = 0; i < std::size(kRewriteWays) && nf == nullptr; ++i) {
    const Outcome made = kRewriteWays[i].make(p, tmp, &src, &files[i], &said_wait);
    if (made == OUT_FAILED) return OUT_FAILED;
    if (made == OUT_DONE) {
      nf = &files[i];
      way = kRewriteWays[i].way;
    }
  }
  // The last way is never ruled out.
  if (nf == nullptr) return fail(*p, CANNOT_OPEN, p->name, kTempSuffix, 0);
  // The bytes put at the file's name are this update's own: the temporary name still holds
  // them, checked while they are open, so that a file system that numbers its files anew
  // cannot mislead the check.
  {
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(*p, p->name);
    if (fstat(nf->fd.get(), &st) != 0 || !name_holds(*p, tmp, st))
      return fail(*p, CANNOT_REPLACE, p->name, "", ESTALE);
  }
  if (rename_over(p, tmp, nf, st, &src) != OUT_DONE) return OUT_FAILED;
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

// Creates p through a file without a name, nf, linked to the name when written and synced.
// Returns OUT_DONE, OUT_TAKEN_BY_OTHER, OUT_FAILED, or OUT_RULED_OUT where the file system rules
// the way out, any bytes written kept in src.
static Outcome create_nameless(ProfileFile* p, Source* src, NewFile* nf) {
  const Outcome opened = open_nameless_to_link(p, kCreatedMode, "", nf);
  if (opened != OUT_DONE) return opened;
  if (write_and_sync(*p, *src, nf) != OUT_DONE) return OUT_FAILED;
  Outcome linked;
  {
    // No signal comes between the check and the link.
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(*p, p->name);
    linked = link_nameless(p, nf, p->base, "", false);
  }
  if (linked == OUT_TAKEN_BY_OTHER) return name_taken(*p);
  if (linked == OUT_RULED_OUT) {
    keep_written(*p, nf, src);
    return OUT_RULED_OUT;
  }
  if (linked != OUT_DONE) return OUT_FAILED;
  nf->published();
  sync_directory(*p, nf->fd.get());
  const int err = nf->fd.close_checked();
  return err == 0 ? done_by(WAY_NAMELESS_LINKED) : fail(*p, CANNOT_WRITE, p->name, "", err);
}

// How often a creation makes its temporary name, and finds it taken or taken from it, before it
// gives up: each time another creator holds the name until it is done, or took this one's file
// there for a leftover, and the file is there once such a creator is done.
constexpr int kClaimTries = 16;

// Claims the temporary name of the missing file p for its new bytes: creates a file there, nf,
// and locks it, waiting for another creator of the same file, kClaimTries times at most. Returns
// OUT_DONE with the file made in nf, OUT_TAKEN_BY_OTHER when the file appeared meanwhile, or
// OUT_FAILED, also where the name was still not this creation's at the last try.
static Outcome claim_temp_name(const ProfileFile& p, const char* tmp, NewFile* nf,
                               bool* said_wait) {
  for (int tries = 0; tries < kClaimTries; ++tries) {
    // Whatever stands at the temporary name while the file exists is an updater's.
    if (name_present(p)) return OUT_TAKEN_BY_OTHER;
    const Outcome made = open_named(p, tmp, kCreatedMode, "", nf);
    if (made == OUT_FAILED) return OUT_FAILED;
    if (made == OUT_DONE) {
      const Outcome locked = lock_file(&nf->turn, nf->fd.get(), p.name, "", said_wait);
      if (signal_ended_update()) return interrupted(p, p.name);
      if (locked == OUT_FAILED) return fail(p, CANNOT_TAKE_TURN, p.name, "", nf->turn.error());
      struct stat st;
      if (fstat(nf->fd.get(), &st) == 0 && name_holds(p, tmp, st))
        return name_present(p) ? OUT_TAKEN_BY_OTHER : OUT_DONE;
      // Another creator took it for a leftover: the name is not this one's any more.
      nf->owned.give_up();
      nf->lost();
      continue;
    }
    const Outcome cleared = clear_temp_name(p, tmp, "", said_wait, true);
    if (signal_ended_update()) return interrupted(p, p.name);
    if (cleared != OUT_DONE) return OUT_FAILED;
  }
  return fail(p, CANNOT_OPEN, p.name, "", 0);
}

// Gives the file nf at the temporary name tmp the missing file p's name by a link. Returns
// OUT_DONE, or as naming_failed.
static Outcome link_temp(ProfileFile* p, const char* tmp, NewFile*) {
  if (p->offers.hard_links == KNOWN_NO) return OUT_RULED_OUT;
  if (linkat(p->dir.get(), tmp, p->dir.get(), p->base, 0) != 0)
    return naming_failed(p, errno, p->base, "", &p->offers.hard_links, lacks_hard_links);
  learn(&p->offers.hard_links, 0, lacks_hard_links);
  return OUT_DONE;
}

// Gives the file nf at the temporary name tmp the missing file p's name by a rename that never
// replaces. Returns OUT_DONE, or as naming_failed.
static Outcome rename_temp(ProfileFile* p, const char* tmp, NewFile* nf) {
  if (p->offers.rename_flags == KNOWN_NO) return OUT_RULED_OUT;
  if (rename_noreplace(p->dir.get(), tmp, p->dir.get(), p->base) != 0)
    return naming_failed(p, errno, p->base, "", &p->offers.rename_flags, lacks_rename_flags);
  nf->owned.give_up();
  learn(&p->offers.rename_flags, 0, lacks_rename_flags);
  return OUT_DONE;
}

namespace {
// A way of a creation through the temporary name: the step that names the file made there.
struct TempWay {
  Way way;
  Outcome (*publish)(ProfileFile* p, const char* tmp, NewFile* nf);
};
}  // namespace

static const TempWay kTempWays[] = {
    {WAY_TEMP_LINKED, link_temp},
    {WAY_TEMP_RENAMED, rename_temp},
};

// Creates p under its own name, claimed empty and locked, with the new bytes of src. Readers may
// find the file empty until it is written. The bytes are not copied from the file made at the
// temporary name: a FUSE file system (fusefat) can read back zeros where bytes were just written
// through the mount, and a creation's first lines read no old file.
static Outcome create_in_place(ProfileFile* p, const Source& src, bool* said_wait) {
  NewFile n;
  const Outcome made = open_named(*p, p->base, kCreatedMode, "", &n);
  if (made == OUT_TAKEN_BY_OTHER) return name_taken(*p);
  if (made != OUT_DONE) return OUT_FAILED;
  const Outcome locked = lock_file(&n.turn, n.fd.get(), p->name, "", said_wait);
  if (signal_ended_update()) return interrupted(*p, p->name);
  if (locked == OUT_FAILED) return fail(*p, CANNOT_TAKE_TURN, p->name, "", n.turn.error());
  struct stat st;
  if (fstat(n.fd.get(), &st) != 0 || !name_holds(*p, p->base, st)) {
    // An update found the empty file first and replaced it: this one updates that file.
    n.owned.give_up();
    return OUT_TAKEN_BY_OTHER;
  }
  if (write_and_sync(*p, src, &n) != OUT_DONE) return OUT_FAILED;
  {
    // No signal comes between the check and the moment the name is the file's for good.
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(*p, p->name);
    n.owned.give_up();
    n.published();
  }
  sync_directory(*p, n.fd.get());
  const int err = n.fd.close_checked();
  return err == 0 ? done_by(WAY_IN_PLACE) : fail(*p, CANNOT_WRITE, p->name, "", err);
}

// Creates p through its temporary name, claimed under a lock: the new bytes are written and
// synced there, then get the file's name by the first of kTempWays that the file system allows,
// else in place.
static Outcome create_through_temp(ProfileFile* p, const Source& src, bool* said_wait) {
  char tmp[NAME_MAX + 1];
  name_beside(*p, kTempSuffix, tmp);
  NewFile t;
  Outcome claim = claim_temp_name(*p, tmp, &t, said_wait);
  if (claim != OUT_DONE) return claim;
  if (write_and_sync(*p, src, &t) != OUT_DONE) return OUT_FAILED;
  for (const TempWay& w : kTempWays) {
    Outcome named = OUT_FAILED;
    {
      // No signal comes between the check and the step that names the file.
      SignalsHeld quiet;
      if (signal_ended_update()) return interrupted(*p, p->name);
      named = w.publish(p, tmp, &t);
    }
    if (named == OUT_TAKEN_BY_OTHER) return name_taken(*p);
    if (named == OUT_RULED_OUT) continue;
    if (named != OUT_DONE) return OUT_FAILED;
    t.published();
    // The temporary name goes while the file is still locked: once the lock is let go, an
    // updater of the new file may make that name its own. A server that refuses to remove an
    // open file gets it closed first, as the owner goes; the shared turn keeps others out.
    t.owned.remove();
    sync_directory(*p, t.fd.get());
    const int err = t.fd.close_checked();
    return err == 0 ? done_by(w.way) : fail(*p, CANNOT_WRITE, p->name, "", err);
  }
  // The temporary name goes first, while its file is still locked: an updater of the file made
  // in place may wait for that lock before it makes the name its own, and this creation may
  // wait for that updater's lock on the file. A server that refuses to remove an open file gets
  // it closed first; the shared turn keeps other creators out meanwhile.
  t.gone();
  if (p->offers.shared) t.fd.reset(-1);
  t.owned.remove_for_good();
  return create_in_place(p, src, said_wait);
}

Outcome create(ProfileFile* p, WriteNewBytes write, const void* context, bool* said_wait) {
  say_creating(p->name);
  if (p->dir.get() < 0) return fail(*p, CANNOT_OPEN, p->name, "", 0);
  // A creation reads no old file.
  Source src(write, context, -1, p->st);
  NewFile nameless;
  const Outcome step = create_nameless(p, &src, &nameless);
  if (step != OUT_RULED_OUT) return step;
  return create_through_temp(p, src, said_wait);
}
