// SPDX-License-Identifier: MIT
// End-to-end tests: the built kestrove run on small parameter files. Each case compares the
// whole standard output, the exit status and every file in the directory afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "e2e_lines.h"
#include "testkit.h"

namespace {

using testkit::Files;
using testkit::TempDir;

// Expected transcripts are put together from the helpers of e2e_lines and set against what a run
// of the program prints and leaves on disk. cases holds runs as data, and the Table test plays
// each one in a fresh directory through run_kestrove, which preloads a fault shim that the
// environment of the case steers. The other tests set up what a row can't express, such as links,
// FIFOs, an inherited descriptor, an old modification time or a stack limit. Where the output
// shows the real time, a test reads the clock before and after the run and accepts stamps from
// that span.
std::string usage(int argc) {
  // argc counts the program name as well, so a run without arguments expects usage(1) and one with
  // three arguments usage(4).
  return opening(argc) + "kestrove: usage:  kestrove  old_file_name  new_file_name\n";
}

// Carries the testkit::kStamp placeholder, so it belongs in texts that are compared with
// same_bytes_with_stamps.
const std::string kDone = done_line();

// The line names the setting but not the file that lacks it. It is the last line of such a run,
// since the first missing setting ends it: a new file that lacks MS2Freq and both polarities gives
// the line for MS2Freq only.
std::string missing(const std::string& pname) {
  return "kestrove: ERROR: |pname|=|" + pname + "| parmStr=|NotFound|\n";
}

const std::string kAllSame =
    same("ms1freq", "MS1Freq", "12.35") + same("ms2freq", "MS2Freq", "3.00") +
    same("ms1polarity", "MS1QuadPol", "1") + same("ms2polarity", "MS2QuadPol", "-1");

const std::string kOld = params("12.345", "3.0", "1", "-1");
// The new file of the worked example, once revised.
const std::string kWorkedExample =
    "[Section QuadFreq]\nMS1Freq  12.35\nMS2Freq 3\n[Section QuadPol]\nMS1QuadPol 1\n"
    "MS2QuadPol -1\n" +
    revision_section("01", "Section QuadFreq", "MS1Freq", "12.35");
// Differs from kOld in the value of MS1Freq alone: 3 and 3.0 are different texts but equal
// numbers. A run on the pair therefore makes a single revision, with serial 01.
const std::string kNew = params("12.5", "3", "1", "-1");

// One run and its expected outcome. The members with defaults stand last, so that a row that needs
// no environment and no error output can end after its changed files.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  // Written before the run and used again as the baseline afterwards: with an empty after, these
  // files must come out as they went in.
  Files before;
  // The whole output, in which testkit::kStamp stands for a time within the run. A row that sets
  // SHIM_TIME can give the stamp itself.
  std::string out;
  // In the rows below, 0 is a run that reached its end, 1 a wrong number of arguments, 2 an old
  // file and 3 a new file that can't be used, 4 a missing setting, 5 a revision that was not fully
  // written and 7 a failing clock.
  int status;
  Files after;  // files whose bytes change; every other file must keep its bytes
  std::vector<std::string> env = {};
  // Compared exactly, without stamps; the empty default requires that the run prints nothing to
  // standard error.
  std::string err = "";
};

// The lines of the worked example's run, with the lines that the update of MS1Freq prints
// between its own and the next setting's.
std::string worked_example_lines(const std::string& update_lines = "") {
  // 12.35 is the old file's 12.345 as printed and 12.50 the value that it replaces. update_lines
  // must follow the Revising line directly, because the messages of a write come out while it is
  // made, before the next setting is reported.
  return head() + kSummary + revised("ms1freq", "Section QuadFreq", "MS1Freq", "12.35", "12.50") +
         update_lines + same("ms2freq", "MS2Freq", "3.00") +
         same("ms1polarity", "MS1QuadPol", "1") + same("ms2polarity", "MS2QuadPol", "-1") + kDone;
}

