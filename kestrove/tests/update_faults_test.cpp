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
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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

// A case of an update set in a child under the fault shim: its settings, and the status, the
// lines and the file that it ends with.
struct ChildSet {
  const char* name;
  std::vector<std::string> env;
  int result;
  const char* said;
  const char* after;
};

// Sets k to 2 in a file p.ini that holds before, in a child with c's settings and env's, and
// checks what c says it ends with.
void check_set_in_child(const ChildSet& c, const char* before, std::vector<std::string> env) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, before);
  testkit::RunOptions opts;
  opts.env = std::move(env);
  opts.env.insert(opts.env.end(), c.env.begin(), c.env.end());
  testkit::RunResult r = set_in_child(file, opts);
  EXPECT_EQ(c.result, r.status) << r.err;
  EXPECT_TRUE(same_bytes(expand(c.said, file), r.out));
  EXPECT_EQ((Files{{"p.ini", c.after}}), testkit::files_in(dir.path()));
}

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
update_kit::CallResult set_here(const std::string& file) {
  update_kit::CallResult o{-1, ""};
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
    update_kit::CallResult o = set_here(file);
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes("", o.out));
    EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(d.path()));
  }
}

// ---- The turn's record --------------------------------------------------------------------

const char kBoot[] = "0123abcd-0123-4567-89ab-0123456789ab";

// A record is its five fields in their order, and reads back as it was written; a process of
// number 0, or outside a process number's range, or a field of another form, is no record.
TEST(UpdateFaultsRecord, ARecordHoldsItsFieldsInTheirOrder) {
  Holder h = {};
  std::snprintf(h.host, sizeof h.host, "%s", "host.example");
  h.pid = 12;
  h.device = 34;
  h.pidns = 56;
  std::snprintf(h.boot, sizeof h.boot, "%s", kBoot);
  char record[kRecordSize];
  const std::string want = std::string("host.example 12 34 56 ") + kBoot + "\n";
  EXPECT_EQ(static_cast<int>(want.size()), format_record(h, record));
  EXPECT_EQ(want, record);
  Holder back = {};
  ASSERT_TRUE(parse_record(record, &back));
  EXPECT_STREQ("host.example", back.host);
  EXPECT_EQ(12, back.pid);
  EXPECT_EQ(34u, back.device);
  EXPECT_EQ(56u, back.pidns);
  EXPECT_STREQ(kBoot, back.boot);

  const std::string b = std::string(" ") + kBoot + "\n";
  for (const std::string& text :
       {"h 0 34 56" + b, "h -1 34 56" + b, "h 2147483648 34 56" + b, "h +5 34 56" + b,
        "h 5 -34 56" + b, "h 5 34 x" + b, "h 5 34" + b, "h  5 34 56" + b, "h 5 34 56" + b + "x",
        "h 5 34 56 " + std::string(kBoot)}) {
    SCOPED_TRACE(testkit::visible(text));
    Holder none = {};
    EXPECT_FALSE(parse_record(text.c_str(), &none));
  }
}

// Only a holder of this machine, PID namespace, boot and mount, each known, can be told alive or
// dead; a process that knows neither its PID namespace nor its boot, or one of them, cannot tell.
TEST(UpdateFaultsRecord, OnlyAHolderWhoseMachineIsKnownIsThisMachines) {
  Holder me = {};
  std::snprintf(me.host, sizeof me.host, "%s", "here");
  me.pid = 10;
  me.device = 34;
  me.pidns = 56;
  std::snprintf(me.boot, sizeof me.boot, "%s", kBoot);
  const struct {
    const char* name;
    const char* host;
    long long device_add, pidns_add;
    const char* boot;
    bool same;
  } holders[] = {
      {"all the same", nullptr, 0, 0, nullptr, true},
      {"another host", "there", 0, 0, nullptr, false},
      {"another mount", nullptr, 1, 0, nullptr, false},
      {"another PID namespace", nullptr, 0, 1, nullptr, false},
      {"another boot", nullptr, 0, 0, "00000000-0000-0000-0000-000000000000", false},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    Holder other = me;
    other.pid = 11;
    if (h.host != nullptr) std::snprintf(other.host, sizeof other.host, "%s", h.host);
    other.device += static_cast<unsigned long long>(h.device_add);
    other.pidns += static_cast<unsigned long long>(h.pidns_add);
    if (h.boot != nullptr) std::snprintf(other.boot, sizeof other.boot, "%s", h.boot);
    EXPECT_EQ(h.same, same_machine(other, me));
  }
  // Unknown on both sides: the same words say nothing.
  for (const auto& unknown : {std::make_pair(0ULL, "-"), std::make_pair(56ULL, "-"),
                              std::make_pair(0ULL, static_cast<const char*>(kBoot))}) {
    SCOPED_TRACE(std::to_string(unknown.first) + " " + unknown.second);
    Holder blind = me;
    blind.pidns = unknown.first;
    std::snprintf(blind.boot, sizeof blind.boot, "%s", unknown.second);
    Holder other = blind;
    other.pid = 11;
    EXPECT_FALSE(same_machine(other, blind));
  }
}

