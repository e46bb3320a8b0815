// SPDX-License-Identifier: MIT
// What the tests of WritePrivateProfileString share: the update in this process or in a child,
// the lines it prints, a caller's own handler of the ending signals, and the record of a turn.
#ifndef KESTROVE_TESTS_UPDATE_KIT_H
#define KESTROVE_TESTS_UPDATE_KIT_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testkit.h"

namespace update_kit {

inline constexpr char kTemp[] = ".iniTEMP";

struct CallResult {
  int result;
  std::string out;  // what the call printed
};

// Calls the update, with a shim variable set (or unset, for a null shim_value) during the call
// only: the capture reads a file afterwards, which a read fault must not hit. A null pointer is
// an absent argument. Whatever its end, the call leaves no descriptor open.
CallResult update(const char* section, const char* entry, const char* value,
                  const std::string& file, const char* shim_var = nullptr,
                  const char* shim_value = nullptr);

// text with "<file>" standing for file and "<tmp>" for its temporary name.
std::string expand(const std::string& text, const std::string& file);

inline constexpr char kCreating[] = "WPPS: WARNING: creating file = <file>\r\n";

// What an update says when a signal interrupted it and the process went on.
inline constexpr char kInterruptedLine[] =
    "WPPS: ERROR: cannot update file = <file>: interrupted by a signal\r\n";

// What an update says when it waits for the lock on file.
std::string waiting_for(const std::string& file);

// Sets k of section S to 2 in file, in a child process started as opts say; a child that has not
// ended within testkit::kHangSeconds is killed.
testkit::RunResult set_in_child(const std::string& file, const testkit::RunOptions& opts);

// What the folder of p.ini holds after an update that changed nothing: p.ini with bytes where
// it was present, else nothing.
testkit::Files as_before(bool present, const std::string& bytes);

// How often the caller's own handler ran, in a child process.
extern volatile sig_atomic_t caller_handler_runs;

// Makes a handler that counts its runs in caller_handler_runs, and returns, the action of each
// ending signal. Returns false when it cannot.
bool install_caller_handler();

// Whether that handler is still the action of each ending signal.
bool caller_handler_in_place();

// An update in a child process: it sets entry of section S to value.
struct Updater {
  const char* entry;
  const char* value;
  std::vector<std::string> env;  // the fault shim's settings
  mode_t mask = 022;             // the child's umask
  int held = -1;         // a descriptor of the test's that holds a lock, closed in the child, or -1
  bool handled = false;  // the child's own handler of the ending signals returns
};

// Starts the update u of file in a child process, which ends with the update's result. Each line
// that it prints goes out at once, for a test that reads it while the child runs or waits.
testkit::Child start_update(const std::string& file, const Updater& u);

// As start_update, for an update whose shim settings stop it (SIGSTOP); returns once it has
// stopped, or within testkit::kHangSeconds, and goes on with a SIGCONT.
testkit::Child update_stopped(const std::string& file, const Updater& u);

// Waits until the child has stopped, for testkit::kHangSeconds at most, without reaping it;
// a child that ends or runs on instead fails the test.
void expect_stopped(const testkit::Child& child);

extern const std::string kStop;

// Reads the child's standard output until it has said line, or has ended, for
// testkit::kHangSeconds at most. Returns what it read.
std::string read_until(const testkit::Child& child, const std::string& line);

// The record that a holder of a shared turn leaves in its folder: host, process, the device of
// the folder as the holder sees it (another mount sees another), the PID namespace and the boot.
struct Record {
  std::string host;
  long pid;
  unsigned long long device;
  unsigned long long pidns;
  std::string boot;

  // The record as the holder writes it, its line feed included.
  std::string text() const;
};

// This process's own record for a turn in folder, with the process id pid.
Record own_record(const std::string& folder, long pid);

// A process id that no process has: a child's, once it has ended and been reaped.
long dead_pid();

}  // namespace update_kit

#endif
