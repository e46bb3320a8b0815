// SPDX-License-Identifier: MIT
// The descriptor that closes on every path, the one open of a profile file (a stale one looked up
// anew), and what the kernel shows of open files through /proc.
#include "profile_fd.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(SYS_openat2)
#include <linux/openat2.h>
#endif

#include <cerrno>

#include "fs_offers.h"
#include "profile_checks.h"

// The build's 64-bit file offsets open and stat a file over 2 GiB on a 32-bit machine as well.
static_assert(sizeof(off_t) == 8, "the build gives 64-bit file offsets");

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int Fd::close_checked() {
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0 ? 0 : errno;
}

Outcome open_profile_file(const char* file_name, Fd* fd, struct stat* st, int* err) {
  StaleRetries stale;
  return open_profile_file_at(AT_FDCWD, file_name, 0, &stale, fd, st, err);
}

void look_up_anew(int dir, const char* name, int flags) {
  struct statx sx;
  const int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  if (statx(dir, name, follow | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0 &&
      lacks_fresh_status(errno)) {
    struct stat st;
    // NOLINTNEXTLINE(cert-err33-c): only the kernel's fresh look-up counts, not the status
    fstatat(dir, name, &st, follow);
  }
}

Outcome open_profile_file_at(int dir, const char* name, int flags, StaleRetries* stale, Fd* fd,
                             struct stat* st, int* err) {
  // Each round but the last takes a retry from stale.
  for (;;) {
    fd->reset(openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    if (fd->get() < 0) {
      *err = errno;
      return OUT_FAILED;
    }
    if (fstat(fd->get(), st) != 0) {
      *err = errno;
      fd->reset(-1);
      if (*err != ESTALE || !stale->take()) return OUT_FAILED;
      look_up_anew(dir, name, flags);
      continue;
    }
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
      fd->reset(-1);
      return OUT_NOT_REGULAR;
    }
    const int status_flags = fcntl(fd->get(), F_GETFL);
    if (status_flags < 0 || fcntl(fd->get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      *err = errno;
      fd->reset(-1);
      return OUT_FAILED;
    }
    return OUT_DONE;
  }
}

const char* proc_fd_path(int fd, char* path) {
  static const char kPrefix[] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  unsigned int value = static_cast<unsigned int>(fd);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < static_cast<int>(sizeof digits));
  size_t len = sizeof kPrefix - 1;
  for (size_t i = 0; i < len; ++i) path[i] = kPrefix[i];
  while (n > 0) path[len++] = digits[--n];
  path[len] = '\0';
  return path;
}

bool proc_fd_present() { return access("/proc/self/fd", X_OK) == 0; }

int reopen_for_writing(int fd) {
  char path[kProcFdPathSize];
  return open(proc_fd_path(fd, path), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

bool reached_through_open_file(const char* file_name) {
#if defined(SYS_openat2)
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  Fd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, file_name, &how, sizeof how)));
  return fd.get() < 0 && errno == ELOOP;
#else
  (void)file_name;
  return false;
#endif
}