// A record shown in a line is cut where it does not fit, with "..." and its terminator inside
// the room, never past it, whichever byte the cut meets.
TEST(UpdateFaultsRecord, AShownRecordStaysInItsRoom) {
  const char kGuard = '#';
  for (size_t len = kPrintedRecordSize - 12; len < kPrintedRecordSize + 12; ++len) {
    for (size_t escaped_at = 0; escaped_at < 8; ++escaped_at) {
      std::string text(len, 'a');
      // A byte shown as four, at each place near the cut.
      const size_t at = kPrintedRecordSize - 12 + escaped_at;
      if (at < len) text[at] = '\x01';
      char room[kPrintedRecordSize + 16];
      std::memset(room, kGuard, sizeof room);
      printable(text.data(), text.size(), room);
      SCOPED_TRACE(std::to_string(len) + " bytes, escaped at " + std::to_string(at));
      for (size_t i = kPrintedRecordSize; i < sizeof room; ++i) ASSERT_EQ(kGuard, room[i]) << i;
      const std::string shown(room, strnlen(room, kPrintedRecordSize));
      ASSERT_LT(shown.size(), kPrintedRecordSize);
      std::string whole = testkit::replaced(text, "\x01", "\\x01");
      if (shown != whole) {
        ASSERT_EQ("...", shown.substr(shown.size() - 3));
        EXPECT_EQ(0u, whole.rfind(shown.substr(0, shown.size() - 3), 0));
      }
    }
  }
}

// The update's own record as it writes it: host, this process, the folder's device, PID
// namespace and boot.
TEST(UpdateFaultsRecord, ThisProcessIsRecordedAsItIs) {
  TempDir dir;
  Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Holder me = {};
  ASSERT_TRUE(this_holder(folder.get(), &me));
  char record[kRecordSize];
  format_record(me, record);
  EXPECT_EQ(update_kit::own_record(dir.path(), getpid()).text(), record);
}

// A turn's record with a null byte in it is no record, whatever stands before the null: the turn
// of a dead holder followed by a null and more is waited for, never removed.
TEST(UpdateFaultsRecord, ARecordWithANullByteIsNoRecord) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), turn = file + kLock;
  write_file(file, kOld);
  ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
  const std::string dead = update_kit::own_record(dir.path(), update_kit::dead_pid()).text();
  const std::string record = dead + std::string(1, '\0') + "more\n";
  write_file(turn + "/holder", record);
  testkit::RunOptions opts;
  opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"};
  testkit::RunResult r = set_in_child(file, opts);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("has been a folder whose record is no update's"))
      << r.out;
  EXPECT_EQ(kOld, testkit::read_file(file));
  EXPECT_EQ((Files{{"holder", record}}), testkit::files_in(turn));
}

// A record written short is never published: no turn with part of a record is ever seen at the
// turn's name, where another update would wait for it as a stranger's.
TEST(UpdateFaultsRecord, ARecordWrittenShortIsNeverPublished) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), turn = file + kLock;
  write_file(file, kOld);
  update_kit::Updater u{"k",
                        "2",
                        {"SHIM_SHARED=1", "SHIM_NO_TMPFILE=1", "SHIM_WRITE_CHUNK=8",
                         "SHIM_SIGNAL_AT_NAME=" + update_kit::kStop}};
  testkit::Child updater = update_kit::update_stopped(file, u);
  // Stopped as it makes the temporary name, the turn its own or none.
  if (testkit::exists(turn)) {
    const std::string record = testkit::read_file(turn + "/holder");
    Holder h = {};
    EXPECT_TRUE(parse_record(record.c_str(), &h)) << testkit::visible(record);
  }
  kill(updater.pid(), SIGCONT);
  testkit::RunResult r = updater.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(dir.path()));
}

// ---- Leftovers and publication ------------------------------------------------------------

// The private name of this machine's turn of process pid in the folder dir, for the file p.ini.
std::string private_name_of(const std::string& dir, long pid) {
  Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Holder me = {};
  EXPECT_TRUE(this_holder(folder.get(), &me));
  char tag[kMachineTagSize];
  machine_tag(me, tag);
  return std::string("p.ini") + kLock + "." + tag + "-" + std::to_string(pid);
}

