// SPDX-License-Identifier: MIT
#include "testkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace testkit {

// Starts children by fork, gathers what they write, and gives tests helpers for captured output,
// environment, files and byte comparison. Both Child constructors go through start, which leaves
// the parent the read ends of two pipes; finish reads them to their end and reaps one child, while
// finish_all does so for many in one loop. Pipes are drained before a child is reaped, since a
// child blocked on a full pipe would not exit. Deadlines are points on the monotonic clock, shared
// by the steps of one wait. The comparisons at the end print bytes through visible.
const char kStamp[] = "YYYYMMDD.hhmmss";

// The monotonic time seconds from now.
static struct timespec child_deadline(int seconds = kChildSeconds) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

// Milliseconds from now to deadline, 0 once it has passed.
static int ms_until(const struct timespec& deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and then takes back from the seconds: from 4.9 s to 5.1 s
  // is 1000 - 800 = 200 ms.
  long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                 (deadline.tv_nsec - now.tv_nsec) / 1000000;
  // The result is used as poll's timeout, an int for which a negative value would mean waiting
  // without end.
  return ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Reads each of the n descriptors in fds up to its end, all at once so that a child writing to
// one of them never waits for the other to be read. A descriptor that ended becomes -1 in fds;
// the others are left open when the deadline passes.
static void drain_all(int* fds, std::string* outs, int n, const struct timespec& deadline) {
  for (;;) {
    // Two slots are enough for the two pipes of one child; which maps a slot back to its index in
    // fds, as ended descriptors are left out.
    struct pollfd p[2];
    int which[2];
    int k = 0;
    for (int i = 0; i < n && k < 2; ++i) {
      if (fds[i] < 0) continue;
      p[k] = {fds[i], POLLIN, 0};
      which[k++] = i;
    }
    if (k == 0) return;
    // Once the deadline has passed the timeout is 0: bytes already waiting are still read, and the
    // first poll that finds nothing ready ends the drain.
    int ready = poll(p, static_cast<nfds_t>(k), ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int j = 0; j < k; ++j) {
      // Any event leads to a read, not only POLLIN: a closed pipe may report just POLLHUP, and the
      // read then returns the 0 that marks its end.
      if (p[j].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(p[j].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Only the caller's array is marked; the descriptor itself stays open and is the caller's
        // to close.
        fds[which[j]] = -1;
        continue;
      }
      outs[which[j]].append(buf, static_cast<size_t>(got));
    }
  }
}

// Waits for pid until deadline, then kills it, and *killed, where killed is not null, says
// whether it did; returns its status as RunResult::status says.
static int reap_by(pid_t pid, const struct timespec& deadline, bool* killed = nullptr) {
  int st = 0;
  for (;;) {
    // waitpid takes no timeout, so the child is asked after every 2 ms. Asking before the deadline
    // is checked lets a child that has already ended keep its own status, even when draining used
    // up all the time.
    pid_t done = waitpid(pid, &st, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (ms_until(deadline) == 0) {
      if (killed != nullptr) *killed = true;
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also removes the zombie. The status
      // is then that of the signal, 128 + 9 = 137, unless the child had ended just before.
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool wait_until(bool (*done)(const void*), const void* arg, int seconds) {
  const struct timespec deadline = child_deadline(seconds);
  // The condition is tested before the time, so it is asked at least once even when seconds is 0.
  while (!done(arg)) {
    if (ms_until(deadline) == 0) return false;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> words;
  words.push_back(opts.argv0 != nullptr ? opts.argv0 : exe);
  for (const auto& a : args) words.push_back(a);
  // argv points into the strings of words, so words must be complete before this and stay
  // unchanged until execv. With no_argv the array holds nothing but the closing null.
  std::vector<char*> argv;
  if (!opts.no_argv)
    for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  start(
      [&] {
        // execv returns only when it fails; 127 is the status a shell gives for a command that it
        // cannot find.
        execv(exe.c_str(), argv.data());
        return 127;
      },
      opts);
}

Child::Child(const std::function<int()>& body, const RunOptions& opts) { start(body, opts); }

// The source gives up its process and descriptors; otherwise its destructor would kill the child
// and close the pipes that the new object now owns.
Child::Child(Child&& other) noexcept : pid_(other.pid_), out_(other.out_), err_(other.err_) {
  other.pid_ = -1;
  other.out_ = -1;
  other.err_ = -1;
}

Child::~Child() {
  // A child that was never finished is killed and reaped here, so that a test that returns early
  // leaves no process behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap_by(pid_, child_deadline());
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// In the child: puts the descriptors, the directory and the environment in place as opts say
// and runs the set-up. Returns false when a step fails.
static bool set_up_child(const RunOptions& opts, const int outp[2], const int errp[2]) {
  int in = open("/dev/null", O_RDONLY);
  // Opened before the chdir below, so a relative stdout_path is taken from the parent's directory,
  // while a relative program path is looked up from opts.cwd.
  int out = opts.stdout_path.empty() ? outp[1] : open(opts.stdout_path.c_str(), O_WRONLY);
  // The copies made by dup2 do not close on exec, unlike the pipes' ends, so the started program
  // keeps its three streams.
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(errp[1], 2) < 0)
    return false;
  // If the parent ran with a standard stream closed, open may have returned 0, 1 or 2; closing
  // that would take away a stream just put in place.
  if (in > 2) close(in);
  if (out != outp[1] && out > 2) close(out);
  for (int fd : {outp[0], outp[1], errp[0], errp[1]}) close(fd);
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) return false;
  for (const std::string& e : opts.env) {
    // Split at the first '=', so "A=b=c" sets A to "b=c". An entry without '=' fails the set-up,
    // and the child ends with 126.
    const size_t eq = e.find('=');
    if (eq == std::string::npos || setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1) != 0)
      return false;
  }
  // The set-up runs last and so sees the new streams, directory and environment.
  return !opts.setup || opts.setup();
}

void Child::start(const std::function<int()>& body, const RunOptions& opts) {
  // The pipes' ends close on exec, so that a program started later does not hold them open.
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0) return;
  if (pipe2(errp, O_CLOEXEC) != 0) {
    close(outp[0]);
    close(outp[1]);
    return;
  }
  // What stdio holds back would otherwise be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ == 0) {
    // _exit runs no exit handlers and flushes no stdio, so the parent's handlers do not run a
    // second time in the child. That is why the body's stdout is flushed by hand below.
    if (!set_up_child(opts, outp, errp)) _exit(126);
    int status = body();
    std::fflush(stdout);
    _exit(status);
  }
  // While the parent held a write end, its own reads would never see the end of the pipe.
  close(outp[1]);
  close(errp[1]);
  out_ = outp[0];
  err_ = errp[0];
  // With stdout in a file nothing comes through the first pipe; -1 makes the readers skip it.
  if (opts.stdout_path.empty()) return;
  close(out_);
  out_ = -1;
}

bool Child::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info = {};
  // WNOWAIT leaves an ended child to be reaped, so finish still gets its status. With WNOHANG the
  // call also succeeds while the child runs, and si_pid then stays 0.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

RunResult Child::finish(int seconds) {
  if (pid_ <= 0) return {"", "the child was not started", -1};
  const struct timespec deadline = child_deadline(seconds);
  int fds[2] = {out_, err_};
  std::string outs[2];
  drain_all(fds, outs, 2, deadline);
  bool killed = false;
  RunResult r = {outs[0], outs[1], reap_by(pid_, deadline, &killed)};
  if (killed) r.err += "testkit: the child did not end within " + std::to_string(seconds) + " s\n";
  // Marks the child as done: the destructor has nothing to kill, and a second finish answers that
  // it was not started.
  pid_ = -1;
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  out_ = err_ = -1;
  return r;
}

AllResults finish_all(std::vector<Child>& children,
                      const std::function<bool(const RunResult&)>& failed, int seconds) {
  AllResults all;
  const size_t n = children.size();
  all.results.assign(n, RunResult{"", "", -1});
  std::string why;
  for (size_t i = 0; i < n && all.failed < 0; ++i) {
    // A child that did not start fails the whole group before any wait; the first such index is
    // reported, and the others are killed at the end.
    if (children[i].pid_ > 0) continue;
    all.results[i].err = "the child was not started";
    all.failed = static_cast<int>(i);
    why = "child " + std::to_string(i) + " was not started";
  }
  struct timespec deadline = child_deadline(seconds);
  while (all.failed < 0) {
    std::vector<struct pollfd> polled;
    // The pointers lead into the children themselves, so that writing -1 through one marks that
    // pipe as ended for the next round.
    std::vector<std::pair<size_t, int*>> owner;  // the child and its descriptor of each one polled
    bool running = false, ending = false;        // ending: its pipes ended, not yet reaped
    for (size_t i = 0; i < n; ++i) {
      Child& c = children[i];
      if (c.pid_ <= 0) continue;
      running = true;
      for (int* fd : {&c.out_, &c.err_}) {
        if (*fd < 0) continue;
        polled.push_back({*fd, POLLIN, 0});
        owner.emplace_back(i, fd);
      }
      if (c.out_ < 0 && c.err_ < 0) ending = true;
    }
    if (!running) break;
    // An exit raises no event once both pipes have ended, so the wait is cut to 2 ms and waitpid
    // asks again. With no pipe left to poll, the call is a plain pause.
    const int wait_ms = ending ? std::min(2, ms_until(deadline)) : ms_until(deadline);
    const int ready = poll(polled.data(), static_cast<nfds_t>(polled.size()), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (size_t j = 0; ready > 0 && j < polled.size() && all.failed < 0; ++j) {
      if (polled[j].revents == 0) continue;
      const size_t i = owner[j].first;
      int* fd = owner[j].second;
      char buf[65536];
      const ssize_t got = ::read(*fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(*fd);
        *fd = -1;
        continue;
      }
      RunResult& r = all.results[i];
      (fd == &children[i].out_ ? r.out : r.err).append(buf, static_cast<size_t>(got));
      // failed sees the output gathered so far, which may stop in the middle of a line, and a
      // status that is still -1.
      if (failed && failed(r)) {
        all.failed = static_cast<int>(i);
        why = "child " + std::to_string(i) + " failed, as its lines show";
      }
    }
    for (size_t i = 0; i < n && all.failed < 0; ++i) {
      Child& c = children[i];
      // A child is reaped only after both its pipes ended, so its output is complete when its
      // status is recorded.
      if (c.pid_ <= 0 || c.out_ >= 0 || c.err_ >= 0) continue;
      int st = 0;
      const pid_t done = waitpid(c.pid_, &st, WNOHANG);
      if (done != c.pid_) continue;
      c.pid_ = -1;
      all.results[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The bound is on a wait without any child ending, as finish() bounds each wait in turn.
      deadline = child_deadline(seconds);
      if (all.results[i].status != 0) {
        all.failed = static_cast<int>(i);
        why = "child " + std::to_string(i) + " ended with status " +
              std::to_string(all.results[i].status);
      }
    }
    if (all.failed >= 0 || ms_until(deadline) > 0) continue;
    // On a timeout the lowest index not yet reaped is named: with child 0 done and 1 and 2
    // running, failed is 1.
    for (size_t i = 0; i < n && all.failed < 0; ++i)
      if (children[i].pid_ > 0) all.failed = static_cast<int>(i);
    why = "no child ended within " + std::to_string(seconds) + " s";
  }
  // Every way out of the loop passes here. Children still running are killed and told why in err,
  // and clearing the fields leaves their destructors nothing to do.
  for (size_t i = 0; i < n; ++i) {
    Child& c = children[i];
    if (c.pid_ > 0) {
      kill(c.pid_, SIGKILL);
      all.results[i].status = reap_by(c.pid_, child_deadline());
      all.results[i].err += "testkit: killed, as " + why + "\n";
      c.pid_ = -1;
    }
    for (int* fd : {&c.out_, &c.err_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  return all;
}

RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const RunOptions& opts) {
  return Child(exe, args, opts).finish();
}

std::string capture_stdout(void (*fn)(void*), void* arg) {
  // Flushed before the switch so that earlier text goes to the real stdout, and again after fn so
  // that its text goes to the memory file. Swapping descriptor 1 also catches direct writes, and a
  // memory file, unlike a pipe, needs no reader while fn runs.
  std::fflush(stdout);
  int fd = memfd_create("stdout", 0);
  if (fd < 0) std::abort();
  int saved = dup(1);
  dup2(fd, 1);
  fn(arg);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // The writes through descriptor 1 moved the offset that both descriptors share, so reading would
  // start at the end.
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

time_t wall_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec;
}

std::string rep(char c, size_t n) { return std::string(n, c); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so to may contain from: "a" to "aa" turns "aba"
  // into "aabaa". from must not be empty, as an empty string is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Turns "a-b c" into "a_b_c". Texts that differ only in such characters get the same name.
std::string case_name(const char* text) {
  std::string n;
  for (const char* p = text; *p != '\0'; ++p)
    n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Kept apart from the value, so that a variable set to an empty string is not restored as unset.
  was_set_ = old != nullptr;
  if (was_set_) saved_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
  // localtime_r takes a new zone only through tzset.
  if (name_ == "TZ") tzset();
}

ScopedEnv::~ScopedEnv() {
  if (was_set_) {
    setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  if (name_ == "TZ") tzset();
}

FixedClock::FixedClock(const char* reading, const char* zone)
    : time_("SHIM_TIME", reading), zone_("TZ", zone), fail_("SHIM_FAIL_GETTIMEOFDAY", nullptr) {}

FixedClock::~FixedClock() {}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kgtest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its closing
  // null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code a failed removal does not throw, which in a destructor would end the test
  // program.
  std::error_code ec;
  // Tests may leave directories without write or search rights behind.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Files files_in(const std::string& dir) {
  Files files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name, path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a regular file is listed as "<not a file>".
    if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) continue;
    files[name] = S_ISREG(st.st_mode) ? read_file(path) : "<not a file>";
  }
  closedir(d);
  return files;
}

// Adds a line for each name under dir to lines, keyed by its path below top, and goes into each
// folder, never through a link.
static void list_tree(const std::string& dir, const std::string& below,
                      std::map<std::string, std::string>* lines) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name, path = dir + "/" + name, rel = below + name;
    struct stat st;
    if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) continue;
    char head[96];
    // The mode includes the type bits: a regular file with rights 0644 shows as 100644, a folder
    // with 0755 as 040755.
    std::snprintf(head, sizeof head, " %06o %u:%u ", static_cast<unsigned>(st.st_mode),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    std::string body;
    if (S_ISREG(st.st_mode)) body = read_file(path);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      if (n > 0) body.assign(target, static_cast<size_t>(n));
    }
    (*lines)[rel] = rel + head + visible(body);
    if (S_ISDIR(st.st_mode)) list_tree(path, rel + "/", lines);
  }
  closedir(d);
}

std::string tree_listing(const std::string& dir) {
  // The map sorts by path, so two listings compare equal whatever order readdir gives. Times are
  // not part of a line.
  std::map<std::string, std::string> lines;
  list_tree(dir, "", &lines);
  std::string all;
  for (const auto& l : lines) all += l.second + "\n";
  return all;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  struct stat st;
  // A link that leads nowhere exists too, as lstat looks at the link itself.
  return lstat(path.c_str(), &st) == 0;
}

std::string open_descriptors() {
  // Keyed by number, so 10 comes after 9 and listings taken at two moments can be compared as
  // text.
  std::map<int, std::string> open;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "/proc/self/fd does not open";
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == dirfd(d)) continue;  // the listing's own
    // readlink adds no closing null; the zeroed array and the byte held back supply it.
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
    // A file whose name went to new bytes since is the same open file all the same.
    static const char kGone[] = " (deleted)";
    std::string what = target;
    // The length is checked first, as the subtraction in the next line would wrap for a shorter
    // name. "/tmp/a (deleted)" becomes "/tmp/a".
    if (what.size() >= sizeof kGone - 1 &&
        what.compare(what.size() - (sizeof kGone - 1), std::string::npos, kGone) == 0)
      what.resize(what.size() - (sizeof kGone - 1));
    open[fd] = what;
  }
  closedir(d);
  std::string text;
  for (const auto& fd : open) text += std::to_string(fd.first) + " -> " + fd.second + "\n";
  return text;
}

std::string visible(const std::string& bytes) {
  std::string s;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c == '\n') {
      // A newline is shown as \n and also breaks the line, so the text keeps its shape.
      // Backslashes are doubled below, so a backslash followed by n in the data cannot be taken
      // for a newline.
      s += "\\n\n";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\\') {
      s += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  // When one string is the start of the other, the offset is the shorter length: "abc" against
  // "ab" differs at 2.
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return ::testing::AssertionFailure()
         << "bytes differ at offset " << i << " (expected " << expected.size() << " bytes, got "
         << actual.size() << ")\n--- expected\n"
         << visible(expected) << "\n--- actual\n"
         << visible(actual) << "\n---";
}

// The caller must make sure that from + n does not pass the end of s; stamp_ok tests the size
// first.
static bool digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks that text is a timestamp of local time within [lo, hi].
static bool stamp_ok(const std::string& t, time_t lo, time_t hi) {
  if (t.size() != 15 || t[8] != '.' || !digits(t, 0, 8) || !digits(t, 9, 6)) return false;
  // Each second of the window is formatted and compared, which avoids turning local time back into
  // seconds, ambiguous when clocks go back. The work grows with the window, and lo after hi
  // accepts nothing.
  for (time_t s = lo; s <= hi; ++s) {
    struct tm tms;
    localtime_r(&s, &tms);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4d%02d%02d.%02d%02d%02d", tms.tm_year + 1900, tms.tm_mon + 1,
                  tms.tm_mday, tms.tm_hour, tms.tm_min, tms.tm_sec);
    if (t == buf) return true;
  }
  return false;
}

