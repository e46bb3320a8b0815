// SPDX-License-Identifier: MIT
#include "ini_subs2_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char kTempSuffix[] = ".iniTEMP";

static const char kUpdateTag[] = "WPPS";

// The reason given for a name that holds something other than a regular file or a directory.
static const char kNotRegular[] = "not a regular file";

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int Fd::close_checked() {
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0 ? 0 : errno;
}

void update_line(const char* level, const char* what, const char* name, const char* suffix,
                 const char* reason) {
  if (reason != nullptr) {
    std::printf("%s: %s: %s = %s%s: %s\r\n", kUpdateTag, level, what, name, suffix, reason);
  } else {
    std::printf("%s: %s: %s = %s%s\r\n", kUpdateTag, level, what, name, suffix);
  }
}

int update_failed(const char* what, const char* name, const char* suffix, int err) {
  update_line("ERROR", what, name, suffix, err != 0 ? std::strerror(err) : nullptr);
  return 0;
}

// The temporary name in the directory: the last component followed by the suffix. The name was
// checked to leave room for it.
static void temp_name(const ProfileFile& p, char* tmp) {
  // NOLINTNEXTLINE(cert-err33-c): never cut, as profile_open refuses a name without the room
  std::snprintf(tmp, NAME_MAX + 1, "%s%s", p.base, kTempSuffix);
}