// A dead process's private name is removed only where it is empty or holds its record, a regular
// file: one whose record's name holds a FIFO, or anything else, is a stranger's and stays.
TEST(UpdateFaultsLeftovers, APrivateNameWithAFifoAtItsRecordStays) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, kOld);
  const long empty_pid = update_kit::dead_pid();
  long fifo_pid = update_kit::dead_pid();
  while (fifo_pid == empty_pid) fifo_pid = update_kit::dead_pid();
  const std::string dead_empty = private_name_of(dir.path(), empty_pid);
  const std::string dead_fifo = private_name_of(dir.path(), fifo_pid);
  ASSERT_EQ(0, mkdir(dir.file(dead_empty).c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file(dead_fifo).c_str(), 0755));
  ASSERT_EQ(0, mkfifo(dir.file(dead_fifo + "/holder").c_str(), 0644));
  testkit::RunOptions opts;
  opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"};
  testkit::RunResult r = set_in_child(file, opts);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ((Files{{"p.ini", kNew}, {dead_fifo, "<not a file>"}}), testkit::files_in(dir.path()));
  EXPECT_EQ((Files{{"holder", "<not a file>"}}), testkit::files_in(dir.file(dead_fifo)));
}

// Where the file system has no rename that never replaces, the turn is never renamed over an
// empty folder at its name, which a plain rename of a folder would replace: the folder is waited
// for as a turn without a record, and stays.
TEST(UpdateFaultsLeftovers, AnEmptyFolderAtTheTurnsNameIsNeverReplaced) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), turn = file + kLock;
  write_file(file, kOld);
  ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
  testkit::RunOptions opts;
  opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1", "SHIM_NO_RENAME_FLAGS=1"};
  testkit::RunResult r = set_in_child(file, opts);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("has been a folder without a record for 30 s")) << r.out;
  EXPECT_EQ((Files{{"p.ini", kOld}, {"p.ini.iniLOCK", "<not a file>"}}),
            testkit::files_in(dir.path()));
  EXPECT_EQ(Files{}, testkit::files_in(turn));
}

// A dead holder's turn is renamed to its private name before it is emptied: a kill as its record
// goes leaves no turn without a record at the turn's name, only private names, which the next
// update of this machine removes without waiting.
TEST(UpdateFaultsLeftovers, ADeadHoldersTurnGoesByItsPrivateName) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), turn = file + kLock;
  write_file(file, kOld);
  ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
  write_file(turn + "/holder", update_kit::own_record(dir.path(), update_kit::dead_pid()).text());
  testkit::RunOptions opts;
  opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1",
              "SHIM_SIGNAL_AT_REMOVE=" + std::to_string(SIGKILL), "SHIM_SIGNAL_NAME_SUFFIX=holder"};
  testkit::RunResult r = set_in_child(file, opts);
  EXPECT_EQ(128 + SIGKILL, r.status) << r.err;
  EXPECT_FALSE(testkit::exists(turn));
  opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"};
  r = set_in_child(file, opts);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes("", r.out));
  EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(dir.path()));
}

// ---- Bounds and pauses --------------------------------------------------------------------

// Each pause sleeps the milliseconds that it counts, a second and more included.
TEST(UpdateFaultsBounds, APauseSleepsWhatItCounts) {
  ScopedEnv no_sleep("SHIM_NO_SLEEP", "1");
  Pauses asked;
  Backoff pauses(1500, 6000);
  while (pauses.pause()) {
  }
  EXPECT_LE(6000, pauses.waited_ms());
  EXPECT_EQ(pauses.waited_ms() * kMs, asked.ns());
}

// A removal that the server calls busy is tried again for a second of pauses, then given up:
// never without a bound, nor for much longer.
TEST(UpdateFaultsBounds, ABusyRemovalIsTriedForASecond) {
  ScopedEnv no_sleep("SHIM_NO_SLEEP", "1");
  {
    Pauses asked;
    long tries = 0;
    // Free after many tries, so that a wait without a bound ends too, and shows.
    const Outcome err =
        retry_while_busy([&tries] { return ++tries < 100000 ? OUT_BUSY : OUT_DONE; });
    EXPECT_EQ(OUT_BUSY, err);
    EXPECT_LE(1000, asked.ms());
    EXPECT_GT(1200, asked.ms());
    EXPECT_EQ(asked.calls() + 1, tries);
  }
  TempDir dir;
  write_file(dir.file("busy"), "x");
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("busy").c_str(), &st));
  Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Pauses asked;
  ScopedEnv busy("SHIM_REMOVE_BUSY", "100000");
  EXPECT_EQ(OUT_BUSY, remove_once_free(folder.get(), "busy", st.st_dev, st.st_ino));
  EXPECT_LE(1000, asked.ms());
  EXPECT_GT(1200, asked.ms());
  EXPECT_TRUE(testkit::exists(dir.file("busy")));
  // A name that the update owns, as it goes for good.
  Fd file(open(dir.file("busy").c_str(), O_RDONLY | O_CLOEXEC));
  OwnedName owned;
  ASSERT_TRUE(owned.take(folder.get(), "busy", &file));
  const long long before = asked.ms();
  owned.remove_for_good();
  EXPECT_LE(1000, asked.ms() - before);
  EXPECT_GT(1200, asked.ms() - before);
  EXPECT_TRUE(testkit::exists(dir.file("busy")));
}

