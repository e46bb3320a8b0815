// SPDX-License-Identifier: MIT
#include "update_kit.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ini_subs2.h"

namespace update_kit {

CallResult update(const char* section, const char* entry, const char* value,
                  const std::string& file, const char* shim_var, const char* shim_value) {
  CallResult o{-1, ""};
  // Listed before the capture begins and compared after it ends, so what the capture itself opens
  // and closes does not count against the update.
  const std::string descriptors = testkit::open_descriptors();
  o.out = testkit::capture_stdout([&] {
    std::optional<testkit::ScopedEnv> var;
    if (shim_var != nullptr) var.emplace(shim_var, shim_value);
    o.result = WritePrivateProfileString(section, entry, value, file.c_str());
  });
  EXPECT_TRUE(testkit::same_bytes(descriptors, testkit::open_descriptors()))
      << "descriptors left open";
  return o;
}

std::string expand(const std::string& text, const std::string& file) {
  return testkit::replaced(testkit::replaced(text, "<tmp>", file + kTemp), "<file>", file);
}

std::string waiting_for(const std::string& file) {
  return "WPPS: WARNING: waiting for lock on file = " + file + "\r\n";
}

testkit::RunResult set_in_child(const std::string& file, const testkit::RunOptions& opts) {
  return testkit::Child([&] { return WritePrivateProfileString("S", "k", "2", file.c_str()); },
                        opts)
      .finish(testkit::kHangSeconds);
}

testkit::Files as_before(bool present, const std::string& bytes) {
  testkit::Files files;
  if (present) files["p.ini"] = bytes;
  return files;
}

static const int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile sig_atomic_t caller_handler_runs = 0;

static void caller_handler(int) { caller_handler_runs = caller_handler_runs + 1; }

bool install_caller_handler() {
  // The zeroed flags leave SA_RESTART out: a blocking call such as flock fails with EINTR once the
  // handler returns, instead of going back to its wait.
  struct sigaction on_signal = {};
  on_signal.sa_handler = caller_handler;
  for (int sig : kEndingSignals) {
    if (sigaction(sig, &on_signal, nullptr) != 0) return false;
  }
  return true;
}

bool caller_handler_in_place() {
  for (int sig : kEndingSignals) {
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != caller_handler) return false;
  }
  return true;
}

testkit::Child start_update(const std::string& file, const Updater& u) {
  testkit::RunOptions opts;
  opts.env = u.env;
  // The closures hold copies of file and u, as callers pass temporaries; entry and value stay bare
  // pointers and must outlive the start.
  opts.setup = [u] {
    umask(u.mask);
    // The lock stays the test's alone.
    if (u.held >= 0 && close(u.held) != 0) return false;
    if (u.handled && !install_caller_handler()) return false;
    // Output to a pipe is otherwise held in a full buffer, so a child that waits or is stopped
    // would keep its line back and read_until would run into its bound.
    return setvbuf(stdout, nullptr, _IONBF, 0) == 0;
  };
  return testkit::Child(
      [file, u] { return WritePrivateProfileString("S", u.entry, u.value, file.c_str()); }, opts);
}

testkit::Child update_stopped(const std::string& file, const Updater& u) {
  testkit::Child updater = start_update(file, u);
  expect_stopped(updater);
  return updater;
}

void expect_stopped(const testkit::Child& child) {
  // Looked at without being reaped, so that the child stays the handle's to finish.
  siginfo_t info = {};
  testkit::wait_until(
      [&] {
        // With WNOHANG, waitid returns 0 also when there is nothing to report, so only si_pid
        // tells a real report, and a stale one must not linger.
        info = {};
        // WEXITED lets a child that ended stop the polling too; its si_code then fails the check
        // below without waiting out the bound.
        return waitid(P_PID, static_cast<id_t>(child.pid()), &info,
                      WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child.pid();
      },
      testkit::kHangSeconds);
  EXPECT_EQ(CLD_STOPPED, info.si_code) << "the update did not stop where the shim stops it";
}

const std::string kStop = std::to_string(SIGSTOP);

std::string read_until(const testkit::Child& child, const std::string& line) {
  std::string said;
  char buf[256];
  struct pollfd out = {child.out_fd(), POLLIN, 0};
  // A bound against a hang only: the line comes at once, or never.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // Looks through all that was read so far, as a line may arrive split over several reads.
    if (said.find(line) != std::string::npos) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Recomputed each round, so that the bound covers the whole loop. The nanosecond part may be
    // negative: from 10.9 s to 12.1 s it takes off 2000 ms and gives back 800, 1200 ms in all.
    const long long left_ms = testkit::kHangSeconds * 1000LL -
                              (now.tv_sec - start.tv_sec) * 1000LL -
                              (now.tv_nsec - start.tv_nsec) / 1000000;
    if (left_ms <= 0 || poll(&out, 1, static_cast<int>(left_ms)) != 1) break;
    // May take in more than the line; a caller that compares the whole output joins the returned
    // text with what finish gives.
    ssize_t got = read(child.out_fd(), buf, sizeof buf);
    if (got <= 0) break;
    said.append(buf, static_cast<size_t>(got));
  }
  EXPECT_NE(std::string::npos, said.find(line)) << "the update did not say: " << line;
  return said;
}

std::string Record::text() const {
  return host + " " + std::to_string(pid) + " " + std::to_string(device) + " " +
         std::to_string(pidns) + " " + boot + "\n";
}

Record own_record(const std::string& folder, long pid) {
  struct stat st;
  struct utsname u;
  EXPECT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0, uname(&u));
  // readlink adds no terminator: the zeroed array and the byte held back supply it.
  char ns[64] = "";
  EXPECT_LT(0, readlink("/proc/self/ns/pid", ns, sizeof ns - 1));
  std::string boot = testkit::read_file("/proc/sys/kernel/random/boot_id");
  // Cuts the line feed after the 36 characters of the id, as text() adds its own.
  boot.resize(36);
  // The link reads like pid:[4026531836]; the number starts after the bracket and strtoull stops
  // at the closing one.
  return {u.nodename, pid, static_cast<unsigned long long>(st.st_dev),
          std::strtoull(std::strchr(ns, '[') + 1, nullptr, 10), boot};
}

long dead_pid() {
  testkit::Child child([] { return 0; });
  const long pid = child.pid();
  // Until it is reaped here, an ended child still occupies its process id.
  child.finish();
  return pid;
}

}  // namespace update_kit
