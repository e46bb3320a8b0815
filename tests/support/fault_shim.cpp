// SPDX-License-Identifier: MIT
// Test-only fault injection. Linked into a unit test, or preloaded (LD_PRELOAD) into a built
// program, it takes the place of a few system calls and makes them fail or answer as the
// environment says. Without its variables set, every call passes through unchanged.
//   SHIM_TIME=S[.U]           gettimeofday reports S seconds and U microseconds; it fails with
//                             EOVERFLOW where time_t cannot hold S
//   SHIM_FAIL_GETTIMEOFDAY=1  gettimeofday fails with EINVAL
//   SHIM_FAIL_RENAME=1        rename and renameat fail with EIO
//   SHIM_FAIL_RENAME=first    only the first rename or renameat of the process fails with EIO;
//                             the others pass
//   SHIM_FAIL_FSYNC=file|dir  fsync of a regular file, or of a directory, fails with EIO; with
//                             dir, syncfs fails with EIO too, as the same fault would make it
//   SHIM_FAIL_FSYNC=kill      fsync of a regular file ends the process with SIGKILL instead
//   SHIM_SIGNAL_AT_FSYNC=N    fsync of a regular file first sends the process the signal N
//   SHIM_SIGNAL_FSYNC_NUMBER=K  with SHIM_SIGNAL_AT_FSYNC, only the Kth fsync of a regular file
//                             in the process sends it (K from 1)
//   SHIM_PLANT_AT_FSYNC=PATH  with SHIM_SIGNAL_AT_FSYNC, just before the signal a file holding
//                             "planted\n" takes the name PATH by a rename, as another
//                             process's would
//   SHIM_SIGNAL_AT_NAME=N     an exclusive create (O_CREAT|O_EXCL) or a link that makes a name
//                             ending in ".iniTEMP" sends the process the signal N once the name
//                             is made; with SIGSTOP, the process stops there until a SIGCONT
//   SHIM_SIGNAL_BEFORE_NAME=N  the first exclusive create of a name ending in ".iniTEMP" that
//                             the process tries sends it the signal N first; with SIGSTOP, the
//                             process stops there until a SIGCONT
//   SHIM_SIGNAL_NAME_SUFFIX=S  with SHIM_SIGNAL_AT_NAME, SHIM_SIGNAL_BEFORE_NAME or
//                             SHIM_SIGNAL_AT_TAKEN_NAME, names ending in S instead
//   SHIM_SIGNAL_NAME_NUMBER=K  with SHIM_SIGNAL_AT_NAME, only the Kth such name that the process
//                             makes sends it (K from 1)
//   SHIM_SIGNAL_AT_REMOVE=N   a removal (unlinkat) of a name ending in the suffix of
//                             SHIM_SIGNAL_NAME_SUFFIX sends the process the signal N once the
//                             name is gone
//   SHIM_SIGNAL_BEFORE_REMOVE=N  the same removal sends the signal N before the name is removed;
//                             with SIGSTOP, the process stops there until a SIGCONT
//   SHIM_SIGNAL_AT_TAKEN_NAME=N  an exclusive create of a name ending in ".iniTEMP" that finds
//                             the name taken sends the process the signal N before it fails;
//                             with SIGSTOP, the process stops there until a SIGCONT
//   SHIM_SHARED=1             fstatfs says that every file system is a FUSE one, which other
//                             machines may share
//   SHIM_FS_TYPE=HEX          fstatfs says that every file system is of the type HEX (the magic
//                             number of statfs, in hexadecimal)
//   SHIM_SFTP=1               as an SFTP server: an exclusive create, a link or a mkdir that
//                             finds its name taken fails with EPERM, not EEXIST
//   SHIM_NO_FLOCK=1           flock fails with ENOLCK, as through a mount whose locks meet no
//                             other's
//   SHIM_NO_SLEEP=1           nanosleep returns at once, as if the time had passed
//   SHIM_SIGNAL_AT_FLOCK=N    the first flock for an exclusive lock that the process makes after
//                             one found the lock taken sends it the signal N first: just as it
//                             begins to wait for the lock
//   SHIM_SMB=1                as an SMB server: a rename of a file that the process holds open,
//                             or over one, and a removal (unlinkat) of one, fail with EBUSY
//   SHIM_FUSE_HIDE=1          as a FUSE file system that keeps a file removed while open: a
//                             removal (unlinkat) of a file that the process holds open renames
//                             it to ".hiddenINODE" in its folder, and that name goes at the
//                             file's last close
//   SHIM_RMDIR_EPERM=1        a removal of a folder (unlinkat with AT_REMOVEDIR) that is not
//                             empty fails with EPERM, not ENOTEMPTY, as fusefat answers it
//   SHIM_HELD_ELSEWHERE=K     a removal (unlinkat) of a file named "holder" finds it open in
//                             another process, as a reader of a turn's record holds it for a
//                             moment: the file is kept, renamed to ".hiddenINODE" in its folder,
//                             as a FUSE file system keeps it, and goes once K removals of that
//                             folder have failed for it, as the other process closes it then
//   SHIM_FOLDER_RENAME_LOSES=1  a rename (renameat) of a folder leaves it without the files
//                             that it held, as fusefat loses them
//   SHIM_LOSE_RENAME=1        a rename (renameat) of a file that the process does not hold open
//                             answers success and changes nothing, as a file system that sends a
//                             file to its server as it closes can lose a rename that follows
//   SHIM_RENUMBER_FOLDERS=1   a rename (renameat) of a folder gives it a new inode number, as
//                             rclone's mount does: a new folder takes the name, the entries of
//                             the old one, which keep their numbers, move into it, and the old
//                             one goes
//   SHIM_MOUNTINFO=PATH       an open of /proc/self/mountinfo opens the file PATH instead, as
//                             the table of the mounts
//   SHIM_RENAME_KEEPS_NUMBER=1  a rename (renameat) of a file over another leaves the name
//                             showing the inode number of the file replaced, as rclone's mount
//                             may while another process holds that file open: an fstatat of the
//                             file renamed, by a name ending in ".ini", reports that number
//   SHIM_SMB_REPLACE_REMOVES=1  with SHIM_SMB, a rename over a file that the server refuses
//                             for an open file removes the file at the new name first, as
//                             smbnetfs's client replaces a name: removal, then rename
//   SHIM_RENAME_BUSY=N        the first N renames (renameat) fail with EBUSY
//   SHIM_RENAME_EEXIST=N      the first N renames (renameat) fail with EEXIST, as an SMB server
//                             answers for a file that another client holds open
//   SHIM_REMOVE_BUSY=N        the first N removals (unlinkat) of a name that exists fail with
//                             EBUSY, as a server that has not yet seen the file closed answers
//   SHIM_SIGNAL_AT_CLOSE=N    closing a descriptor of a regular file whose temporary name
//                             (its name followed by ".iniTEMP") exists sends the process the
//                             signal N first
//   SHIM_READ_FAIL_AT=N       a read from a regular file fails with EIO from offset N on
//   SHIM_STALE_READS=1        a read from a regular file finds it no longer than it was when the
//                             descriptor was opened, as on a file system where a descriptor
//                             cannot read what was written through another after it opened
//   SHIM_STALE_SIZE=N         as a client that keeps a file's old size for a while (FUSE by
//                             default): a descriptor of a file whose name ends in ".ini" reads
//                             no further than offset N, and a statx through it that does not
//                             force a sync, or an fstat of it, reports N bytes at most, until a
//                             statx with AT_STATX_FORCE_SYNC through it fetches the server's size
//   SHIM_STALE_SIZE_STAYS=1   with SHIM_STALE_SIZE, the reads stop at N all the same: the forced
//                             statx reports the server's size, and the client still reads the
//                             old length
//   SHIM_ESTALE=open|statx|read|fstat  as a client that still holds a file that another client's
//                             rename replaced: an open for reading of a regular file whose name
//                             ends in ".ini", a statx through a descriptor of such a file, or a
//                             read from one, fails with ESTALE: the call numbered
//                             SHIM_ESTALE_AT (from 1, by default 1) among such calls of the
//                             process, and the SHIM_ESTALE_TIMES - 1 that follow it (by default
//                             none); fstat counts only those through a descriptor of such a file
//   SHIM_ESTALE_STAYS=1       with SHIM_ESTALE, the calls after the first that fails go on
//                             failing, whatever SHIM_ESTALE_TIMES says, until the name is looked
//                             up anew: a statx of a name ending in ".ini" that forces a sync, or
//                             an fstatat of one
//   SHIM_NO_STATX=1           statx fails with ENOSYS, as on a kernel older than Linux 4.11
//   SHIM_NO_STATX=sync        a statx that forces a sync (AT_STATX_FORCE_SYNC) fails with
//                             EINVAL, as where that flag is unknown
//   SHIM_NAME_GONE=K          as a client that finds the name missing while another client's
//                             rename replaces the file: the first K lookups (an open that
//                             creates nothing, an fstatat) of a name ending in ".ini" fail with
//                             ENOENT, where no turn (the name followed by ".iniLOCK") stands
//                             beside it; while a turn stands there, no rename is under way
//   SHIM_OPEN_GONE=K          as a FUSE client that still shows the file that another update's
//                             rename replaced while its server has no name for it any more: the
//                             first K opens that create nothing of a name ending in ".ini" fail
//                             with ENOENT, where no turn stands beside it, while fstatat still
//                             finds the file
//   SHIM_READ_BACK_ZEROS=1    a read (read or pread) of a regular file through a descriptor
//                             open for reading and writing finds zeros in place of its bytes,
//                             as fusefat reads back what was just written through that
//                             descriptor
//   SHIM_READ_EINTR=1         each read (read or pread) from a regular file is interrupted once:
//                             it fails with EINTR, and the same read tried again (same
//                             descriptor and offset) passes
//   SHIM_WRITE_CHUNK=N        a write or writev to a regular file writes at most N bytes (N > 0)
//   SHIM_NO_TMPFILE=1         an open of a file without a name (O_TMPFILE) fails with EOPNOTSUPP
//   SHIM_TMPFILE_EISDIR=1     such an open fails with EISDIR, as kernels before 3.11 answer it
//   SHIM_TMPFILE_EINVAL=1     such an open fails with EINVAL, as a file system that knows no such
//                             file may answer
//   SHIM_LINK_EIO=1           link and linkat fail with EIO, as rclone's WebDAV mount answers
//   SHIM_NO_LINK=1            link and linkat fail with EPERM, as on a file system without hard
//                             links
//   SHIM_NO_RENAME_FLAGS=1    renameat2 with flags fails with EINVAL, as on a file system that
//                             has no rename that never replaces; through syscall as well
//   SHIM_NFS=1                as the Linux NFS client: an exclusive flock on a descriptor that is
//                             not open for writing fails with EBADF, a file without a name
//                             (O_TMPFILE) cannot be made (EOPNOTSUPP), and renameat2 with flags
//                             fails with EINVAL
//   SHIM_NO_MODES=1           fchown and fchmod fail with ENOSYS, as on a file system that keeps
//                             no owners and no permission bits
//   SHIM_RMDIR_EIO_UNTIL_REWRITTEN=N  as rclone's mount whose server kept a turn's record that
//                             the mount no longer shows: a removal of an empty folder whose
//                             name ends in ".iniLOCK" fails with EIO, the first one always, and
//                             each later one until its "holder" was made again since the last
//                             that failed and nanosleep was asked for N ms at least since then
//   SHIM_TAKE_NAME=bytes      linkat, link and renameat2 find their new name taken: a file of
//                             these bytes is created there first, as by another process. A
//                             temporary name (".iniTEMP") is left alone: only the holder of the
//                             file's lock uses it.
// nanosleep counts its calls and the time asked of it for a test linked with the shim, and runs
// the test's hook, if any, before it sleeps; the opens of files without a name and the links are
// counted too (fault_shim.h).
// A test or fuzz target linked with it can set the reads' faults directly too (fault_shim.h).
#include "fault_shim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

