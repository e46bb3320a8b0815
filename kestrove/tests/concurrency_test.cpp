// SPDX-License-Identifier: MIT
// Tests of updates that meet: several processes that update one file at once, an update that
// waits for the lock, a missing file that two updates create at once, and the owner and group
// of a file that a member of its group revises.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ini_subs2.h"
#include "testkit.h"
#include "update_kit.h"

namespace {

using testkit::exists;
using testkit::read_file;
using testkit::same_bytes;
using testkit::TempDir;
using testkit::write_file;

std::string creating(const std::string& file) {
  return "WPPS: WARNING: creating file = " + file + "\r\n";
}

std::string waiting(const std::string& file) {
  return "WPPS: WARNING: waiting for lock on file = " + file + "\r\n";
}

// The names in dir, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : testkit::files_in(dir)) names.push_back(entry.first);
  return names;
}

const std::vector<std::string> kOnlyTheFile = {"p.ini"};

// The lines of text, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts a child process that sets k of section S to 2 and ends with the update's result. The
// child first closes inherited, a descriptor that holds the test's lock, so that the lock stays
// the test's alone.
testkit::Child start_update(const std::string& file, int inherited) {
  testkit::RunOptions opts;
  opts.setup = [inherited] { return inherited < 0 || close(inherited) == 0; };
  // Each line goes out at once, for the test that reads it while the update waits.
  return testkit::Child(
      [file] {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        return WritePrivateProfileString("S", "k", "2", file.c_str());
      },
      opts);
}

// What a child that holds what it inherited, the test's lock included, runs until it is killed.
int hold() {
  for (;;) pause();
}

enum Release { kClose, kKillHolder, kReplaceThenClose, kLinkThenClose };

// The test holds the lock on the file; an update started meanwhile neither writes nor fails
// until the lock is gone, and then completes on the file that then has the name. An update that
// never waits, or never ends, fails the test within seconds.
TEST(UpdateLock, AnUpdateWaitsForTheLockAndThenCompletes) {
  const char kBefore[] = "[S]\r\nk 1\r\nj 1\r\n";
  const struct {
    const char* name;
    Release how;
    const char* after;
  } cases[] = {
      {"the lock is released", kClose, "[S]\nk  2\nj 1\n"},
      {"the process that holds the lock is killed", kKillHolder, "[S]\nk  2\nj 1\n"},
      {"the holder replaces the file, then releases the lock", kReplaceThenClose,
       "[S]\nk  2\nj replaced\n"},
      // The update follows the link to the file it leads to, and leaves the link as it is.
      {"the holder puts a link in the file's place, then releases the lock", kLinkThenClose,
       "[S]\nk  2\nj linked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kBefore);
    int lock = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, lock);
    ASSERT_EQ(0, flock(lock, LOCK_EX));
    struct stat st;
    ASSERT_EQ(0, fstat(lock, &st));
    std::optional<testkit::Child> holder;
    if (c.how == kKillHolder) {
      holder.emplace(hold);
      close(lock);
      lock = -1;
    }
    testkit::Child update = start_update(file, lock);
    // The update says that it waits for the lock, and keeps waiting: an update that ends, or
    // never says so, fails the case at once, or within kHangSeconds.
    const std::string said = update_kit::read_until(update, waiting(file));
    EXPECT_TRUE(update.running());
    EXPECT_TRUE(same_bytes(kBefore, read_file(file)));
    EXPECT_FALSE(exists(file + ".iniTEMP"));
    if (c.how == kReplaceThenClose) {
      write_file(dir.file("next"), "[S]\nk 1\nj replaced\n");
      EXPECT_EQ(0, rename(dir.file("next").c_str(), file.c_str()));
    }
    if (c.how == kLinkThenClose) {
      write_file(dir.file("other.ini"), "[S]\nk 1\nj linked\n");
      EXPECT_EQ(0, symlink("other.ini", dir.file("next").c_str()));
      EXPECT_EQ(0, rename(dir.file("next").c_str(), file.c_str()));
    }
    if (lock >= 0) close(lock);
    holder.reset();
    testkit::RunResult r = update.finish(testkit::kHangSeconds);
    EXPECT_EQ(1, r.status) << r.err;
    // The update says once that it waits, also when it has to lock a replaced file anew.
    EXPECT_TRUE(same_bytes(waiting(file), said + r.out));
    EXPECT_TRUE(same_bytes(c.after, read_file(file)));
    if (c.how == kLinkThenClose) {
      struct stat lst;
      ASSERT_EQ(0, lstat(file.c_str(), &lst));
      EXPECT_TRUE(S_ISLNK(lst.st_mode));
      EXPECT_EQ(std::vector<std::string>({"other.ini", "p.ini"}), names_in(dir.path()));
    } else {
      EXPECT_EQ(kOnlyTheFile, names_in(dir.path()));
    }
  }
}

