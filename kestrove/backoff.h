// SPDX-License-Identifier: MIT
// A wait by growing pauses, for what no lock or event announces: a turn's name that another
// machine holds, a file that a server calls busy. The pauses are counted rather than read from
// a clock, so that a clock set back or forth does not touch a bound; private to ini_subs2.
#ifndef KESTROVE_BACKOFF_H
#define KESTROVE_BACKOFF_H

#include <cerrno>
#include <ctime>

class Backoff {
 public:
  // Pauses of 1 ms at first, each twice the one before, up to cap_ms.
  explicit Backoff(long cap_ms) : cap_ms_(cap_ms) {}

  // Pauses once.
  void pause() {
    struct timespec pause = {pause_ms_ / 1000, (pause_ms_ % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    waited_ms_ += pause_ms_;
    pause_ms_ = pause_ms_ * 2 < cap_ms_ ? pause_ms_ * 2 : cap_ms_;
  }
  // The milliseconds that the pauses took since the start, or since restart_count.
  long waited_ms() const { return waited_ms_; }
  // Counts the waiting anew; the pauses keep their length.
  void restart_count() { waited_ms_ = 0; }

 private:
  long cap_ms_;
  long pause_ms_ = 1;
  long waited_ms_ = 0;
};

// Calls attempt, which returns 0 or an errno, again while it answers EBUSY, for a second at most:
// a server may call a file busy until it has seen the file closed (SMB through FUSE).
// Async-signal-safe where attempt is. Returns attempt's last answer.
template <typename Attempt>
int retry_while_busy(Attempt attempt) {
  Backoff busy(100);
  int err = 0;
  while ((err = attempt()) == EBUSY && busy.waited_ms() < 1000) busy.pause();
  return err;
}

#endif
