// SPDX-License-Identifier: MIT
// Tests of the update's rooms where a file system's answers, a turn's record, a bound or an order
// can go wrong unseen by the other tests: the table of what a file system offers, the record of a
// turn and how it is read, leftovers and how a turn is published, the bounds of every wait, what
// a client of a server keeps, the order of the steps that make new bytes durable, and the lines.
// Bounds are checked as the pauses that the wait asks for, counted by the fault shim, never by a
// clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backoff.h"
#include "fault_shim.h"
#include "fs_offers.h"
#include "ini_subs2.h"
#include "new_file.h"
#include "owned_names.h"
#include "profile_fd.h"
#include "shared_turn.h"
#include "testkit.h"
#include "turn_record.h"
#include "update_kit.h"

namespace {

using testkit::Files;
using testkit::same_bytes;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;
using update_kit::expand;
using update_kit::Record;
using update_kit::set_in_child;

const char kOld[] = "[S]\nk 1\n";
const char kNew[] = "[S]\nk  2\n";
const char kLock[] = ".iniLOCK";
const long long kMs = 1000000;  // nanoseconds

// Fault shim settings ("NAME=value") for the scope of an object, in this process.
class Settings {
 public:
  explicit Settings(const std::vector<std::string>& vars) {
    for (const std::string& v : vars) {
      const size_t eq = v.find('=');
      env_.push_back(
          std::make_unique<ScopedEnv>(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str()));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Sets k of section S to 2 in file, in this process; returns the result and what it printed.
update_kit::Outcome set_here(const std::string& file) {
  update_kit::Outcome o{-1, ""};
  o.out = testkit::capture_stdout(
      [&] { o.result = WritePrivateProfileString("S", "k", "2", file.c_str()); });
  return o;
}

// The pauses that the code under test asks for, counted from the object's making, and a hook of
// the test's that runs at each of them: the hook sees the milliseconds asked for so far.
class Pauses {
 public:
  explicit Pauses(std::function<void(long long ms)> hook = nullptr) : hook_(std::move(hook)) {
    shim_take_sleeps();
    shim_set_sleep_hook(
        [](void* self) {
          Pauses* p = static_cast<Pauses*>(self);
          const ShimSleeps s = shim_take_sleeps();
          p->calls_ += s.calls;
          p->ns_ += s.ns;
          if (p->hook_) p->hook_(p->ns_ / kMs);
        },
        this);
  }
  ~Pauses() { shim_set_sleep_hook(nullptr, nullptr); }
  Pauses(const Pauses&) = delete;
  Pauses& operator=(const Pauses&) = delete;
  long calls() const { return calls_; }
  long long ms() const { return ns_ / kMs; }
  long long ns() const { return ns_; }

 private:
  std::function<void(long long)> hook_;
  long calls_ = 0;
  long long ns_ = 0;
};

// ---- The file system's table ------------------------------------------------------------

// The type of a folder's file system tells whether other machines may share it: every local
// disk's own and memory's are this machine's alone, any other may be shared.
TEST(UpdateFaultsTable, TheTypeTellsWhetherAFolderMayBeShared) {
  TempDir dir;
  Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_LE(0, folder.get());
  const struct {
    const char* name;
    const char* type;
    bool shared;
  } types[] = {
      {"ext4", "EF53", false},         {"xfs", "58465342", false},
      {"btrfs", "9123683E", false},    {"tmpfs", "01021994", false},
      {"ramfs", "858458F6", false},    {"f2fs", "F2F52010", false},
      {"vfat", "4D44", false},         {"exfat", "2011BAB0", false},
      {"ntfs3", "7366746E", false},    {"jfs", "3153464A", false},
      {"reiserfs", "52654973", false}, {"zfs", "2FC12FC1", false},
      {"bcachefs", "CA451A4E", false}, {"overlayfs", "794C7630", false},
      {"FUSE", "65735546", true},      {"NFS", "6969", true},
      {"CIFS", "FF534D42", true},      {"SMB2", "FE534D42", true},
      {"9p", "01021997", true},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.name);
    ScopedEnv type("SHIM_FS_TYPE", t.type);
    EXPECT_EQ(t.shared, offers_of(folder.get()).shared);
  }
}

// A file system that answers a file without a name with EINVAL, or a link with EIO (rclone's
// WebDAV mount), lacks it: the next way is taken, and the file holds the new bytes all the same.
// A copy of bytes already written that a read interrupts goes on.
TEST(UpdateFaultsTable, AnAnswerThatSaysAPropertyIsMissingRulesItsWayOut) {
  const struct {
    std::vector<std::string> env;
    ::Way rewrite;
    ::Way creation;
  } cases[] = {
      {{"SHIM_TMPFILE_EINVAL=1"}, WAY_TEMP, WAY_TEMP_LINKED},
      {{"SHIM_LINK_EIO=1"}, WAY_TEMP, WAY_TEMP_RENAMED},
      {{"SHIM_NO_LINK=1", "SHIM_READ_EINTR=1"}, WAY_TEMP, WAY_TEMP_RENAMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0] + (c.env.size() > 1 ? " " + c.env[1] : ""));
    TempDir dir;
    const std::string file = dir.file("p.ini");
    int created = 0, rewritten = 0;
    ::Way by_creation = WAY_NONE, by_rewrite = WAY_NONE;
    std::string out = testkit::capture_stdout([&] {
      Settings env(c.env);
      created = WritePrivateProfileString("S", "k", "1", file.c_str());
      by_creation = way_of_last_update();
      rewritten = WritePrivateProfileString("S", "j", "2", file.c_str());
      by_rewrite = way_of_last_update();
    });
    EXPECT_EQ(1, created);
    EXPECT_EQ(1, rewritten);
    EXPECT_EQ(c.creation, by_creation);
    EXPECT_EQ(c.rewrite, by_rewrite);
    EXPECT_TRUE(same_bytes(expand(update_kit::kCreating, file), out));
    EXPECT_EQ((Files{{"p.ini", "[S]\nk  1\nj  2\n"}}), testkit::files_in(dir.path()));
  }
}

// An SFTP server answers a link or a create that meets a taken name with EPERM: a name held by a
// link that leads nowhere is taken all the same, and at the temporary name it is a leftover that
// goes.
TEST(UpdateFaultsTable, ADanglingLinkHoldsItsNameOverSftp) {
  TempDir dir;
  ASSERT_EQ(0, symlink("nowhere", dir.file("dangling").c_str()));
  Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(name_was_taken(EPERM, folder.get(), "dangling"));
  EXPECT_FALSE(name_was_taken(EPERM, folder.get(), "free"));
  for (const char* way : {"", "SHIM_NO_TMPFILE=1"}) {
    SCOPED_TRACE(way);
    TempDir d;
    const std::string file = d.file("p.ini");
    write_file(file, kOld);
    ASSERT_EQ(0, symlink("nowhere", (file + update_kit::kTemp).c_str()));
    Settings env(*way != '\0' ? std::vector<std::string>{"SHIM_SFTP=1", way}
                              : std::vector<std::string>{"SHIM_SFTP=1"});
    update_kit::Outcome o = set_here(file);
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes("", o.out));
    EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(d.path()));
  }
}

}  // namespace