// The holder of the turn in the folder dir for p.ini, on another machine: process pid.
void hold_elsewhere(const std::string& dir, long pid) {
  Record another = update_kit::own_record(dir, pid);
  another.host = "another.host";
  write_file(dir + "/p.ini" + kLock + "/holder.new", another.text());
  ASSERT_EQ(0, rename((dir + "/p.ini" + kLock + "/holder.new").c_str(),
                      (dir + "/p.ini" + kLock + "/holder").c_str()));
}

// The wait for a turn that another machine holds ends after 30 s of pauses with the same holder;
// each new holder starts the count again.
TEST(UpdateFaultsBounds, TheWaitForOneHolderLasts30Seconds) {
  const struct {
    const char* name;
    std::vector<long long> new_holder_at_ms;
    long long gives_up_ms;
  } cases[] = {
      {"one holder", {}, 30000},
      {"a new holder after 20 s, and again after 40 s", {20000, 40000}, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini"), turn = file + kLock;
    write_file(file, kOld);
    ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
    hold_elsewhere(dir.path(), 100);
    size_t changes = 0;
    update_kit::CallResult o;
    long long waited = 0;
    {
      Settings env({"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"});
      Pauses asked([&](long long ms) {
        if (changes < c.new_holder_at_ms.size() && ms >= c.new_holder_at_ms[changes]) {
          ++changes;
          hold_elsewhere(dir.path(), 100 + static_cast<long>(changes));
        }
        // A wait without its bound ends here, and fails the test, rather than hang it.
        if (ms > 10 * c.gives_up_ms) {
          unlink((turn + "/holder").c_str());
          rmdir(turn.c_str());
        }
      });
      o = set_here(file);
      waited = asked.ms();
    }
    EXPECT_EQ(0, o.result);
    EXPECT_NE(std::string::npos, o.out.find(" for 30 s; remove it")) << o.out;
    EXPECT_EQ(c.new_holder_at_ms.size(), changes);
    EXPECT_LE(c.gives_up_ms, waited);
    EXPECT_GT(c.gives_up_ms + 400, waited);
    EXPECT_EQ(kOld, testkit::read_file(file));
  }
}

// A status that the server keeps calling stale is asked again a few times, then the update
// fails and says so; a file that the server called stale once is looked up anew and read.
TEST(UpdateFaultsBounds, AStatusThatStaysStaleEndsTheUpdate) {
  const char kStale[] = "WPPS: ERROR: cannot read file = <file>: Stale file handle\r\n";
  const ChildSet cases[] = {
      {"once", {"SHIM_ESTALE=fstat"}, 1, "", kNew},
      {"every time", {"SHIM_ESTALE=fstat", "SHIM_ESTALE_TIMES=1000"}, 0, kStale, kOld},
      {"until the name is looked up anew",
       {"SHIM_ESTALE=fstat", "SHIM_ESTALE_STAYS=1"},
       1,
       "",
       kNew},
  };
  for (const char* shared : {"", "SHIM_SHARED=1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + shared);
      std::vector<std::string> env = {"SHIM_NO_SLEEP=1"};
      if (*shared != '\0') env.emplace_back(shared);
      check_set_in_child(c, kOld, env);
    }
  }
}

// ---- Reading what the server holds --------------------------------------------------------

// In a shared folder the file is read as the server holds it: its size is the server's, whatever
// the client's status says, and a status that the server calls stale has the name looked up anew.
TEST(UpdateFaultsServer, TheServersSizeAndNameCount) {
  const char kOld26[] = "[A]\na 1\n\n[S]\nk 1\n\n[B]\nb 3\n";
  const char kNew26[] = "[A]\na 1\n\n[S]\nk  2\n\n[B]\nb 3\n";
  const ChildSet cases[] = {
      {"a client that keeps the old size", {"SHIM_STALE_SIZE=8"}, 1, "", kNew26},
      {"a client that reads the old length",
       {"SHIM_STALE_SIZE=8", "SHIM_STALE_SIZE_STAYS=1"},
       0,
       "WPPS: ERROR: cannot read file = <file>: read 8 bytes of a file that the server says "
       "holds 26\r\n",
       kOld26},
      {"a status stale until a look-up",
       {"SHIM_ESTALE=statx", "SHIM_ESTALE_STAYS=1"},
       1,
       "",
       kNew26},
      {"a status stale until a look-up, without a forced status",
       {"SHIM_ESTALE=statx", "SHIM_ESTALE_STAYS=1", "SHIM_NO_STATX=sync"},
       1,
       "",
       kNew26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_set_in_child(c, kOld26, {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"});
  }
}

// Whether this process has the file st open.
bool held_open(const struct stat& st) {
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return true;
  }
  return false;
}

// While the update waits for the shared turn, it does not hold the file open: a server (SMB)
// refuses to replace a file that another client holds open, which the holder of the turn may do.
TEST(UpdateFaultsServer, TheFileIsNotHeldOpenDuringTheWait) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), turn = file + kLock;
  write_file(file, kOld);
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
  hold_elsewhere(dir.path(), 100);
  long pauses_held = 0, pauses = 0;
  update_kit::CallResult o;
  {
    Settings env({"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"});
    Pauses asked([&](long long) {
      ++pauses;
      if (held_open(st)) ++pauses_held;
      if (pauses == 3) {
        unlink((turn + "/holder").c_str());
        rmdir(turn.c_str());
      }
    });
    o = set_here(file);
  }
  EXPECT_EQ(1, o.result);
  EXPECT_LE(3, pauses);
  EXPECT_EQ(0, pauses_held);
  EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(dir.path()));
}