template <typename F>
static F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The C library's names of the calls that its headers send elsewhere: with 64-bit file offsets
// glibc's headers call openat64, fstatfs64 and fstatat64, and with 64-bit times on a 32-bit machine
// __gettimeofday64, __nanosleep64 and __fstatat64_time64. The shim's own definitions below take
// those names too, as the code under test calls them.
#ifdef __USE_FILE_OFFSET64
static const char kOpenatName[] = "openat64";
static const char kFstatfsName[] = "fstatfs64";
static const char kPreadName[] = "pread64";
#else
static const char kOpenatName[] = "openat";
static const char kFstatfsName[] = "fstatfs";
static const char kPreadName[] = "pread";
#endif
#ifdef __USE_TIME_BITS64
static const char kFstatatName[] = "__fstatat64_time64";
#elif defined(__USE_FILE_OFFSET64)
static const char kFstatatName[] = "fstatat64";
#else
static const char kFstatatName[] = "fstatat";
#endif
#ifdef __USE_TIME_BITS64
static const char kFstatName[] = "__fstat64_time64";
#elif defined(__USE_FILE_OFFSET64)
static const char kFstatName[] = "fstat64";
#else
static const char kFstatName[] = "fstat";
#endif
#ifdef __USE_TIME_BITS64
static const char kGettimeofdayName[] = "__gettimeofday64";
static const char kNanosleepName[] = "__nanosleep64";
#else
static const char kGettimeofdayName[] = "gettimeofday";
static const char kNanosleepName[] = "nanosleep";
#endif

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
  if (std::getenv("SHIM_FAIL_GETTIMEOFDAY") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  const char* t = std::getenv("SHIM_TIME");
  if (t != nullptr) {
    long long s = 0, u = 0;
    std::sscanf(t, "%lld.%lld", &s, &u);
    // A time that time_t cannot hold fails as the C library's call fails.
    if (static_cast<long long>(static_cast<time_t>(s)) != s) {
      errno = EOVERFLOW;
      return -1;
    }
    tv->tv_sec = static_cast<time_t>(s);
    tv->tv_usec = static_cast<suseconds_t>(u);
    return 0;
  }
  using Fn = int (*)(struct timeval*, void*);
  static Fn real = next_symbol<Fn>(kGettimeofdayName);
  return real(tv, tz);
}

