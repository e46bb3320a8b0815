// SPDX-License-Identifier: MIT
// Where a profile file lives and how an update holds it: its folder and name found as the kernel
// opens it, its lock and its shared turn taken, its reading checked against the server's size,
// and the failures that these steps keep for the door's line.
#include "profile_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "owned_names.h"

Outcome fail(const ProfileFile& p, FailedTo what, const char* name, const char* suffix, int err) {
  keep_failure(p.failure, what, name, suffix, err);
  return OUT_FAILED;
}

Outcome fail_because(const ProfileFile& p, FailedTo what, const char* name, Reason reason) {
  keep_reason(p.failure, what, name, reason);
  return OUT_FAILED;
}

Outcome interrupted(const ProfileFile& p, const char* name) {
  return fail_because(p, CANNOT_UPDATE, name, REASON_INTERRUPTED);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool name_holds(const ProfileFile& p, const char* name, const struct stat& st) {
  return name_holds_file(p.dir.get(), name, st.st_dev, st.st_ino);
}

bool name_present(const ProfileFile& p) {
  struct stat st;
  return fstatat(p.dir.get(), p.base, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void name_beside(const ProfileFile& p, const char* suffix, char* name) {
  // NOLINTNEXTLINE(cert-err33-c): never cut, as temp_name_fits was checked first
  std::snprintf(name, NAME_MAX + 1, "%s%s", p.base, suffix);
}

bool temp_name_fits(const ProfileFile& p) {
  const char* slash = std::strrchr(p.path, '/');
  size_t base_len = std::strlen(slash != nullptr ? slash + 1 : p.path);
  return std::strlen(p.path) + sizeof kTempSuffix <= PATH_MAX &&
         base_len + sizeof kTempSuffix - 1 <= NAME_MAX;
}

int set_path(ProfileFile* p, const char* name) {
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
  const int err = errno;
  if (err != EACCES) return err;
  p->dir_sync_error = err;
  p->dir.reset(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return p->dir.get() >= 0 ? 0 : errno;
}

int open_parent(ProfileFile* p) {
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

// Whether the name given, in p's folder, is a link.
static bool name_is_link(const ProfileFile& p) {
  struct stat st;
  return p.dir.get() >= 0 && fstatat(p.dir.get(), p.base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

Outcome locate(const char* file_name, int fd, const struct stat& st, ProfileFile* p) {
  p->name = file_name;
  if (set_path(p, file_name) == 0 && open_parent(p) == 0 && name_holds(*p, p->base, st))
    return OUT_DONE;
  if (st.st_nlink == 0) return OUT_MOVED;
  char fd_path[kProcFdPathSize];
  // Asked before readlink writes over the path that base points into.
  const bool link = name_is_link(*p);
  const ssize_t n = readlink(proc_fd_path(fd, fd_path), p->path, sizeof p->path);
  const int err = n < 0 ? errno : 0;
  if (err == ENOENT && !proc_fd_present()) {
    if (link) return fail_because(*p, CANNOT_FIND_FOLDER, file_name, REASON_NO_PROC_FD);
    return OUT_MOVED;
  }
  if (err != 0) return fail(*p, CANNOT_READ, file_name, "", err);
  if (static_cast<size_t>(n) >= sizeof p->path)
    return fail(*p, CANNOT_READ, file_name, "", ENAMETOOLONG);
  p->path[n] = '\0';
  p->name = p->path;
  // A path that is not absolute names no file in a folder: the file has no name there any more.
  if (p->path[0] != '/') return OUT_MOVED;
  const int dir_err = open_parent(p);
  if (dir_err == ENOENT) return OUT_MOVED;
  if (dir_err != 0) return fail(*p, CANNOT_READ, file_name, "", dir_err);
  return name_holds(*p, p->base, st) ? OUT_DONE : OUT_MOVED;
}

Outcome lock_file(Turn* turn, int fd, const char* name, const char* suffix, bool* said_wait,
                  bool* waited) {
  if (waited != nullptr) *waited = false;
  if (turn->try_take(fd) != OUT_BUSY) return OUT_DONE;
  announce_once(said_wait, [&] { say_waiting_for_lock(name, suffix); });
  if (waited != nullptr) *waited = true;
  return turn->wait();
}

Outcome take_shared_turn(ProfileFile* p, bool* said_wait) {
  if (!p->offers.shared) return OUT_DONE;
  char name[NAME_MAX + 1];
  name_beside(*p, kTurnSuffix, name);
  auto announce = [](const void* context) {
    say_waiting_for_lock(static_cast<const char*>(context), kTurnSuffix);
  };
  Outcome w = p->shared_turn.take(p->dir.get(), name, said_wait, announce, p->name, &p->offers);
  if (w == OUT_DONE || w == OUT_ALONE) return OUT_DONE;
  if (w == OUT_INTERRUPTED) return interrupted(*p, p->name);
  fail(*p, CANNOT_TAKE_TURN, p->name, "", 0);
  const char* what = p->shared_turn.what();
  if (w == OUT_ACROSS_MOUNTS) {
    because_turn_across_mounts(p->failure, p->name, kTurnSuffix, what);
  } else if (w == OUT_STRANGER) {
    because_stranger_at_turn(p->failure, p->name, kTurnSuffix, what);
  } else {
    because_turn_kept(p->failure, p->name, kTurnSuffix, what, kTurnWaitSeconds);
  }
  return OUT_FAILED;
}

// Fills st with the status of the file open in fd as the server holds it, past the size and
// identity that a client of a shared folder keeps for a while (FUSE by default): reads then
// reach the size that the server gives. Where the kernel has no such call, the status is the
// kernel's. Returns 0 or errno.
static int server_status(int fd, struct stat* st) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    if (!lacks_fresh_status(errno)) return errno;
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

Outcome reopen_in_turn(ProfileFile* p) { return open_anew_in_turn(*p, &p->stale, &p->fd, &p->st); }

Outcome open_anew_in_turn(const ProfileFile& p, StaleRetries* stale, Fd* held, struct stat* st) {
  // Each round but the last takes a retry from stale.
  for (;;) {
    int err = 0;
    // The descriptor of an earlier attempt, or of a reading that met a stale file, goes.
    const Outcome opened =
        open_profile_file_at(p.dir.get(), p.base, O_NOFOLLOW, stale, held, st, &err);
    if (opened == OUT_NOT_REGULAR) return OUT_MOVED;
    if (opened == OUT_FAILED) {
      if (err == ENOENT || err == ELOOP) return OUT_MOVED;
      if (err != ESTALE || !stale->take()) return fail(p, CANNOT_READ, p.name, "", err);
      continue;
    }
    // Only a regular file is replaced.
    if (!S_ISREG(st->st_mode)) return OUT_MOVED;
    err = server_status(held->get(), st);
    if (err == 0) return OUT_HELD;
    if (err != ESTALE || !stale->take()) return fail(p, CANNOT_READ, p.name, "", err);
    look_up_anew(p.dir.get(), p.base, O_NOFOLLOW);
  }
}

Outcome check_read_whole(const ProfileFile& p, int fd, off_t size) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return fail(p, CANNOT_READ, p.name, "", errno);
  if (at == size) return OUT_DONE;
  fail(p, CANNOT_READ, p.name, "", 0);
  because_read_short(p.failure, static_cast<long long>(at), static_cast<long long>(size));
  return OUT_FAILED;
}

void sync_directory(const ProfileFile& p, int fd) {
  int err = p.dir_sync_error;
  if (err == 0) {
    // Some file systems cannot sync a folder; there the change is as durable as it gets.
    if (fsync(p.dir.get()) == 0 || lacks_folder_sync(errno)) return;
    err = errno;
  }
  if (syncfs(fd) == 0) return;
  say_not_durable(p.name, err);
}
