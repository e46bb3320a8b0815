// SPDX-License-Identifier: MIT
// Test helpers: start child processes and wait for them within a bound, make scratch files,
// compare bytes visibly.
#ifndef TESTS_SUPPORT_TESTKIT_H
#define TESTS_SUPPORT_TESTKIT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// Whether this build runs under AddressSanitizer, whose frames need far more stack than the
// program's own: a test of the program's stack skips itself there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// What a child left when it ended.
struct RunResult {
  std::string out;  // everything the child wrote on standard output
  std::string err;  // everything it wrote on standard error
  int status;       // its exit status, or 128 + the signal that ended it
};

// How a child is started. Its standard input is /dev/null, and its standard output and error go
// to pipes that the test reads (standard output to the file stdout_path when one is named). The
// child then moves to cwd, takes env and runs setup; a step that fails ends it with status 126.
struct RunOptions {
  std::string cwd;               // working directory; empty keeps the test's own
  std::vector<std::string> env;  // NAME=value pairs; each replaces an inherited one of its name
  const char* argv0 = nullptr;   // a program's name as invoked; defaults to its path
  bool no_argv = false;          // start a program with an empty argument vector (argc 0)
  std::string stdout_path;       // an existing file that takes standard output instead of a pipe
  // Runs in the child last, just before its program or body: sets limits, signals, descriptors
  // or the user, and returns false when it cannot. Empty: nothing to set up.
  std::function<bool()> setup;
};

// How long a test waits for a child process before it kills it and fails. Only a hang reaches
// it; it is no measure of speed.
constexpr int kChildSeconds = 120;

// How long a test waits for a step that ends at once unless a fault makes it hang (a FIFO opened
// for a blocking read, a lock never let go, a wait that never ends), so that the fault fails the
// test within seconds and never stops the run. Only a hang reaches it; it is no measure of speed.
constexpr int kHangSeconds = 20;

struct AllResults;

// A child process, started by the constructor, killed and reaped when the handle goes unless
// finish() has waited for it. A child that could not be started finishes with status -1.
class Child {
 public:
  // Starts the program exe with args as opts say; exec failing ends the child with status 127.
  Child(const std::string& exe, const std::vector<std::string>& args,
        const RunOptions& opts = RunOptions());
  // Starts a copy of this process that runs body and ends with body's result as its exit status,
  // its standard output flushed. opts hold as for a program, argv0 and no_argv aside.
  explicit Child(const std::function<int()>& body, const RunOptions& opts = RunOptions());
  Child(Child&& other) noexcept;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;

  // The child's process id; -1 once finish() has waited for it, or when it was not started.
  pid_t pid() const { return pid_; }

  // The pipe on the child's standard output, for a test that reads it while the child runs;
  // -1 when standard output goes to a file.
  int out_fd() const { return out_; }

  // Whether the child was started and has not yet ended. It is not reaped here.
  bool running() const;

  // Reads what is left on the child's pipes up to their ends and waits for it, at most seconds
  // from the call: a child that takes longer is killed, its status is 128 + SIGKILL, and its
  // standard error ends with a line that says so. Call it once.
  RunResult finish(int seconds = kChildSeconds);

 private:
  friend AllResults finish_all(std::vector<Child>& children,
                               const std::function<bool(const RunResult&)>& failed, int seconds);
  void start(const std::function<int()>& body, const RunOptions& opts);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// What finish_all leaves: each child's result, in the order of the children, and the child whose
// failure ended the wait, -1 where none failed.
struct AllResults {
  std::vector<RunResult> results;
  int failed = -1;
};

// Finishes children that run at once, reading all their pipes together. A child has failed when
// failed says so of what it has written so far (the result's status is -1 while it runs), when
// it ends with a status other than 0, or when seconds pass without any child ending. The first
// child that fails ends the wait: every child still running is killed at once (status
// 128 + SIGKILL), its standard error ending with a line that says why. Children that work at one
// thing fail the test when one fails, and the others would often only wait for what it left
// behind. Each child is finished once; an empty failed looks at the statuses alone.
AllResults finish_all(std::vector<Child>& children,
                      const std::function<bool(const RunResult&)>& failed = nullptr,
                      int seconds = kChildSeconds);

// Runs exe with args to its end: Child(exe, args, opts).finish().
RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const RunOptions& opts = RunOptions());