// Several rows rest on the difference between value and text. 10.001 and 10.002 both print as
// 10.00 and are still revised, because the values differ. 1e39 is read as inf, and 99999999999 is
// written as 2147483647. The serial is the setting's fixed place among the four, not a running
// count, so a run that revises only MS2QuadPol uses 04. A revised value gets one more space in
// front, which is why the expected files pass " 10.00" to params.
std::vector<RunCase> cases() {
  // Rows with more than one fault pin the order of the checks: the old file is tried before the
  // new one, so with neither present the message names old.ini, and the settings are looked up as
  // MS1Freq, MS2Freq, MS1QuadPol, MS2QuadPol.
  return {
      {"no argument", {}, {}, usage(1), 1, {}},
      {"one argument", {"old.ini"}, {{"old.ini", kOld}}, usage(2), 1, {}},
      {"three arguments",
       {"old.ini", "new.ini", "x"},
       {{"old.ini", kOld}, {"new.ini", kNew}},
       usage(4),
       1,
       {}},
      {"missing old file",
       {"old.ini", "new.ini"},
       {{"new.ini", kNew}},
       head() + "kestrove: Cannot open old file = old.ini\n",
       2,
       {}},
      {"neither file exists",
       {"old.ini", "new.ini"},
       {},
       head() + "kestrove: Cannot open old file = old.ini\n",
       2,
       {}},
      {"an option is a file name",
       {"-h", "new.ini"},
       {{"new.ini", kNew}},
       head("-h") + "kestrove: Cannot open old file = -h\n",
       2,
       {}},
      {"missing new file",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}},
       head() + "kestrove: Cannot open new file = new.ini\n",
       3,
       {}},
      {"a directory is no parameter file",
       {"old.ini", "dir"},
       {{"old.ini", kOld}},
       head("old.ini", "dir") + "GPPS: ERROR: cannot read file = dir: Is a directory\r\n" +
           missing("MS1Freq"),
       4,
       {}},
      {"the same file twice",
       {"old.ini", "old.ini"},
       {{"old.ini", kOld}},
       head("old.ini", "old.ini") + kSummary + kAllSame + kDone,
       0,
       {}},
      {"MS2QuadPol missing from the old file",
       {"old.ini", "new.ini"},
       {{"old.ini", "[Section QuadFreq]\nMS1Freq 1\nMS2Freq 2\n[Section QuadPol]\nMS1QuadPol 1\n"},
        {"new.ini", kNew}},
       head() + missing("MS2QuadPol"),
       4,
       {}},
      {"a setting missing from the new file only",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}, {"new.ini", "[Section QuadFreq]\nMS1Freq 1\n[Section QuadPol]\n"}},
       head() + missing("MS2Freq"),
       4,
       {}},
      {"a section missing",
       {"old.ini", "new.ini"},
       {{"old.ini", "[Section QuadFreq]\nMS1Freq 1\nMS2Freq 2\n"}, {"new.ini", kNew}},
       head() + "GPPS: |ibuf| = |MS2Freq 2|\r\n" + missing("MS1QuadPol"),
       4,
       {}},
      {"the value NotFound counts as missing",
       {"old.ini", "new.ini"},
       {{"old.ini", params("1", "2", "NotFound", "4")}, {"new.ini", kNew}},
       head() + missing("MS1QuadPol"),
       4,
       {}},
      {"an empty value counts as missing",
       {"old.ini", "new.ini"},
       {{"old.ini", params("1", " ", "3", "4")}, {"new.ini", kNew}},
       head() + missing("MS2Freq"),
       4,
       {}},
      {"the worked example",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}, {"new.ini", kNew}},
       worked_example_lines(),
       0,
       {{"new.ini", kWorkedExample}}},
      // A server (SMB) that refuses to replace a file that a client holds open: the update
      // lets its own hold go before the rename.
      {"in a shared folder whose server refuses to replace an open file",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}, {"new.ini", kNew}},
       worked_example_lines(),
       0,
       {{"new.ini", kWorkedExample}},
       {"SHIM_SHARED=1", "SHIM_SMB=1"}},
      // Another client's reader holds the file for a moment: the rename is tried again.
      {"a file that the server says is busy for a moment",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}, {"new.ini", kNew}},
       worked_example_lines(
           "WPPS: WARNING: waiting for file = new.ini: Device or resource busy\r\n"),
       0,
       {{"new.ini", kWorkedExample}},
       {"SHIM_RENAME_BUSY=2", "SHIM_NO_SLEEP=1"}},
      {"texts that convert to equal values",
       {"old.ini", "new.ini"},
       {{"old.ini", params("10", "0", "1", "NotFoundish")},
        {"new.ini", params("10.0", "-0", "+1", "notfound")}},
       head() + kSummary + same("ms1freq", "MS1Freq", "10.00") +
           "kestrove: ms2freq_old = 0.00\nkestrove: ms2freq_new = -0.00\n"
           "kestrove: MS2Freq not changed.\n" +
           same("ms1polarity", "MS1QuadPol", "1") + same("ms2polarity", "MS2QuadPol", "0") + kDone,
       0,
       {}},
      {"only MS2QuadPol differs: serial 04",
       {"old.ini", "new.ini"},
       {{"old.ini", params("1", "2", "3", "99999999999")}, {"new.ini", params("1", "2", "3", "4")}},
       head() + kSummary + same("ms1freq", "MS1Freq", "1.00") + same("ms2freq", "MS2Freq", "2.00") +
           same("ms1polarity", "MS1QuadPol", "3") +
           revised("ms2polarity", "Section QuadPol", "MS2QuadPol", "2147483647", "4") + kDone,
       0,
       {{"new.ini", params("1", "2", "3", " 2147483647") +
                        revision_section("04", "Section QuadPol", "MS2QuadPol", "2147483647")}}},
      {"all four differ",
       {"old.ini", "new.ini"},
       {{"old.ini", params("10.001", "1e39", "-1", "0")},
        {"new.ini", params("10.002", "5", "1", "1")}},
       head() + kSummary + revised("ms1freq", "Section QuadFreq", "MS1Freq", "10.00", "10.00") +
           revised("ms2freq", "Section QuadFreq", "MS2Freq", "inf", "5.00") +
           revised("ms1polarity", "Section QuadPol", "MS1QuadPol", "-1", "1") +
           revised("ms2polarity", "Section QuadPol", "MS2QuadPol", "0", "1") + kDone,
       0,
       {{"new.ini", params(" 10.00", " inf", " -1", " 0") +
                        revision_section("01", "Section QuadFreq", "MS1Freq", "10.00") +
                        revision_section("02", "Section QuadFreq", "MS2Freq", "inf") +
                        revision_section("03", "Section QuadPol", "MS1QuadPol", "-1") +
                        revision_section("04", "Section QuadPol", "MS2QuadPol", "0")}}},
      {"a not-a-number value is never equal",
       {"old.ini", "new.ini"},
       {{"old.ini", params("nan", "2", "3", "4")}, {"new.ini", params("nan", "2", "3", "4")}},
       head() + kSummary + revised("ms1freq", "Section QuadFreq", "MS1Freq", "nan", "nan") +
           same("ms2freq", "MS2Freq", "2.00") + same("ms1polarity", "MS1QuadPol", "3") +
           same("ms2polarity", "MS2QuadPol", "4") + kDone,
       0,
       {{"new.ini", params(" nan", "2", "3", "4") +
                        revision_section("01", "Section QuadFreq", "MS1Freq", "nan")}}},
      // The old file is only ever read: an update of the new file would remove it.
      {"the old file is the new file's temporary file",
       {"new.ini.iniTEMP", "new.ini"},
       {{"new.ini.iniTEMP", kOld}, {"new.ini", kNew}},
       head("new.ini.iniTEMP", "new.ini") +
           "kestrove: Cannot use old file = new.ini.iniTEMP: it is the temporary file of new "
           "file = new.ini\n",
       2,
       {}},
      {"a read error is said, and the setting is missing",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}, {"new.ini", kNew}},
       head("old.ini", "new.ini", "20231114.221320") +
           "GPPS: ERROR: cannot read file = old.ini: Input/output error\r\n" + missing("MS1Freq"),
       4,
       {},
       {"SHIM_READ_FAIL_AT=0", "SHIM_TIME=1700000000", "TZ=UTC0"}},
      {"the setting's write fails and the revision's is written",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}, {"new.ini", kNew}},
       head() + kSummary + revised("ms1freq", "Section QuadFreq", "MS1Freq", "12.35", "12.50") +
           "WPPS: ERROR: cannot replace file = new.ini: Input/output error\r\n"
           "UPF: WritePrivateProfileString ERROR 1\r\n" +
           same("ms2freq", "MS2Freq", "3.00") + same("ms1polarity", "MS1QuadPol", "1") +
           same("ms2polarity", "MS2QuadPol", "-1") + kDone,
       5,
       {{"new.ini", kNew + revision_section("01", "Section QuadFreq", "MS1Freq", "12.35")}},
       {"SHIM_FAIL_RENAME=first"}},
      // Without a date no revision could be named: the run stops before it reads a file.
      {"a clock that fails",
       {"old.ini", "new.ini"},
       {{"old.ini", kOld}, {"new.ini", kNew}},
       "@(#) kestrove: version 13Mar2009 13:49\nkestrove: Starting at 00000000.000000.\n"
       "kestrove: ERROR: cannot read the clock\n",
       7,
       {},
       {"SHIM_FAIL_GETTIMEOFDAY=1", "TZ=UTC0"},
       "gettimeofday: Invalid argument\n"},
  };
}