// Whether this rename is to fail, as SHIM_FAIL_RENAME says; sets errno when it is.
static bool rename_fails() {
  static bool failed_once = false;
  const char* which = std::getenv("SHIM_FAIL_RENAME");
  if (which == nullptr) return false;
  if (std::strcmp(which, "first") == 0) {
    if (failed_once) return false;
    failed_once = true;
  }
  errno = EIO;
  return true;
}

extern "C" int rename(const char* from, const char* to) {
  if (rename_fails()) return -1;
  using Fn = int (*)(const char*, const char*);
  static Fn real = next_symbol<Fn>("rename");
  return real(from, to);
}

// Whether a descriptor of this process is open on the file of device dev and inode ino.
static bool open_anywhere(dev_t dev, ino_t ino) {
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

// Whether this process holds open the file at path (relative to dirfd).
static bool held_open(int dirfd, const char* path) {
  struct stat target;
  return fstatat(dirfd, path, &target, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_anywhere(target.st_dev, target.st_ino);
}

// Whether this call is one of the first that the variable name counts, each counted in count
// while the variable is set.
static bool among_first(const char* name, long* count) {
  const char* first = std::getenv(name);
  return first != nullptr && ++*count <= std::atol(first);
}

// Whether this rename is one of the first SHIM_RENAME_BUSY ones, which fail with EBUSY.
static bool rename_busy() {
  static long renames = 0;
  return among_first("SHIM_RENAME_BUSY", &renames);
}

// Whether this rename is one of the first SHIM_RENAME_EEXIST ones, which fail with EEXIST.
static bool rename_exists() {
  static long renames = 0;
  return among_first("SHIM_RENAME_EEXIST", &renames);
}

static void lose_files_of(int dirfd, const char* path);

using RenameatFn = int (*)(int, const char*, int, const char*);
static RenameatFn real_renameat() {
  static RenameatFn real = next_symbol<RenameatFn>("renameat");
  return real;
}

static long folder_renames = 0;

long shim_take_folder_renames() {
  long n = folder_renames;
  folder_renames = 0;
  return n;
}

using FstatatFn = int (*)(int, const char*, struct stat*, int);
static FstatatFn real_fstatat() {
  static FstatatFn real = next_symbol<FstatatFn>(kFstatatName);
  return real;
}

// For SHIM_RENAME_KEEPS_NUMBER: the file last renamed over another, and the number shown for it.
// The file is known by its device, number and change time as the rename left them, so that a
// later file that reuses the number, as in the next case of a test, is shown as it is.
static struct {
  bool used;
  dev_t dev;
  ino_t real, shown;
  struct timespec changed;
} kept_number;

// Whether st is the file that SHIM_RENAME_KEEPS_NUMBER renamed last.
static bool is_kept_number(const struct stat& st) {
  return kept_number.used && st.st_dev == kept_number.dev && st.st_ino == kept_number.real &&
         st.st_ctim.tv_sec == kept_number.changed.tv_sec &&
         st.st_ctim.tv_nsec == kept_number.changed.tv_nsec;
}

// For SHIM_RENUMBER_FOLDERS: renames from, in olddirfd, to to, in newdirfd; a folder gets a new
// inode number on the way, as a new folder at to that its entries move into. An empty folder at
// to is replaced, as by a rename.
static int renumbering_rename(int olddirfd, const char* from, int newdirfd, const char* to) {
  struct stat st;
  struct stat there;
  if (fstatat(olddirfd, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return real_renameat()(olddirfd, from, newdirfd, to);
  if (fstatat(newdirfd, to, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISDIR(there.st_mode) || unlinkat(newdirfd, to, AT_REMOVEDIR) != 0)) {
    if (!S_ISDIR(there.st_mode)) errno = ENOTDIR;
    return -1;
  }
  if (mkdirat(newdirfd, to, st.st_mode & 07777) != 0) return -1;
  const int source = openat(olddirfd, from, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int target = openat(newdirfd, to, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = source >= 0 ? fdopendir(source) : nullptr;
  if (entries == nullptr || target < 0) std::abort();
  while (const struct dirent* e = readdir(entries)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        real_renameat()(source, e->d_name, target, e->d_name) != 0)
      std::abort();
  }
  closedir(entries);
  close(target);
  return unlinkat(olddirfd, from, AT_REMOVEDIR);
}

extern "C" int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  if (rename_fails()) return -1;
  if (std::getenv("SHIM_SMB") != nullptr &&
      (held_open(olddirfd, from) || held_open(newdirfd, to))) {
    struct stat there;
    if (std::getenv("SHIM_SMB_REPLACE_REMOVES") != nullptr && !held_open(newdirfd, to) &&
        fstatat(newdirfd, to, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode))
      unlinkat(newdirfd, to, 0);
    errno = EBUSY;
    return -1;
  }
  if (rename_busy()) {
    errno = EBUSY;
    return -1;
  }
  if (rename_exists()) {
    errno = EEXIST;
    return -1;
  }
  if (std::getenv("SHIM_LOSE_RENAME") != nullptr && !held_open(olddirfd, from)) return 0;
  struct stat source;
  struct stat replaced;
  if (fstatat(olddirfd, from, &source, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(source.st_mode))
    ++folder_renames;
  if (std::getenv("SHIM_RENAME_KEEPS_NUMBER") != nullptr &&
      fstatat(olddirfd, from, &source, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(source.st_mode) &&
      fstatat(newdirfd, to, &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode)) {
    const int done = real_renameat()(olddirfd, from, newdirfd, to);
    struct stat moved;
    if (done == 0 && real_fstatat()(newdirfd, to, &moved, AT_SYMLINK_NOFOLLOW) == 0) {
      kept_number.used = true;
      kept_number.dev = moved.st_dev;
      kept_number.real = moved.st_ino;
      kept_number.changed = moved.st_ctim;
      kept_number.shown = replaced.st_ino;
    }
    return done;
  }
  if (std::getenv("SHIM_RENUMBER_FOLDERS") != nullptr)
    return renumbering_rename(olddirfd, from, newdirfd, to);
  const int done = real_renameat()(olddirfd, from, newdirfd, to);
  if (done == 0 && std::getenv("SHIM_FOLDER_RENAME_LOSES") != nullptr) lose_files_of(newdirfd, to);
  return done;
}

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
  using Fn = int (*)(int, const char*, mode_t);
  static Fn real = next_symbol<Fn>("mkdirat");
  int done = real(dirfd, path, mode);
  if (done != 0 && errno == EEXIST && std::getenv("SHIM_SFTP") != nullptr) errno = EPERM;
  return done;
}

using UnlinkatFn = int (*)(int, const char*, int);
static UnlinkatFn real_unlinkat() {
  static UnlinkatFn real = next_symbol<UnlinkatFn>("unlinkat");
  return real;
}

using CloseFn = int (*)(int);
static CloseFn real_close() {
  static CloseFn real = next_symbol<CloseFn>("close");
  return real;
}

// For SHIM_FOLDER_RENAME_LOSES: removes the files of the folder at path (relative to dirfd),
// where a folder stands there.
static void lose_files_of(int dirfd, const char* path) {
  const int fd = openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) std::abort();
  while (const struct dirent* entry = readdir(folder)) {
    if (entry->d_type != DT_DIR) real_unlinkat()(fd, entry->d_name, 0);
  }
  closedir(folder);
}

// For SHIM_FUSE_HIDE: the files removed while open, each under its hidden name in the folder
// open in dir, until their last close.
struct Hidden {
  bool used;
  int dir;
  dev_t dev;
  ino_t ino;
  char name[PATH_MAX];
};
static Hidden hidden_files[8];

// Where SHIM_FUSE_HIDE is set and the process holds open the file at path (relative to dirfd),
// renames it to its hidden name and returns true.
static bool hide_open_file(int dirfd, const char* path) {
  struct stat st;
  if (std::getenv("SHIM_FUSE_HIDE") == nullptr ||
      fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !open_anywhere(st.st_dev, st.st_ino))
    return false;
  for (Hidden& h : hidden_files) {
    if (h.used) continue;
    const char* slash = std::strrchr(path, '/');
    const int folder_len = slash != nullptr ? static_cast<int>(slash - path + 1) : 0;
    if (std::snprintf(h.name, sizeof h.name, "%.*s.hidden%llu", folder_len, path,
                      static_cast<unsigned long long>(st.st_ino)) >=
        static_cast<int>(sizeof h.name))
      std::abort();
    h.dir = openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (h.dir < 0 || real_renameat()(dirfd, path, dirfd, h.name) != 0) std::abort();
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.used = true;
    return true;
  }
  std::abort();
}

// For SHIM_HELD_ELSEWHERE: the records kept under a hidden name in their folder, of device
// folder_dev and inode folder_ino, open in dir, for as many more failed removals of the folder.
struct HeldElsewhere {
  bool used;
  int dir;
  dev_t folder_dev;
  ino_t folder_ino;
  long removals_left;
  char name[32];
};
static HeldElsewhere held_elsewhere[8];

// Where SHIM_HELD_ELSEWHERE is set and path is "holder", a file in the folder dirfd, renames it to
// its hidden name, as kept for another process that holds it open, and returns true.
static bool hide_held_elsewhere(int dirfd, const char* path) {
  const char* removals = std::getenv("SHIM_HELD_ELSEWHERE");
  struct stat st, folder;
  if (removals == nullptr || std::strcmp(path, "holder") != 0 ||
      fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      fstat(dirfd, &folder) != 0)
    return false;
  for (HeldElsewhere& h : held_elsewhere) {
    if (h.used) continue;
    std::snprintf(h.name, sizeof h.name, ".hidden%llu", static_cast<unsigned long long>(st.st_ino));
    h.dir = openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (h.dir < 0 || real_renameat()(dirfd, path, dirfd, h.name) != 0) std::abort();
    h.folder_dev = folder.st_dev;
    h.folder_ino = folder.st_ino;
    h.removals_left = std::atol(removals);
    h.used = true;
    return true;
  }
  std::abort();
}

// Counts a failed removal of the folder path (relative to dirfd) for each record kept in it for
// another process, and removes those whose process closes them now.
static void removal_failed_for_held(int dirfd, const char* path) {
  struct stat folder;
  if (fstatat(dirfd, path, &folder, AT_SYMLINK_NOFOLLOW) != 0) return;
  for (HeldElsewhere& h : held_elsewhere) {
    if (!h.used || h.folder_dev != folder.st_dev || h.folder_ino != folder.st_ino ||
        --h.removals_left > 0)
      continue;
    real_unlinkat()(h.dir, h.name, 0);
    real_close()(h.dir);
    h.used = false;
  }
}

// Sends the signal of SHIM_SIGNAL_AT_CLOSE where fd is open on a regular file whose temporary
// name exists.
static void signal_at_close(int fd) {
  const char* signal_number = std::getenv("SHIM_SIGNAL_AT_CLOSE");
  struct stat st;
  if (signal_number == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char link[32], path[PATH_MAX + sizeof ".iniTEMP"];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, PATH_MAX);
  if (n <= 0) return;
  std::memcpy(path + n, ".iniTEMP", sizeof ".iniTEMP");
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0) raise(std::atoi(signal_number));
}

extern "C" int close(int fd) {
  signal_at_close(fd);
  struct stat st;
  bool watched = false;
  for (const Hidden& h : hidden_files) watched = watched || h.used;
  watched = watched && fstat(fd, &st) == 0;
  const int done = real_close()(fd);
  const int err = errno;
  for (Hidden& h : hidden_files) {
    if (!watched || !h.used || h.dev != st.st_dev || h.ino != st.st_ino ||
        open_anywhere(h.dev, h.ino))
      continue;
    real_unlinkat()(h.dir, h.name, 0);
    real_close()(h.dir);
    h.used = false;
  }
  errno = err;
  return done;
}

// Whether this removal of path (relative to dirfd) is one of the first SHIM_REMOVE_BUSY ones of
// a name that exists, which fail with EBUSY.
static bool remove_busy(int dirfd, const char* path) {
  static long removals = 0;
  struct stat st;
  return std::getenv("SHIM_REMOVE_BUSY") != nullptr &&
         fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         among_first("SHIM_REMOVE_BUSY", &removals);
}

static bool has_signal_suffix(const char* path);

// For SHIM_RMDIR_EIO_UNTIL_REWRITTEN: whether a removal of a turn's folder failed, and the
// nanoseconds of the pauses asked for since its record was made again after that (-1 before).
static bool turn_removal_failed = false;
static long long ns_since_rewritten = -1;

// Whether path (relative to dirfd) names an empty folder ending in ".iniLOCK" whose removal
// fails, as SHIM_RMDIR_EIO_UNTIL_REWRITTEN says.
static bool turn_removal_fails(int dirfd, const char* path) {
  const char* after = std::getenv("SHIM_RMDIR_EIO_UNTIL_REWRITTEN");
  const size_t len = std::strlen(path);
  char record[PATH_MAX];
  struct stat st;
  if (after == nullptr || len < 8 || std::strcmp(path + len - 8, ".iniLOCK") != 0 ||
      std::snprintf(record, sizeof record, "%s/holder", path) >= static_cast<int>(sizeof record) ||
      fstatat(dirfd, record, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return false;
  if (turn_removal_failed && ns_since_rewritten >= std::atoll(after) * 1000000LL) {
    turn_removal_failed = false;
    ns_since_rewritten = -1;
    return false;
  }
  turn_removal_failed = true;
  ns_since_rewritten = -1;
  return true;
}

// For SHIM_RMDIR_EIO_UNTIL_REWRITTEN: a turn's record made at path, after a removal that failed.
static void note_turn_record(const char* path) {
  const size_t len = std::strlen(path);
  static const char kRecord[] = ".iniLOCK/holder";
  if (turn_removal_failed && len >= sizeof kRecord - 1 &&
      std::strcmp(path + len - (sizeof kRecord - 1), kRecord) == 0)
    ns_since_rewritten = 0;
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  if ((std::getenv("SHIM_SMB") != nullptr && held_open(dirfd, path)) || remove_busy(dirfd, path)) {
    errno = EBUSY;
    return -1;
  }
  if (flags == 0 && (hide_open_file(dirfd, path) || hide_held_elsewhere(dirfd, path))) return 0;
  const char* before = std::getenv("SHIM_SIGNAL_BEFORE_REMOVE");
  if (before != nullptr && has_signal_suffix(path)) raise(std::atoi(before));
  if ((flags & AT_REMOVEDIR) != 0 && turn_removal_fails(dirfd, path)) {
    errno = EIO;
    return -1;
  }
  const int done = real_unlinkat()(dirfd, path, flags);
  if (done != 0 && (flags & AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
    removal_failed_for_held(dirfd, path);
    if (std::getenv("SHIM_RMDIR_EPERM") != nullptr) errno = EPERM;
    return done;
  }
  const char* signal_number = std::getenv("SHIM_SIGNAL_AT_REMOVE");
  if (done == 0 && signal_number != nullptr && has_signal_suffix(path))
    raise(std::atoi(signal_number));
  return done;
}

// Puts a file holding "planted\n" at path by a rename. Any failure aborts the process.
static void plant_file(const char* path) {
  char made[PATH_MAX];
  if (std::snprintf(made, sizeof made, "%s.planted", path) >= static_cast<int>(sizeof made))
    std::abort();
  int fd = openat(AT_FDCWD, made, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "planted\n", 8) != 8 || close(fd) != 0) std::abort();
  if (renameat(AT_FDCWD, made, AT_FDCWD, path) != 0) std::abort();
}

// Sends the signal of SHIM_SIGNAL_AT_FSYNC at an fsync of a regular file, as it and
// SHIM_SIGNAL_FSYNC_NUMBER say, after planting the file of SHIM_PLANT_AT_FSYNC.
static void signal_at_fsync() {
  static long fsyncs = 0;
  const char* signal_number = std::getenv("SHIM_SIGNAL_AT_FSYNC");
  if (signal_number == nullptr) return;
  ++fsyncs;
  const char* number = std::getenv("SHIM_SIGNAL_FSYNC_NUMBER");
  if (number != nullptr && std::atol(number) != fsyncs) return;
  const char* plant = std::getenv("SHIM_PLANT_AT_FSYNC");
  if (plant != nullptr) plant_file(plant);
  raise(std::atoi(signal_number));
}

extern "C" int fsync(int fd) {
  const char* which = std::getenv("SHIM_FAIL_FSYNC");
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) signal_at_fsync();
  if (which != nullptr && fstat(fd, &st) == 0) {
    if (std::strcmp(which, "kill") == 0 && S_ISREG(st.st_mode)) raise(SIGKILL);
    if ((std::strcmp(which, "file") == 0 && S_ISREG(st.st_mode)) ||
        (std::strcmp(which, "dir") == 0 && S_ISDIR(st.st_mode))) {
      errno = EIO;
      return -1;
    }
  }
  using Fn = int (*)(int);
  static Fn real = next_symbol<Fn>("fsync");
  return real(fd);
}

extern "C" int syncfs(int fd) {
  const char* which = std::getenv("SHIM_FAIL_FSYNC");
  if (which != nullptr && std::strcmp(which, "dir") == 0) {
    errno = EIO;
    return -1;
  }
  using Fn = int (*)(int);
  static Fn real = next_symbol<Fn>("syncfs");
  return real(fd);
}

using FstatFn = int (*)(int, struct stat*);
static FstatFn real_fstat() {
  static FstatFn real = next_symbol<FstatFn>(kFstatName);
  return real;
}

// Whether fd is open on a regular file.
static bool is_regular(int fd) {
  struct stat st;
  return real_fstat()(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static size_t read_chunk = 0;
static long long read_fail_at = -1;

void shim_set_read_chunk(size_t chunk) { read_chunk = chunk; }

void shim_set_read_fail_at(long long at) { read_fail_at = at; }

static bool read_interrupts = false;
// The read interrupted last, by its descriptor and offset: tried again, it passes.
static int interrupted_fd = -1;
static long long interrupted_at = -1;

void shim_set_read_interrupts(bool on) {
  read_interrupts = on;
  interrupted_fd = -1;
  interrupted_at = -1;
}

// For SHIM_STALE_READS: the file that each descriptor was opened on, and its size then.
struct OpenedSize {
  dev_t dev;
  ino_t ino;
  off_t size;
};
static OpenedSize opened_size[1024];

// Notes the size of the regular file just opened in fd, where SHIM_STALE_READS asks for it.
static void note_opened_size(int fd) {
  struct stat st;
  if (std::getenv("SHIM_STALE_READS") == nullptr || fd >= 1024 || fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  opened_size[fd] = {st.st_dev, st.st_ino, st.st_size};
}

// The size that a read through fd may reach under SHIM_STALE_READS: the file's size when fd
// was opened. -1 without a limit, or where fd is open on another file than the one noted.
static long long stale_size(int fd) {
  struct stat st;
  if (std::getenv("SHIM_STALE_READS") == nullptr || fd < 0 || fd >= 1024 || fstat(fd, &st) != 0)
    return -1;
  const OpenedSize& o = opened_size[fd];
  return o.dev == st.st_dev && o.ino == st.st_ino ? o.size : -1;
}

// Whether the name of the file open in fd ends in ".ini", as a profile file's does.
static bool names_profile(int fd) {
  static const char kProfile[] = ".ini";
  char link[32], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < static_cast<ssize_t>(sizeof kProfile - 1)) return false;
  target[n] = '\0';
  return std::strcmp(target + n - (sizeof kProfile - 1), kProfile) == 0;
}

// Whether path ends in ".ini", as a profile file's name does.
static bool is_profile_name(const char* path) {
  static const char kProfile[] = ".ini";
  const size_t len = std::strlen(path);
  return len >= sizeof kProfile - 1 &&
         std::strcmp(path + len - (sizeof kProfile - 1), kProfile) == 0;
}

// For SHIM_ESTALE_STAYS: a call has failed with ESTALE, and the name was not looked up anew since.
static bool stale_until_lookup = false;

// Whether SHIM_ESTALE names the kind call.
static bool stale_kind(const char* call) {
  const char* which = std::getenv("SHIM_ESTALE");
  return which != nullptr && std::strcmp(which, call) == 0;
}

// Whether this call, of the kind call ("open", "statx", "read" or "fstat"), is one that
// SHIM_ESTALE fails with ESTALE; counts the calls of that kind.
static bool stale_handle(const char* call) {
  static long calls = 0;
  if (!stale_kind(call)) return false;
  const char* at = std::getenv("SHIM_ESTALE_AT");
  const char* times = std::getenv("SHIM_ESTALE_TIMES");
  const long first = at != nullptr ? std::atol(at) : 1;
  const long count = times != nullptr ? std::atol(times) : 1;
  ++calls;
  if (stale_until_lookup) return true;
  const bool fails = calls >= first && calls < first + count;
  if (fails && std::getenv("SHIM_ESTALE_STAYS") != nullptr) stale_until_lookup = true;
  return fails;
}

// For SHIM_STALE_SIZE: whether a forced statx through each descriptor fetched the server's size
// since the descriptor was opened.
static bool size_fetched[1024];

// The size that a read through fd, or a statx through it that forces no sync, may reach under
// SHIM_STALE_SIZE: -1 without a limit.
static long long kept_size(int fd, bool reading) {
  const char* size = std::getenv("SHIM_STALE_SIZE");
  if (size == nullptr || fd < 0 || fd >= 1024 || !names_profile(fd)) return -1;
  const bool stays = reading && std::getenv("SHIM_STALE_SIZE_STAYS") != nullptr;
  return size_fetched[fd] && !stays ? -1 : std::atoll(size);
}

// Puts zeros in place of the got bytes just read into buf through fd, where SHIM_READ_BACK_ZEROS
// asks for it and fd is open for reading and writing on a regular file.
static void read_back_zeros(int fd, void* buf, ssize_t got) {
  if (got <= 0 || std::getenv("SHIM_READ_BACK_ZEROS") == nullptr || !is_regular(fd) ||
      (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
    return;
  std::memset(buf, 0, static_cast<size_t>(got));
}

static long read_count = 0;

// Whether this read of the regular file open in fd, at the offset pos, is interrupted: the first
// try at each descriptor and offset is, while the interruptions are on.
static bool interrupted(int fd, long long pos) {
  if (!read_interrupts && std::getenv("SHIM_READ_EINTR") == nullptr) return false;
  const bool again = fd == interrupted_fd && pos == interrupted_at;
  interrupted_fd = again ? -1 : fd;
  interrupted_at = again ? -1 : pos;
  return !again;
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = next_symbol<Fn>(kPreadName);
  if (is_regular(fd) && interrupted(fd, at)) {
    errno = EINTR;
    return -1;
  }
  const ssize_t got = real(fd, buf, n, at);
  read_back_zeros(fd, buf, got);
  return got;
}

extern "C" int fstat(int fd, struct stat* st) {
  const int done = real_fstat()(fd, st);
  if (done != 0 || !S_ISREG(st->st_mode)) return done;
  if (stale_kind("fstat") && names_profile(fd) && stale_handle("fstat")) {
    errno = ESTALE;
    return -1;
  }
  const long long kept = kept_size(fd, false);
  if (kept >= 0 && st->st_size > kept) st->st_size = static_cast<off_t>(kept);
  return done;
}

long shim_take_read_count() {
  long n = read_count;
  read_count = 0;
  return n;
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static Fn real = next_symbol<Fn>("read");
  if (read_chunk != 0 && n > read_chunk) n = read_chunk;
  const char* at = std::getenv("SHIM_READ_FAIL_AT");
  const long long limit = at != nullptr ? std::atoll(at) : read_fail_at;
  const bool regular = is_regular(fd);
  if (regular) ++read_count;
  if (regular && names_profile(fd) && stale_handle("read")) {
    errno = ESTALE;
    return -1;
  }
  const long long kept = regular ? kept_size(fd, true) : -1;
  long long stale = regular ? stale_size(fd) : -1;
  if (kept >= 0 && (stale < 0 || kept < stale)) stale = kept;
  if (stale >= 0) {
    // Nothing beyond the size noted: the end of the file as the descriptor knows it.
    const long long pos = lseek(fd, 0, SEEK_CUR);
    if (pos >= stale) return 0;
    if (static_cast<long long>(n) > stale - pos) n = static_cast<size_t>(stale - pos);
  }
  if (regular && interrupted(fd, lseek(fd, 0, SEEK_CUR))) {
    errno = EINTR;
    return -1;
  }
  if (limit >= 0 && regular) {
    const long long pos = lseek(fd, 0, SEEK_CUR);
    if (pos >= limit) {
      errno = EIO;
      return -1;
    }
    if (static_cast<long long>(n) > limit - pos) n = static_cast<size_t>(limit - pos);
  }
  const ssize_t got = real(fd, buf, n);
  read_back_zeros(fd, buf, got);
  return got;
}

// The most bytes that a write to fd may take, as SHIM_WRITE_CHUNK says; 0 for no limit.
static size_t write_chunk(int fd) {
  const char* chunk = std::getenv("SHIM_WRITE_CHUNK");
  return chunk != nullptr && is_regular(fd) ? static_cast<size_t>(std::atoll(chunk)) : 0;
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static Fn real = next_symbol<Fn>("write");
  const size_t chunk = write_chunk(fd);
  return real(fd, buf, chunk != 0 && n > chunk ? chunk : n);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using Fn = ssize_t (*)(int, const struct iovec*, int);
  static Fn real = next_symbol<Fn>("writev");
  const size_t chunk = write_chunk(fd);
  if (chunk == 0 || count <= 0) return real(fd, iov, count);
  // The pieces up to chunk bytes, the last of them cut where the chunk ends.
  struct iovec part[16];
  int parts = 0;
  size_t left = chunk;
  for (int i = 0; i < count && left > 0 && parts < 16; ++i) {
    part[parts] = iov[i];
    if (part[parts].iov_len > left) part[parts].iov_len = left;
    left -= part[parts].iov_len;
    ++parts;
  }
  return real(fd, part, parts);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...);

static long profile_opens = 0;
static long nameless_opens = 0;
static long links = 0;

long shim_take_nameless_opens() {
  long n = nameless_opens;
  nameless_opens = 0;
  return n;
}

long shim_take_links() {
  long n = links;
  links = 0;
  return n;
}

long shim_take_profile_open_count() {
  long n = profile_opens;
  profile_opens = 0;
  return n;
}

// Whether path ends in the temporary name's suffix.
static bool is_temp_name(const char* path) {
  static const char kTemp[] = ".iniTEMP";
  size_t len = std::strlen(path);
  return len >= sizeof kTemp - 1 && std::strcmp(path + len - (sizeof kTemp - 1), kTemp) == 0;
}

// Whether path ends in the suffix of SHIM_SIGNAL_NAME_SUFFIX, by default the temporary name's.
static bool has_signal_suffix(const char* path) {
  const char* suffix = std::getenv("SHIM_SIGNAL_NAME_SUFFIX");
  if (suffix == nullptr) return is_temp_name(path);
  size_t len = std::strlen(path), suffix_len = std::strlen(suffix);
  return len >= suffix_len && std::strcmp(path + len - suffix_len, suffix) == 0;
}

// Sends the signal of SHIM_SIGNAL_AT_NAME when path, a name just made, has the suffix, and it
// is the name that SHIM_SIGNAL_NAME_NUMBER counts to where that is set.
static void signal_at_name(const char* path) {
  static long names = 0;
  const char* signal_number = std::getenv("SHIM_SIGNAL_AT_NAME");
  if (signal_number == nullptr || !has_signal_suffix(path)) return;
  ++names;
  const char* number = std::getenv("SHIM_SIGNAL_NAME_NUMBER");
  if (number != nullptr && std::atol(number) != names) return;
  raise(std::atoi(signal_number));
}

// Sends the signal of SHIM_SIGNAL_BEFORE_NAME when path, a name about to be made exclusively,
// has the suffix, and it is the first such name that the process tries.
static void signal_before_name(const char* path) {
  static bool sent = false;
  const char* signal_number = std::getenv("SHIM_SIGNAL_BEFORE_NAME");
  if (signal_number == nullptr || sent || !has_signal_suffix(path)) return;
  sent = true;
  raise(std::atoi(signal_number));
}

// Sends the signal of SHIM_SIGNAL_AT_TAKEN_NAME when path, which an exclusive create found
// taken, has the suffix. errno stays as the create left it.
static void signal_at_taken_name(const char* path) {
  const char* signal_number = std::getenv("SHIM_SIGNAL_AT_TAKEN_NAME");
  if (signal_number == nullptr || !has_signal_suffix(path)) return;
  const int err = errno;
  raise(std::atoi(signal_number));
  errno = err;
}

// The mode of an open with flags, from the arguments ap behind them: there only when the open
// may create a file.
static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

// Whether this lookup of path (relative to dirfd) is one of the first that the variable name
// fails with ENOENT, each counted in count: only a profile file's name, while no turn (the name
// followed by ".iniLOCK") stands beside it.
static bool gone_without_turn(const char* name, long* count, int dirfd, const char* path) {
  const char* gone = std::getenv(name);
  if (gone == nullptr || !is_profile_name(path)) return false;
  char turn[PATH_MAX];
  struct stat st;
  if (std::snprintf(turn, sizeof turn, "%s.iniLOCK", path) >= static_cast<int>(sizeof turn))
    std::abort();
  if (real_fstatat()(dirfd, turn, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  return ++*count <= std::atol(gone);
}

// Whether this lookup of path (relative to dirfd) is one that SHIM_NAME_GONE fails with ENOENT;
// counts such lookups.
static bool name_gone(int dirfd, const char* path) {
  static long lookups = 0;
  return gone_without_turn("SHIM_NAME_GONE", &lookups, dirfd, path);
}

// Whether this open of path (relative to dirfd) is one that SHIM_OPEN_GONE fails with ENOENT;
// counts such opens.
static bool open_gone(int dirfd, const char* path) {
  static long opens = 0;
  return gone_without_turn("SHIM_OPEN_GONE", &opens, dirfd, path);
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  if (is_profile_name(path)) stale_until_lookup = false;
  if (name_gone(dirfd, path)) {
    errno = ENOENT;
    return -1;
  }
  const int done = real_fstatat()(dirfd, path, st, flags);
  if (done == 0 && is_kept_number(*st) && is_profile_name(path) &&
      std::getenv("SHIM_RENAME_KEEPS_NUMBER") != nullptr)
    st->st_ino = kept_number.shown;
  return done;
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  const char* no_statx = std::getenv("SHIM_NO_STATX");
  const bool forced = (flags & AT_STATX_SYNC_TYPE) == AT_STATX_FORCE_SYNC;
  if (no_statx != nullptr && (std::strcmp(no_statx, "sync") != 0 || forced)) {
    errno = std::strcmp(no_statx, "sync") == 0 ? EINVAL : ENOSYS;
    return -1;
  }
  const bool through_fd = (flags & AT_EMPTY_PATH) != 0 && path[0] == '\0';
  if (!through_fd && forced && is_profile_name(path)) stale_until_lookup = false;
  if (through_fd && names_profile(dirfd) && stale_handle("statx")) {
    errno = ESTALE;
    return -1;
  }
  using Fn = int (*)(int, const char*, int, unsigned int, struct statx*);
  static Fn real = next_symbol<Fn>("statx");
  const int done = real(dirfd, path, flags, mask, buf);
  if (done != 0 || !through_fd) return done;
  if (forced) {
    if (dirfd >= 0 && dirfd < 1024) size_fetched[dirfd] = true;
    return done;
  }
  const long long kept = kept_size(dirfd, false);
  if (kept >= 0 && buf->stx_size > static_cast<unsigned long long>(kept))
    buf->stx_size = static_cast<unsigned long long>(kept);
  return done;
}

// An open is the same call as an openat from the working directory.
extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return openat(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const char* mounts = std::getenv("SHIM_MOUNTINFO");
  if (mounts != nullptr && std::strcmp(path, "/proc/self/mountinfo") == 0) path = mounts;
  if ((flags & O_TMPFILE) == O_TMPFILE) ++nameless_opens;
  if ((flags & O_TMPFILE) == O_TMPFILE &&
      (std::getenv("SHIM_NO_TMPFILE") != nullptr || std::getenv("SHIM_NFS") != nullptr)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("SHIM_TMPFILE_EISDIR") != nullptr) {
    errno = EISDIR;
    return -1;
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("SHIM_TMPFILE_EINVAL") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & O_CREAT) == 0 && is_profile_name(path)) ++profile_opens;
  if ((flags & O_CREAT) == 0 && (name_gone(dirfd, path) || open_gone(dirfd, path))) {
    errno = ENOENT;
    return -1;
  }
  using Fn = int (*)(int, const char*, int, ...);
  static Fn real = next_symbol<Fn>(kOpenatName);
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (exclusive) signal_before_name(path);
  const int fd = real(dirfd, path, flags, mode);
  if (fd >= 0 && fd < 1024) size_fetched[fd] = false;
  if (fd >= 0 && (flags & (O_ACCMODE | O_PATH)) == O_RDONLY && is_profile_name(path) &&
      is_regular(fd) && stale_handle("open")) {
    real_close()(fd);
    errno = ESTALE;
    return -1;
  }
  if (fd >= 0 && exclusive) signal_at_name(path);
  if (fd >= 0 && exclusive) note_turn_record(path);
  if (fd < 0 && exclusive && errno == EEXIST) signal_at_taken_name(path);
  if (fd >= 0) note_opened_size(fd);
  if (fd < 0 && errno == EEXIST && std::getenv("SHIM_SFTP") != nullptr) errno = EPERM;
  return fd;
}

// Where _FORTIFY_SOURCE is on, an open whose flags are not known when it is compiled calls the
// C library's checking variant, which would open past the shim: it takes the shim's way too.
// Such an open never creates a file, so it has no mode.
extern "C" int __openat_2(int dirfd, const char* path, int flags) {
  return openat(dirfd, path, flags, 0);
}

extern "C" int __openat64_2(int dirfd, const char* path, int flags) {
  return openat(dirfd, path, flags, 0);
}

// Creates path (relative to dirfd) with the bytes of SHIM_TAKE_NAME, when it is set and path
// is free and no temporary name.
static void take_name(int dirfd, const char* path) {
  const char* bytes = std::getenv("SHIM_TAKE_NAME");
  if (bytes == nullptr || is_temp_name(path)) return;
  int fd = openat(dirfd, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (size_t n = std::strlen(bytes); n > 0;) {
    ssize_t done = write(fd, bytes, n);
    if (done <= 0) std::abort();
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  close(fd);
}

extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      int flags) {
  ++links;
  if (std::getenv("SHIM_NO_LINK") != nullptr) {
    errno = EPERM;
    return -1;
  }
  if (std::getenv("SHIM_LINK_EIO") != nullptr) {
    errno = EIO;
    return -1;
  }
  take_name(newdirfd, newpath);
  using Fn = int (*)(int, const char*, int, const char*, int);
  static Fn real = next_symbol<Fn>("linkat");
  const int done = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (done == 0) signal_at_name(newpath);
  if (done != 0 && errno == EEXIST && std::getenv("SHIM_SFTP") != nullptr) errno = EPERM;
  return done;
}

extern "C" int link(const char* oldpath, const char* newpath) {
  ++links;
  if (std::getenv("SHIM_NO_LINK") != nullptr) {
    errno = EPERM;
    return -1;
  }
  if (std::getenv("SHIM_LINK_EIO") != nullptr) {
    errno = EIO;
    return -1;
  }
  take_name(AT_FDCWD, newpath);
  using Fn = int (*)(const char*, const char*);
  static Fn real = next_symbol<Fn>("link");
  return real(oldpath, newpath);
}

// What renameat2 meets before the real call, whether through the C library's wrapper or through
// syscall: the new name taken as SHIM_TAKE_NAME says, and a rename with flags failing as
// SHIM_NO_RENAME_FLAGS says. Returns true, with errno set, when the call is to fail.
static bool renameat2_fails(int newdirfd, const char* newpath, unsigned int flags) {
  take_name(newdirfd, newpath);
  if (flags != 0 &&
      (std::getenv("SHIM_NO_RENAME_FLAGS") != nullptr || std::getenv("SHIM_NFS") != nullptr)) {
    errno = EINVAL;
    return true;
  }
  return false;
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  if (renameat2_fails(newdirfd, newpath, flags)) return -1;
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static Fn real = next_symbol<Fn>("renameat2");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int fstatfs(int fd, struct statfs* buf) {
  using Fn = int (*)(int, struct statfs*);
  static Fn real = next_symbol<Fn>(kFstatfsName);
  const int done = real(fd, buf);
  if (done == 0 && std::getenv("SHIM_SHARED") != nullptr) buf->f_type = 0x65735546;
  const char* type = std::getenv("SHIM_FS_TYPE");
  if (done == 0 && type != nullptr)
    buf->f_type = static_cast<long>(std::strtoul(type, nullptr, 16));
  return done;
}

static ShimSleeps sleeps = {0, 0};
static void (*sleep_hook)(void*) = nullptr;
static void* sleep_hook_arg = nullptr;

ShimSleeps shim_take_sleeps() {
  ShimSleeps taken = sleeps;
  sleeps = {0, 0};
  return taken;
}

void shim_set_sleep_hook(void (*hook)(void*), void* arg) {
  sleep_hook = hook;
  sleep_hook_arg = arg;
}

extern "C" int nanosleep(const struct timespec* pause, struct timespec* rest) {
  ++sleeps.calls;
  sleeps.ns += static_cast<long long>(pause->tv_sec) * 1000000000LL + pause->tv_nsec;
  if (ns_since_rewritten >= 0)
    ns_since_rewritten += static_cast<long long>(pause->tv_sec) * 1000000000LL + pause->tv_nsec;
  if (sleep_hook != nullptr) sleep_hook(sleep_hook_arg);
  if (std::getenv("SHIM_NO_SLEEP") != nullptr) return 0;
  using Fn = int (*)(const struct timespec*, struct timespec*);
  static Fn real = next_symbol<Fn>(kNanosleepName);
  return real(pause, rest);
}

extern "C" int flock(int fd, int operation) {
  static bool found_taken = false, signal_sent = false;
  const char* signal_number = std::getenv("SHIM_SIGNAL_AT_FLOCK");
  if (signal_number != nullptr && found_taken && !signal_sent && (operation & LOCK_EX) != 0) {
    signal_sent = true;
    raise(std::atoi(signal_number));
  }
  if (std::getenv("SHIM_NO_FLOCK") != nullptr) {
    errno = ENOLCK;
    return -1;
  }
  if (std::getenv("SHIM_NFS") != nullptr && (operation & LOCK_EX) != 0) {
    // The client turns an exclusive lock into a byte-range lock for writing.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  using Fn = int (*)(int, int);
  static Fn real = next_symbol<Fn>("flock");
  const int done = real(fd, operation);
  if (done != 0 && errno == EWOULDBLOCK) found_taken = true;
  return done;
}

// A build without the C library's renameat2 makes the system call through syscall. Every
// number passes on with six arguments, as the C library's own syscall takes them.
extern "C" long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long arg[6];
  for (long& a : arg) a = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2 &&
      renameat2_fails(static_cast<int>(arg[2]), reinterpret_cast<const char*>(arg[3]),
                      static_cast<unsigned int>(arg[4])))
    return -1;
  using Fn = long (*)(long, ...);
  static Fn real = next_symbol<Fn>("syscall");
  return real(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
  if (std::getenv("SHIM_NO_MODES") != nullptr) {
    errno = ENOSYS;
    return -1;
  }
  using Fn = int (*)(int, uid_t, gid_t);
  static Fn real = next_symbol<Fn>("fchown");
  return real(fd, owner, group);
}

extern "C" int fchmod(int fd, mode_t mode) {
  if (std::getenv("SHIM_NO_MODES") != nullptr) {
    errno = ENOSYS;
    return -1;
  }
  using Fn = int (*)(int, mode_t);
  static Fn real = next_symbol<Fn>("fchmod");
  return real(fd, mode);
}
