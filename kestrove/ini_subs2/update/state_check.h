// SPDX-License-Identifier: MIT
// The check, in a debug build, that a call of an update's object comes in a state that its
// diagram allows; private to ini_subs2. A build with NDEBUG compiles it away. A call out of
// its state is a fault of the update's own code: the check prints the object, the call and the
// state's number on standard error, as "OBJECT.CALL: STATE", and aborts.
#ifndef KESTROVE_STATE_CHECK_H
#define KESTROVE_STATE_CHECK_H

#ifdef NDEBUG
#define STATE_CHECK(legal, object, call, state) ((void)0)
#else
#include <cstdio>
#include <cstdlib>
#define STATE_CHECK(legal, object, call, state)                                           \
  ((legal) ? (void)0                                                                      \
           : (std::fprintf(stderr, "%s.%s: %d\n", object, call, static_cast<int>(state)), \
              std::abort()))
#endif

#endif
