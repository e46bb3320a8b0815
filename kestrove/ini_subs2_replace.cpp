// SPDX-License-Identifier: MIT
#include "ini_subs2_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backoff.h"
#include "ini_subs2.h"
#include "owned_names.h"
#include "profile_fd.h"
#include "rename_noreplace.h"
#include "turns.h"

// The suffix of the temporary name through which new bytes replace a profile file.
static const char kTempSuffix[] = ".iniTEMP";
static_assert(sizeof kTempSuffix == sizeof ".iniLOCK",
              "the turn's name fits where the temporary name does");

static const char kUpdateTag[] = "WPPS";

// The reason given for a name that holds something other than a regular file or a directory.
static const char kNotRegular[] = "not a regular file";

// The reason given when an ending signal came during the update and the process went on.
static const char kInterrupted[] = "interrupted by a signal";

// The reason given where the file system said that it renamed the new bytes over the file, and
// the file's name does not hold them.
static const char kRenameLost[] = "the file system did not keep the rename of the new bytes";

// The reason given for a link whose file's folder cannot be found: only the kernel knows where
// the link led, and it tells through /proc.
static const char kNoProcFd[] =
    "the name is a link, and /proc/self/fd is not there to say where it leads";

// The permission bits of the file that takes a rewrite's new bytes until they are written:
// nobody but the updater can open it before it has the old file's owner and mode.
constexpr mode_t kPrivateMode = 0600;
// The permission bits of a created file, before the umask.
constexpr mode_t kCreatedMode = 0666;

// Prints the update's line "WPPS: <level>: <what> = <name><suffix>", with ": <reason>" behind
// it when reason is not null.
static void update_line(const char* level, const char* what, const char* name, const char* suffix,
                        const char* reason) {
  if (reason != nullptr) {
    std::printf("%s: %s: %s = %s%s: %s\r\n", kUpdateTag, level, what, name, suffix, reason);
  } else {
    std::printf("%s: %s: %s = %s%s\r\n", kUpdateTag, level, what, name, suffix);
  }
}

namespace {

// What a step of an update came to.
enum Step {
  STEP_FAILED,        // an error line has been printed
  STEP_DONE,          // the file holds the new bytes
  STEP_LOCKED,        // the file is open and locked, and its name holds it
  STEP_MISSING,       // no file has the name: it is to be created
  STEP_NAME_CHANGED,  // the name holds another file than the one opened: it is opened anew
  STEP_NAME_TAKEN     // another process created the file first: that file is updated
};

}  // namespace

// Prints the update's error line "WPPS: ERROR: <what> = <name><suffix>", with the text of err
// as its reason when err is not 0. Returns STEP_FAILED.
static Step failed(const char* what, const char* name, const char* suffix, int err) {
  update_line("ERROR", what, name, suffix, err != 0 ? std::strerror(err) : nullptr);
  return STEP_FAILED;
}

// Prints the error line of an update that an ending signal interrupted, whose names the signal
// removed; the process went on, as a handler of the caller's returned. Returns STEP_FAILED.
static Step interrupted(const char* name) {
  update_line("ERROR", "cannot update file", name, "", kInterrupted);
  return STEP_FAILED;
}

namespace {

// ---- Where the profile file lives ----------------------------------------------------------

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
  bool shared = false;     // whether other machines may share the folder
  SharedTurn shared_turn;  // the update's turn among them, where they may
};

}  // namespace

static bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name in p's folder holds, by itself and not through a link, the file st.
static bool name_holds(const ProfileFile& p, const char* name, const struct stat& st) {
  struct stat now;
  return fstatat(p.dir.get(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
}

// A name beside the file in its folder: the last component followed by suffix, the temporary
// name's or the turn's, which have one length. The name was checked to leave room for it.
static void name_beside(const ProfileFile& p, const char* suffix, char* name) {
  // NOLINTNEXTLINE(cert-err33-c): never cut, as temp_name_fits was checked first
  std::snprintf(name, NAME_MAX + 1, "%s%s", p.base, suffix);
}

// Whether the temporary name, the whole name followed by the whole suffix, fits within the
// limits of a path and of its last component.
static bool temp_name_fits(const ProfileFile& p) {
  const char* slash = std::strrchr(p.path, '/');
  size_t base_len = std::strlen(slash != nullptr ? slash + 1 : p.path);
  return std::strlen(p.path) + sizeof kTempSuffix <= PATH_MAX &&
         base_len + sizeof kTempSuffix - 1 <= NAME_MAX;
}

// Copies name into p->path, where it is split later. Returns 0 or ENAMETOOLONG.
static int set_path(ProfileFile* p, const char* name) {
  size_t len = std::strlen(name);
  if (len >= sizeof p->path) return ENAMETOOLONG;
  std::memcpy(p->path, name, len + 1);
  return 0;
}

// Opens the folder named by the terminated text dir, for reading where that is allowed, so
// that it can be synced; else only as a place to work in. Returns 0 or errno.
static int open_directory(ProfileFile* p, const char* dir) {
  p->dir_sync_error = 0;
  p->dir.reset(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (p->dir.get() >= 0) return 0;
  if (errno != EACCES) return errno;
  p->dir_sync_error = EACCES;
  p->dir.reset(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return p->dir.get() >= 0 ? 0 : errno;
}

// Splits p->path into its folder, which is opened, and its last component p->base. Returns 0
// or errno.
static int open_parent(ProfileFile* p) {
  char* slash = std::strrchr(p->path, '/');
  if (slash == nullptr) {
    p->base = p->path;
    return open_directory(p, ".");
  }
  p->base = slash + 1;
  if (slash == p->path) return open_directory(p, "/");
  *slash = '\0';
  int err = open_directory(p, p->path);
  *slash = '/';
  return err;
}

// What locate returns for a link whose file's folder it cannot find without /proc.
constexpr int kNoProc = -1;

// Whether the name given, in p's folder, is a link.
static bool name_is_link(const ProfileFile& p) {
  struct stat st;
  return p.dir.get() >= 0 && fstatat(p.dir.get(), p.base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

// Finds the folder, and the name in it, that hold the file open in fd of status st: the name
// given where it holds that file itself, else the path that the kernel keeps for the
// descriptor (the name given is a link, or the file moved). Returns 0; ESTALE when no name was
// found to hold it (it moved, or was replaced and has no name any more); kNoProc for a link when
// /proc cannot name the file; or another errno.
static int locate(const char* file_name, int fd, const struct stat& st, ProfileFile* p) {
  p->name = file_name;
  if (set_path(p, file_name) == 0 && open_parent(p) == 0 && name_holds(*p, p->base, st)) return 0;
  if (st.st_nlink == 0) return ESTALE;
  char fd_path[32];
  // NOLINTNEXTLINE(cert-err33-c): at most 25 characters, never cut
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
  // Asked before readlink writes over the path that base points into.
  const bool link = name_is_link(*p);
  ssize_t n = readlink(fd_path, p->path, sizeof p->path);
  if (n < 0 && errno == ENOENT && access("/proc/self/fd", X_OK) != 0)
    return link ? kNoProc : ESTALE;
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= sizeof p->path) return ENAMETOOLONG;
  p->path[n] = '\0';
  p->name = p->path;
  if (p->path[0] != '/') return ESTALE;
  int err = open_parent(p);
  if (err != 0) return err == ENOENT ? ESTALE : err;
  return name_holds(*p, p->base, st) ? 0 : ESTALE;
}

// Takes the turn at the file open in fd, kept in turn, saying once (for each said_wait) that it
// waits when another process holds it, with the name of the locked file: name followed by
// suffix. Where the file system keeps no lock that the process can take, the file goes without.
// Stops waiting when an ending signal comes (signal_ended_update). Returns whether it waited.
static bool lock_file(Turn* turn, int fd, const char* name, const char* suffix, bool* said_wait) {
  if (turn->try_take(fd) != TURN_BUSY) return false;
  if (!*said_wait) {
    update_line("WARNING", "waiting for lock on file", name, suffix, nullptr);
    *said_wait = true;
  }
  turn->wait();
  return true;
}

// Takes the update's turn among the machines that may share p's folder, waiting for it, and
// saying so once, while another has it; *waited, where waited is not null, becomes true then.
// Returns STEP_DONE, or STEP_FAILED after the error line.
static Step take_shared_turn(ProfileFile* p, bool* waited) {
  if (!p->shared) return STEP_DONE;
  char name[NAME_MAX + 1];
  name_beside(*p, kTurnSuffix, name);
  auto announce = [](const void* context) {
    update_line("WARNING", "waiting for lock on file", static_cast<const char*>(context),
                kTurnSuffix, nullptr);
  };
  TurnWait w = p->shared_turn.take(p->dir.get(), name, waited, announce, p->name);
  if (w == TURN_WAIT_TAKEN || w == TURN_WAIT_ALONE) return STEP_DONE;
  if (w == TURN_WAIT_INTERRUPTED) return interrupted(p->name);
  char reason[PATH_MAX + 384];
  if (w == TURN_WAIT_STRANGER) {
    // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to move away
    std::snprintf(reason, sizeof reason, "%s%s %s, which the update never removes; move it away",
                  p->name, kTurnSuffix, p->shared_turn.what());
  } else {
    // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to remove
    std::snprintf(reason, sizeof reason,
                  "%s%s %s for %d s; remove it if no update of the file runs there", p->name,
                  kTurnSuffix, p->shared_turn.what(), kTurnWaitSeconds);
  }
  update_line("ERROR", "cannot take turn at file", p->name, "", reason);
  return STEP_FAILED;
}

// How many times at most a file that the server calls stale (ESTALE) is opened by its name, and
// read, before the update gives up: a client may still hold the file that another client's
// rename replaced, and finds the new one at its next lookup.
constexpr int kStaleAttempts = 4;

// Fills st with the status of the file open in fd as the server holds it, past the size and
// identity that a client of a shared folder keeps for a while (FUSE by default): reads then
// reach the size that the server gives. Where the kernel has no such call, the status is the
// kernel's. Returns 0 or errno.
static int server_status(int fd, struct stat* st) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    if (errno != ENOSYS && errno != EINVAL) return errno;
    return fstat(fd, st) == 0 ? 0 : errno;
  }
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st->st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  return 0;
}

// Whether something has the profile file's name in its folder, a link included.
static bool name_present(const ProfileFile& p) {
  struct stat st;
  return fstatat(p.dir.get(), p.base, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static Step reopen_in_turn(ProfileFile* p);

// Prints what the update says of a name that leads to no file it could create or replace: a
// link that leads nowhere, or to a file without a name. Returns STEP_FAILED.
static Step leads_nowhere(const char* file_name) {
  update_line("WARNING", "creating file", file_name, "", nullptr);
  return failed("cannot open file", file_name, "", 0);
}

// Prepares p for the creation of file_name, which does not open for want of a file.
static Step find_missing(const char* file_name, ProfileFile* p) {
  p->name = file_name;
  int err = set_path(p, file_name);
  if (err != 0) return failed("cannot read file", file_name, "", err);
  if (!temp_name_fits(*p)) return failed("file name too long", file_name, "", ENAMETOOLONG);
  size_t len = std::strlen(p->path);
  // A name that ends in "/" names a folder, which is never created: the creation fails.
  if (len > 0 && p->path[len - 1] == '/') return STEP_MISSING;
  err = open_parent(p);
  if (err == ENOENT) return STEP_MISSING;  // the creation finds no folder to work in
  if (err != 0) return failed("cannot read file", file_name, "", err);
  struct stat st;
  if (fstatat(p->dir.get(), p->base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link that leads nowhere is never replaced, nor followed to create a file; any other
    // file came meanwhile.
    if (S_ISLNK(st.st_mode)) return leads_nowhere(file_name);
    return STEP_NAME_CHANGED;
  }
  p->shared = may_be_shared(p->dir.get());
  if (!p->shared) return STEP_MISSING;
  // Through a client of a shared folder the name may be missing for a moment while another
  // machine's rename replaces the file: the file is missing only where the name is still
  // missing once the turn is this update's, and no other update renames meanwhile.
  if (take_shared_turn(p, nullptr) != STEP_DONE) return STEP_FAILED;
  Step step = reopen_in_turn(p);
  return step == STEP_NAME_CHANGED && !name_present(*p) ? STEP_MISSING : step;
}

// Opens p's file once more by its name in its folder, now that the shared turn is this
// update's, and works from that: another machine may have replaced the file since its first
// opening, which a file system that numbers files by their names (sshfs) would not show. The
// file's status comes from the server, past what the client keeps, and a file that the server
// calls stale is opened again, kStaleAttempts times at most.
static Step reopen_in_turn(ProfileFile* p) {
  int err = ESTALE;
  for (int attempt = 0; err == ESTALE && attempt < kStaleAttempts; ++attempt) {
    int fd = open_profile_file_at(p->dir.get(), p->base, O_NOFOLLOW, &p->st);
    err = fd == -1 ? errno : 0;
    // The descriptor of an earlier attempt, or of a reading that met a stale file, goes.
    p->fd.reset(fd);
    if (fd == kNotRegularFile || err == ENOENT || err == ELOOP) return STEP_NAME_CHANGED;
    if (fd < 0) continue;
    // Only a regular file is replaced.
    if (!S_ISREG(p->st.st_mode)) return STEP_NAME_CHANGED;
    err = server_status(p->fd.get(), &p->st);
    if (err == ESTALE) look_up_anew(p->dir.get(), p->base, O_NOFOLLOW);
  }
  return err == 0 ? STEP_LOCKED : failed("cannot read file", p->name, "", err);
}

// One attempt to open the file that the kernel opens for file_name, find where it lives, and
// lock it.
static Step open_once(const char* file_name, ProfileFile* p, bool* said_wait) {
  p->st = {};
  int fd = open_profile_file(file_name, &p->st);
  // A file that the server calls stale is looked up by its name again.
  for (int attempt = 1; fd == -1 && errno == ESTALE && attempt < kStaleAttempts; ++attempt)
    fd = open_profile_file(file_name, &p->st);
  if (fd == kNotRegularFile) {
    update_line("ERROR", "cannot read file", file_name, "", kNotRegular);
    return STEP_FAILED;
  }
  if (fd < 0) {
    if (errno == ENOENT) return find_missing(file_name, p);
    return failed("cannot read file", file_name, "", errno);
  }
  p->fd.reset(fd);
  // A directory fails as its reading would, before anything is made beside or in it.
  if (S_ISDIR(p->st.st_mode)) return failed("cannot read file", file_name, "", EISDIR);
  int err = locate(file_name, fd, p->st, p);
  if (err == ESTALE) return STEP_NAME_CHANGED;
  if (err == kNoProc) {
    update_line("ERROR", "cannot find folder of file", file_name, "", kNoProcFd);
    return STEP_FAILED;
  }
  if (err != 0) return failed("cannot read file", file_name, "", err);
  if (!temp_name_fits(*p)) return failed("file name too long", p->name, "", ENAMETOOLONG);
  p->shared = may_be_shared(p->dir.get());
  if (p->shared) {
    // Where other machines may share the folder, their turn decides, and the file is not held
    // open meanwhile: a server (SMB) refuses to replace a file that another client holds open.
    p->fd.reset(-1);
    if (take_shared_turn(p, nullptr) != STEP_DONE) return STEP_FAILED;
    return reopen_in_turn(p);
  }
  // Where the file system refuses the lock there is no turn to wait for; the name is checked
  // all the same.
  bool waited = lock_file(&p->turn, fd, p->name, "", said_wait);
  if (signal_ended_update()) return interrupted(p->name);
  if (!name_holds(*p, p->base, p->st)) return STEP_NAME_CHANGED;
  if (!waited) return STEP_LOCKED;
  // A file written in place while the update waited (a creation on a file system without hard
  // links) is opened anew: some such file systems cannot read through the earlier descriptor
  // what was written through another.
  struct stat now;
  if (fstat(fd, &now) != 0) return failed("cannot read file", p->name, "", errno);
  if (now.st_size != p->st.st_size || now.st_mtim.tv_sec != p->st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != p->st.st_mtim.tv_nsec)
    return STEP_NAME_CHANGED;
  return STEP_LOCKED;
}

// ---- New bytes -----------------------------------------------------------------------------

// Opens a file without a name in p's folder, with the permission bits mode (less the umask),
// where the system can make one and give it a name later through /proc. Returns 0, EOPNOTSUPP
// where it cannot, or another errno.
static int open_nameless(const ProfileFile& p, mode_t mode, Fd* nb) {
  if (access("/proc/self/fd", X_OK) != 0) return EOPNOTSUPP;
  nb->reset(openat(p.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (nb->get() >= 0) return 0;
  // The file system, or the kernel, cannot make a file without a name.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return EOPNOTSUPP;
  return errno;
}

// Creates name afresh in p's folder, with the permission bits mode (less the umask), owned by
// owned. Returns 0 or errno.
static int open_named(const ProfileFile& p, const char* name, mode_t mode, Fd* nb,
                      OwnedName* owned) {
  SignalsHeld quiet;
  nb->reset(openat(p.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (nb->get() < 0) return errno;
  return owned->take(p.dir.get(), name, nb) ? 0 : errno;
}

// Gives the file without a name open in nb the name in p's folder, through its entry in /proc;
// never replaces a file there. With owned, the name is owned from the moment it is made.
// Returns 0 or errno.
static int link_nameless(const ProfileFile& p, Fd* nb, const char* name, OwnedName* owned) {
  char fd_path[32];
  // NOLINTNEXTLINE(cert-err33-c): at most 25 characters, never cut
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", nb->get());
  SignalsHeld quiet;
  if (linkat(AT_FDCWD, fd_path, p.dir.get(), name, AT_SYMLINK_FOLLOW) != 0) return errno;
  if (owned != nullptr) owned->take(p.dir.get(), name, nb);
  return 0;
}

// Whether an error of a call that changes an owner or permission bits says that the file
// system keeps none.
static bool keeps_none(int err) { return err == ENOSYS || err == EOPNOTSUPP; }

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
  if (fchmod(fd, old.st_mode & 07777) == 0 || keeps_none(errno)) return 0;
  return errno;
}

// Makes the change of a name in p's folder durable: by a sync of the folder, or where that
// cannot be had (a folder that opened without read permission, say), by a sync of the whole
// file system that holds fd. When neither works, says so: the file holds its new bytes, which
// may not be durable yet.
static void sync_directory(const ProfileFile& p, int fd) {
  int err = p.dir_sync_error;
  if (err == 0) {
    // Some file systems cannot sync a folder; there the change is as durable as it gets.
    if (fsync(p.dir.get()) == 0 || errno == EINVAL || errno == ENOTSUP) return;
    err = errno;
  }
  if (syncfs(fd) == 0) return;
  std::printf(
      "%s: WARNING: cannot sync directory of file = %s: %s; the file holds the new "
      "bytes, which may not be durable yet\r\n",
      kUpdateTag, p.name, std::strerror(err));
}

// Gives the new bytes written to fd the permission bits of mode_of where that is not null, and
// syncs them. Returns STEP_DONE, or STEP_FAILED after the error line, which names the file as
// the profile file's name followed by suffix.
static Step sync_new_bytes(const ProfileFile& p, int fd, const char* suffix,
                           const struct stat* mode_of) {
  int err = mode_of != nullptr ? keep_mode(fd, *mode_of) : 0;
  if (err != 0) return failed("cannot write file", p.name, suffix, err);
  if (fsync(fd) != 0) return failed("cannot write file", p.name, suffix, errno);
  return STEP_DONE;
}

// Writes the new bytes to fd, then gives them their mode and syncs them as sync_new_bytes does.
static Step write_and_sync(const ProfileFile& p, WriteNewBytes write, const void* context, int fd,
                           const char* suffix, const struct stat* mode_of) {
  NewBytesResult r = write(p.fd.get(), fd, context);
  if (r.write_error != 0) return failed("cannot write file", p.name, suffix, r.write_error);
  if (r.read_error != 0) return failed("cannot read file", p.name, "", r.read_error);
  return sync_new_bytes(p, fd, suffix, mode_of);
}

// Checks that the reading of p's file, open in a shared folder, ended at the size that the
// server gave for it: a client that still keeps an older size ends its reads short, and the new
// bytes would lose the rest. Returns STEP_DONE, or STEP_FAILED after the error line.
static Step check_read_whole(const ProfileFile& p) {
  off_t at = lseek(p.fd.get(), 0, SEEK_CUR);
  if (at < 0) return failed("cannot read file", p.name, "", errno);
  if (at == p.st.st_size) return STEP_DONE;
  char reason[96];
  // NOLINTNEXTLINE(cert-err33-c): two numbers, never cut
  std::snprintf(reason, sizeof reason, "read %lld bytes of a file that the server says holds %lld",
                static_cast<long long>(at), static_cast<long long>(p.st.st_size));
  update_line("ERROR", "cannot read file", p.name, "", reason);
  return STEP_FAILED;
}

// Whether an error of a link says that the file system has no hard links. rclone's WebDAV mount
// answers EIO.
static bool no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EIO;
}

// Writes the new bytes of the locked file p to fd, which only its owner can open, with p's owner
// and group, then gives them p's mode and syncs them. In a shared folder, a file that the server
// calls stale as it is read is opened by its name again and read anew, and a reading that did
// not reach the server's size fails. Returns STEP_DONE, or STEP_FAILED after the error line.
static Step fill_new_bytes(ProfileFile* p, WriteNewBytes write, const void* context, int fd) {
  for (int attempt = 1;; ++attempt) {
    // The old file is read from its start, also when the bytes are written a second time.
    if (lseek(p->fd.get(), 0, SEEK_SET) != 0) return failed("cannot read file", p->name, "", errno);
    int err = keep_owner(fd, p->st);
    if (err != 0) return failed("cannot write file", p->name, kTempSuffix, err);
    NewBytesResult r = write(p->fd.get(), fd, context);
    if (r.write_error != 0) return failed("cannot write file", p->name, kTempSuffix, r.write_error);
    if (r.read_error == ESTALE && p->shared && attempt < kStaleAttempts) {
      Step again = reopen_in_turn(p);
      if (again == STEP_FAILED) return STEP_FAILED;
      if (again != STEP_LOCKED) return failed("cannot read file", p->name, "", ESTALE);
      if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return failed("cannot write file", p->name, kTempSuffix, errno);
      continue;
    }
    if (r.read_error != 0) return failed("cannot read file", p->name, "", r.read_error);
    if (p->shared && check_read_whole(*p) != STEP_DONE) return STEP_FAILED;
    return sync_new_bytes(*p, fd, kTempSuffix, &p->st);
  }
}

static int remove_leftover(int dir, const char* name);

// How often a rewrite takes what stands at the temporary name for a leftover as it names its new
// bytes. Only the holder of the file's lock rewrites through that name, but a creator that found
// the file missing may still make it, until it sees the file and gives the name up.
constexpr int kTempNameTries = 4;

// Makes the temporary name tmp of the locked file p through make, which returns 0 or errno; where
// the name is taken, removes what stands there as a leftover, and makes it again. Returns make's
// last answer.
template <typename Make>
static int make_temp_name(const ProfileFile& p, const char* tmp, Make make) {
  int err = make();
  for (int tries = 1; tries < kTempNameTries && err != 0 && name_was_taken(err, p.dir.get(), tmp);
       ++tries) {
    remove_leftover(p.dir.get(), tmp);
    err = make();
  }
  return err;
}

// Writes and syncs the new bytes of the locked file p under the temporary name tmp, open in nb
// and owned by owned: in a file without a name, linked there once synced, where the system can
// make and link one; else in a file created there.
static Step new_bytes_at_temp_name(ProfileFile* p, const char* tmp, WriteNewBytes write,
                                   const void* context, Fd* nb, Turn* turn, OwnedName* owned) {
  int err = open_nameless(*p, kPrivateMode, nb);
  if (err == 0) {
    if (fill_new_bytes(p, write, context, nb->get()) != STEP_DONE) return STEP_FAILED;
    err = make_temp_name(*p, tmp, [&] { return link_nameless(*p, nb, tmp, owned); });
    if (err == 0) return STEP_DONE;
    if (!no_hard_links(err)) return failed("cannot open file", p->name, kTempSuffix, 0);
    // A file without a name that cannot get one: the bytes are written again, under the name.
    err = EOPNOTSUPP;
  }
  if (err == EOPNOTSUPP)
    err = make_temp_name(*p, tmp, [&] { return open_named(*p, tmp, kPrivateMode, nb, owned); });
  if (err != 0) return failed("cannot open file", p->name, kTempSuffix, 0);
  // Locked, so that a creator who finds it there waits for the rename instead of taking it for
  // a leftover. Only the file's owner can open it to hold its lock meanwhile.
  bool said_wait = false;
  lock_file(turn, nb->get(), p->name, kTempSuffix, &said_wait);
  if (signal_ended_update()) return interrupted(p->name);
  return fill_new_bytes(p, write, context, nb->get());
}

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

// Whether a rename failed because the server calls a file busy: one that a client holds open.
// An SMB server answers EEXIST where the file is open through another client.
static bool busy_file(int err) { return err == EBUSY || err == EEXIST; }

// Renames tmp over p's name as rename_once does; where the file is busy, tries again for
// kBusyWaitMs, saying so once.
static int rename_into_place(const ProfileFile& p, const char* tmp, OwnedName* owned) {
  Backoff busy(200);
  for (;;) {
    int err = rename_once(p, tmp, owned);
    if (!busy_file(err) || busy.waited_ms() >= kBusyWaitMs) return err;
    if (busy.waited_ms() == 0)
      update_line("WARNING", "waiting for file", p.name, "", std::strerror(EBUSY));
    busy.pause();
  }
}

// Removes the leftover name in the folder dir, a file or a link, never followed, trying again for
// a second at most while the server calls it busy: a FUSE client lets an SMB server know that
// the file of a process that died is closed a moment later. Returns 0 or errno.
static int remove_leftover(int dir, const char* name) {
  return retry_while_busy([&] { return unlinkat(dir, name, 0) == 0 ? 0 : errno; });
}

// Rewrites the locked profile file p through write, and puts the new bytes in its place.
// Returns STEP_DONE, or STEP_FAILED after the error line.
static Step rewrite(ProfileFile* p, WriteNewBytes write, const void* context) {
  char tmp[NAME_MAX + 1];
  name_beside(*p, kTempSuffix, tmp);
  // Only the holder of the lock rewrites through the temporary name, so whatever stands there is
  // a leftover of an update that died, or the name of a creator that found the file missing and
  // gives it up once it sees the file: a file or a link is removed, never followed. A folder
  // there stays and stops the update before anything is written.
  remove_leftover(p->dir.get(), tmp);
  struct stat st;
  if (fstatat(p->dir.get(), tmp, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return failed("cannot open file", p->name, kTempSuffix, 0);
  Fd nb;
  Turn turn;
  OwnedName owned;  // goes before nb closes
  if (new_bytes_at_temp_name(p, tmp, write, context, &nb, &turn, &owned) != STEP_DONE)
    return STEP_FAILED;
  // The bytes put at the file's name are this update's own: the temporary name still holds
  // them, checked while they are open, so that a file system that numbers its files anew
  // cannot mislead the check.
  {
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(p->name);
    if (fstat(nb.get(), &st) != 0 || !name_holds(*p, tmp, st))
      return failed("cannot replace file", p->name, "", ESTALE);
  }
  int sync_fd = p->fd.get();
  bool renamed = false;
  if (p->shared) {
    // A server that shares the folder (SMB) refuses to replace a file that a client holds
    // open; the shared turn keeps others out meanwhile.
    p->fd.reset(-1);
    sync_fd = p->dir.get();
    // The new bytes are renamed while still open: a file system that sends a file to its
    // server as it closes (rclone) can lose a rename that follows the close. A server that
    // refuses to rename an open file (SMB) gets it closed first.
    int err = rename_once(*p, tmp, &owned);
    if (err == EINTR) return interrupted(p->name);
    if (err != 0 && !busy_file(err)) return failed("cannot replace file", p->name, "", err);
    renamed = err == 0;
  }
  int err = nb.close_checked();
  if (err != 0) return failed("cannot write file", p->name, renamed ? "" : kTempSuffix, err);
  if (!renamed) {
    err = rename_into_place(*p, tmp, &owned);
    if (err == EINTR) return interrupted(p->name);
    if (err != 0) return failed("cannot replace file", p->name, "", err);
  }
  // A file system that shares the folder may answer a rename that it did not keep: the name is
  // checked to hold the new bytes, which are removed where they are still beside it.
  if (p->shared && !name_holds(*p, p->base, st)) {
    remove_if_holds(p->dir.get(), tmp, st.st_dev, st.st_ino);
    update_line("ERROR", "cannot replace file", p->name, "", kRenameLost);
    return STEP_FAILED;
  }
  sync_directory(*p, sync_fd);
  return STEP_DONE;
}

// What a creation does when it finds the name taken: it updates the file that now has the name,
// unless the name is a link that leads nowhere, which is never replaced or followed.
static Step name_taken(const ProfileFile& p) {
  struct stat st;
  if (fstatat(p.dir.get(), p.base, &st, 0) != 0 && errno == ENOENT)
    return failed("cannot open file", p.name, "", 0);
  return STEP_NAME_TAKEN;
}

// Creates p through a file without a name in nb, linked to the name when written and synced.
// Returns STEP_MISSING, with nothing made, where the file system cannot link it.
static Step create_nameless(ProfileFile* p, Fd* nb, WriteNewBytes write, const void* context) {
  if (write_and_sync(*p, write, context, nb->get(), "", nullptr) != STEP_DONE) return STEP_FAILED;
  int err = 0;
  {
    // No signal comes between the check and the link.
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(p->name);
    err = link_nameless(*p, nb, p->base, nullptr);
  }
  if (err != 0 && name_was_taken(err, p->dir.get(), p->base)) return name_taken(*p);
  // A file without a name that cannot get one: the creation takes another way.
  if (no_hard_links(err)) return STEP_MISSING;
  if (err != 0) return failed("cannot open file", p->name, "", 0);
  sync_directory(*p, nb->get());
  err = nb->close_checked();
  return err == 0 ? STEP_DONE : failed("cannot write file", p->name, "", err);
}

// Removes the file at the temporary name tmp of the missing file p, a leftover or another
// creator's, once no creator holds its lock. Returns 0 or errno.
static int clear_temp_name(const ProfileFile& p, const char* tmp, bool* said_wait) {
  Fd other(openat(p.dir.get(), tmp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Turn turn;
  struct stat st;
  if (other.get() >= 0 && fstat(other.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    lock_file(&turn, other.get(), p.name, "", said_wait);
    if (signal_ended_update()) return EINTR;
    // Another creator is done with the name once it lets the lock go: its name is gone, or it
    // is a leftover.
    if (!name_holds(p, tmp, st)) return 0;
    // The file appeared meanwhile: whatever stands at the name is its updater's.
    if (name_present(p)) return 0;
  }
  // A link, a FIFO or a leftover: removed, never followed. A folder stays and fails.
  int err = remove_leftover(p.dir.get(), tmp);
  return err == ENOENT ? 0 : err;
}

// Claims the temporary name of the missing file p for its new bytes: creates a file there and
// locks it, waiting for another creator of the same file. Returns STEP_DONE with the file
// open in t and owned, STEP_NAME_TAKEN when the file appeared meanwhile, or STEP_FAILED.
static Step claim_temp_name(const ProfileFile& p, const char* tmp, Fd* t, Turn* turn,
                            OwnedName* owned, bool* said_wait) {
  for (;;) {
    // Whatever stands at the temporary name while the file exists is an updater's.
    if (name_present(p)) return STEP_NAME_TAKEN;
    int err = open_named(p, tmp, kCreatedMode, t, owned);
    if (err == 0) {
      lock_file(turn, t->get(), p.name, "", said_wait);
      if (signal_ended_update()) return interrupted(p.name);
      struct stat st;
      if (fstat(t->get(), &st) == 0 && name_holds(p, tmp, st))
        return name_present(p) ? STEP_NAME_TAKEN : STEP_DONE;
      // Another creator took it for a leftover: the name is not this one's any more.
      owned->give_up();
      continue;
    }
    if (!name_was_taken(err, p.dir.get(), tmp)) return failed("cannot open file", p.name, "", 0);
    err = clear_temp_name(p, tmp, said_wait);
    if (signal_ended_update()) return interrupted(p.name);
    if (err != 0) return failed("cannot open file", p.name, "", 0);
  }
}

// Creates p under its own name, claimed empty and locked, on a file system with neither hard
// links nor a rename that never replaces. Readers may find the file empty until it is written.
static Step create_in_place(ProfileFile* p, WriteNewBytes write, const void* context,
                            bool* said_wait) {
  Fd n;
  Turn turn;
  OwnedName owned;  // goes before n closes
  int err = open_named(*p, p->base, kCreatedMode, &n, &owned);
  if (err != 0 && name_was_taken(err, p->dir.get(), p->base)) return name_taken(*p);
  if (err != 0) return failed("cannot open file", p->name, "", 0);
  lock_file(&turn, n.get(), p->name, "", said_wait);
  if (signal_ended_update()) return interrupted(p->name);
  struct stat st;
  if (fstat(n.get(), &st) != 0 || !name_holds(*p, p->base, st)) {
    // An update found the empty file first and replaced it: this one updates that file.
    owned.give_up();
    return STEP_NAME_TAKEN;
  }
  if (write_and_sync(*p, write, context, n.get(), "", nullptr) != STEP_DONE) return STEP_FAILED;
  {
    // No signal comes between the check and the moment the name is the file's for good.
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(p->name);
    owned.give_up();
  }
  sync_directory(*p, n.get());
  err = n.close_checked();
  return err == 0 ? STEP_DONE : failed("cannot write file", p->name, "", err);
}

// Creates p through its temporary name, claimed under a lock: the new bytes are written and
// synced there, then get the file's name by a link or a rename that never replaces.
static Step create_through_temp(ProfileFile* p, WriteNewBytes write, const void* context,
                                bool* said_wait) {
  char tmp[NAME_MAX + 1];
  name_beside(*p, kTempSuffix, tmp);
  Fd t;
  Turn turn;
  OwnedName owned;  // goes before t closes, so that the name goes while it is locked
  Step claim = claim_temp_name(*p, tmp, &t, &turn, &owned, said_wait);
  if (claim != STEP_DONE) return claim;
  if (write_and_sync(*p, write, context, t.get(), "", nullptr) != STEP_DONE) return STEP_FAILED;
  int err = 0;
  {
    // No signal comes between the check and the step that names the file.
    SignalsHeld quiet;
    if (signal_ended_update()) return interrupted(p->name);
    err = linkat(p->dir.get(), tmp, p->dir.get(), p->base, 0) == 0 ? 0 : errno;
    if (err != 0 && name_was_taken(err, p->dir.get(), p->base)) err = EEXIST;
    if (no_hard_links(err)) {
      // A file system without hard links: a rename that never replaces does the same.
      err = rename_noreplace(p->dir.get(), tmp, p->dir.get(), p->base) == 0 ? 0 : errno;
      if (err == 0) owned.give_up();
    }
  }
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // The temporary name goes before the file is made at its own name: once that file's lock
    // is let go, an updater of it may make the temporary name its own.
    if (p->shared) {
      // A server that shares the folder (SMB) refuses to remove a file that a client holds
      // open; the shared turn keeps other creators out meanwhile.
      t.reset(-1);
    }
    owned.remove_once_free();
    return create_in_place(p, write, context, said_wait);
  }
  if (err == EEXIST) return name_taken(*p);
  if (err != 0) return failed("cannot open file", p->name, "", 0);
  // The temporary name goes while the file is still locked: once the lock is let go, an updater
  // of the new file may make that name its own. A server that refuses to remove an open file
  // gets it closed first, as the owner goes; the shared turn keeps others out meanwhile.
  owned.remove();
  sync_directory(*p, t.get());
  err = t.close_checked();
  return err == 0 ? STEP_DONE : failed("cannot write file", p->name, "", err);
}

// Creates the missing profile file p with the bytes that write writes.
static Step create(ProfileFile* p, WriteNewBytes write, const void* context, bool* said_wait) {
  update_line("WARNING", "creating file", p->name, "", nullptr);
  if (p->dir.get() < 0) return failed("cannot open file", p->name, "", 0);
  // In a shared folder the turn is this update's already: the file was found missing in it.
  Fd nb;
  int err = open_nameless(*p, kCreatedMode, &nb);
  if (err == 0) {
    Step step = create_nameless(p, &nb, write, context);
    if (step != STEP_MISSING) return step;
  } else if (err != EOPNOTSUPP) {
    return failed("cannot open file", p->name, "", 0);
  }
  return create_through_temp(p, write, context, said_wait);
}

// How often in a row one file may be found where no name holds it before the update gives up:
// a file replaced or moved by others is found anew at the next attempt, while one that has no
// name, or a path that the kernel cannot name, is never found.
constexpr int kNameChangesOfOneFile = 8;

int update_profile(const char* file_name, WriteNewBytes write, const void* context) {
  SignalCleanup cleanup;
  bool said_wait = false;
  struct stat last = {};
  int changes_of_last = 0;
  for (;;) {
    if (signal_ended_update()) {
      interrupted(file_name);
      return 0;
    }
    // The lock is held until the new bytes have the file's name and the call returns.
    ProfileFile p;
    Step step = open_once(file_name, &p, &said_wait);
    if (step == STEP_LOCKED) step = rewrite(&p, write, context);
    if (step == STEP_MISSING) step = create(&p, write, context, &said_wait);
    if (step == STEP_DONE) return 1;
    if (step == STEP_FAILED) return 0;
    // Another process created the file first: this call updates that file.
    if (step == STEP_NAME_TAKEN) continue;
    // The previous holder of the lock replaced the file, or the file moved, or a link took the
    // name: the name is opened and the file locked anew.
    changes_of_last = same_file(p.st, last) ? changes_of_last + 1 : 1;
    last = p.st;
    if (changes_of_last < kNameChangesOfOneFile) continue;
    // A link to a file that no longer has a name leads nowhere, as a link to no file does.
    if (p.st.st_nlink == 0) {
      leads_nowhere(file_name);
    } else {
      failed("cannot read file", file_name, "", ENOENT);
    }
    return 0;
  }
}

bool is_temporary_file_of(const char* file_name, const char* other_name,
                          const struct stat& other_st) {
  ProfileFile p;
  Fd fd(open_profile_file(file_name, &p.st));
  if (fd.get() < 0 || !S_ISREG(p.st.st_mode)) return false;
  if (locate(file_name, fd.get(), p.st, &p) != 0 || !temp_name_fits(p)) return false;
  char tmp[NAME_MAX + 1];
  name_beside(p, kTempSuffix, tmp);
  if (name_holds(p, tmp, other_st)) return true;
  // The other name itself, whatever it holds (a link, say), is the temporary name when its last
  // component is that name in the same folder.
  ProfileFile other;
  struct stat other_dir, dir;
  return set_path(&other, other_name) == 0 && open_parent(&other) == 0 &&
         std::strcmp(other.base, tmp) == 0 && fstat(other.dir.get(), &other_dir) == 0 &&
         fstat(p.dir.get(), &dir) == 0 && same_file(other_dir, dir);
}