// Runs kestrove in dir with args and env, killing it once it has run for seconds.
testkit::RunResult run_kestrove(const TempDir& dir, const std::vector<std::string>& args,
                                std::vector<std::string> env = {},
                                int seconds = testkit::kChildSeconds) {
  testkit::RunOptions opts;
  opts.cwd = dir.path();
  // The program prints the name it was started under, and opening expects ./kestrove there,
  // although the binary is run from KESTROVE_PATH.
  opts.argv0 = "./kestrove";
  opts.env = std::move(env);
  // The dynamic loader loads the shim ahead of the other libraries, so its functions can stand in
  // for theirs. It is added to every run made here; the SHIM_ entries of env choose the faults.
  // env is a copy, so the caller's list doesn't grow.
  opts.env.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM_PATH);
  return testkit::Child(KESTROVE_PATH, args, opts).finish(seconds);
}

TEST(KestroveRun, Table) {
  for (const RunCase& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Made for every row, because one of them passes dir as its new file. The listing afterwards
    // has to account for it too.
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    for (const auto& f : c.before) testkit::write_file(dir.file(f.first), f.second);
    // The two clock readings must enclose the run. A run that starts in one second and ends in the
    // next may show either in its stamps, and both are accepted.
    time_t lo = testkit::wall_seconds();
    testkit::RunResult r = run_kestrove(dir, c.args, c.env);
    time_t hi = testkit::wall_seconds();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(testkit::same_bytes_with_stamps(c.out, r.out, lo, hi));
    EXPECT_EQ(r.err, c.err);
    // Starts from the files as written and lets after override by name: in the worked example
    // old.ini stays kOld while new.ini becomes kWorkedExample.
    Files want = c.before;
    want["dir"] = "<not a file>";
    for (const auto& f : c.after) want[f.first] = f.second;
    Files got = testkit::files_in(dir.path());
    // Catches extra files, such as a temporary file left behind, which the loop below would miss
    // because it goes through the wanted names only. It has to come first, as the lookup in that
    // loop can add entries to got.
    ASSERT_EQ(got.size(), want.size()) << "files left: " << testkit::visible([&] {
      std::string s;
      for (const auto& f : got) s += f.first + "\n";
      return s;
    }());
    // For a name that is gone, got[f.first] yields an empty string, so a removed file shows up as
    // differing bytes. Stamps are matched here as well, since revision sections carry them.
    for (const auto& f : want)
      EXPECT_TRUE(testkit::same_bytes_with_stamps(f.second, got[f.first], lo, hi)) << f.first;
  }
}

