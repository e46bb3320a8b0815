// SPDX-License-Identifier: MIT
// The names that an update owns beside the file, the handler that removes them when an ending
// signal comes, and how a name is removed only while it still holds the file made there.
#include "owned_names.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backoff.h"
#include "profile_fd.h"
#include "state_check.h"

// A name that the update made in a folder, for the file of device dev and inode ino.
struct OwnedSlot {
  volatile sig_atomic_t used;
  int dir;
  int fd;  // the descriptor of the file made there, as it was when the name was made
  dev_t dev;
  ino_t ino;
  // For a folder, its one file kFolderFile as the update made it, or zeros before it is made.
  dev_t file_dev;
  ino_t file_ino;
  char name[NAME_MAX + 1];
};

namespace {

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
static_assert(kSignalCount == 4, "SignalCleanup keeps a flag for each ending signal");

// The temporary name, a new file's claimed name, and the turn's name.
OwnedSlot owned_slots[3];
// What each ending signal did before the update.
struct sigaction actions_before[kSignalCount];
// Whether an ending signal came during the update.
volatile sig_atomic_t signal_came = 0;

// Removes each owned name that still holds the file that the update made there, never another.
// Where the process is to end, the files are closed first, and a removal that the server calls
// busy (it has not yet seen the file closed) is tried again for a second at most.
// Async-signal-safe.
void remove_owned_names(bool process_ends) {
  for (const OwnedSlot& s : owned_slots) {
    if (s.used == 0) continue;
    if (!process_ends) {
      remove_if_holds(s.dir, s.name, s.dev, s.ino);
      continue;
    }
    // The descriptor may have been closed, or its number taken by another file of the update's,
    // which closes with the process all the same.
    if (s.fd >= 0) close(s.fd);
    remove_once_free(s.dir, s.name, s.dev, s.ino);
  }
}

// The handler of an ending signal during an update: removes the names that the update made,
// then lets the signal do what it did before the update (by default, end the process).
void end_by_signal(int sig) {
  const int saved_errno = errno;
  signal_came = 1;
  int which = 0;
  while (which < kSignalCount - 1 && kEndingSignals[which] != sig) ++which;
  // The action before the update is the default one, which ends the process.
  const bool process_ends = (actions_before[which].sa_flags & SA_SIGINFO) == 0 &&
                            actions_before[which].sa_handler == SIG_DFL;
  remove_owned_names(process_ends);
  sigaction(sig, &actions_before[which], nullptr);
  errno = saved_errno;
  // Pending until the handler returns, when the action restored takes it.
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a signal that does not exist
  raise(sig);
}

// The set of the ending signals.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

SignalsHeld::SignalsHeld() {
  sigset_t set = ending_signals();
  sigprocmask(SIG_BLOCK, &set, &before_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

bool signal_ended_update() { return signal_came != 0; }

SignalCleanup::SignalCleanup() {
  signal_came = 0;
  struct sigaction on_signal = {};
  on_signal.sa_handler = end_by_signal;
  on_signal.sa_mask = ending_signals();
  for (int i = 0; i < kSignalCount; ++i) {
    installed_[i] = sigaction(kEndingSignals[i], nullptr, &actions_before[i]) == 0 &&
                    actions_before[i].sa_handler != SIG_IGN &&
                    sigaction(kEndingSignals[i], &on_signal, nullptr) == 0;
  }
}

SignalCleanup::~SignalCleanup() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (installed_[i]) sigaction(kEndingSignals[i], &actions_before[i], nullptr);
  }
}

bool OwnedName::take(int dir, const char* name, Fd* file) {
  STATE_CHECK(slot_ == nullptr, "OwnedName", "take", slot_ != nullptr);
  struct stat st;
  if (file != nullptr ? fstat(file->get(), &st) != 0
                      : fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  for (OwnedSlot& s : owned_slots) {
    if (s.used != 0) continue;
    s.dir = dir;
    s.fd = file != nullptr ? file->get() : -1;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.file_dev = 0;
    s.file_ino = 0;
    // NOLINTNEXTLINE(cert-err33-c): never cut, as the name was made in the folder
    std::snprintf(s.name, sizeof s.name, "%s", name);
    s.used = 1;
    slot_ = &s;
    file_ = file;
    return true;
  }
  return false;
}

void OwnedName::hold(Fd* file) {
  STATE_CHECK(slot_ != nullptr, "OwnedName", "hold", slot_ != nullptr);
  if (slot_ == nullptr) return;
  slot_->fd = file != nullptr ? file->get() : -1;
  file_ = file;
  struct stat st;
  if (file != nullptr && file->get() >= 0 && fstat(file->get(), &st) == 0) {
    slot_->file_dev = st.st_dev;
    slot_->file_ino = st.st_ino;
  }
}

const char* folder_file(const char* name, char* path) {
  // Put together without a call that is not async-signal-safe.
  size_t len = 0;
  while (len < NAME_MAX && name[len] != '\0') {
    path[len] = name[len];
    ++len;
  }
  path[len++] = '/';
  for (size_t i = 0; i < sizeof kFolderFile; ++i) path[len + i] = kFolderFile[i];
  return path;
}

// Whether the folder name in dir holds an entry besides "." and "..". Async-signal-safe.
static bool holds_an_entry(int dir, const char* name) {
  const int folder =
      openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(8) char entries[1024];
  bool found = false;
  // The call's three further arguments are given as zeros, so that nothing that stands in for
  // syscall and reads six of them reads past what was passed.
  long n = syscall(SYS_getdents64, static_cast<long>(folder), entries,
                   static_cast<long>(sizeof entries), 0L, 0L, 0L);
  // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
  for (long at = 0; at < n && !found;) {
    unsigned short len = 0;
    std::memcpy(&len, entries + at + 16, sizeof len);
    if (len == 0) break;
    const char* entry = entries + at + 19;
    found = std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0;
    at += len;
  }
  close(folder);
  return found;
}

bool name_holds_file(int dir, const char* name, dev_t dev, ino_t ino, struct stat* st) {
  struct stat now = {};
  struct stat* seen = st != nullptr ? st : &now;
  return fstatat(dir, name, seen, AT_SYMLINK_NOFOLLOW) == 0 && seen->st_dev == dev &&
         seen->st_ino == ino;
}

bool folder_holds(int dir, const char* name, dev_t file_dev, ino_t file_ino, struct stat* st) {
  char path[kFolderFilePathSize];
  return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st->st_mode) &&
         name_holds_file(dir, folder_file(name, path), file_dev, file_ino);
}

// Whether the name of the slot s holds what the update made there: the same file, or a folder
// that a file system numbered anew as it renamed it (rclone), found by the one file in it that
// the update made, whose number it kept; the folder's new number is the slot's from then on.
static bool holds_own(OwnedSlot* s) {
  if (name_holds_file(s->dir, s->name, s->dev, s->ino)) return true;
  struct stat folder;
  if (s->file_ino == 0 || !folder_holds(s->dir, s->name, s->file_dev, s->file_ino, &folder))
    return false;
  s->dev = folder.st_dev;
  s->ino = folder.st_ino;
  return true;
}

// What the removal of a name came to, from the errno err of the call that refused it, the
// errno kept in *why: a name already gone is removed (OUT_DONE); a server that calls the file
// busy (EBUSY) asks for another try (OUT_BUSY), and so does, with also_busy, a folder that still
// holds a file (ENOTEMPTY, or EEXIST); anything else failed (OUT_FAILED). Async-signal-safe.
static Outcome removal_refused(int err, bool also_busy, int* why) {
  if (err == ENOENT) return OUT_DONE;
  *why = err;
  if (err == EBUSY || (also_busy && (err == ENOTEMPTY || err == EEXIST))) return OUT_BUSY;
  return OUT_FAILED;
}

// Removes the folder name, of device dev and inode ino, from dir, its one file kFolderFile
// first; as remove_if_holds does. Async-signal-safe.
static Outcome remove_folder(int dir, const char* name, dev_t dev, ino_t ino, int* why) {
  const int folder = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    const int err = errno;
    // Another file than a folder, a link included, has the name now.
    if (err == ENOTDIR || err == ELOOP) return OUT_DONE;
    return removal_refused(err, false, why);
  }
  struct stat now;
  // Where another folder has the name now, nothing is removed.
  const bool same = fstat(folder, &now) == 0 && now.st_dev == dev && now.st_ino == ino;
  const Outcome file =
      same && unlinkat(folder, kFolderFile, 0) != 0 ? removal_refused(errno, false, why) : OUT_DONE;
  close(folder);
  if (!same || file != OUT_DONE) return file;
  if (unlinkat(dir, name, AT_REMOVEDIR) == 0) return OUT_DONE;
  const int err = errno;
  if (err != EPERM) return removal_refused(err, true, why);
  // fusefat answers EPERM for a folder that is not empty, as for one it may not remove: a
  // folder that still holds a file is busy, and one that was emptied meanwhile (the file
  // removed while another process had it open, kept until that process closed it) is removed
  // once more.
  if (holds_an_entry(dir, name)) {
    *why = err;
    return OUT_BUSY;
  }
  if (unlinkat(dir, name, AT_REMOVEDIR) == 0) return OUT_DONE;
  return removal_refused(errno, true, why);
}

