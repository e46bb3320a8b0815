// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testkit.h"

namespace fuzz {

std::string Fields::field() {
  const uint8_t* start = p_;
  while (p_ < end_ && *p_ != 0) ++p_;
  std::string s(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
  // At the end there is no terminator to step over, so p_ never passes end_: "ab\0c" yields "ab",
  // then "c", then empty fields.
  if (p_ < end_) ++p_;
  return s;
}

std::string Fields::rest() {
  std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_));
  p_ = end_;
  return s;
}

std::string scratch_file(const char* name) {
  // Static, so every call shares one directory and the same name gives the same path again.
  static testkit::TempDir dir;
  return dir.file(name);
}

static int capture_fd = -1;

std::string take_stdout() {
  // Pushes stdio's buffered text to the descriptor before the first call redirects it or a later
  // one measures the file.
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
  // Truncating leaves the file offset where it was; without the seek the next write would land
  // there, behind a gap of zero bytes.
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
    fail("emptying standard output");
  return out;
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\nINVARIANT FAILED: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace fuzz