// A missing file is written whole before it gets its name, and when another process creates
// the file first, the update goes on as an update of that file.
TEST(UpdateCreate, MissingFileIsCreatedWholeOrUpdatedWhenAnotherCameFirst) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  const Env kNoName = {}, kOwnName = {{"SHIM_NO_TMPFILE", "1"}},
            kNoLinks = {{"SHIM_NO_TMPFILE", "1"}, {"SHIM_NO_LINK", "1"}},
            kInPlace = {
                {"SHIM_NO_TMPFILE", "1"}, {"SHIM_NO_LINK", "1"}, {"SHIM_NO_RENAME_FLAGS", "1"}};
  const char kOther[] = "[S]\r\nk other\r\nj 1\r\n";
  const struct {
    const char* name;
    Env env;
    const char* taken_by;  // the bytes of the file that another process creates first, or null
    const char* after;
  } cases[] = {
      {"a file without a name, linked", kNoName, nullptr, "[S]\nk  2\n"},
      {"a file of its own name, linked", kOwnName, nullptr, "[S]\nk  2\n"},
      {"a file of its own name, renamed without replacing", kNoLinks, nullptr, "[S]\nk  2\n"},
      {"another creates it before the link", kNoName, kOther, "[S]\nk  2\nj 1\n"},
      {"another creates it before the link of a named file", kOwnName, kOther, "[S]\nk  2\nj 1\n"},
      {"another creates it before the rename", kNoLinks, kOther, "[S]\nk  2\nj 1\n"},
      {"its own name claimed and written in place", kInPlace, nullptr, "[S]\nk  2\n"},
      {"another creates it before the claim", kInPlace, kOther, "[S]\nk  2\nj 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    Env env = c.env;
    if (c.taken_by != nullptr) env.push_back({"SHIM_TAKE_NAME", c.taken_by});
    int result = -1;
    const std::string descriptors = testkit::open_descriptors();
    std::string out = testkit::capture_stdout([&] {
      for (const auto& e : env) setenv(e.first, e.second, 1);
      result = WritePrivateProfileString("S", "k", "2", file.c_str());
      for (const auto& e : env) unsetenv(e.first);
    });
    EXPECT_TRUE(same_bytes(descriptors, testkit::open_descriptors())) << "descriptors left open";
    EXPECT_EQ(1, result);
    EXPECT_TRUE(same_bytes(creating(file), out));
    EXPECT_TRUE(same_bytes(c.after, read_file(file)));
    EXPECT_EQ(kOnlyTheFile, names_in(dir.path()));
  }
}

// A member of the file's group who is not its owner revises a group-writable file: the group
// stays, and the owner becomes the updater, who cannot give the file away.
TEST(UpdateOwnership, GroupIsKeptWhereTheUpdaterMaySetIt) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process can become a member of a group";
  const gid_t kFileGroup = 4323;
  const uid_t kUser = 65534;
  const gid_t kUserGroup = 65534;
  const struct {
    const char* name;
    bool member;
    mode_t mode;
    gid_t group_after;
  } cases[] = {
      {"a member of the file's group", true, 02664, kFileGroup},
      {"not a member: the group becomes the updater's", false, 0666, kUserGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    const std::string file = dir.file("p.ini");
    write_file(file, "[S]\nk 1\n");
    ASSERT_EQ(0, chown(file.c_str(), 0, kFileGroup));
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    testkit::RunOptions as_user;
    as_user.setup = [&] {
      return setgroups(c.member ? 1 : 0, &kFileGroup) == 0 && setgid(kUserGroup) == 0 &&
             setuid(kUser) == 0;
    };
    testkit::RunResult r =
        testkit::Child([&] { return WritePrivateProfileString("S", "k", "2", file.c_str()); },
                       as_user)
            .finish();
    EXPECT_EQ(1, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(kUser, st.st_uid);
    EXPECT_EQ(c.group_after, st.st_gid);
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(file)));
  }
}

