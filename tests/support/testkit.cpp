// SPDX-License-Identifier: MIT
#include "testkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testkit {

const char kStamp[] = "YYYYMMDD.hhmmss";

static std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const RunOptions& opts) {
  int outp[2], errp[2];
  if (pipe(outp) != 0 || pipe(errp) != 0) return {"", "pipe failed", -1};
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
  for (const auto& e : opts.env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> words;
  words.push_back(opts.argv0 != nullptr ? opts.argv0 : exe);
  for (const auto& a : args) words.push_back(a);
  std::vector<char*> argv;
  if (!opts.no_argv)
    for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (!opts.stdout_path.empty()) {
      int o = open(opts.stdout_path.c_str(), O_WRONLY);
      dup2(o, 1);
    } else {
      dup2(outp[1], 1);
    }
    dup2(errp[1], 2);
    close(outp[0]);
    close(outp[1]);
    close(errp[0]);
    close(errp[1]);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outp[1]);
  close(errp[1]);
  RunResult r;
  r.out = drain(outp[0]);
  r.err = drain(errp[0]);
  close(outp[0]);
  close(errp[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string capture_stdout(void (*fn)(void*), void* arg) {
  std::fflush(stdout);
  char path[] = "/tmp/kgout.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  unlink(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn(arg);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  lseek(fd, 0, SEEK_SET);
  std::string out = drain(fd);
  close(fd);
  return out;
}

FixedClock::FixedClock(const char* reading) {
  setenv("SHIM_TIME", reading, 1);
  setenv("TZ", "UTC0", 1);
  tzset();
}

FixedClock::~FixedClock() {
  unsetenv("SHIM_TIME");
  unsetenv("SHIM_FAIL_GETTIMEOFDAY");
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kgtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave directories without write or search rights behind.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string visible(const std::string& bytes) {
  std::string s;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c == '\n') {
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
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return ::testing::AssertionFailure()
         << "bytes differ at offset " << i << " (expected " << expected.size() << " bytes, got "
         << actual.size() << ")\n--- expected\n"
         << visible(expected) << "\n--- actual\n"
         << visible(actual) << "\n---";
}

static bool digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks that text is a timestamp of local time within [lo, hi].
static bool stamp_ok(const std::string& t, time_t lo, time_t hi) {
  if (t.size() != 15 || t[8] != '.' || !digits(t, 0, 8) || !digits(t, 9, 6)) return false;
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
  std::string filled;
  size_t e = 0, a = 0;
  const size_t n = sizeof kStamp - 1;
  for (;;) {
    size_t at = expected.find(kStamp, e);
    if (at == std::string::npos) break;
    filled += expected.substr(e, at - e);
    a += at - e;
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
  return same_bytes(filled, actual);
}

}  // namespace testkit
