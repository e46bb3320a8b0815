// SPDX-License-Identifier: MIT
// The stack that each call of the profile file library needs: at most 48 KiB, whether or not the
// process's large read block is free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ini_subs2.h"
#include "ini_subs2_lines.h"
#include "testkit.h"

namespace {

using testkit::rep;
using testkit::TempDir;

const size_t kLimit = 48 * 1024;
const size_t kStackSize = 1024 * 1024;
const unsigned char kPaint = 0xA5;

struct Job {
  void (*fn)(const std::string&);
  std::string file;
};

void* run_job(void* arg) {
  const Job* job = static_cast<const Job*>(arg);
  if (job->fn != nullptr) job->fn(job->file);
  return nullptr;
}

// Whether thread ends within testkit::kHangSeconds; it is then joined.
bool joined_in_time(pthread_t thread) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += testkit::kHangSeconds;
  return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

// Joins the thread that runs a call on file; returns whether it ended within
// testkit::kHangSeconds. Where it waits to open a FIFO at file for reading, the FIFO's other end
// lets it go then; where it waits elsewhere, the test ends.
bool join_call(pthread_t thread, const std::string& file) {
  if (joined_in_time(thread)) return true;
  int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) close(writer);
  if (joined_in_time(thread)) return false;
  std::fprintf(stderr, "the call on %s still waits: the test ends here\n", file.c_str());
  std::abort();
}

// Runs fn(file) on a thread whose stack is painted first, and returns how deep into the stack
// the thread wrote: the bytes from the first changed one to the top. *in_time, where in_time is
// not null, says whether the call ended within testkit::kHangSeconds.
size_t stack_depth(void (*fn)(const std::string&), const std::string& file,
                   bool* in_time = nullptr) {
  void* mem = std::aligned_alloc(4096, kStackSize);
  std::memset(mem, kPaint, kStackSize);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kStackSize);
  Job job = {fn, file};
  pthread_t thread;
  size_t depth = 0;
  if (pthread_create(&thread, &attr, run_job, &job) == 0) {
    const bool ended = join_call(thread, file);
    if (in_time != nullptr) *in_time = ended;
    // The stack grows down from the top of the memory.
    const unsigned char* bytes = static_cast<const unsigned char*>(mem);
    size_t untouched = 0;
    while (untouched < kStackSize && bytes[untouched] == kPaint) ++untouched;
    depth = kStackSize - untouched;
  }
  pthread_attr_destroy(&attr);
  std::free(mem);
  return depth;
}

// A file of several read blocks, CR LF lines, with the section in the middle.
std::string large_file() {
  std::string half;
  while (half.size() < 2 * INI_SHARED_BLOCK) half += "entry  " + rep('v', 40) + "\r\n";
  return "[A]\r\n" + half + "[S]\r\nk 1\r\n" + half;
}

void set(const std::string& file) { WritePrivateProfileString("S", "k", "2", file.c_str()); }
void append(const std::string& file) { WritePrivateProfileString("T", "k", "2", file.c_str()); }
void remove_section(const std::string& file) {
  WritePrivateProfileString("S", nullptr, nullptr, file.c_str());
}
void look_up(const std::string& file) {
  char buffer[257];
  GetPrivateProfileString("S", "k", "DEF", buffer, 256, file.c_str());
}
void look_up_missing(const std::string& file) {
  char buffer[257];
  GetPrivateProfileString("Missing", "k", "DEF", buffer, 256, file.c_str());
}

TEST(StackTest, EachCallNeedsAtMost48KiB) {
  if (testkit::kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer's frames are larger than the program's";
  }
  const struct {
    const char* name;
    void (*fn)(const std::string&);
    bool present;  // the profile file exists
  } cases[] = {
      {"a set", set, true},
      {"an appended section", append, true},
      {"a section removed", remove_section, true},
      {"a creation", set, false},
      {"a failed update of a FIFO", set, false},
      {"a lookup", look_up, true},
      {"a lookup of a missing section", look_up_missing, true},
  };
  const size_t base = stack_depth(nullptr, "");
  for (bool shared_taken : {false, true}) {
    // A reader that holds the process's large block makes the call read through its own.
    LineReader holder;
    if (shared_taken) reader_init(&holder, -1, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shared_taken ? ", large block taken" : ""));
      TempDir dir;
      std::string file = dir.file("p.ini");
      if (c.present) testkit::write_file(file, large_file());
      if (std::strstr(c.name, "FIFO") != nullptr) {
        ASSERT_EQ(0, mkfifo(file.c_str(), 0644));
      }
      size_t depth = 0;
      bool in_time = false;
      testkit::capture_stdout([&] { depth = stack_depth(c.fn, file, &in_time); });
      EXPECT_TRUE(in_time) << "the call did not end within " << testkit::kHangSeconds << " s";
      EXPECT_LT(base, depth);
      EXPECT_GE(kLimit, depth - base);
    }
  }
}

}  // namespace