Outcome remove_if_holds(int dir, const char* name, dev_t dev, ino_t ino, int* err) {
  int ignored = 0;
  int* why = err != nullptr ? err : &ignored;
  struct stat st;
  if (!name_holds_file(dir, name, dev, ino, &st)) return OUT_DONE;
  if (S_ISDIR(st.st_mode)) return remove_folder(dir, name, dev, ino, why);
  if (unlinkat(dir, name, 0) == 0) return OUT_DONE;
  return removal_refused(errno, false, why);
}

Outcome remove_once_free(int dir, const char* name, dev_t dev, ino_t ino, int* err) {
  return retry_while_busy([&] { return remove_if_holds(dir, name, dev, ino, err); });
}

OwnedName::~OwnedName() {
  if (remove() != OUT_BUSY) return;
  if (file_ != nullptr) file_->reset(-1);
  remove_for_good();
}

Outcome OwnedName::remove_kept(int* err) {
  if (slot_ == nullptr) return OUT_DONE;
  SignalsHeld quiet;
  return remove_if_holds(slot_->dir, slot_->name, slot_->dev, slot_->ino, err);
}

Outcome OwnedName::remove(int* err) {
  const Outcome removed = remove_kept(err);
  if (removed != OUT_BUSY) give_up();
  return removed;
}

