// SPDX-License-Identifier: MIT
// Child processes of a test: waits that end even when the child does not.
#ifndef TESTS_SUPPORT_CHILD_H
#define TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

namespace testkit {

// Waits for the child pid to end and stores its wait status in *status. A child still running
// after two minutes, far longer than any test takes, is killed. Returns true when the child
// ended by itself, false when it was killed or could not be waited for.
bool wait_child(pid_t pid, int* status);

// Calls done() until it returns true, for two minutes at most. Returns its last result.
bool wait_until(bool (*done)(const void*), const void* arg);

template <typename F>
bool wait_until(F f) {
  return wait_until([](const void* p) { return (*static_cast<const F*>(p))(); }, &f);
}

}  // namespace testkit

#endif