// Opens the directory named by the terminated text dir, for reading where that is allowed, so
// that it can be synced; else only as a place to work in.
static int open_directory(ProfileFile* p, const char* dir) {
  p->dir_sync_error = 0;
  p->dir.reset(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (p->dir.get() >= 0) return 0;
  if (errno != EACCES) return errno;
  p->dir_sync_error = EACCES;
  p->dir.reset(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return p->dir.get() >= 0 ? 0 : errno;
}

// Splits p->path into its directory, which is opened, and its last component p->base. A name
// that ends in "/" names a directory: its last component is ".". Returns 0 or errno.
static int open_parent(ProfileFile* p) {
  char* slash = std::strrchr(p->path, '/');
  if (slash == nullptr) {
    p->base = p->path;
    return open_directory(p, ".");
  }
  if (slash[1] == '\0') {
    p->base = ".";
    return open_directory(p, p->path);
  }
  p->base = slash + 1;
  if (slash == p->path) return open_directory(p, "/");
  *slash = '\0';
  int err = open_directory(p, p->path);
  *slash = '/';
  return err;
}

// Fills p->name and p->path for file_name: a symbolic link names the file that it leads to now.
// Returns 0, ENOENT for a link that leads nowhere, or another errno of the resolution.
static int resolve(const char* file_name, ProfileFile* p) {
  struct stat lst;
  if (lstat(file_name, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (realpath(file_name, p->path) == nullptr) return errno;
    p->name = p->path;
    return 0;
  }
  size_t len = std::strlen(file_name);
  if (len >= sizeof p->path) return ENAMETOOLONG;
  std::memcpy(p->path, file_name, len + 1);
  p->name = file_name;
  return 0;
}

// Whether the temporary name, the whole name followed by the whole suffix, fits within the
// limits of a path and of its last component.
static bool temp_name_fits(const ProfileFile& p) {
  const char* slash = std::strrchr(p.name, '/');
  size_t base_len = std::strlen(slash != nullptr ? slash + 1 : p.name);
  return std::strlen(p.name) + sizeof kTempSuffix <= PATH_MAX &&
         base_len + sizeof kTempSuffix - 1 <= NAME_MAX;
}

// Takes the exclusive lock on fd, saying once that it waits when another process holds it.
// Where the file system refuses the lock (NFS refuses an exclusive lock on a descriptor open
// for reading), the file goes without.
static void lock_file(int fd, const char* name, bool* said_wait) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno != EWOULDBLOCK && errno != EINTR) return;
  if (errno == EWOULDBLOCK && !*said_wait) {
    update_line("WARNING", "waiting for lock on file", name, "", nullptr);
    *said_wait = true;
  }
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether the name in the directory holds, by itself and not through a link, the file st.
static bool name_holds(const ProfileFile& p, const struct stat& st) {
  struct stat now;
  return fstatat(p.dir.get(), p.base, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino;
}

// Prints the update's error line and returns PROFILE_FAILED.
static ProfileState open_failed(const char* what, const char* name, int err) {
  update_failed(what, name, "", err);
  return PROFILE_FAILED;
}

// What one attempt to open and lock the file found: a state for profile_open to return, or a
// name that changed meanwhile and is to be resolved again.
const ProfileState kNameChanged = static_cast<ProfileState>(-1);

// One attempt to open and lock the file that the name holds.
static ProfileState open_once(const char* file_name, ProfileFile* p, bool* said_wait) {
  p->fd.reset(-1);
  int err = resolve(file_name, p);
  if (err == ENOENT) {
    // A link that leads nowhere is never replaced, nor followed to create a file.
    update_line("WARNING", "creating file", file_name, "", nullptr);
    return open_failed("cannot open file", file_name, 0);
  }
  if (err != 0) return open_failed("cannot read file", file_name, err);
  if (!temp_name_fits(*p)) return open_failed("file name too long", p->name, ENAMETOOLONG);
  err = open_parent(p);
  if (err == ENOENT) return PROFILE_MISSING;  // the creation finds no directory to work in
  if (err != 0) return open_failed("cannot read file", p->name, err);
  // Without blocking, so that a FIFO with no writer cannot hold the update, and never through a
  // link that took the name since it was resolved.
  p->fd.reset(openat(p->dir.get(), p->base, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (p->fd.get() < 0) {
    if (errno == ENOENT) return PROFILE_MISSING;
    if (errno == ELOOP) return kNameChanged;  // a link took the name since it was resolved
    return open_failed("cannot read file", p->name, errno);
  }
  if (fstat(p->fd.get(), &p->st) != 0) return open_failed("cannot read file", p->name, errno);
  // A directory fails as its reading would, before anything is made beside or in it.
  if (S_ISDIR(p->st.st_mode)) return open_failed("cannot read file", p->name, EISDIR);
  if (!S_ISREG(p->st.st_mode)) {
    update_line("ERROR", "cannot read file", p->name, "", kNotRegular);
    return PROFILE_FAILED;
  }
  int flags = fcntl(p->fd.get(), F_GETFL);
  if (flags < 0 || fcntl(p->fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return open_failed("cannot read file", p->name, errno);
  // Where the file system refuses the lock there is no turn to wait for; the name is checked
  // all the same.
  lock_file(p->fd.get(), p->name, said_wait);
  return name_holds(*p, p->st) ? PROFILE_LOCKED : kNameChanged;
}

ProfileState profile_open(const char* file_name, ProfileFile* p) {
  bool said_wait = false;
  for (;;) {
    ProfileState state = open_once(file_name, p, &said_wait);
    // The previous holder of the lock replaced the file, or a link took the name: the name
    // is resolved and the file locked anew.
    if (state != kNameChanged) return state;
  }
}

NewBytes::~NewBytes() {
  if (own_name[0] != '\0') unlinkat(dir, own_name, 0);
}

// Opens a file without a name in p's directory, where the system can make one and give it a
// name later through /proc. Returns 0, EOPNOTSUPP where it cannot, or another errno.
static int open_nameless(const ProfileFile& p, NewBytes* nb) {
  if (access("/proc/self/fd", X_OK) != 0) return EOPNOTSUPP;
  nb->fd.reset(openat(p.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (nb->fd.get() >= 0) return 0;
  // The file system, or the kernel, cannot make a file without a name.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return EOPNOTSUPP;
  return errno;
}

// Creates name afresh in p's directory for the new bytes. Returns 0 or errno.
static int open_named(const ProfileFile& p, const char* name, NewBytes* nb) {
  nb->fd.reset(openat(p.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (nb->fd.get() < 0) return errno;
  // NOLINTNEXTLINE(cert-err33-c): never cut, as a name just created has at most NAME_MAX bytes
  std::snprintf(nb->own_name, sizeof nb->own_name, "%s", name);
  return 0;
}

// Gives the new bytes the profile file's owner and group where the process may set them, and
// its permission bits. Returns 0 or the errno of the bits.
static int keep_owner_and_mode(int fd, const struct stat& st) {
  // The owner first: changing it may clear the set-user and set-group bits that fchmod sets.
  // A process that may not give a file away may still set a group that it is a member of;
  // where it may do neither, the file is the updater's, with the bits below.
  [[maybe_unused]] bool owner_or_group_kept =
      fchown(fd, st.st_uid, st.st_gid) == 0 || fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
  return fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
}

int new_bytes_for_rewrite(const ProfileFile& p, NewBytes* nb) {
  nb->dir = p.dir.get();
  // Only the holder of the lock uses the temporary name, so whatever stands there is a leftover
  // of an update that died: a file or a link is removed, never followed. A directory there
  // stays and stops the update before anything is written.
  char tmp[NAME_MAX + 1];
  temp_name(p, tmp);
  unlinkat(p.dir.get(), tmp, 0);
  struct stat st;
  if (fstatat(p.dir.get(), tmp, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return update_failed("cannot open file", p.name, kTempSuffix, 0);
  int err = open_nameless(p, nb);
  if (err == EOPNOTSUPP) err = open_named(p, tmp, nb);
  if (err != 0) return update_failed("cannot open file", p.name, kTempSuffix, 0);
  err = keep_owner_and_mode(nb->fd.get(), p.st);
  if (err != 0) return update_failed("cannot write file", p.name, kTempSuffix, err);
  return 1;
}

// Gives the file without a name open in nb the name in nb's directory, through its entry in
// /proc; never replaces a file there. Returns 0 or errno.
static int link_nameless(const NewBytes& nb, const char* name) {
  char fd_path[32];
  // NOLINTNEXTLINE(cert-err33-c): at most 25 characters, never cut
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", nb.fd.get());
  return linkat(AT_FDCWD, fd_path, nb.dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Makes the change of a name in p's directory durable. Returns 1, or 0 after the error line.
static int sync_directory(const ProfileFile& p) {
  int err = p.dir_sync_error;
  // Some file systems cannot sync a directory; there the rename is as durable as it gets.
  if (err == 0 && fsync(p.dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
  return err == 0 ? 1 : update_failed("cannot sync directory of file", p.name, "", err);
}

int replace_with(ProfileFile* p, NewBytes* nb) {
  int err = fsync(nb->fd.get()) == 0 ? 0 : errno;
  if (err != 0) return update_failed("cannot write file", p->name, kTempSuffix, err);
  if (nb->own_name[0] == '\0') {
    // A leftover at the temporary name went before the bytes were written, and only the holder
    // of the lock uses the name since.
    char tmp[NAME_MAX + 1];
    temp_name(*p, tmp);
    if (link_nameless(*nb, tmp) != 0)
      return update_failed("cannot open file", p->name, kTempSuffix, 0);
    // NOLINTNEXTLINE(cert-err33-c): never cut, as the name fitted when it was checked
    std::snprintf(nb->own_name, sizeof nb->own_name, "%s", tmp);
  }
  err = nb->fd.close_checked();
  if (err != 0) return update_failed("cannot write file", p->name, kTempSuffix, err);
  if (renameat(p->dir.get(), nb->own_name, p->dir.get(), p->base) != 0)
    return update_failed("cannot replace file", p->name, "", errno);
  nb->own_name[0] = '\0';
  return sync_directory(*p);
}

// Creates a file under the profile file's name followed by ".i" and six characters of this
// process's own, as long as the temporary name. Returns 0 or errno.
static int open_own_name(const ProfileFile& p, NewBytes* nb) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // A process number takes at most 22 bits; with 10 bits of attempts the 32 bits fit the six
  // characters (62^6 > 2^35), so no two live processes try the same name.
  unsigned long long base = static_cast<unsigned long long>(getpid()) << 10;
  for (unsigned attempt = 0; attempt < 1024; ++attempt) {
    char name[NAME_MAX + 1];
    char tail[7];
    unsigned long long v = base + attempt;
    for (int i = 0; i < 6; ++i, v /= 62) tail[i] = kChars[v % 62];
    tail[6] = '\0';
    // NOLINTNEXTLINE(cert-err33-c): never cut, as long as the temporary name, which fits
    std::snprintf(name, sizeof name, "%s.i%s", p.base, tail);
    int err = open_named(p, name, nb);
    // A name taken is the leftover of a dead process of the same number: the next one is tried.
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

int new_bytes_for_creation(const ProfileFile& p, NewBytes* nb) {
  update_line("WARNING", "creating file", p.name, "", nullptr);
  if (p.dir.get() < 0) return update_failed("cannot open file", p.name, "", 0);
  nb->dir = p.dir.get();
  int err = open_nameless(p, nb);
  if (err == EOPNOTSUPP) err = open_own_name(p, nb);
  return err == 0 ? 1 : update_failed("cannot open file", p.name, "", 0);
}

// Gives the new bytes the name base in dir, never replacing a file there. Returns 0, EEXIST
// when the name is taken, or another errno.
static int place(NewBytes* nb, const char* base) {
  if (nb->own_name[0] == '\0') return link_nameless(*nb, base);
  if (linkat(nb->dir, nb->own_name, nb->dir, base, 0) == 0) return 0;  // own name goes with nb
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // A file system without hard links: a rename that never replaces does the same.
  if (renameat2(nb->dir, nb->own_name, nb->dir, base, RENAME_NOREPLACE) != 0) return errno;
  nb->own_name[0] = '\0';
  return 0;
}

// Prints the update's error line and returns CREATE_FAILED.
static CreateResult create_failed(const char* what, const char* name, int err) {
  update_failed(what, name, "", err);
  return CREATE_FAILED;
}

CreateResult create_with(ProfileFile* p, NewBytes* nb) {
  int err = fsync(nb->fd.get()) == 0 ? 0 : errno;
  if (err != 0) return create_failed("cannot write file", p->name, err);
  err = place(nb, p->base);
  if (err == EEXIST) {
    struct stat st;
    // A symbolic link that leads nowhere is never replaced, and never leads to a file.
    if (fstatat(p->dir.get(), p->base, &st, 0) != 0 && errno == ENOENT)
      return create_failed("cannot open file", p->name, 0);
    return CREATE_NAME_TAKEN;
  }
  if (err != 0) return create_failed("cannot open file", p->name, 0);
  err = nb->fd.close_checked();
  if (err != 0) return create_failed("cannot write file", p->name, err);
  return sync_directory(*p) ? CREATE_DONE : CREATE_FAILED;
}
