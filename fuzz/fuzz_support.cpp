// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "testkit.h"

namespace fuzz {

std::string Fields::field() {
  const uint8_t* start = p_;
  while (p_ < end_ && *p_ != 0) ++p_;
  std::string s(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
  if (p_ < end_) ++p_;
  return s;
}

std::string Fields::rest() {
  std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_));
  p_ = end_;
  return s;
}

std::string scratch_file(const char* name) {
  static testkit::TempDir dir;
  return dir.file(name);
}

static int capture_fd = -1;

std::string take_stdout() {
  std::fflush(stdout);
  if (capture_fd < 0) {
    capture_fd = memfd_create("stdout", 0);
    if (capture_fd < 0 || dup2(capture_fd, STDOUT_FILENO) < 0) fail("memfd_create");
    return std::string();
  }
  std::string out;
  off_t size = lseek(STDOUT_FILENO, 0, SEEK_END);
  if (size > 0) {
    out.resize(static_cast<size_t>(size));
    if (pread(STDOUT_FILENO, &out[0], out.size(), 0) != size) fail("pread of standard output");
  }
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
    fail("emptying standard output");
  return out;
}

static size_t read_chunk = 0;

void set_read_chunk(size_t chunk) { read_chunk = chunk; }

static long long read_fail_at = -1;

void set_read_fail_at(long long at) { read_fail_at = at; }

// How many bytes a read of n at fd may give: n cut to the read size and to the failing offset,
// or -1 when the read fails.
static long long read_allowance(int fd, size_t n) {
  long long allowed = read_chunk != 0 && n > read_chunk ? read_chunk : n;
  struct stat st;
  if (read_fail_at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return allowed;
  long long left = read_fail_at - lseek(fd, 0, SEEK_CUR);
  return left <= 0 ? -1 : std::min(allowed, left);
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\nINVARIANT FAILED: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace fuzz

// Takes the place of the C library's read for the whole program, the code under test included.
extern "C" ssize_t read(int fd, void* buf, size_t n) {
  long long allowed = fuzz::read_allowance(fd, n);
  if (allowed < 0) {
    errno = EIO;
    return -1;
  }
  return syscall(SYS_read, fd, buf, static_cast<size_t>(allowed));
}
