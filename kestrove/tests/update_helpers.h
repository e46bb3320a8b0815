// SPDX-License-Identifier: MIT
// What the tests of the update share: the names and lines that they expect, and an update run
// in a child process.
#ifndef KESTROVE_TESTS_UPDATE_HELPERS_H
#define KESTROVE_TESTS_UPDATE_HELPERS_H

#include <unistd.h>

#include <string>

#include "ini_subs2.h"
#include "testkit.h"

namespace update_helpers {

inline const char kTemp[] = ".iniTEMP";

inline const char kCreating[] = "WPPS: WARNING: creating file = <file>\r\n";

// text with "<file>" standing for file and "<tmp>" for its temporary name.
inline std::string expand(const std::string& text, const std::string& file) {
  return testkit::replaced(testkit::replaced(text, "<tmp>", file + kTemp), "<file>", file);
}

// How long an update in a child may take before a SIGALRM ends it: only a hang, such as a wait
// that never ends, reaches it, and the test then fails in seconds, not at its timeout.
constexpr unsigned kUpdateSeconds = 20;

// Sets k of section S to 2 in file, in a child process started as opts say.
inline testkit::RunResult set_in_child(const std::string& file, const testkit::RunOptions& opts) {
  return testkit::Child(
             [&] {
               alarm(kUpdateSeconds);
               return WritePrivateProfileString("S", "k", "2", file.c_str());
             },
             opts)
      .finish();
}

}  // namespace update_helpers

#endif