TEST(KestroveRun, EqualSettingsLeaveTheNewFileUnwritten) {
  TempDir dir;
  testkit::write_file(dir.file("old.ini"), kOld);
  // 3 and +1 are written differently from old.ini's 3.0 and 1 but convert to the same values, so
  // no setting counts as changed.
  testkit::write_file(dir.file("new.ini"), params("12.345", "3", "+1", "-1"));
  // An old modification time shows any rewrite.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Has to follow write_file, which would set the modification time to the present again.
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("new.ini").c_str(), times, 0), 0);
  testkit::RunResult r = run_kestrove(dir, {"old.ini", "new.ini"});
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(testkit::read_file(dir.file("new.ini")), params("12.345", "3", "+1", "-1"));
}

TEST(KestroveRun, UnwritableRevisionsEndWithStatus5) {
  TempDir dir;
  testkit::write_file(dir.file("old.ini"), params("1", "2", "3", "4"));
  // Against old.ini, MS2Freq (2 and 9) and MS2QuadPol (4 and 8) differ. Two revisions are tried,
  // which shows that the run goes on after the first one fails.
  const std::string before = params("1", "9", "3", "8");
  testkit::write_file(dir.file("new.ini"), before);
  // A directory at the temporary name makes every rewrite fail, for root too.
  ASSERT_EQ(mkdir(dir.file("new.ini.iniTEMP").c_str(), 0755), 0);
  time_t lo = testkit::wall_seconds();
  testkit::RunResult r = run_kestrove(dir, {"old.ini", "new.ini"});
  // A revision makes two writes, first the setting and then its revision section. Each fails on
  // its own and is reported with its number, so this block is expected once for each revised
  // setting.
  const std::string fail =
      "WPPS: ERROR: cannot open file = new.ini.iniTEMP\r\nUPF: WritePrivateProfileString ERROR "
      "1\r\n"
      "WPPS: ERROR: cannot open file = new.ini.iniTEMP\r\nUPF: WritePrivateProfileString ERROR "
      "2\r\n";
  EXPECT_EQ(r.status, 5);
  // The upper bound for the stamps is read in this call's arguments, after the run has ended.
  EXPECT_TRUE(testkit::same_bytes_with_stamps(
      head() + kSummary + same("ms1freq", "MS1Freq", "1.00") +
          revised("ms2freq", "Section QuadFreq", "MS2Freq", "2.00", "9.00") + fail +
          same("ms1polarity", "MS1QuadPol", "3") +
          revised("ms2polarity", "Section QuadPol", "MS2QuadPol", "4", "8") + fail + kDone,
      r.out, lo, testkit::wall_seconds()));
  EXPECT_EQ(testkit::read_file(dir.file("new.ini")), before);
}

