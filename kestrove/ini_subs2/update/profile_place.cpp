// SPDX-License-Identifier: MIT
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
  UpdateFailure* f = p.failure;
  f->what = what;
  f->name = name;
  f->suffix = suffix;
  f->reason = REASON_ERRNO;
  f->err = err;
  return OUT_FAILED;
}

Outcome fail_because(const ProfileFile& p, FailedTo what, const char* name, Reason reason) {
  fail(p, what, name, "", 0);
  p.failure->reason = reason;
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
  if (errno != EACCES) return errno;
  p->dir_sync_error = EACCES;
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

int locate(const char* file_name, int fd, const struct stat& st, ProfileFile* p) {
  p->name = file_name;
  if (set_path(p, file_name) == 0 && open_parent(p) == 0 && name_holds(*p, p->base, st)) return 0;
  if (st.st_nlink == 0) return ESTALE;
  char fd_path[kProcFdPathSize];
  // Asked before readlink writes over the path that base points into.
  const bool link = name_is_link(*p);
  ssize_t n = readlink(proc_fd_path(fd, fd_path), p->path, sizeof p->path);
  if (n < 0 && errno == ENOENT && !proc_fd_present()) return link ? kNoProc : ESTALE;
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= sizeof p->path) return ENAMETOOLONG;
  p->path[n] = '\0';
  p->name = p->path;
  if (p->path[0] != '/') return ESTALE;
  int err = open_parent(p);
  if (err != 0) return err == ENOENT ? ESTALE : err;
  return name_holds(*p, p->base, st) ? 0 : ESTALE;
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
  Outcome w = p->shared_turn.take(p->dir.get(), name, said_wait, announce, p->name);
  if (w == OUT_DONE || w == OUT_ALONE) return OUT_DONE;
  if (w == OUT_INTERRUPTED) return interrupted(*p, p->name);
  fail_because(*p, CANNOT_TAKE_TURN, p->name, REASON_TEXT);
  char* reason = p->failure->text;
  if (w == OUT_ACROSS_MOUNTS) {
    // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to do
    std::snprintf(reason, kReasonSize,
                  "%s%s %s, and rclone keeps no turn across its mounts; update the file through "
                  "one mount only",
                  p->name, kTurnSuffix, p->shared_turn.what());
  } else if (w == OUT_STRANGER) {
    // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to move away
    std::snprintf(reason, kReasonSize, "%s%s %s, which the update never removes; move it away",
                  p->name, kTurnSuffix, p->shared_turn.what());
  } else {
    // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to remove
    std::snprintf(reason, kReasonSize,
                  "%s%s %s for %d s; remove it if no update of the file runs there", p->name,
                  kTurnSuffix, p->shared_turn.what(), kTurnWaitSeconds);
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

Outcome reopen_in_turn(ProfileFile* p) {
  int err = ESTALE;
  for (int attempt = 0; err == ESTALE && attempt < kStaleAttempts; ++attempt) {
    int fd = open_profile_file_at(p->dir.get(), p->base, O_NOFOLLOW, &p->st);
    err = fd == -1 ? errno : 0;
    // The descriptor of an earlier attempt, or of a reading that met a stale file, goes.
    p->fd.reset(fd);
    if (fd == kNotRegularFile || err == ENOENT || err == ELOOP) return OUT_MOVED;
    if (fd < 0) continue;
    // Only a regular file is replaced.
    if (!S_ISREG(p->st.st_mode)) return OUT_MOVED;
    err = server_status(p->fd.get(), &p->st);
    if (err == ESTALE) look_up_anew(p->dir.get(), p->base, O_NOFOLLOW);
  }
  return err == 0 ? OUT_HELD : fail(*p, CANNOT_READ, p->name, "", err);
}

Outcome check_read_whole(const ProfileFile& p) {
  off_t at = lseek(p.fd.get(), 0, SEEK_CUR);
  if (at < 0) return fail(p, CANNOT_READ, p.name, "", errno);
  if (at == p.st.st_size) return OUT_DONE;
  fail_because(p, CANNOT_READ, p.name, REASON_TEXT);
  // NOLINTNEXTLINE(cert-err33-c): two numbers, never cut
  std::snprintf(p.failure->text, kReasonSize,
                "read %lld bytes of a file that the server says holds %lld",
                static_cast<long long>(at), static_cast<long long>(p.st.st_size));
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