// A file written in place while the update waited for its lock is opened anew, a change within
// one second that keeps the size included: only the whole time of the change tells it.
TEST(UpdateFaultsServer, AChangeDuringTheWaitIsToldByItsWholeTime) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed in the same second" : "unchanged");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, "[S]\nk 0\n");
    const struct timespec before[2] = {{1000000000, 1}, {1000000000, 1}};
    const struct timespec after[2] = {{1000000000, 2}, {1000000000, 2}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), before, 0));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    if (st.st_mtim.tv_nsec != 1) GTEST_SKIP() << "the file system keeps no nanoseconds of a time";
    int held = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_LE(0, held);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    update_kit::CallResult o;
    long opens = 0;
    {
      Pauses asked([&](long long) {
        if (held < 0) return;
        if (changed) {
          EXPECT_EQ(8, pwrite(held, kOld, 8, 0));
          EXPECT_EQ(0, futimens(held, after));
        }
        close(held);
        held = -1;
      });
      shim_take_profile_open_count();
      o = set_here(file);
      opens = shim_take_profile_open_count();
    }
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes(update_kit::waiting_for(file), o.out));
    EXPECT_EQ(changed ? 2 : 1, opens);
    EXPECT_EQ(kNew, testkit::read_file(file));
  }
}

// ---- Order and durability -----------------------------------------------------------------

// A rewrite's new bytes have the old file's mode before they are synced: the sync makes them
// durable as they are to stay.
TEST(UpdateFaultsOrder, TheNewBytesHaveTheirModeBeforeTheirSync) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, kOld);
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  testkit::RunOptions opts;
  opts.env = {"SHIM_NO_TMPFILE=1", "SHIM_FAIL_FSYNC=kill"};
  opts.setup = [] {
    umask(022);
    return true;
  };
  testkit::RunResult r = set_in_child(file, opts);
  EXPECT_EQ(128 + SIGKILL, r.status) << r.err;
  struct stat st;
  ASSERT_EQ(0, stat((file + update_kit::kTemp).c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

// In a shared folder a leftover at the temporary name is removed without being opened: a server
// (SMB) refuses to remove a file that a client holds open.
TEST(UpdateFaultsOrder, ALeftoverAtTheTemporaryNameOfASharedFolderGoesUnopened) {
  for (const char* way : {"", "SHIM_NO_TMPFILE=1"}) {
    SCOPED_TRACE(way);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    write_file(file + update_kit::kTemp, "left over\n");
    testkit::RunOptions opts;
    opts.env = {"SHIM_SHARED=1", "SHIM_SMB=1", "SHIM_NO_SLEEP=1"};
    if (*way != '\0') opts.env.emplace_back(way);
    testkit::RunResult r = set_in_child(file, opts);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(same_bytes("", r.out));
    EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(dir.path()));
  }
}

// Whether sig is blocked in this thread.
bool blocked(int sig) {
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// The end of a stretch with the ending signals held puts back the mask that was before it: a
// signal that the caller blocked stays blocked, and a stretch inside another keeps it held.
TEST(UpdateFaultsOrder, AHeldStretchPutsTheMaskBack) {
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &term, &before));
  {
    SignalsHeld outer;
    EXPECT_TRUE(blocked(SIGINT));
    { SignalsHeld inner; }
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGHUP));
  }
  EXPECT_TRUE(blocked(SIGTERM));
  EXPECT_FALSE(blocked(SIGINT));
  ASSERT_EQ(0, sigprocmask(SIG_SETMASK, &before, nullptr));
}