::testing::AssertionResult same_bytes_with_stamps(const std::string& expected,
                                                  const std::string& actual, time_t lo, time_t hi) {
  // filled becomes expected with each placeholder replaced by the stamp found at the same place in
  // actual. For "at YYYYMMDD.hhmmss" the 15 bytes at offset 3 of actual are checked and copied.
  std::string filled;
  size_t e = 0, a = 0;
  const size_t n = sizeof kStamp - 1;
  for (;;) {
    size_t at = expected.find(kStamp, e);
    if (at == std::string::npos) break;
    filled += expected.substr(e, at - e);
    a += at - e;
    // substr throws when its start is past the end; an actual that is too short gives a short or
    // empty piece instead, which stamp_ok refuses.
    std::string got = a <= actual.size() ? actual.substr(a, n) : std::string();
    if (!stamp_ok(got, lo, hi))
      return ::testing::AssertionFailure() << "no timestamp of the run's window at offset " << a
                                           << ": |" << visible(got) << "|\n--- expected\n"
                                           << visible(expected) << "\n--- actual\n"
                                           << visible(actual) << "\n---";
    filled += got;
    a += n;
    e = at + n;
  }
  filled += expected.substr(e);
  // The text around the stamps has only been skipped by length so far; this compares it, together
  // with whatever follows the last stamp.
  return same_bytes(filled, actual);
}

}  // namespace testkit
