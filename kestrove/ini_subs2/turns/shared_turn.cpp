// SPDX-License-Identifier: MIT
// The turn's folder among machines that share a profile file's folder: how it is made whole,
// taken, looked at, waited for and removed, a dead holder's leftover included.
#include "shared_turn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backoff.h"
#include "fs_offers.h"
#include "rename_noreplace.h"
#include "state_check.h"

// How often a step that fails while nothing stands at the name is tried again before the
// folder counts as refusing it: an SFTP server answers a taken name with EPERM, and its holder
// may remove it before the name is looked at.
constexpr int kRefusalsTried = 3;

// A leftover removed, or a refusal, gives one more try at once: the tries of one try_take.
constexpr int kTriesAtOnce = 2 + kRefusalsTried;

// The room of a folder's entries read at once.
constexpr size_t kEntriesSize = 2048;
// The most reads of one folder's entries: a folder whose entries take more, as from a server that
// never ends them, counts as one that cannot be read to its end.
constexpr int kEntryReads = 1 << 16;

// Calls visit with the name of each entry of the folder open for reading in folder, from its
// start, until visit returns false. Returns false where the folder cannot be read to its end or
// visit stopped it.
template <typename Visit>
static bool each_entry(int folder, Visit visit) {
  if (lseek(folder, 0, SEEK_SET) != 0) return false;
  alignas(8) char entries[kEntriesSize];
  for (int reads = 0; reads < kEntryReads; ++reads) {
    // The call's three further arguments are given as zeros, so that nothing that stands in for
    // syscall and reads six of them reads past what was passed.
    long n = syscall(SYS_getdents64, static_cast<long>(folder), entries,
                     static_cast<long>(sizeof entries), 0L, 0L, 0L);
    if (n <= 0) return n == 0;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
      unsigned short len = 0;
      std::memcpy(&len, entries + at + 16, sizeof len);
      if (len == 0) return false;
      if (!visit(entries + at + 19)) return false;
      at += len;
    }
  }
  return false;
}

// Whether the folder open for reading in folder holds nothing but its one file kFolderFile, if
// that. A FUSE file system may keep a file removed while open in the folder, under a hidden
// name, for a moment: such a folder holds more.
static bool holds_only_record(int folder) {
  return each_entry(folder, [](const char* entry) {
    return std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0 ||
           std::strcmp(entry, kFolderFile) == 0;
  });
}

// The most reads of a record: one for each byte of its room, a read that a signal interrupted
// included.
constexpr size_t kRecordReads = kRecordSize;