// ---- Lines --------------------------------------------------------------------------------

// An update that waits for the lock twice, as the file is replaced while it waits, says so once.
TEST(UpdateFaultsLines, TwoWaitsForTheLockAreSaidOnce) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, kOld);
  int first = open(file.c_str(), O_RDONLY | O_CLOEXEC), second = -1;
  ASSERT_LE(0, first);
  ASSERT_EQ(0, flock(first, LOCK_EX));
  int stage = 0;
  update_kit::CallResult o;
  {
    Pauses asked([&](long long) {
      if (stage == 0) {
        // Another updater replaces the file, and holds the new one's lock.
        write_file(file + ".new", kOld);
        second = open((file + ".new").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(0, flock(second, LOCK_EX));
        EXPECT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
        close(first);
        stage = 1;
      } else if (stage == 1) {
        close(second);
        stage = 2;
      }
    });
    o = set_here(file);
  }
  EXPECT_EQ(2, stage);
  EXPECT_EQ(1, o.result);
  EXPECT_TRUE(same_bytes(update_kit::waiting_for(file), o.out));
  EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(dir.path()));
}

// A lock that another process was seen to hold, and whose next try fails for another reason
// (ENOLCK, as a lock server that went away), is no turn: the update fails and names why, rather
// than write while the other holds the file.
TEST(UpdateFaultsLines, ALockThatFailsAfterItWasHeldStopsTheUpdate) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, kOld);
  const int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  std::unique_ptr<testkit::ScopedEnv> no_locks;
  update_kit::CallResult o;
  {
    Pauses asked([&](long long) {
      if (!no_locks) no_locks = std::make_unique<testkit::ScopedEnv>("SHIM_NO_FLOCK", "1");
    });
    o = set_here(file);
  }
  no_locks.reset();
  close(held);
  EXPECT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes(update_kit::waiting_for(file) +
                             "WPPS: ERROR: cannot take turn at file = " + file + ": " +
                             std::strerror(ENOLCK) + "\r\n",
                         o.out));
  EXPECT_EQ((Files{{"p.ini", kOld}}), testkit::files_in(dir.path()));
}

// Two waits for the shared turn within one update are said once: the second take of the turn,
// after the file changed, waits unsaid.
TEST(UpdateFaultsLines, TwoWaitsForTheSharedTurnAreSaidOnce) {
  TempDir dir;
  const std::string turn = dir.file("p.ini") + kLock;
  Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ScopedEnv no_sleep("SHIM_NO_SLEEP", "1");
  bool said = false;
  int announced = 0;
  const std::string name = std::string("p.ini") + kLock;
  for (int take = 0; take < 2; ++take) {
    SCOPED_TRACE(take);
    ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
    hold_elsewhere(dir.path(), 100);
    long pauses = 0;
    Pauses asked([&](long long) {
      if (++pauses != 2) return;
      unlink((turn + "/holder").c_str());
      rmdir(turn.c_str());
    });
    SharedTurn shared;
    EXPECT_EQ(
        OUT_DONE,
        shared.take(
            folder.get(), name.c_str(), &said,
            [](const void* count) { ++*static_cast<int*>(const_cast<void*>(count)); }, &announced));
    EXPECT_LE(2, pauses);
    EXPECT_TRUE(said);
  }
  EXPECT_EQ(1, announced);
  EXPECT_EQ(Files{}, testkit::files_in(dir.path()));
}

// The name in /proc of a descriptor, its digits in their order.
TEST(UpdateFaultsLines, TheProcNameOfADescriptorHasItsDigitsInOrder) {
  for (int fd : {0, 7, 10, 12, 123, 1024, 2147483647}) {
    char path[kProcFdPathSize];
    EXPECT_EQ("/proc/self/fd/" + std::to_string(fd), proc_fd_path(fd, path));
  }
}

// A file that the server calls stale at every look is opened anew kStaleRetries times in all in
// one attempt of the update, however the loops that meet it nest: the first open and the look
// at the file's status within each open, the open in the shared turn and its status, the
// reading and its open anew.
TEST(UpdateFaultsBounds, OneAttemptHasOneCountOfRetriesForAStaleFile) {
  const char kStale[] = "WPPS: ERROR: cannot read file = <file>: Stale file handle\r\n";
  const struct {
    const char* kind;
    bool shared;
    long opens;  // the opens of the file besides the retries: the first, and that in the turn
  } cases[] = {
      {"fstat", false, 1}, {"fstat", true, 1}, {"open", false, 1},
      {"open", true, 1},   {"statx", true, 2}, {"read", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.shared ? ", shared" : ""));
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    std::vector<std::string> vars = {"SHIM_NO_SLEEP=1", std::string("SHIM_ESTALE=") + c.kind,
                                     "SHIM_ESTALE_TIMES=1000000"};
    if (c.shared) vars.emplace_back("SHIM_SHARED=1");
    update_kit::CallResult o;
    {
      Settings settings(vars);
      shim_take_profile_open_count();
      o = set_here(file);
      EXPECT_EQ(c.opens + kStaleRetries, shim_take_profile_open_count());
    }
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(same_bytes(expand(kStale, file), o.out));
    EXPECT_EQ((Files{{"p.ini", kOld}}), testkit::files_in(dir.path()));
  }
}