// Children that work at one thing are finished together, and the first that fails ends the wait
// at once: the others are killed, however long they would have run, each with a line that says
// why; so are all, once none has ended within the bound. A wait that the first failure does not
// end fails its case within kHangSeconds.
TEST(FinishAll, TheFirstChildThatFailsEndsTheWait) {
  const auto ends = [](int status) {
    return [status] {
      std::printf("ends %d\n", status);
      return status;
    };
  };
  const auto says_failed = [] {
    std::fprintf(stderr, "failed\n");
    return hold();
  };
  const auto said_failed = [](const testkit::RunResult& r) {
    return r.err.find("failed\n") != std::string::npos;
  };
  const struct {
    const char* name;
    std::vector<std::function<int()>> bodies;
    int failed;
    std::vector<int> statuses;
    int seconds;      // the bound on a wait without any child ending
    const char* why;  // what the line of a child killed says
  } cases[] = {
      {"every child ends with 0", {ends(0), ends(0)}, -1, {0, 0}, testkit::kHangSeconds, ""},
      {"one ends with 1 while another never ends",
       {hold, ends(1)},
       1,
       {128 + SIGKILL, 1},
       testkit::kHangSeconds,
       "testkit: killed, as child 1 ended with status 1\n"},
      {"one's lines say that it failed, and it never ends",
       {hold, says_failed},
       1,
       {128 + SIGKILL, 128 + SIGKILL},
       testkit::kHangSeconds,
       "testkit: killed, as child 1 failed, as its lines show\n"},
      {"none ends",
       {hold, hold},
       0,
       {128 + SIGKILL, 128 + SIGKILL},
       1,
       "testkit: killed, as no child ended within 1 s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testkit::Child> children;
    for (const auto& body : c.bodies) children.emplace_back(body);
    const testkit::AllResults all = testkit::finish_all(children, said_failed, c.seconds);
    EXPECT_EQ(c.failed, all.failed);
    ASSERT_EQ(c.statuses.size(), all.results.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      SCOPED_TRACE("child " + std::to_string(i));
      const testkit::RunResult& r = all.results[i];
      EXPECT_EQ(c.statuses[i], r.status) << r.err;
      if (r.status < 128) {
        EXPECT_EQ("ends " + std::to_string(r.status) + "\n", r.out);
      } else {
        EXPECT_TRUE(
            same_bytes(c.why, r.err.substr(std::min(r.err.find("testkit:"), r.err.size()))));
      }
    }
    for (const testkit::Child& child : children) EXPECT_EQ(-1, child.pid());
  }
}

// Sections of filler entries, numbered from first on, about 165 bytes each.
std::string filler(int first, int count) {
  std::string text;
  char line[96];
  for (int i = first; i < first + count; ++i) {
    std::snprintf(line, sizeof line, "[Filler %d]\n", i);
    text += line;
    for (int j = 0; j < 4; ++j) {
      std::snprintf(line, sizeof line, "entry%d  value %d of filler section %d\n", j, j, i);
      text += line;
    }
  }
  return text;
}

const int kUpdaters = 4;
const int kUpdatesEach = 40;

// The command that starts a program in a PID namespace of its own, as the first process there,
// with the arguments that follow; empty where no such namespace can be made here. The namespace
// ends with the command, so that killing the command kills the program too.
std::vector<std::string> in_own_pid_namespace() {
  for (std::vector<std::string> way :
       {std::vector<std::string>{"--pid", "--fork", "--kill-child"},
        std::vector<std::string>{"--user", "--map-root-user", "--pid", "--fork", "--kill-child"}}) {
    std::vector<std::string> probe = way;
    probe.push_back("true");
    if (testkit::run("/usr/bin/unshare", probe).status == 0) return way;
  }
  return {};
}

// Starts update_many as updater id on file, with the fault shim's settings env, through the
// command unshare with the arguments wrap where wrap is not empty.
testkit::Child start_updater(const std::string& file, int id, const std::vector<std::string>& env,
                             const std::vector<std::string>& wrap = {}) {
  testkit::RunOptions opts;
  opts.env = env;
  if (!env.empty()) opts.env.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM_PATH);
  std::vector<std::string> args = {file, std::to_string(id), std::to_string(kUpdatesEach)};
  if (wrap.empty()) return testkit::Child(UPDATE_MANY_PATH, args, opts);
  args.insert(args.begin(), UPDATE_MANY_PATH);
  args.insert(args.begin(), wrap.begin(), wrap.end());
  return testkit::Child("/usr/bin/unshare", args, opts);
}