// Reads the record of the folder's file open in fd into text (kRecordSize bytes), terminated.
// Returns false when the file holds more than a record's room, or a null byte.
static bool read_record(int fd, char* text) {
  size_t got = 0;
  for (size_t reads = 0; got < kRecordSize && reads < kRecordReads; ++reads) {
    const ssize_t n = read(fd, text + got, kRecordSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == kRecordSize) {
    text[kRecordSize - 1] = '\0';
    return false;
  }
  text[got] = '\0';
  return std::strlen(text) == got;
}

// What a name holds that is neither a folder nor a turn, by its kind.
static TurnSight kind_of(mode_t mode) {
  if (S_ISREG(mode)) return SEEN_REGULAR_FILE;
  if (S_ISLNK(mode)) return SEEN_SYMLINK;
  if (S_ISFIFO(mode)) return SEEN_FIFO;
  if (S_ISSOCK(mode)) return SEEN_SOCKET;
  return SEEN_DEVICE;
}

// Whether the holder pid of this machine and PID namespace is known to be gone, or is this
// process, which makes one update at a time: a turn of its own is a leftover of an update of its
// own that could not remove it. One that the process may not signal (EPERM) lives.
static bool dead(long pid) {
  return pid == static_cast<long>(getpid()) ||
         (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

void SharedTurn::describe(TurnSight sight, const char* text, size_t len) {
  char shown[kPrintedRecordSize];
  printable(text, len, shown);
  say_turn_seen(sight, shown, what_, sizeof what_);
}

// Whether the name in dir holds a folder of this machine's own that is a leftover: the turn's
// private name of a process that died, empty or holding its record and nothing else. Removes
// it where it is. A folder that holds anything else, or cannot be read, stays.
static void remove_private_leftover(int dir, const char* name) {
  struct stat st;
  Fd folder(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (folder.get() < 0 || fstat(folder.get(), &st) != 0 || !holds_only_record(folder.get())) return;
  struct stat record;
  if (fstatat(folder.get(), kFolderFile, &record, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(record.st_mode))
    return;
  folder.reset(-1);
  remove_once_free(dir, name, st.st_dev, st.st_ino);
}

// Puts the private name of the turn name of the holder pid of this machine (me) in out, which
// has NAME_MAX + 1 bytes: "NAME.TAG-PID". Returns false where it does not fit.
static bool private_name(const char* name, const Holder& me, long pid, char* out) {
  char tag[kMachineTagSize];
  machine_tag(me, tag);
  const int len = std::snprintf(out, NAME_MAX + 1, "%s.%s-%ld", name, tag, pid);
  return len > 0 && len <= NAME_MAX;
}

bool SharedTurn::set_private_name(int dir, const char* name, const FsOffers* offers) {
  if (!this_holder(dir, &me_)) return false;
  // rclone's mount loses what a file that it has not yet sent to its server holds, and then its
  // removal, once its folder is renamed: there the turn is made, and removed, at its own name.
  renames_folders_ = offers != nullptr ? !offers->rclone : !on_rclone_mount(dir);
  // Where the private name does not fit, the turn is made at its own name, and a turn whose
  // record is not yet written, or no longer there, can be seen there for a moment.
  if (!renames_folders_ || !private_name(name, me_, me_.pid, private_)) {
    // NOLINTNEXTLINE(cert-err33-c): never cut, as the turn's name was made to fit
    std::snprintf(private_, sizeof private_, "%s", name);
  }
  return true;
}

Outcome SharedTurn::write_record(int dir, const char* folder, bool keep_open, int* err) {
  {
    // An ending signal closes the record's file before it removes the folder: a FUSE file
    // system keeps a file removed while open, under a hidden name, and the folder with it.
    SignalsHeld quiet;
    char path[kFolderFilePathSize];
    record_.reset(openat(dir, folder_file(folder, path),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    *err = record_.get() < 0 ? errno : 0;
    owned_.hold(&record_);
  }
  if (*err != 0) return OUT_FAILED;
  char record[kRecordSize];
  const int len = format_record(me_, record);
  const ssize_t written = write(record_.get(), record, static_cast<size_t>(len));
  if (written != len) {
    *err = written < 0 ? errno : 0;
    return OUT_FAILED;
  }
  return keep_open ? OUT_DONE : close_record(err);
}

Outcome SharedTurn::close_record(int* err) {
  SignalsHeld quiet;
  const int closed = record_.get() >= 0 ? record_.close_checked() : 0;
  owned_.hold(nullptr);
  if (closed == 0) return OUT_DONE;
  *err = closed;
  return OUT_FAILED;
}

Outcome SharedTurn::stage(int dir, bool keep_open, int* err) {
  STATE_CHECK(state_ == TURN_NONE, "SharedTurn", "stage", state_);
  {
    SignalsHeld quiet;
    if (mkdirat(dir, private_, 0755) != 0) {
      *err = errno;
      return OUT_FAILED;
    }
    if (!owned_.take(dir, private_, nullptr)) {
      // Its status cannot be had, or the update owns three names already: no call's errno says
      // why the turn cannot be made.
      struct stat st;
      if (fstatat(dir, private_, &st, AT_SYMLINK_NOFOLLOW) == 0)
        remove_if_holds(dir, private_, st.st_dev, st.st_ino);
      *err = 0;
      return OUT_FAILED;
    }
  }
  // A turn whose record is not whole is never shown: the update goes on without one. Where it
  // is renamed into place, its record is kept open until then: a file system that sends a file
  // to its server as it closes (rclone) can lose a rename that follows the close.
  if (write_record(dir, private_, keep_open, err) != OUT_DONE) {
    int ignored = 0;
    close_record(&ignored);
    owned_.remove_for_good();
    return OUT_FAILED;
  }
  state_ = TURN_STAGED;
  return OUT_DONE;
}

Outcome SharedTurn::publish(int dir, const char* name, int* err) {
  STATE_CHECK(state_ == TURN_STAGED, "SharedTurn", "publish", state_);
  SignalsHeld quiet;
  if (signal_ended_update()) return OUT_INTERRUPTED;
  // A file system that the update found to lack the rename that never replaces is not asked
  // for it again.
  const bool flags_known_absent = offers_ != nullptr && offers_->rename_flags == KNOWN_NO;
  if (flags_known_absent || rename_noreplace(dir, private_, dir, name) != 0) {
    *err = flags_known_absent ? 0 : errno;
    if (!flags_known_absent) {
      const bool lacks = offers_ != nullptr
                             ? learn(&offers_->rename_flags, *err, lacks_rename_flags)
                             : lacks_rename_flags(*err);
      if (!lacks) return OUT_FAILED;
    }
    // A file system without a rename that never replaces: the name is looked at first. A
    // rename of a folder replaces nothing but an empty folder.
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return OUT_TAKEN_BY_OTHER;
    if (renameat(dir, private_, dir, name) != 0) {
      *err = errno;
      return OUT_FAILED;
    }
  }
  owned_.moved_to(name);
  return OUT_DONE;
}

Outcome SharedTurn::look(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return OUT_GONE;
    const char* reason = std::strerror(err);
    describe(SEEN_NAME_UNREAD, reason, std::strlen(reason));
    return OUT_BUSY;
  }
  seen_dev_ = st.st_dev;
  seen_ino_ = st.st_ino;
  if (!S_ISDIR(st.st_mode)) {
    describe(kind_of(st.st_mode), "", 0);
    return OUT_STRANGER;
  }
  Fd folder(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (folder.get() < 0) {
    const int err = errno;
    // Gone, or another file than a folder has the name now: it is looked at anew.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return OUT_GONE;
    const char* reason = std::strerror(err);
    describe(SEEN_FOLDER_UNREAD, reason, std::strlen(reason));
    return OUT_BUSY;
  }
  // Another folder took the name meanwhile: it is looked at anew.
  struct stat now;
  if (fstat(folder.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return OUT_GONE;
  return look_into(dir, name, &folder, st);
}

Outcome SharedTurn::look_into(int dir, const char* name, Fd* folder_fd, const struct stat& st) {
  const int folder = folder_fd->get();
  Fd fd(openat(folder, kFolderFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const bool no_record = fd.get() < 0 && errno == ENOENT;
  struct stat file;
  if (fd.get() < 0 || fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode)) {
    describe(no_record ? SEEN_NO_RECORD : SEEN_RECORD_NO_FILE, "", 0);
    return OUT_BUSY;
  }
  char text[kRecordSize];
  Holder h;
  if (!read_record(fd.get(), text) || !parse_record(text, &h)) {
    describe(SEEN_ALIEN_RECORD, text, std::strlen(text));
    return OUT_BUSY;
  }
  // Through rclone, a turn of another mount or machine says that the file is updated through
  // two mounts, where the turn cannot keep them apart: waiting would not make it safe.
  if ((h.device != me_.device || std::strcmp(h.host, me_.host) != 0) && !renames_folders_) {
    describe(SEEN_OTHER_MOUNT, text, std::strlen(text));
    across_mounts_ = true;
    return OUT_STRANGER;
  }
  describe(SEEN_HELD, text, std::strlen(text));
  if (!same_machine(h, me_) || !dead(h.pid)) return OUT_BUSY;
  if (!holds_only_record(folder)) return OUT_BUSY;
  // A holder of this machine and mount that died. Updates of one mount take turns at the
  // removal through the kernel's lock on the record's file, so that only one of them removes
  // it, and only while the folder still holds that very file.
  Turn removal;
  if (removal.try_take(fd.get()) == OUT_BUSY) removal.wait();
  if (!name_holds_file(folder, kFolderFile, file.st_dev, file.st_ino)) return OUT_GONE;
  // A server may refuse to remove a folder that a client holds open (SMB).
  folder_fd->reset(-1);
  // The turn goes whole, as it came: it is renamed to its holder's private name first, so that
  // an update killed while it removes it leaves no turn without a record, but a private name that
  // the next update of this machine removes.
  char gone[NAME_MAX + 1];
  struct stat leftover = st;
  if (renames_folders_ && private_name(name, me_, h.pid, gone) &&
      name_holds_file(dir, name, st.st_dev, st.st_ino) && renameat(dir, name, dir, gone) == 0) {
    name = gone;
    // A file system that numbers a renamed folder anew (rclone) shows it by its record's file.
    if (!folder_holds(dir, name, file.st_dev, file.st_ino, &leftover)) leftover = st;
  }
  Outcome removed = remove_if_holds(dir, name, leftover.st_dev, leftover.st_ino);
  if (removed == OUT_BUSY) {
    // A server that refuses to remove a file that a client holds open (SMB), or a FUSE file
    // system that keeps it in the folder under a hidden name until it is closed: the removal
    // goes on without the lock, and removes only what is still the leftover's turn.
    fd.reset(-1);
    removed = remove_once_free(dir, name, leftover.st_dev, leftover.st_ino);
  }
  return removed == OUT_DONE ? OUT_GONE : OUT_BUSY;
}

Outcome SharedTurn::try_take(int dir, const char* name) {
  const bool at_own_name = std::strcmp(private_, name) == 0;
  int refusals = 0;
  for (int attempt = 0; attempt < kTriesAtOnce; ++attempt) {
    Outcome step = OUT_DONE;
    int err = 0;
    if (state_ == TURN_NONE) {
      step = stage(dir, !at_own_name, &err);
      if (step == OUT_DONE && at_own_name) return OUT_DONE;
      if (step != OUT_DONE && !at_own_name && name_was_taken(err, dir, private_)) {
        // The private name of an earlier process of this machine with this number, which died.
        remove_private_leftover(dir, private_);
        ++refusals;
        continue;
      }
    }
    if (step == OUT_DONE) step = publish(dir, name, &err);
    // A server that refuses to rename a folder whose file a client holds open (SMB) has it closed
    // first, and is asked again.
    if (record_.get() >= 0) {
      int close_err = 0;
      const Outcome closed = close_record(&close_err);
      if (step != OUT_DONE && step != OUT_INTERRUPTED && closed == OUT_DONE)
        step = publish(dir, name, &err);
      if (step == OUT_DONE && closed != OUT_DONE) {
        step = OUT_FAILED;
        err = close_err;
      }
    }
    if (step == OUT_DONE) {
      state_ = TURN_PUBLISHED;
      // A file system that loses a folder's files as it renames the folder (fusefat): the
      // record is written again where the turn now stands, and the turn is removed in place.
      char path[kFolderFilePathSize];
      struct stat record;
      if (fstatat(dir, folder_file(name, path), &record, AT_SYMLINK_NOFOLLOW) == 0) return OUT_DONE;
      keeps_files_ = false;
      if (write_record(dir, name, false, &err) == OUT_DONE) return OUT_DONE;
      owned_.remove_for_good();
      state_ = TURN_NONE;
      return OUT_ALONE;
    }
    // The caller sees the signal, and ends the update.
    if (step == OUT_INTERRUPTED) return OUT_BUSY;
    if (step == OUT_FAILED && !name_was_taken(err, dir, name)) {
      if (++refusals < kRefusalsTried) continue;
      // A folder that refuses the name refuses the update's own names too, which say why.
      owned_.remove_for_good();
      state_ = TURN_NONE;
      return OUT_ALONE;
    }
    Outcome seen = look(dir, name);
    if (seen == OUT_STRANGER) return OUT_STRANGER;
    if (seen == OUT_BUSY) return OUT_BUSY;
  }
  return OUT_BUSY;
}

// Removes the private names of this machine's turns whose processes died: a kill between the
// making of a turn and its renaming leaves one. Each is named for the file's turn, the machine's
// tag and the process.
void SharedTurn::clear_own_leftovers(int dir, const char* name) {
  const char* dash = std::strrchr(private_, '-');
  if (dash == nullptr || std::strcmp(private_, name) == 0) return;
  const size_t prefix = static_cast<size_t>(dash - private_) + 1;
  Fd folder(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return;
  each_entry(folder.get(), [&](const char* entry) {
    if (std::strncmp(entry, private_, prefix) != 0) return true;
    const char* digits = entry + prefix;
    char* end = nullptr;
    errno = 0;
    const long pid = *digits >= '1' && *digits <= '9' ? std::strtol(digits, &end, 10) : 0;
    if (pid > 0 && errno == 0 && *end == '\0' && pid != me_.pid && dead(pid))
      remove_private_leftover(dir, entry);
    return true;
  });
}

// The turn goes whole, as it came: renamed to its private name, then removed, so that a kill
// meanwhile leaves no turn without a record. A server may not have seen the record's file
// closed yet (SMB).
SharedTurn::~SharedTurn() {
  if (state_ == TURN_PUBLISHED && keeps_files_) owned_.rename_to(private_);
  if (state_ == TURN_STAGED && !renames_folders_) remove_through_rclone();
  owned_.remove_for_good();
}

void SharedTurn::remove_through_rclone() {
  Backoff sent(kRcloneLastPauseMs, kNoBound, kRcloneFirstPauseMs);
  for (int rewrite = 0; rewrite < kRcloneRewrites; ++rewrite) {
    if (owned_.remove_or_keep() == OUT_DONE) return;
    // Only the turn's own folder, as the removal left it: without its record. An ending signal
    // removed the names already.
    char path[kFolderFilePathSize];
    struct stat record;
    if (signal_ended_update() || !owned_.holds() ||
        fstatat(dir_, folder_file(private_, path), &record, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      return;
    int err = 0;
    if (write_record(dir_, private_, false, &err) != OUT_DONE) {
      close_record(&err);
      return;
    }
    sent.pause();
  }
}

Outcome SharedTurn::take(int dir, const char* name, bool* said_wait, void (*announce)(const void*),
                         const void* context, FsOffers* offers) {
  STATE_CHECK(state_ == TURN_NONE, "SharedTurn", "take", state_);
  offers_ = offers;
  dir_ = dir;
  if (!set_private_name(dir, name, offers)) return OUT_ALONE;
  // The wait ends after kTurnWaitSeconds of pauses with one holder: the count starts at the
  // first sight of a holder, and again only where another holds the turn.
  Backoff same_holder(kTurnPauseCapMs, kTurnWaitSeconds * 1000L);
  char last[sizeof what_] = "";
  dev_t last_dev = 0;
  ino_t last_ino = 0;
  bool first = true;
  do {
    if (signal_ended_update()) return OUT_INTERRUPTED;
    Outcome t = try_take(dir, name);
    if (t == OUT_DONE) {
      clear_own_leftovers(dir, name);
      return OUT_DONE;
    }
    if (t == OUT_ALONE) return OUT_ALONE;
    if (t == OUT_STRANGER) return across_mounts_ ? OUT_ACROSS_MOUNTS : OUT_STRANGER;
    if (signal_ended_update()) return OUT_INTERRUPTED;
    if (first) {
      first = false;
      // Said once for each said_wait: a turn taken again in the same update waits unsaid.
      announce_once(said_wait, [&] { announce(context); });
    } else if (seen_dev_ != last_dev || seen_ino_ != last_ino || std::strcmp(what_, last) != 0) {
      same_holder.restart_count();
    }
    std::memcpy(last, what_, sizeof last);
    last_dev = seen_dev_;
    last_ino = seen_ino_;
  } while (same_holder.pause());
  return OUT_GAVE_UP;
}
