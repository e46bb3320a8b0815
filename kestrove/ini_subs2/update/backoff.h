// SPDX-License-Identifier: MIT
// The one wait of an update for what no lock or event announces: a turn's name that another
// machine holds, a file that a server calls busy, a lock tried again. Every such wait follows one
// rule: pauses of 1 ms at first, each twice the one before up to a cap, counted rather than read
// from a clock, so that a clock set back or forth does not touch a bound; and, where the wait
// has a bound, no pause once their sum has reached it. Private to ini_subs2.
#ifndef KESTROVE_BACKOFF_H
#define KESTROVE_BACKOFF_H

#include <ctime>

#include "outcome.h"

// A wait without a bound: it ends when what it waits for comes, or an ending signal does.
constexpr long kNoBound = -1;

class Backoff {
 public:
  // Pauses of first_ms (1 ms by default) at first, each twice the one before, up to cap_ms; with
  // bound_ms, no pause once the pauses since the start, or since restart_count, reached bound_ms.
  explicit Backoff(long cap_ms, long bound_ms = kNoBound, long first_ms = 1)
      : cap_ms_(cap_ms), bound_ms_(bound_ms), pause_ms_(first_ms) {}

  // Pauses once, unless the bound is reached. Returns whether it paused.
  bool pause() {
    if (bound_ms_ != kNoBound && waited_ms_ >= bound_ms_) return false;
    struct timespec pause = {pause_ms_ / 1000, (pause_ms_ % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    waited_ms_ += pause_ms_;
    pause_ms_ = pause_ms_ * 2 < cap_ms_ ? pause_ms_ * 2 : cap_ms_;
    return true;
  }
  // The milliseconds that the pauses took since the start, or since restart_count.
  long waited_ms() const { return waited_ms_; }
  // Counts the waiting anew, towards the bound; the pauses keep their length.
  void restart_count() { waited_ms_ = 0; }

 private:
  long cap_ms_;
  long bound_ms_;
  long pause_ms_;
  long waited_ms_ = 0;
};

// How long retry_while_busy tries a step again, and the longest pause between two tries.
constexpr long kBusyRetryMs = 1000;
constexpr long kBusyRetryPauseMs = 100;

// Calls attempt, which returns an Outcome, again while it answers OUT_BUSY, for kBusyRetryMs at
// most: a server may call a file busy until it has seen the file closed (SMB through FUSE).
// Async-signal-safe where attempt is. Returns attempt's last answer.
template <typename Attempt>
Outcome retry_while_busy(Attempt attempt) {
  Backoff busy(kBusyRetryPauseMs, kBusyRetryMs);
  Outcome answer = OUT_DONE;
  while ((answer = attempt()) == OUT_BUSY && busy.pause()) {
  }
  return answer;
}

#endif
