// SPDX-License-Identifier: MIT
// The turn of this process at one file on this machine: the kernel's lock on the file, tried,
// and waited for while another process holds it.
#include "turns.h"

#include <sys/file.h>

#include <cerrno>

#include "backoff.h"
#include "fs_offers.h"
#include "owned_names.h"

Outcome Turn::try_take(int fd) {
  locked_ = fd;
  if (flock(locked_, LOCK_EX | LOCK_NB) == 0) return OUT_DONE;
  if (lock_needs_writer(errno)) {
    // NFS turns an exclusive lock into a lock for writing.
    writer_.reset(reopen_for_writing(fd));
    if (writer_.get() < 0) return OUT_ALONE;
    locked_ = writer_.get();
    if (flock(locked_, LOCK_EX | LOCK_NB) == 0) return OUT_DONE;
  }
  return lock_is_held(errno) ? OUT_BUSY : OUT_ALONE;
}

// The longest pause between two tries of a lock that another process holds.
constexpr long kLockPauseCapMs = 50;

Outcome Turn::wait() {
  // The lock is tried again after each pause rather than waited for inside flock: an ending
  // signal that came just before a blocking flock would go unseen until the lock came.
  // Without a bound: the holder lets the lock go as its update ends, and an ending signal ends
  // the wait as well.
  Backoff pauses(kLockPauseCapMs, kNoBound);
  while (!signal_ended_update()) {
    if (flock(locked_, LOCK_EX | LOCK_NB) == 0) return OUT_DONE;
    const int err = errno;
    if (!lock_is_held(err)) {
      error_ = err;
      return OUT_FAILED;
    }
    pauses.pause();
  }
  return OUT_INTERRUPTED;
}