// Whether what an updater has written so far says that one of its updates failed.
bool an_update_failed(const testkit::RunResult& updater) {
  return updater.err.compare(0, 7, "failed ") == 0 ||
         updater.err.find("\nfailed ") != std::string::npos;
}

// Several processes set their own entries of one section of a large file, each many times, all
// at once, with the fault shim's settings env. Afterwards every other line is as it was, and the
// section holds the last value that each process reported for each of its entries, once.
// Returns false where an update failed, which fails the test, and true where every update
// succeeded, whatever the file holds.
bool check_updaters(bool start_absent, const std::vector<std::string>& env = {},
                    const std::vector<std::string>& wrap = {}) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  const std::string head = filler(0, 600), tail = filler(600, 600);
  const std::string before = head + "[Stress]\nkeep  me\n" + tail;
  if (!start_absent) write_file(file, before);
  std::vector<testkit::Child> updaters;
  for (int id = 0; id < kUpdaters; ++id) updaters.push_back(start_updater(file, id, env, wrap));
  // The first update that fails ends the check, and every updater is killed at once. A fault
  // that leaves a turn or a lock behind makes each later update wait for a holder that never lets
  // go, and waited out one update after another, that kept the check running for many minutes.
  // The library bounds its wait for one holder (30 s), and that bound is the test's: the fault
  // fails the check about that long after it came about. The test keeps no clock of its own on
  // the updates' progress: on a slow, loaded machine a holder may keep the turn for seconds, and
  // nothing that the test sees tells a slow holder from one that never lets go, so a bound of
  // the test's own could fail a run in which every update succeeds, where the library's fails
  // only a run in which an update failed anyway. A hang in which no update ends at all is
  // killed once no updater has ended for testkit::kChildSeconds.
  const testkit::AllResults all = testkit::finish_all(updaters, an_update_failed);
  if (all.failed >= 0) {
    const testkit::RunResult& r = all.results[static_cast<size_t>(all.failed)];
    ADD_FAILURE() << "updater " << all.failed << " failed, status " << r.status << "; its lines:\n"
                  << testkit::visible(r.out) << r.err;
    return false;
  }
  const std::vector<testkit::RunResult>& results = all.results;
  std::vector<std::string> want;
  int creators = 0;
  for (int id = 0; id < kUpdaters; ++id) {
    SCOPED_TRACE("updater " + std::to_string(id));
    const testkit::RunResult& updater = results[id];
    std::map<std::string, std::string> last;
    std::vector<std::string> reports = lines_of(updater.err);
    EXPECT_EQ(static_cast<size_t>(kUpdatesEach), reports.size());
    for (const std::string& r : reports) {
      std::istringstream words(r);
      std::string set, entry, value;
      words >> set >> entry >> value;
      last[entry] = value;
    }
    for (const auto& e : last) want.push_back(e.first + "  " + e.second);
    // An update that has to wait says so in one line for each lock: the file's, the shared
    // turn's, and its temporary file's, which a creator that found the file missing may hold
    // for a moment. Apart from those lines, only the first update of each process may find the
    // file missing.
    std::string out;
    size_t waits = 0;
    for (const std::string& line : lines_of(updater.out)) {
      if (line + "\n" == waiting(file) || line + "\n" == waiting(file + ".iniLOCK") ||
          line + "\n" == waiting(file + ".iniTEMP")) {
        ++waits;
      } else {
        out += line + "\n";
      }
    }
    EXPECT_GE(static_cast<size_t>(2 * kUpdatesEach), waits);
    if (start_absent && out == creating(file)) ++creators;
    EXPECT_TRUE(out.empty() || (start_absent && out == creating(file))) << testkit::visible(out);
  }
  if (start_absent) {
    EXPECT_LE(1, creators);
    // In a shared folder the file is found missing only in the turn: one update creates it.
    if (std::find(env.begin(), env.end(), "SHIM_SHARED=1") != env.end()) {
      EXPECT_EQ(1, creators);
    }
  }
  std::string after = read_file(file);
  // A file created in place may be found empty by an update before its creator has locked it;
  // that update appends the section to the empty file, behind an empty line.
  if (start_absent && !env.empty() && after.compare(0, 1, "\n") == 0) after.erase(0, 1);
  const std::string prefix = start_absent ? "[Stress]\n" : head + "[Stress]\nkeep  me\n";
  const std::string suffix = start_absent ? "" : tail;
  EXPECT_LE(prefix.size() + suffix.size(), after.size());
  if (after.size() < prefix.size() + suffix.size()) return true;
  EXPECT_TRUE(same_bytes(prefix, after.substr(0, prefix.size())));
  EXPECT_TRUE(same_bytes(suffix, after.substr(after.size() - suffix.size())));
  std::vector<std::string> got =
      lines_of(after.substr(prefix.size(), after.size() - prefix.size() - suffix.size()));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
  EXPECT_EQ(kOnlyTheFile, names_in(dir.path()));
  return true;
}

