// SPDX-License-Identifier: MIT
// Tests of what guards an update against what happens around it: a signal that a caller's own
// handler lets the process survive, during a wait or just before the new bytes get the name; a
// server that calls a name busy for a while; another process that changes the folder while the
// update waits for its turn; and a name that is the temporary name of another file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "ini_subs2.h"
#include "kestrove_checks.h"
#include "owned_names.h"
#include "profile_fd.h"
#include "testkit.h"
#include "update_kit.h"

namespace {

using namespace update_kit;
using testkit::Files;
using testkit::TempDir;
using testkit::write_file;

const char kOld[] = "[S]\nk 1\n";
const char kNew[] = "[S]\nk  2\n";
const char kLock[] = ".iniLOCK";

// The child's result when the caller's handler did not run exactly once, or is no longer the
// action of the ending signals.
const int kHandlerAmiss = 99;

// Runs body in a child whose own handler of the ending signals returns; the child ends with
// body's result, or kHandlerAmiss when the handler ran other than runs times.
testkit::Child start_handled(const std::function<int()>& body, std::vector<std::string> env,
                             int runs) {
  testkit::RunOptions opts;
  opts.env = std::move(env);
  opts.setup = [] { return install_caller_handler() && setvbuf(stdout, nullptr, _IONBF, 0) == 0; };
  return testkit::Child(
      [body, runs] {
        const int result = body();
        return caller_handler_runs == runs && caller_handler_in_place() ? result : kHandlerAmiss;
      },
      opts);
}

// Makes the turn folder of file, held by an update on another machine, which is waited for.
void hold_turn_elsewhere(const TempDir& dir, const std::string& file) {
  ASSERT_EQ(0, mkdir((file + kLock).c_str(), 0755));
  Record another = own_record(dir.path(), 1);
  another.host = "another.host";
  write_file(file + kLock + "/holder", another.text());
}

// Lets the turn that hold_turn_elsewhere made go, as its holder would.
void let_turn_go(const std::string& file) {
  ASSERT_EQ(0, unlink((file + kLock + "/holder").c_str()));
  ASSERT_EQ(0, rmdir((file + kLock).c_str()));
}

// Opens file and takes its lock for the test; returns the descriptor, or -1.
int hold_lock(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Whether the process pid sleeps, as /proc/PID/stat says.
bool sleeping(pid_t pid) {
  const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the name, which ends with the last parenthesis.
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 3, ") S") == 0;
}

// A signal that comes while the update waits, for the lock of another process on this machine or
// for the turn of another machine, ends the wait at once where the caller's handler returns: the
// update says that it was interrupted and changes nothing. The holder keeps its lock or its turn
// meanwhile, so that an update that waits on fails within testkit::kHangSeconds.
TEST(UpdateSignalWait, ASignalEndsTheWaitAtOnce) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the turn of another machine" : "the lock of another process");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    int lock = -1;
    std::vector<std::string> env;
    if (shared) {
      hold_turn_elsewhere(dir, file);
      env = {"SHIM_SHARED=1"};
    } else {
      lock = hold_lock(file);
      ASSERT_LE(0, lock);
    }
    testkit::Child updater = start_handled(
        [&] {
          // The lock stays the test's alone.
          if (lock >= 0) close(lock);
          return WritePrivateProfileString("S", "k", "2", file.c_str());
        },
        env, 1);
    const std::string waiting = waiting_for(shared ? file + kLock : file);
    std::string said = read_until(updater, waiting);
    // The signal comes once the update sleeps in its wait, where it must end it.
    EXPECT_TRUE(
        testkit::wait_until([&] { return sleeping(updater.pid()); }, testkit::kHangSeconds));
    ASSERT_EQ(0, kill(updater.pid(), SIGTERM));
    testkit::RunResult r = updater.finish(testkit::kHangSeconds);
    if (lock >= 0) close(lock);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(testkit::same_bytes(waiting + expand(kInterruptedLine, file), said + r.out));
    Files want = {{"p.ini", kOld}};
    if (shared) want["p.ini.iniLOCK"] = "<not a file>";
    EXPECT_EQ(want, testkit::files_in(dir.path()));
  }
}