TEST(KestroveRun, ARevisionInTheSameSecondReplacesItsSection) {
  TempDir dir;
  testkit::write_file(dir.file("old.ini"), kOld);
  testkit::write_file(dir.file("new.ini"), kNew);
  // 12.345 is written as 12.35, which a second run finds unequal again: it revises once more,
  // within the same second, so the revision section's comment is replaced, not repeated.
  std::vector<std::string> env = {"SHIM_TIME=1700000000.999999", "TZ=UTC0"};
  // SHIM_TIME and TZ give both runs the stamp 20231114.221320. The fraction .999999 must be cut
  // off, as rounding it up would show second 21.
  ASSERT_EQ(run_kestrove(dir, {"old.ini", "new.ini"}, env).status, 0);
  testkit::RunResult r = run_kestrove(dir, {"old.ini", "new.ini"}, env);
  EXPECT_EQ(r.status, 0);
  // Both values print as 12.35, yet the setting is revised: the old file still holds 12.345 and
  // the new one now holds 12.35.
  EXPECT_NE(r.out.find(revised("ms1freq", "Section QuadFreq", "MS1Freq", "12.35", "12.35")),
            std::string::npos);
  // After two revisions there is still one section with one comment line, and still two spaces
  // before 12.35: the second write adds no further space.
  EXPECT_TRUE(testkit::same_bytes(
      "[Section QuadFreq]\nMS1Freq  12.35\nMS2Freq 3\n[Section QuadPol]\nMS1QuadPol 1\n"
      "MS2QuadPol -1\n\n[20231114.221320.01]\n"
      "#comment1  Revised by kestrove. [Section QuadFreq] MS1Freq=12.35\n",
      testkit::read_file(dir.file("new.ini"))));
}