// check_updaters on a file, then on a missing one, with env and wrap; an update that fails in
// the first ends the test, which the second would only keep running as long again.
void check_file_and_missing_file(const std::vector<std::string>& env,
                                 const std::vector<std::string>& wrap = {}) {
  for (bool start_absent : {false, true}) {
    SCOPED_TRACE(start_absent ? "a missing file" : "a file");
    if (!check_updaters(start_absent, env, wrap)) return;
  }
}

TEST(UpdateConcurrent, UpdatersOfOneFileLoseNothing) { check_updaters(false); }

TEST(UpdateConcurrent, UpdatersOfAMissingFileLoseNothing) { check_updaters(true); }

// Where the file system has no file without a name, no hard links and no rename that never
// replaces, the creators claim the file's name empty and lock it.
TEST(UpdateConcurrent, UpdatersOfAMissingFileLoseNothingWhenCreatedInPlace) {
  check_updaters(true, {"SHIM_NO_TMPFILE=1", "SHIM_NO_LINK=1", "SHIM_NO_RENAME_FLAGS=1"});
}

// The fault shim plays NFS's client in a folder typed as local: the kernel locks only a
// descriptor open for writing, and there are neither files without a name nor rename flags; the
// updaters still take turns, through the file reopened for writing. A real NFS folder counts as
// shared and takes the turn's folder instead, and reaches that reopening only at the record of a
// dead holder's turn.
TEST(UpdateConcurrent, UpdatersLoseNothingOnNfs) { check_file_and_missing_file({"SHIM_NFS=1"}); }

// Updaters whose kernel locks never meet, as on two machines that share a folder, take turns
// through the turn's name alone.
TEST(UpdateConcurrent, UpdatersWhoseLocksNeverMeetLoseNothingInASharedFolder) {
  check_file_and_missing_file({"SHIM_SHARED=1", "SHIM_NO_FLOCK=1"});
}

// The same where the client fails the open of the file that it still shows under the name while
// no turn stands beside it, as a FUSE client may while another update's rename is under way:
// each update looks at the file once the turn is its own, and none says that it creates it.
TEST(UpdateConcurrent, UpdatersWhoseOpensFailBetweenTurnsLoseNothingInASharedFolder) {
  check_file_and_missing_file({"SHIM_SHARED=1", "SHIM_NO_FLOCK=1", "SHIM_OPEN_GONE=1000000"});
}

// The same where the server answers a create or a link that finds its name taken with EPERM,
// as an SFTP server does (sshfs), and no file without a name can be made.
TEST(UpdateConcurrent, UpdatersLoseNothingInAFolderSharedOverSftp) {
  check_file_and_missing_file(
      {"SHIM_SHARED=1", "SHIM_NO_FLOCK=1", "SHIM_SFTP=1", "SHIM_NO_TMPFILE=1"});
}

// Updaters of one host, each in a PID namespace of its own, as containers on one host are, whose
// processes cannot see each other's, and each the first process there, with one number: each
// takes the others' turns for another machine's, and waits for them.
TEST(UpdateConcurrent, UpdatersInPidNamespacesOfTheirOwnLoseNothingInASharedFolder) {
  const std::vector<std::string> wrap = in_own_pid_namespace();
  if (wrap.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  check_file_and_missing_file({"SHIM_SHARED=1", "SHIM_NO_FLOCK=1"}, wrap);
}

}  // namespace