// A signal that comes just before the update begins to wait for the lock, and that the caller's
// handler survives, ends the wait all the same: the update says that it was interrupted, while
// the test still holds the lock.
TEST(UpdateSignalWait, ASignalJustBeforeTheLockWaitEndsIt) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, kOld);
  const int lock = hold_lock(file);
  ASSERT_LE(0, lock);
  testkit::RunResult r = start_handled(
                             [&] {
                               close(lock);
                               return WritePrivateProfileString("S", "k", "2", file.c_str());
                             },
                             {"SHIM_SIGNAL_AT_FLOCK=" + std::to_string(SIGTERM)}, 1)
                             .finish(testkit::kHangSeconds);
  close(lock);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(testkit::same_bytes(waiting_for(file) + expand(kInterruptedLine, file), r.out));
  EXPECT_EQ((Files{{"p.ini", kOld}}), testkit::files_in(dir.path()));
}

// In a shared folder the update lets go of the file after its last look at the temporary name
// and before the rename: a signal that comes there, and that the caller's handler survives, stops
// the update before the rename, and it says so.
TEST(UpdateSignalWait, ASignalJustBeforeASharedRenameIsAnInterruption) {
  for (const char* tmpfile : {"", "SHIM_NO_TMPFILE=1"}) {
    SCOPED_TRACE(*tmpfile != '\0' ? "through the temporary name" : "through a file without a name");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    std::vector<std::string> env = {"SHIM_SHARED=1",
                                    "SHIM_SIGNAL_AT_CLOSE=" + std::to_string(SIGTERM)};
    if (*tmpfile != '\0') env.push_back(tmpfile);
    testkit::RunResult r =
        start_handled([&] { return WritePrivateProfileString("S", "k", "2", file.c_str()); }, env,
                      1)
            .finish(testkit::kHangSeconds);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(testkit::same_bytes(expand(kInterruptedLine, file), r.out));
    EXPECT_EQ((Files{{"p.ini", kOld}}), testkit::files_in(dir.path()));
  }
}