// A name that holds neither a regular file nor a directory is refused at once, never waited on
// or read forever, and stays as it is: a run that waits fails within testkit::kHangSeconds.
TEST(KestroveRun, NamesThatHoldNoRegularFileAreRefused) {
  const struct {
    const char* name;
    const char *old_file, *new_file;
    std::string out;
    int status;
  } cases[] = {
      {"the old file is a FIFO that nobody writes", "fifo", "new.ini",
       head("fifo") + "kestrove: Cannot open old file = fifo\n", 2},
      {"the new file is a link to a device that never ends", "old.ini", "zero",
       head("old.ini", "zero") + "kestrove: Cannot open new file = zero\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testkit::write_file(dir.file("old.ini"), kOld);
    testkit::write_file(dir.file("new.ini"), kNew);
    // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
    // here.
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/zero", dir.file("zero").c_str()));
    time_t lo = testkit::wall_seconds();
    testkit::RunResult r = run_kestrove(dir, {c.old_file, c.new_file}, {}, testkit::kHangSeconds);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(testkit::same_bytes_with_stamps(c.out, r.out, lo, testkit::wall_seconds()));
    struct stat st;
    ASSERT_EQ(0, lstat(dir.file("fifo").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // lstat looks at the link itself; stat would follow it to /dev/zero and report a device.
    ASSERT_EQ(0, lstat(dir.file("zero").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testkit::read_file(dir.file("new.ini")), kNew);
  }
}

// A new file named through an open file's link (/dev/stdin, /dev/fd/N, /proc/self/fd/N) leads
// to the old bytes once the first rewrite has replaced them: the run is refused before anything
// is written, so that the change is made whole or not at all.
TEST(KestroveRun, ANewFileThroughAnOpenFilesLinkIsRefused) {
  const struct {
    const char* new_file;
    // Must be the descriptor that new_file names, since setup opens new.ini under this number.
    int fd;
  } cases[] = {{"/dev/stdin", 0}, {"/dev/fd/7", 7}, {"/proc/self/fd/7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_file);
    TempDir dir;
    testkit::write_file(dir.file("old.ini"), kOld);
    testkit::write_file(dir.file("new.ini"), kNew);
    testkit::RunOptions opts;
    opts.cwd = dir.path();
    opts.argv0 = "./kestrove";
    const std::string new_ini = dir.file("new.ini");
    const int fd = c.fd;
    // Captures copies of the path and the number, so the function doesn't depend on the loop's
    // variables.
    opts.setup = [new_ini, fd] {
      int opened = open(new_ini.c_str(), O_RDONLY);
      // dup2 puts the open file at the number that the path names, and a descriptor made by dup2
      // stays open across an exec. Had open already returned fd, dup2 would change nothing and
      // still return fd.
      return opened >= 0 && dup2(opened, fd) == fd;
    };
    time_t lo = testkit::wall_seconds();
    // Calls testkit::run directly because run_kestrove offers no way to pass a setup. The shim is
    // therefore not preloaded here.
    testkit::RunResult r = testkit::run(KESTROVE_PATH, {"old.ini", c.new_file}, opts);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(testkit::same_bytes_with_stamps(
        head("old.ini", c.new_file) + "kestrove: Cannot use new file = " + c.new_file +
            ": it leads through an open file's link, which keeps leading to the old bytes once "
            "they are replaced\n",
        r.out, lo, testkit::wall_seconds()));
    // Comparing the whole listing also shows that no temporary file was left. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Files{{"old.ini", kOld}, {"new.ini", kNew}}), testkit::files_in(dir.path()));
  }
}

// An old file whose name is the new file's temporary name is refused whatever stands there, a
// link to the true old file included, also where the new file is a link into another folder:
// the update would remove that name. A directory there fails as it is read.
TEST(KestroveRun, AnOldFileAtTheTemporaryNameIsRefused) {
  // <old> and <new> are filled in for each row with the names as given on the command line, so one
  // text serves rows that spell the same file differently.
  const std::string refused =
      "kestrove: Cannot use old file = <old>: it is the temporary file "
      "of new file = <new>\n";
  const struct {
    const char* name;
    const char *old_file, *new_file;
    std::string out;
    int status;
  } cases[] = {
      {"a link there to the old file", "new.ini.iniTEMP", "new.ini", refused, 2},
      {"a link there, the new file a link into another folder", "sub/f.ini.iniTEMP", "lnk.ini",
       refused, 2},
      {"the same, named through the link's own folder", "./sub/../sub/f.ini.iniTEMP", "lnk.ini",
       refused, 2},
      {"a directory there", "dir.ini.iniTEMP", "dir.ini",
       "GPPS: ERROR: cannot read file = dir.ini.iniTEMP: Is a directory\r\n"
       "kestrove: ERROR: |pname|=|MS1Freq| parmStr=|NotFound|\n",
       4},
  };
  // The third row spells the temporary name as ./sub/../sub/f.ini.iniTEMP, so comparing the names
  // as text would not be enough to refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testkit::write_file(dir.file("old.ini"), kOld);
    testkit::write_file(dir.file("new.ini"), kNew);
    testkit::write_file(dir.file("dir.ini"), kNew);
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
    testkit::write_file(dir.file("sub/f.ini"), kNew);
    // The temporary name is formed from the file that the link leads to: for lnk.ini it is
    // sub/f.ini.iniTEMP, beside the target, and not lnk.ini.iniTEMP.
    ASSERT_EQ(0, symlink("sub/f.ini", dir.file("lnk.ini").c_str()));
    ASSERT_EQ(0, symlink("old.ini", dir.file("new.ini.iniTEMP").c_str()));
    ASSERT_EQ(0, symlink("../old.ini", dir.file("sub/f.ini.iniTEMP").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("dir.ini.iniTEMP").c_str(), 0755));
    // Taken once the whole layout stands. sub has a snapshot of its own because a temporary name
    // may lie in either folder.
    const Files before = testkit::files_in(dir.path());
    const Files sub_before = testkit::files_in(dir.file("sub"));
    time_t lo = testkit::wall_seconds();
    testkit::RunResult r = run_kestrove(dir, {c.old_file, c.new_file});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(testkit::same_bytes_with_stamps(
        head(c.old_file, c.new_file) +
            testkit::replaced(testkit::replaced(c.out, "<old>", c.old_file), "<new>", c.new_file),
        r.out, lo, testkit::wall_seconds()));
    EXPECT_EQ(before, testkit::files_in(dir.path()));
    EXPECT_EQ(sub_before, testkit::files_in(dir.file("sub")));
    struct stat st;
    // Reading through a link gives the same bytes as a plain copy in its place would, so the type
    // of the entry is checked as well.
    EXPECT_EQ(0, lstat(dir.file("new.ini.iniTEMP").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(0, lstat(dir.file("sub/f.ini.iniTEMP").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A whole run that revises a file of several read blocks needs no more than 128 KiB of stack:
// under that limit it does what it does without one, byte for byte.
TEST(KestroveRun, RunsWithin128KiBOfStack) {
  if (testkit::kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer's own frames need more stack";
  }
  std::string filler;
  // The lines take 17 to 21 bytes, 408890 in all, and the block is used twice in new.ini. Holding
  // even one copy on the stack would exceed the 131072 bytes allowed below.
  for (int i = 0; i < 20000; ++i) filler += "entry" + std::to_string(i) + "  a value\r\n";
  // A fixed clock gives both runs the same stamps, so that their outputs and files can be compared
  // directly with each other.
  const std::vector<std::string> env = {"SHIM_TIME=1700000000", "TZ=UTC0"};
  TempDir free_dir, limited_dir;
  for (const TempDir* dir : {&free_dir, &limited_dir}) {
    testkit::write_file(dir->file("old.ini"), kOld);
    // All four values differ from kOld, so each run makes all four revisions. The filler on both
    // sides puts the settings in the middle of the file.
    testkit::write_file(dir->file("new.ini"), filler + params("12.5", "4", "-1", "1") + filler);
  }
  testkit::RunResult free_run = run_kestrove(free_dir, {"old.ini", "new.ini"}, env);
  // The child inherits the limit; this process sets it back at once and uses little stack
  // meanwhile.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &saved));
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
  // the soft one again without privileges.
  small.rlim_cur = 128 * 1024;
  ASSERT_EQ(0, setrlimit(RLIMIT_STACK, &small));
  testkit::RunResult limited_run = run_kestrove(limited_dir, {"old.ini", "new.ini"}, env);
  // Restored before the results are checked, so that a failed check can't leave the small limit in
  // force for later tests.
  ASSERT_EQ(0, setrlimit(RLIMIT_STACK, &saved));
  // Both statuses are checked because two runs that failed in the same way would also agree byte
  // for byte.
  EXPECT_EQ(free_run.status, 0);
  EXPECT_EQ(limited_run.status, 0);
  EXPECT_TRUE(testkit::same_bytes(free_run.out, limited_run.out));
  EXPECT_TRUE(testkit::same_bytes(testkit::read_file(free_dir.file("new.ini")),
                                  testkit::read_file(limited_dir.file("new.ini"))));
}

}  // namespace
