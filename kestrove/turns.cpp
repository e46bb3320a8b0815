// SPDX-License-Identifier: MIT
#include "turns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "backoff.h"

const char kTurnSuffix[] = ".iniLOCK";

// Opens the file open in fd once more, for writing, as the kernel finds it through /proc. Returns
// the descriptor, or -1 where the process may not write the file or /proc is not there.
static int reopen_for_writing(int fd) {
  char fd_path[32];
  // NOLINTNEXTLINE(cert-err33-c): at most 25 characters, never cut
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
  return open(fd_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

TurnTry Turn::try_take(int fd) {
  locked_ = fd;
  if (flock(locked_, LOCK_EX | LOCK_NB) == 0) return TURN_TAKEN;
  if (errno == EBADF) {
    // NFS turns an exclusive lock into a lock for writing.
    writer_.reset(reopen_for_writing(fd));
    if (writer_.get() < 0) return TURN_NONE;
    locked_ = writer_.get();
    if (flock(locked_, LOCK_EX | LOCK_NB) == 0) return TURN_TAKEN;
  }
  return errno == EWOULDBLOCK || errno == EINTR ? TURN_BUSY : TURN_NONE;
}

void Turn::wait() {
  while (flock(locked_, LOCK_EX) != 0 && errno == EINTR && !signal_ended_update()) {
  }
}

bool name_was_taken(int err, int dir, const char* name) {
  struct stat st;
  return err == EEXIST || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool may_be_shared(int dir) {
  struct statfs fs;
  if (fstatfs(dir, &fs) != 0) return true;
  // The file systems of local disks and of memory, whose kernel locks every process of the
  // machine meets.
  static const unsigned long kLocal[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0x4D44,      // vfat
      0x2011BAB0,  // exfat
      0x7366746E,  // ntfs3
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
      0x794C7630,  // overlayfs
  };
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  return std::find(std::begin(kLocal), std::end(kLocal), type) == std::end(kLocal);
}

// This holder's record: "HOST PID DEVICE", DEVICE being the folder dir's device as this
// process sees it. Returns its length, or -1.
static int own_record(int dir, char* record, size_t size) {
  struct utsname host;
  struct stat st;
  if (uname(&host) != 0 || fstat(dir, &st) != 0) return -1;
  return std::snprintf(record, size, "%s %ld %llu\n", host.nodename, static_cast<long>(getpid()),
                       static_cast<unsigned long long>(st.st_dev));
}

// Splits a record "HOST PID DEVICE" into its fields; host has room for the whole record.
// Returns false when it is no such record.
static bool parse_record(const char* record, char* host, long* pid, unsigned long long* device) {
  const char* blank = std::strchr(record, ' ');
  if (blank == nullptr || blank == record) return false;
  std::memcpy(host, record, static_cast<size_t>(blank - record));
  host[blank - record] = '\0';
  char* end = nullptr;
  errno = 0;
  *pid = std::strtol(blank + 1, &end, 10);
  if (errno != 0 || end == blank + 1 || *end != ' ') return false;
  const char* digits = end + 1;
  *device = std::strtoull(digits, &end, 10);
  return errno == 0 && end != digits && *end == '\0';
}

// How often a mkdir that fails while nothing stands at the name is tried again before the
// folder counts as refusing it: an SFTP server answers a taken name with EPERM, and its holder
// may remove it before the name is looked at.
constexpr int kRefusalsTried = 3;

TurnTry SharedTurn::try_take(int dir, const char* name) {
  int refusals = 0;
  // A leftover removed, or a refusal, gives one more try at once.
  for (int attempt = 0; attempt < 2 + kRefusalsTried; ++attempt) {
    int err = 0;
    {
      SignalsHeld quiet;
      if (mkdirat(dir, name, 0755) != 0) {
        err = errno;
      } else if (!owned_.take(dir, name, nullptr)) {
        unlinkat(dir, name, AT_REMOVEDIR);
        return TURN_NONE;
      } else {
        // An ending signal closes the record's file before it removes the folder: a FUSE file
        // system keeps a file removed while open, under a hidden name, and the folder with it.
        char path[kFolderFilePathSize];
        record_.reset(openat(dir, folder_file(name, path),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        owned_.hold(&record_);
      }
    }
    if (err == 0) {
      char record[sizeof holder_];
      int len = own_record(dir, record, sizeof record);
      // A record that could not be written leaves a turn whose holder nobody knows: others
      // take it for the leftover of an update that died as it made the name.
      if (record_.get() >= 0 && len > 0 && static_cast<size_t>(len) < sizeof record) {
        [[maybe_unused]] ssize_t written = write(record_.get(), record, static_cast<size_t>(len));
      }
      SignalsHeld quiet;
      record_.reset(-1);
      owned_.hold(nullptr);
      return TURN_TAKEN;
    }
    if (!name_was_taken(err, dir, name)) {
      if (++refusals < kRefusalsTried) continue;
      // A folder that refuses the name refuses the update's own names too, which say why.
      return TURN_NONE;
    }
    if (!clear_if_dead(dir, name)) return TURN_BUSY;
  }
  return TURN_BUSY;
}

// Reads the record of the turn name in dir into holder_, and removes the name where its holder
// is a process of this machine and of this mount that has died. Updates of one mount take turns
// at that removal through the kernel's lock on the record's file, so that only one of them
// removes it. Returns whether the name is gone or another file holds it now.
bool SharedTurn::clear_if_dead(int dir, const char* name) {
  holder_[0] = '\0';
  struct stat turn;
  if (fstatat(dir, name, &turn, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  holder_dev_ = turn.st_dev;
  holder_ino_ = turn.st_ino;
  // The record is the folder's one file; a turn of an earlier form is a file that holds it.
  if (!S_ISDIR(turn.st_mode) && !S_ISREG(turn.st_mode)) return false;
  char path[kFolderFilePathSize];
  const char* record = S_ISDIR(turn.st_mode) ? folder_file(name, path) : name;
  // A folder without its record yet is waited for.
  Fd fd(openat(dir, record, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  ssize_t n = read(fd.get(), holder_, sizeof holder_ - 1);
  holder_[n > 0 ? n : 0] = '\0';
  char* end = std::strchr(holder_, '\n');
  if (end != nullptr) *end = '\0';
  char host_name[sizeof holder_];
  long pid = 0;
  unsigned long long device = 0;
  struct utsname host;
  struct stat folder;
  if (!parse_record(holder_, host_name, &pid, &device) || pid <= 0 || uname(&host) != 0 ||
      fstat(dir, &folder) != 0)
    return false;
  if (std::strcmp(host_name, host.nodename) != 0 || device != folder.st_dev) return false;
  // A process makes one update at a time: a turn of its own is a leftover of an update of its
  // own that could not remove it.
  if (pid != static_cast<long>(getpid()) &&
      (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
    return false;
  Turn removal;
  if (removal.try_take(fd.get()) == TURN_BUSY) removal.wait();
  int err = remove_if_holds(dir, name, turn.st_dev, turn.st_ino);
  if (err != EBUSY) return err == 0;
  // A server that refuses to remove a file that a client holds open (SMB), or a FUSE file
  // system that keeps it in the folder under a hidden name until it is closed: the removal goes
  // on without the lock, and removes only what is still the leftover's turn.
  fd.reset(-1);
  return remove_once_free(dir, name, turn.st_dev, turn.st_ino) == 0;
}

// A server may not have seen the record's file closed yet (SMB).
SharedTurn::~SharedTurn() { owned_.remove_once_free(); }

TurnWait SharedTurn::wait(int dir, const char* name) {
  const long kBoundMs = kTurnWaitSeconds * 1000L;
  // Counts the time that one holder keeps the turn.
  Backoff same_holder(200);
  char last[sizeof holder_];
  std::memcpy(last, holder_, sizeof last);
  dev_t last_dev = holder_dev_;
  ino_t last_ino = holder_ino_;
  for (;;) {
    if (signal_ended_update()) return TURN_WAIT_INTERRUPTED;
    if (same_holder.waited_ms() >= kBoundMs) {
      if (last[0] != '\0') return TURN_WAIT_GAVE_UP;
      // A turn without a record: its holder died between making the name and writing the
      // record, as a live holder writes it at once. It is removed, where it is still that file.
      remove_if_holds(dir, name, last_dev, last_ino);
      same_holder.restart_count();
    }
    same_holder.pause();
    TurnTry t = try_take(dir, name);
    if (t != TURN_BUSY) return TURN_WAIT_TAKEN;
    if (holder_dev_ != last_dev || holder_ino_ != last_ino || std::strcmp(holder_, last) != 0) {
      same_holder.restart_count();
      std::memcpy(last, holder_, sizeof last);
      last_dev = holder_dev_;
      last_ino = holder_ino_;
    }
  }
}