// What the update learnt of the folder's file system in its first attempt holds in the next:
// a file system whose type reads as shared only after the first attempt learnt it is taken for
// the local disk it was, so that the second attempt locks the file it opened and opens it
// once, rather than open it again in a shared turn.
TEST(UpdateFaultsOffers, WhatTheFirstAttemptLearntHoldsInTheNext) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, "[S]\nk 0\n");
  int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  std::unique_ptr<ScopedEnv> shared;
  update_kit::CallResult o;
  long opens = 0;
  {
    // The holder replaces the file and lets it go: the waiting update opens the name anew.
    Pauses asked([&](long long) {
      if (held < 0) return;
      write_file(file + ".new", kOld);
      EXPECT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
      shared = std::make_unique<ScopedEnv>("SHIM_SHARED", "1");
      close(held);
      held = -1;
    });
    shim_take_profile_open_count();
    o = set_here(file);
    opens = shim_take_profile_open_count();
  }
  shared.reset();
  EXPECT_EQ(1, o.result);
  EXPECT_TRUE(same_bytes(update_kit::waiting_for(file), o.out));
  EXPECT_EQ(2, opens);
  EXPECT_EQ((Files{{"p.ini", kNew}}), testkit::files_in(dir.path()));
}

// The kernel's FAT and exFAT, whose type says that they have neither files without a name nor
// hard links: a creation and a rewrite there never try either, and take the ways that need
// neither, where a file system of another type that has both would take the first ways.
TEST(UpdateFaultsTable, TheTypeRulesOutTheWaysThatFatLacksWithoutAFailingCall) {
  for (const char* type : {"4D44", "2011BAB0"}) {
    SCOPED_TRACE(type);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    int created = 0, rewritten = 0;
    ::Way by_creation = WAY_NONE, by_rewrite = WAY_NONE;
    long nameless_opens = -1, links = -1;
    std::string out = testkit::capture_stdout([&] {
      ScopedEnv fat("SHIM_FS_TYPE", type);
      shim_take_nameless_opens();
      shim_take_links();
      created = WritePrivateProfileString("S", "k", "1", file.c_str());
      by_creation = way_of_last_update();
      rewritten = WritePrivateProfileString("S", "j", "2", file.c_str());
      by_rewrite = way_of_last_update();
      nameless_opens = shim_take_nameless_opens();
      links = shim_take_links();
    });
    EXPECT_EQ(1, created);
    EXPECT_EQ(1, rewritten);
    EXPECT_EQ(0, nameless_opens);
    EXPECT_EQ(0, links);
    EXPECT_EQ(WAY_TEMP_RENAMED, by_creation);
    EXPECT_EQ(WAY_TEMP, by_rewrite);
    EXPECT_TRUE(same_bytes(expand(update_kit::kCreating, file), out));
    EXPECT_EQ((Files{{"p.ini", "[S]\nk  1\nj  2\n"}}), testkit::files_in(dir.path()));
  }
}