// Calls done(arg) until it returns true, at most seconds. Returns its last result.
bool wait_until(bool (*done)(const void*), const void* arg, int seconds = kChildSeconds);

template <typename F>
bool wait_until(F f, int seconds = kChildSeconds) {
  return wait_until([](const void* p) { return (*static_cast<const F*>(p))(); }, &f, seconds);
}

// The whole seconds of the wall clock as gettimeofday reads it. time() reads a coarser clock
// that lags it by up to a few milliseconds after each second, so a window taken with time()
// can miss the second that a program's own reading of the clock shows.
time_t wall_seconds();

// n copies of c.
std::string rep(char c, size_t n);

// text with each occurrence of from (not empty) replaced by to, from left to right; the text that
// a replacement puts in is not searched again.
std::string replaced(std::string text, const std::string& from, const std::string& to);

// A case text as a test name: letters and digits kept, every other byte an underscore.
std::string case_name(const char* text);

// A fresh directory under TMPDIR, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of name in the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The bytes of the file at path; none when it does not open.
std::string read_file(const std::string& path);

// The entries of a directory by name, each with the bytes of a regular file or "<not a file>".
using Files = std::map<std::string, std::string>;

// Every entry of dir ("." and ".." aside), with the bytes of the regular files; links are not
// followed.
Files files_in(const std::string& dir);

// Every name under dir, links never followed, a line each in the order of their paths: the path
// below dir, its type, permission bits, owner and group, and the bytes of a regular file or the
// target of a link, escaped. Two listings are the same only where nothing under dir changed.
std::string tree_listing(const std::string& dir);

// Makes the file at path hold bytes, and nothing else.
void write_file(const std::string& path, const std::string& bytes);

// Whether anything stands at path, a dangling symbolic link included.
bool exists(const std::string& path);

// The descriptors open in this process, one "N -> what it is open on" a line, by number: the
// same text before and after a call shows that the call left none open.
std::string open_descriptors();

// The bytes with CR, tabs, control and high bytes escaped, one text line per line feed.
std::string visible(const std::string& bytes);

// Compares two byte strings; on a difference the message shows both, escaped, and the first
// differing offset.
::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual);

// As same_bytes, but each "YYYYMMDD.hhmmss" in expected matches a well-formed timestamp of the
// local time that lies from lo to hi (whole seconds, inclusive).
::testing::AssertionResult same_bytes_with_stamps(const std::string& expected,
                                                  const std::string& actual, time_t lo, time_t hi);

// Runs fn in this process and returns what it wrote on standard output. A failed check inside
// fn prints its message into the capture, where nobody sees it: check after the capture.
std::string capture_stdout(void (*fn)(void*), void* arg);

template <typename F>
std::string capture_stdout(F f) {
  return capture_stdout([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// An environment variable of this process set to value, or unset for a null value, until the
// object goes; then it is as it was before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string saved_;
  bool was_set_;
};

// For a test linked with the fault shim: fixes the clock the shim reports ("S.UUUUUU" seconds)
// and the time zone (a POSIX TZ text, UTC by default) until the object goes; then the clock,
// the zone and a clock failure that the test asked for are as they were before.
class FixedClock {
 public:
  explicit FixedClock(const char* reading, const char* zone = "UTC0");
  ~FixedClock();
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

 private:
  ScopedEnv time_;
  ScopedEnv zone_;
  ScopedEnv fail_;
};

// Where "YYYYMMDD.hhmmss" stands in the expected text.
extern const char kStamp[];

}  // namespace testkit

#endif