// An update that a signal interrupted leaves nothing of its own to the next one in the process:
// the next update of the file, without a signal, completes.
TEST(UpdateSignalWait, AnUpdateAfterAnInterruptedOneCompletes) {
  const std::vector<std::string> ways[] = {{}, {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"}};
  for (const std::vector<std::string>& way : ways) {
    SCOPED_TRACE(way.empty() ? "a local folder" : "a shared folder");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    std::vector<std::string> env = way;
    env.push_back("SHIM_SIGNAL_AT_FSYNC=" + std::to_string(SIGTERM));
    env.push_back("SHIM_SIGNAL_FSYNC_NUMBER=1");
    testkit::RunResult r =
        start_handled(
            [&] {
              const int first = WritePrivateProfileString("S", "k", "2", file.c_str());
              const int second = WritePrivateProfileString("S", "k", "3", file.c_str());
              return first * 10 + second;
            },
            env, 1)
            .finish(testkit::kHangSeconds);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(testkit::same_bytes(expand(kInterruptedLine, file), r.out));
    EXPECT_EQ((Files{{"p.ini", "[S]\nk  3\n"}}), testkit::files_in(dir.path()));
  }
}

// The handler that removes the update's names gives the code that the signal interrupted its
// errno back, also where a removal in the handler failed and set errno.
TEST(UpdateSignalWait, TheHandlerKeepsErrno) {
  TempDir dir;
  const std::string name = "made";
  testkit::RunResult r =
      start_handled(
          [&] {
            SignalCleanup cleanup;
            Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            Fd made(
                openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            OwnedName owned;
            if (made.get() < 0 || !owned.take(folder.get(), name.c_str(), &made)) return 2;
            // Gone behind the owner's back: the handler's look at the name fails.
            if (unlinkat(folder.get(), name.c_str(), 0) != 0) return 3;
            errno = EDOM;
            if (raise(SIGTERM) != 0) return 4;
            const int after = errno;
            owned.give_up();
            return after == EDOM ? 0 : 1;
          },
          {}, 1)
          .finish(testkit::kHangSeconds);
  EXPECT_EQ(0, r.status) << r.err;
}

// A server may call a name busy for a while after the file was closed, or answer a rename with
// EEXIST while another client holds the file open: renames are tried again for up to 10 s,
// saying so once, and removals for up to a second, and nothing is left beside the file.
TEST(UpdateBusy, RenamesAndRemovalsAreTriedAgainWhileTheServerCallsANameBusy) {
  const std::string kWaiting =
      "WPPS: WARNING: waiting for file = <file>: Device or resource busy\r\n";
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool present;   // the file exists before the update
    bool leftover;  // a killed update's file stands at the temporary name
    int result;
    std::string printed;
    const char* after;
  } cases[] = {
      {"a rename answered EEXIST for a moment",
       {"SHIM_RENAME_EEXIST=2"},
       true,
       false,
       1,
       kWaiting,
       kNew},
      {"a rename in a shared folder, busy for a moment",
       {"SHIM_SHARED=1", "SHIM_RENAME_BUSY=2"},
       true,
       false,
       1,
       kWaiting,
       kNew},
      {"a rename in a shared folder, answered EEXIST for a moment",
       {"SHIM_SHARED=1", "SHIM_RENAME_EEXIST=2"},
       true,
       false,
       1,
       kWaiting,
       kNew},
      {"a rename busy for longer than the bound",
       {"SHIM_RENAME_BUSY=1000000"},
       true,
       false,
       0,
       kWaiting + "WPPS: ERROR: cannot replace file = <file>: Device or resource busy\r\n",
       kOld},
      {"a leftover at the temporary name, busy for a moment",
       {"SHIM_REMOVE_BUSY=2"},
       true,
       true,
       1,
       "",
       kNew},
      {"the turn of a shared folder, busy for a moment as it goes",
       {"SHIM_SHARED=1", "SHIM_REMOVE_BUSY=2"},
       true,
       false,
       1,
       "",
       kNew},
      {"a creation's temporary name, busy for a moment as it goes",
       {"SHIM_NO_TMPFILE=1", "SHIM_REMOVE_BUSY=2"},
       false,
       false,
       1,
       kCreating,
       kNew},
      {"a creation's temporary name in a shared folder, busy for a moment as it goes",
       {"SHIM_SHARED=1", "SHIM_NO_TMPFILE=1", "SHIM_REMOVE_BUSY=2"},
       false,
       false,
       1,
       kCreating,
       kNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    if (c.present) write_file(file, kOld);
    if (c.leftover) write_file(file + kTemp, "[S]\nk half");
    testkit::RunOptions opts;
    opts.env = c.env;
    opts.env.push_back("SHIM_NO_SLEEP=1");
    testkit::RunResult r = set_in_child(file, opts);
    EXPECT_EQ(c.result, r.status) << r.err;
    EXPECT_TRUE(testkit::same_bytes(expand(c.printed, file), r.out));
    EXPECT_EQ((Files{{"p.ini", c.after}}), testkit::files_in(dir.path()));
  }
}

// Where a new file can get its name neither by a link nor by a rename that never replaces, it
// is created in place; in a shared folder whose server refuses to remove an open file (SMB), the
// temporary file is closed before its name goes, and nothing is left beside the file.
TEST(UpdateBusy, ACreationInPlaceAfterTheTemporaryNameLeavesNothingBeside) {
  for (const char* tmpfile : {"", "SHIM_NO_TMPFILE=1"}) {
    SCOPED_TRACE(*tmpfile != '\0' ? "through the temporary name" : "through a file without a name");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    testkit::RunOptions opts;
    opts.env = {"SHIM_SHARED=1", "SHIM_SMB=1", "SHIM_NO_LINK=1", "SHIM_NO_RENAME_FLAGS=1",
                "SHIM_NO_SLEEP=1"};
    if (*tmpfile != '\0') opts.env.push_back(tmpfile);
    testkit::RunResult r = set_in_child(file, opts);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(testkit::same_bytes(expand(kCreating, file), r.out));
    EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(dir.path()));
  }
}

// What another process does to the file while an update waits for the turn of another machine,
// which then lets it go: the update opens the name anew in its turn, and takes the file that the
// kernel finds there.
TEST(UpdateSharedTurn, WhatChangedWhileTheTurnWasAwaitedIsTakenAsItIs) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::string printed;  // after the line of the wait
    Files after;
  } cases[] = {
      {"the file is removed: it is created",
       [](const TempDir& d) { unlink(d.file("p.ini").c_str()); },
       kCreating,
       {{"p.ini", kNew}}},
      // The file opened anew in the turn is never reached through a link by hand: the link stays,
      // and the file that it leads to is updated in its own place.
      {"a link takes the name: the file it leads to is updated",
       [](const TempDir& d) {
         write_file(d.file("other.ini"), "[S]\nk other\n");
         symlink("other.ini", d.file("next").c_str());
         rename(d.file("next").c_str(), d.file("p.ini").c_str());
       },
       "",
       {{"other.ini", kNew}, {"p.ini", "<not a file>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    hold_turn_elsewhere(dir, file);
    testkit::Child updater = start_update(file, {"k", "2", {"SHIM_SHARED=1"}});
    std::string said = read_until(updater, waiting_for(file + kLock));
    c.change(dir);
    let_turn_go(file);
    testkit::RunResult r = updater.finish(testkit::kHangSeconds);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(
        testkit::same_bytes(waiting_for(file + kLock) + expand(c.printed, file), said + r.out));
    EXPECT_EQ(c.after, testkit::files_in(dir.path()));
    char target[16] = {};
    if (c.after.count("other.ini") != 0) {
      EXPECT_LT(0, readlink(file.c_str(), target, sizeof target - 1));
      EXPECT_STREQ("other.ini", target);
    }
  }
}

// The new bytes get the file's name only while the temporary name still holds them: a file that
// another process put there after they were synced fails the update, and stays.
TEST(UpdateSharedTurn, AFileSwappedInAtTheTemporaryNameIsNeverRenamed) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a shared folder" : "a local folder");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    testkit::RunOptions opts;
    // Signal 0 sends nothing: the file is planted as the new bytes are synced, and that is all.
    opts.env = {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_AT_FSYNC=0", "SHIM_SIGNAL_FSYNC_NUMBER=1",
                "SHIM_PLANT_AT_FSYNC=" + file + kTemp};
    if (shared) opts.env.push_back("SHIM_SHARED=1");
    testkit::RunResult r = set_in_child(file, opts);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(testkit::same_bytes(
        expand("WPPS: ERROR: cannot replace file = <file>: Stale file handle\r\n", file), r.out));
    EXPECT_EQ((Files{{"p.ini", kOld}, {"p.ini.iniTEMP", "planted\n"}}),
              testkit::files_in(dir.path()));
  }
}

// A creator that found the file missing may make the temporary name at any moment until it sees
// the file, also while an update of the file that appeared meanwhile holds its lock: the update
// takes the creator's name for a leftover, as the creator gives it up once it sees the file, and
// both complete.
TEST(UpdateTempName, ACreatorThatFoundTheFileMissingNeverFailsARewrite) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  // The creator stops before it makes the temporary name, and once more when it has made it.
  testkit::Child creator =
      update_stopped(file, {"j",
                            "3",
                            {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_BEFORE_NAME=" + kStop,
                             "SHIM_SIGNAL_AT_NAME=" + kStop, "SHIM_SIGNAL_NAME_NUMBER=1"}});
  write_file(file, kOld);
  // The rewrite has removed what stood at the temporary name, and stops before it makes its own.
  testkit::Child updater =
      update_stopped(file, {"k", "2", {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_BEFORE_NAME=" + kStop}});
  ASSERT_EQ(0, kill(creator.pid(), SIGCONT));
  expect_stopped(creator);
  ASSERT_EQ(0, kill(updater.pid(), SIGCONT));
  testkit::RunResult u = updater.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, u.status) << u.err;
  EXPECT_TRUE(testkit::same_bytes("", u.out));
  ASSERT_EQ(0, kill(creator.pid(), SIGCONT));
  testkit::RunResult r = creator.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(testkit::same_bytes(expand(kCreating, file), r.out));
  EXPECT_EQ((Files{{"p.ini", "[S]\nk  2\nj  3\n"}}), testkit::files_in(dir.path()));
}

// Whether a name is the temporary name of a profile file, which an update of that file would
// remove: the name itself, or any name of the file that stands there, in that file's folder only.
TEST(UpdateTempName, WhatCountsAsTheTemporaryFileOfAnotherFile) {
  const struct {
    const char* name;
    const char* profile;  // the profile file
    const char* other;    // the name asked about
    bool temporary;
  } cases[] = {
      {"the temporary name itself", "new.ini", "new.ini.iniTEMP", true},
      {"a hard link to the file at the temporary name", "new.ini", "old.ini", true},
      {"the same last name in another folder", "new.ini", "sub/new.ini.iniTEMP", false},
      {"a profile file that is a directory", "d.ini", "d.ini.iniTEMP", false},
  };
  TempDir dir;
  write_file(dir.file("new.ini"), kOld);
  write_file(dir.file("old.ini"), kOld);
  ASSERT_EQ(0, link(dir.file("old.ini").c_str(), dir.file("new.ini.iniTEMP").c_str()));
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
  write_file(dir.file("sub/new.ini.iniTEMP"), kOld);
  ASSERT_EQ(0, mkdir(dir.file("d.ini").c_str(), 0755));
  write_file(dir.file("d.ini.iniTEMP"), kOld);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = dir.file(c.other);
    struct stat st;
    ASSERT_EQ(0, stat(other.c_str(), &st));
    EXPECT_EQ(c.temporary, is_temporary_file_of(dir.file(c.profile).c_str(), other.c_str(), st));
  }
}

}  // namespace