// A removal of a name says what came of it: removed, gone or holding another file (done, the
// other file left); busy where the server refuses it while the file is in use, with the
// server's own errno, the name left for another try. A caller that goes on only where the
// removal is done reads that errno as its reason.
TEST(UpdateFaultsRemoval, ARemovalSaysDoneOrBusyWithTheServersErrno) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool folder;      // the update's own folder at the name, its record and a hidden file in it
    bool other_file;  // another file has the name when it is removed
    Outcome outcome;
    int err;
    Files after;
  } cases[] = {
      {"a file of its own", {}, false, false, OUT_DONE, 0, {}},
      {"another file at the name", {}, false, true, OUT_DONE, 0, {{"n", "other"}}},
      {"a file the server calls busy",
       {"SHIM_SMB=1"},
       false,
       false,
       OUT_BUSY,
       EBUSY,
       {{"n", "own"}}},
      {"a folder that still holds a file",
       {},
       true,
       false,
       OUT_BUSY,
       ENOTEMPTY,
       {{"n", "<not a file>"}}},
      {"fusefat's answer for it",
       {"SHIM_RMDIR_EPERM=1"},
       true,
       false,
       OUT_BUSY,
       EPERM,
       {{"n", "<not a file>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string n = dir.file("n");
    if (c.folder) {
      ASSERT_EQ(0, mkdir(n.c_str(), 0755));
      write_file(n + "/holder", "record");
      write_file(n + "/.fuse_hidden0001", "open elsewhere");
    } else {
      write_file(n, "own");
    }
    struct stat st;
    ASSERT_EQ(0, lstat(n.c_str(), &st));
    // The first file keeps its inode under another name while the removal runs, so that the
    // other file cannot be given the same number.
    const std::string first = dir.file("first");
    if (c.other_file) {
      ASSERT_EQ(0, rename(n.c_str(), first.c_str()));
      write_file(n, "other");
    }
    Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The file is held open while it is removed, which a server that is SMB's refuses.
    Fd held(open(n.c_str(), O_RDONLY | O_CLOEXEC));
    int err = 0;
    {
      Settings settings(c.env);
      EXPECT_EQ(c.outcome, remove_if_holds(folder.get(), "n", st.st_dev, st.st_ino, &err));
    }
    held.reset(-1);
    if (c.other_file) {
      ASSERT_EQ(0, unlink(first.c_str()));
    }
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.after, testkit::files_in(dir.path()));
    if (c.folder) {
      EXPECT_FALSE(testkit::exists(n + "/holder"));
      // Removed again once it is free, the folder's hidden file gone.
      ASSERT_EQ(0, unlink((n + "/.fuse_hidden0001").c_str()));
    }
    if (c.outcome == OUT_BUSY) {
      EXPECT_EQ(OUT_DONE, remove_if_holds(folder.get(), "n", st.st_dev, st.st_ino, &err));
      EXPECT_EQ(Files{}, testkit::files_in(dir.path()));
    }
  }
}

// ---- rclone's mount: a turn whose folder its removal leaves ------------------------------

// Through rclone's mount, a server may hold a turn's record that the mount no longer shows,
// sent by an upload queued for an earlier record: the folder's removal fails (EIO) until the
// record was written again and the mount had the time to send it. The update writes it again,
// pauses, and removes both, with longer pauses up to a bound; its bytes are in place and it says
// nothing more. Where the bound passes, the folder stays as the next update finds it; where an
// ending signal comes during a pause, the names are removed at once and the pauses end.
TEST(UpdateFaultsRclone, AFolderLeftByItsRemovalIsRemovedOnceItsRecordIsSentAgain) {
  struct Case {
    const char* name;
    const char* needed_ms;  // the pauses since the record was written again that let it go
    bool signal;            // a SIGTERM with a handler of the caller's at the first pause
    long long paused_ms;
    bool folder_stays;
  };
  const Case cases[] = {
      {"the first pause is enough", "6000", false, 6000, false},
      {"the second pause is enough", "7000", false, 6000 + 12000, false},
      {"no pause is enough: the bound", "1000000", false, 6000 + 12000 + 24000, true},
      {"an ending signal during a pause", "1000000", true, 6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini"), turn = file + kLock;
    write_file(file, kOld);
    struct stat st;
    ASSERT_EQ(0, stat(dir.path().c_str(), &st));
    const std::string mounts = dir.path() + ".mountinfo";
    write_file(mounts, "40 20 " + std::to_string(major(st.st_dev)) + ":" +
                           std::to_string(minor(st.st_dev)) + " / " + dir.path() +
                           " rw - fuse.rclone remote: rw\n");
    struct sigaction caller = {}, before = {};
    caller.sa_handler = [](int) {};
    ASSERT_EQ(0, sigaction(SIGTERM, &caller, &before));
    update_kit::CallResult o;
    long long paused_ms = 0;
    bool record_at_signal = false;
    {
      Settings env({"SHIM_SHARED=1", "SHIM_NO_SLEEP=1", "SHIM_MOUNTINFO=" + mounts,
                    std::string("SHIM_RMDIR_EIO_UNTIL_REWRITTEN=") + c.needed_ms});
      Pauses asked([&](long long ms) {
        paused_ms = ms;
        if (!c.signal || ms != kRcloneFirstPauseMs) return;
        raise(SIGTERM);
        record_at_signal = testkit::exists(turn + "/holder");
      });
      o = set_here(file);
    }
    sigaction(SIGTERM, &before, nullptr);
    unlink(mounts.c_str());
    EXPECT_EQ(1, o.result);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(c.paused_ms, paused_ms);
    EXPECT_FALSE(record_at_signal);
    Files after{{"p.ini", kNew}};
    if (c.folder_stays) after["p.ini.iniLOCK"] = "<not a file>";
    EXPECT_EQ(after, testkit::files_in(dir.path()));
    rmdir(turn.c_str());
  }
}

}  // namespace
