// SPDX-License-Identifier: MIT
// Test helpers: run a built program, make scratch files, compare bytes visibly.
#ifndef TESTS_SUPPORT_TESTKIT_H
#define TESTS_SUPPORT_TESTKIT_H

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace testkit {

struct RunResult {
  std::string out;  // everything the program wrote on standard output
  std::string err;  // everything it wrote on standard error
  int status;       // its exit status, or 128 + the signal that ended it
};

struct RunOptions {
  std::string cwd;               // working directory; empty keeps the test's own
  std::vector<std::string> env;  // NAME=value pairs added to the environment
  const char* argv0 = nullptr;   // program name as invoked; defaults to the path
  bool no_argv = false;          // start with an empty argument vector (argc 0)
  std::string stdout_path;       // send standard output to this file instead of capturing it
};

// Runs exe with args (standard input from /dev/null) and waits for it.
RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const RunOptions& opts = RunOptions());

// A fresh directory under TMPDIR, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);  // true also for a dangling symbolic link

// The bytes with CR, tabs, control and high bytes escaped, one text line per line feed.
std::string visible(const std::string& bytes);

// Compares two byte strings; on a difference the message shows both, escaped, and the first
// differing offset.
::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual);

// As same_bytes, but each "YYYYMMDD.hhmmss" in expected matches a well-formed timestamp of the
// local time that lies from lo to hi (whole seconds, inclusive).
::testing::AssertionResult same_bytes_with_stamps(const std::string& expected,
                                                  const std::string& actual, time_t lo, time_t hi);

// Runs fn in this process and returns what it wrote on standard output.
std::string capture_stdout(void (*fn)(void*), void* arg);

template <typename F>
std::string capture_stdout(F f) {
  return capture_stdout([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// For a test linked with the fault shim: fixes the clock the shim reports ("S.UUUUUU" seconds)
// and the time zone (UTC) until the object goes; then the clock is the real one again.
class FixedClock {
 public:
  explicit FixedClock(const char* reading);
  ~FixedClock();
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

// Where "YYYYMMDD.hhmmss" stands in the expected text.
extern const char kStamp[];

}  // namespace testkit

#endif
