// SPDX-License-Identifier: MIT
// End-to-end tests of kestrove in an unfriendly environment: standard output closed, on a full
// device or on a pipe that nobody reads, a limit on the size of the files it writes, and a link
// that the kernel refuses to follow.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_lines.h"
#include "testkit.h"

namespace {

using testkit::Files;
using testkit::files_in;
using testkit::read_file;
using testkit::same_bytes;
using testkit::TempDir;
using testkit::write_file;

enum Output { kPipe, kClosed, kFullDevice, kPipeNobodyReads };

// In the child: puts standard output where out says, unless the start put it there (the test's
// pipe, /dev/full). Returns false when it cannot.
bool place_stdout(Output out) {
  switch (out) {
    case kPipe:
    case kFullDevice:
      return true;
    case kPipeNobodyReads: {
      // With no reader left before the run starts, every write to the pipe fails.
      int p[2];
      return pipe(p) == 0 && close(p[0]) == 0 && dup2(p[1], STDOUT_FILENO) >= 0 && close(p[1]) == 0;
    }
    case kClosed:
      return close(STDOUT_FILENO) == 0;
  }
  return false;
}

// In the child: closes every descriptor above the standard three and lets the process open no
// descriptor numbered limit or above. Returns false when it cannot.
bool limit_descriptors(rlim_t limit) {
  struct rlimit lim;
  if (limit == RLIM_INFINITY) return true;
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return false;
  lim.rlim_cur = limit;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Runs "kestrove old.ini new.ini" in dir with the clock fixed at 2023-11-14 22:13:20 UTC, its
// files limited to fsize_limit bytes, its descriptors as limit_descriptors says, the shim's
// variables of env set and SIGXFSZ and SIGPIPE at their defaults.
testkit::RunResult run_kestrove(const std::string& dir, Output out,
                                rlim_t fsize_limit = RLIM_INFINITY,
                                rlim_t descriptors = RLIM_INFINITY,
                                const std::vector<std::string>& env = {}) {
  testkit::RunOptions opts;
  opts.cwd = dir;
  opts.argv0 = "./kestrove";
  opts.env = {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "SHIM_TIME=1700000000", "TZ=UTC0"};
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  if (out == kFullDevice) opts.stdout_path = "/dev/full";
  opts.setup = [out, fsize_limit, descriptors] {
    struct rlimit lim = {fsize_limit, fsize_limit};
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    return place_stdout(out) && setrlimit(RLIMIT_FSIZE, &lim) == 0 &&
           limit_descriptors(descriptors);
  };
  return testkit::run(KESTROVE_PATH, {"old.ini", "new.ini"}, opts);
}

// The fixed clock's reading, as the lines show it.
const char kTime[] = "20231114.221320";

const std::string kOld = params("12.345", "3", "1", "-1");
const std::string kNew = params("12.5", "3", "1", "-1");
const std::string kRevised = params(" 12.35", "3", "1", "-1") +
                             revision_section("01", "Section QuadFreq", "MS1Freq", "12.35", kTime);
const char kCannotWrite[] = "kestrove: ERROR: cannot write standard output\n";

// The run's lines, with what the two updates of the revision of MS1Freq print in between.
std::string run_lines(const std::string& revision_lines) {
  return head("old.ini", "new.ini", kTime) + kSummary +
         revised("ms1freq", "Section QuadFreq", "MS1Freq", "12.35", "12.50") + revision_lines +
         same("ms2freq", "MS2Freq", "3.00") + same("ms1polarity", "MS1QuadPol", "1") +
         same("ms2polarity", "MS2QuadPol", "-1") + done_line(kTime);
}

// A run whose standard output fails still does its work, then says so on standard error and
// ends with status 6, unless a failed revision gave it status 5. With standard output closed at
// the start, none of its lines reach a file that it opens.
TEST(KestroveEnvironment, FailedStandardOutputShowsInTheStatus) {
  const struct {
    const char* name;
    Output out;
    bool temp_blocked;  // a directory at the temporary name makes both updates fail
    int status;
    std::string err;
  } cases[] = {
      {"standard output on a pipe", kPipe, false, 0, ""},
      {"standard output closed", kClosed, false, 6, kCannotWrite},
      {"standard output on a full device", kFullDevice, false, 6, kCannotWrite},
      {"standard output on a pipe that nobody reads", kPipeNobodyReads, false, 6, kCannotWrite},
      {"standard output closed and the revision fails", kClosed, true, 5, kCannotWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("old.ini"), kOld);
    write_file(dir.file("new.ini"), kNew);
    Files want = {{"old.ini", kOld}, {"new.ini", c.temp_blocked ? kNew : kRevised}};
    if (c.temp_blocked) {
      ASSERT_EQ(0, mkdir(dir.file("new.ini.iniTEMP").c_str(), 0755));
      want["new.ini.iniTEMP"] = "<not a file>";
    }
    testkit::RunResult r = run_kestrove(dir.path(), c.out);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(same_bytes(c.err, r.err));
    if (c.out == kPipe) {
      EXPECT_TRUE(same_bytes(run_lines(""), r.out));
    }
    EXPECT_EQ(want, files_in(dir.path()));
  }
}

// Under a file size limit, with SIGXFSZ at its default, a rewrite that would pass the limit
// fails with its error line instead of ending the run; the file keeps its old bytes.
TEST(KestroveEnvironment, FileSizeLimitShowsAsAWriteError) {
  TempDir dir;
  std::string big = kNew;
  while (big.size() < 3000) big += "[Filler]\nentry  a value that makes the file large\n";
  write_file(dir.file("old.ini"), kOld);
  write_file(dir.file("new.ini"), big);
  testkit::RunResult r = run_kestrove(dir.path(), kPipe, 1000);
  const std::string failed = "WPPS: ERROR: cannot write file = new.ini.iniTEMP: File too large\r\n";
  EXPECT_EQ(5, r.status);
  EXPECT_TRUE(same_bytes(run_lines(failed + "UPF: WritePrivateProfileString ERROR 1\r\n" + failed +
                                   "UPF: WritePrivateProfileString ERROR 2\r\n"),
                         r.out));
  EXPECT_TRUE(same_bytes("", r.err));
  EXPECT_EQ((Files{{"old.ini", kOld}, {"new.ini", big}}), files_in(dir.path()));
}

// kestrove on the example files does the same, byte for byte, where each write to a file takes
// a few bytes only, where a signal interrupts each read once, and with no more descriptors than
// it needs at once: the standard three, and for a revision the file, its directory and the new
// bytes. A descriptor that it left open would make a revision fail for want of one.
TEST(KestroveEnvironment, TheExamplesComeOutTheSameUnderShortWritesInterruptsAndFewDescriptors) {
  const struct {
    const char* name;
    rlim_t descriptors;
    std::vector<std::string> env;
  } cases[] = {
      {"each write takes three bytes at most", RLIM_INFINITY, {"SHIM_WRITE_CHUNK=3"}},
      {"each read is interrupted once", RLIM_INFINITY, {"SHIM_READ_EINTR=1"}},
      {"six descriptors: the standard three and three more", 6, {}},
  };
  const std::string old_file = read_file(EXAMPLES_DIR "/old.ini");
  const std::string new_file = read_file(EXAMPLES_DIR "/new.ini");
  TempDir reference;
  write_file(reference.file("old.ini"), old_file);
  write_file(reference.file("new.ini"), new_file);
  const testkit::RunResult want = run_kestrove(reference.path(), kPipe);
  ASSERT_EQ(0, want.status);
  // The examples differ, so the run revises the new file.
  const Files revised = files_in(reference.path());
  ASSERT_NE(new_file, revised.at("new.ini"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("old.ini"), old_file);
    write_file(dir.file("new.ini"), new_file);
    testkit::RunResult r = run_kestrove(dir.path(), kPipe, RLIM_INFINITY, c.descriptors, c.env);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(same_bytes(want.out, r.out));
    EXPECT_TRUE(same_bytes("", r.err));
    EXPECT_EQ(revised, files_in(dir.path()));
  }
}

}  // namespace

namespace {

// The new file is a link that the kernel refuses to follow, on a file system mounted
// nosymfollow in the run's own mount namespace, to a file outside: kestrove cannot open it, ends
// with status 3, and the file outside keeps its bytes.
TEST(KestroveEnvironment, ANewFileThroughARefusedLinkDoesNotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process can mount a file system";
  TempDir dir;
  write_file(dir.file("old.ini"), kOld);
  write_file(dir.file("outside.ini"), kNew);
  ASSERT_EQ(0, mkdir(dir.file("mnt").c_str(), 0755));
  const std::string outside = dir.file("outside.ini"), mnt = dir.file("mnt");
  testkit::RunOptions opts;
  opts.cwd = dir.path();
  opts.argv0 = "./kestrove";
  opts.env = {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "SHIM_TIME=1700000000", "TZ=UTC0"};
  opts.setup = [&] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("kgtest", mnt.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=64k") == 0 &&
           symlink(outside.c_str(), (mnt + "/new.ini").c_str()) == 0;
  };
  testkit::RunResult r = testkit::run(KESTROVE_PATH, {"old.ini", "mnt/new.ini"}, opts);
  if (r.status == 126) GTEST_SKIP() << "no tmpfs could be mounted nosymfollow here";
  EXPECT_EQ(3, r.status);
  EXPECT_TRUE(same_bytes(
      head("old.ini", "mnt/new.ini", kTime) + "kestrove: Cannot open new file = mnt/new.ini\n",
      r.out));
  EXPECT_EQ((Files{{"old.ini", kOld}, {"outside.ini", kNew}, {"mnt", "<not a file>"}}),
            files_in(dir.path()));
}

// Without /proc, where no one can learn where a link led the kernel, a new file that is a link
// is not revised at all: each update says why and writes nothing, and the run ends with status
// 5. The file that the link leads to keeps its bytes.
TEST(KestroveEnvironment, WithoutProcANewFileThroughALinkIsNotRevised) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process can unmount /proc";
  if (testkit::kUnderAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer's run-time does not start without /proc";
  TempDir dir;
  write_file(dir.file("old.ini"), kOld);
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
  write_file(dir.file("sub/f.ini"), kNew);
  ASSERT_EQ(0, symlink("sub/f.ini", dir.file("lnk.ini").c_str()));
  testkit::RunOptions opts;
  opts.cwd = dir.path();
  opts.argv0 = "./kestrove";
  opts.env = {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "SHIM_TIME=1700000000", "TZ=UTC0"};
  opts.setup = [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           umount2("/proc", MNT_DETACH) == 0 && access("/proc/self/fd", F_OK) != 0;
  };
  testkit::RunResult r = testkit::run(KESTROVE_PATH, {"old.ini", "lnk.ini"}, opts);
  if (r.status == 126)
    GTEST_SKIP() << "/proc could not be unmounted in a namespace of the run's own";
  const std::string cannot =
      "WPPS: ERROR: cannot find folder of file = lnk.ini: the name is a link, and /proc/self/fd "
      "is not there to say where it leads\r\n";
  EXPECT_EQ(5, r.status);
  EXPECT_TRUE(same_bytes(head("old.ini", "lnk.ini", kTime) + kSummary +
                             revised("ms1freq", "Section QuadFreq", "MS1Freq", "12.35", "12.50") +
                             cannot + "UPF: WritePrivateProfileString ERROR 1\r\n" + cannot +
                             "UPF: WritePrivateProfileString ERROR 2\r\n" +
                             same("ms2freq", "MS2Freq", "3.00") +
                             same("ms1polarity", "MS1QuadPol", "1") +
                             same("ms2polarity", "MS2QuadPol", "-1") + done_line(kTime),
                         r.out));
  EXPECT_EQ((Files{{"f.ini", kNew}}), files_in(dir.file("sub")));
}

// Runs at once on one new file, with NFS's lock and ways (as the fault shim plays its client, in a
// folder typed as local, where the lock is taken through the file reopened for writing; a real
// NFS folder takes the turn's folder, and reopens for writing only a dead holder's record), take
// turns: each ends with status 0, and the file ends as one run leaves it, as all revise the same
// setting to the same value within the same second.
TEST(KestroveEnvironment, RunsAtOnceOnNfsTakeTurns) {
  TempDir dir;
  write_file(dir.file("old.ini"), kOld);
  write_file(dir.file("new.ini"), kNew);
  testkit::RunOptions opts;
  opts.cwd = dir.path();
  opts.argv0 = "./kestrove";
  opts.env = {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "SHIM_NFS=1", "SHIM_TIME=1700000000",
              "TZ=UTC0"};
  const int kRuns = 4, kTimesEach = 5;
  for (int round = 0; round < kTimesEach; ++round) {
    std::vector<testkit::Child> runs;
    for (int i = 0; i < kRuns; ++i)
      runs.emplace_back(KESTROVE_PATH, std::vector<std::string>{"old.ini", "new.ini"}, opts);
    const testkit::AllResults all = testkit::finish_all(runs);
    if (all.failed >= 0) {
      const testkit::RunResult& r = all.results[static_cast<size_t>(all.failed)];
      FAIL() << "run " << all.failed << " of round " << round << " failed, status " << r.status
             << ":\n"
             << r.out << r.err;
    }
  }
  EXPECT_EQ((Files{{"old.ini", kOld}, {"new.ini", kRevised}}), files_in(dir.path()));
}

}  // namespace