void OwnedName::remove_for_good() {
  retry_while_busy([this] { return remove(); });
  give_up();
}

Outcome OwnedName::remove_or_keep() {
  const Outcome removed = retry_while_busy([this] { return remove_kept(nullptr); });
  if (removed == OUT_DONE) give_up();
  return removed;
}

bool OwnedName::holds() { return slot_ != nullptr && holds_own(slot_); }

void OwnedName::moved_to(const char* name) {
  STATE_CHECK(slot_ != nullptr, "OwnedName", "moved_to", slot_ != nullptr);
  if (slot_ == nullptr) return;
  // NOLINTNEXTLINE(cert-err33-c): never cut, as the name was made in the folder
  std::snprintf(slot_->name, sizeof slot_->name, "%s", name);
  holds_own(slot_);
}

bool OwnedName::rename_to(const char* name) {
  STATE_CHECK(slot_ != nullptr, "OwnedName", "rename_to", slot_ != nullptr);
  if (slot_ == nullptr) return false;
  SignalsHeld quiet;
  if (!holds_own(slot_) || renameat(slot_->dir, slot_->name, slot_->dir, name) != 0) return false;
  // A file system may answer a rename that it did not keep (rclone): the name owned stays.
  char before[NAME_MAX + 1];
  // NOLINTNEXTLINE(cert-err33-c): never cut, as both have the same room
  std::snprintf(before, sizeof before, "%s", slot_->name);
  moved_to(name);
  if (name_holds_file(slot_->dir, name, slot_->dev, slot_->ino)) return true;
  moved_to(before);
  return false;
}

void OwnedName::give_up() {
  if (slot_ == nullptr) return;
  slot_->used = 0;
  slot_ = nullptr;
  file_ = nullptr;
}
