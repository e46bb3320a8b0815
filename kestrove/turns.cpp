// SPDX-License-Identifier: MIT
#include "turns.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>

#include "owned_names.h"

// Opens the file open in fd once more, for writing, as the kernel finds it through /proc. Returns
// the descriptor, or -1 where the process may not write the file or /proc is not there.
static int reopen_for_writing(int fd) {
  char fd_path[32];
  // NOLINTNEXTLINE(cert-err33-c): at most 25 characters, never cut
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
  return open(fd_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

TurnTry Turn::try_take(int fd) {
  locked_ = fd;
  if (flock(locked_, LOCK_EX | LOCK_NB) == 0) return TURN_TAKEN;
  if (errno == EBADF) {
    // NFS turns an exclusive lock into a lock for writing.
    writer_.reset(reopen_for_writing(fd));
    if (writer_.get() < 0) return TURN_NONE;
    locked_ = writer_.get();
    if (flock(locked_, LOCK_EX | LOCK_NB) == 0) return TURN_TAKEN;
  }
  return errno == EWOULDBLOCK || errno == EINTR ? TURN_BUSY : TURN_NONE;
}

void Turn::wait() {
  while (flock(locked_, LOCK_EX) != 0 && errno == EINTR && !signal_ended_update()) {
  }
}
