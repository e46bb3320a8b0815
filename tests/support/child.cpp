// SPDX-License-Identifier: MIT
#include "child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>

namespace testkit {

// How long a wait may last before the test counts the child as hung.
static const time_t kBoundSeconds = 120;

// Seconds on the monotonic clock.
static time_t now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Sleeps a millisecond between two looks.
static void pause_briefly() {
  struct timespec ms = {0, 1000000};
  nanosleep(&ms, nullptr);
}

bool wait_until(bool (*done)(const void*), const void* arg) {
  const time_t end = now() + kBoundSeconds;
  while (!done(arg)) {
    if (now() > end) return false;
    pause_briefly();
  }
  return true;
}

bool wait_child(pid_t pid, int* status) {
  pid_t got = 0;
  bool ended = wait_until([&] {
    got = waitpid(pid, status, WNOHANG);
    return got == pid || (got < 0 && errno != EINTR);
  });
  if (ended) return got == pid;
  kill(pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace testkit
