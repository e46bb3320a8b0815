// SPDX-License-Identifier: MIT
#include "ini_subs2.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ini_subs2_lines.h"
#include "safecatn.h"

// Carried in the program file for the marker scanner; no code reads it.
[[gnu::used]] static const char ini_subs_file_id[] = "@(#) ini_subs2 version 13Mar2009 15:36";

// The tags that begin the lines of the lookup and of the update.
static const char kLookupTag[] = "GPPS";
static const char kUpdateTag[] = "WPPS";

static const char kTempSuffix[] = ".iniTEMP";

namespace {

// A file descriptor that is closed on every path out of the scope that owns it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Closes now and returns 0, or the errno of a failed close.
  int close_checked() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A file name that is unlinked when the scope ends, unless kept.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(const char* name) : name_(name) {}
  ~RemoveOnExit() {
    if (name_ != nullptr) unlink(name_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void keep() { name_ = nullptr; }

 private:
  const char* name_;
};

// The one change that an update makes.
struct Change {
  char header[INI_LINE_MAX + 1];  // "[section]", cut at 256 characters
  const char* entry;              // null: the section is removed
  const char* value;              // null: the entry is removed
};

// The names that an update works with.
struct UpdateNames {
  const char* file;       // the profile file: the name given, or target
  char target[PATH_MAX];  // the file that a symbolic link given as the name points to
  char tmp[PATH_MAX];     // the temporary file: file followed by the suffix
};

// A profile file being created: open without a name, or under a name of its own, which is
// removed when the object goes unless it was given away.
struct NewFile {
  Fd fd{-1};
  char name[PATH_MAX] = "";
  ~NewFile() {
    if (name[0] != '\0') unlink(name);
  }
};

// What create_profile returns when another process created the file first.
const int kNameTaken = 2;

}  // namespace

// Prints the lookup's line for a section that is not in the file: "GPPS: |ibuf| = |<line>|".
static void lookup_line(const char* ibuf) {
  std::printf("%s: |ibuf| = |%s|\r\n", kLookupTag, ibuf);
}

// Prints a line of the update, "WPPS: <level>: <what> = <name>", followed by ": <reason>" when
// err is not 0. Every line of the update is printed here.
static void update_line(const char* level, const char* what, const char* name, int err) {
  if (err != 0) {
    std::printf("%s: %s: %s = %s: %s\r\n", kUpdateTag, level, what, name, std::strerror(err));
  } else {
    std::printf("%s: %s: %s = %s\r\n", kUpdateTag, level, what, name);
  }
}

// Prints the update's error line and returns 0, the update's result for a failure.
static int fail(const char* what, const char* name, int err) {
  update_line("ERROR", what, name, err);
  return 0;
}

// Builds "[section]" into t_section (257 bytes), cut at 256 characters.
static void build_header(char* t_section, const char* section) {
  std::strcpy(t_section, "[");
  safecatn(t_section, section, INI_LINE_MAX, -1);
  safecatn(t_section, "]", INI_LINE_MAX, -1);
}

// Copies text into buffer as the lookup's result: at most buffer_len characters, the rest of
// the first buffer_len bytes cleared, buffer[buffer_len] the terminator.
static int give_back(char* buffer, int buffer_len, const char* text) {
  if (buffer_len < 0) return 0;
  std::strncpy(buffer, text, static_cast<size_t>(buffer_len));
  buffer[buffer_len] = '\0';
  return static_cast<int>(std::strlen(buffer));
}

static bool is_quote(char c) { return c == '\'' || c == '"'; }

// Marks the value of an entry line whose first blank is at ptr: returns its start and writes a
// terminator behind its end. The value may be empty.
static char* take_value(char* ptr) {
  char* ep = ptr + 1;
  char* end = ep + std::strlen(ep);  // the line's own terminator
  if (*ep == '\'' || *ep == '"') {
    ++ep;
    char* last = end;
    while (last > ep && last[-1] == ' ') --last;
    // last - 1 is the last non-blank byte; it closes the value when it lies behind the opening
    // quote and is a quote of either kind.
    if (last > ep && is_quote(last[-1])) last[-1] = '\0';
    return ep;
  }
  while (*ep == ' ') ++ep;
  while (end > ep && end[-1] == ' ') --end;
  *end = '\0';
  return ep;
}

// A lookup takes no lock: an update replaces the file by a rename, so a lookup reads the old
// file or the new one, each whole.
int GetPrivateProfileString(const char* section, const char* entry, const char* def, char* buffer,
                            int buffer_len, const char* file_name) {
  if (section == nullptr || entry == nullptr) return give_back(buffer, buffer_len, def);
  Fd fd(open(file_name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return give_back(buffer, buffer_len, def);
  char t_section[INI_LINE_MAX + 1];
  build_header(t_section, section);
  char ibuf[INI_LINE_MAX + 1] = "";
  LineSource src;
  source_init(&src, fd.get());
  // A byte 0x00 in a line ends its text for every comparison and for the value, so the lines
  // are compared as terminated texts.
  for (;;) {
    if (!ReadLine(&src, ibuf, INI_LINE_MAX)) {
      lookup_line(ibuf);
      return give_back(buffer, buffer_len, def);
    }
    if (ibuf[0] == '[' && std::strcmp(ibuf, t_section) == 0) break;
  }
  size_t len = std::strlen(entry);
  for (;;) {
    if (!ReadLine(&src, ibuf, INI_LINE_MAX) || ibuf[0] == '[')
      return give_back(buffer, buffer_len, def);
    if (std::strncmp(ibuf, entry, len) == 0) break;
  }
  char* ptr = std::strchr(ibuf, ' ');
  if (ptr == nullptr) return give_back(buffer, buffer_len, def);
  char* ep = take_value(ptr);
  if (*ep == '\0') return give_back(buffer, buffer_len, def);
  return give_back(buffer, buffer_len, ep);
}

// Writes the entry line: the name, two blanks, the value.
static void put_entry(LineSink* w, const char* entry, const char* v_string) {
  sink_puts(w, entry);
  sink_put(w, "  ", 2);
  sink_puts(w, v_string);
  sink_put(w, "\n", 1);
}

// Writes the section's header line and, when an entry and a value are given, the entry line.
static void put_section(LineSink* w, const Change& c) {
  sink_puts(w, c.header);
  sink_put(w, "\n", 1);
  if (c.entry != nullptr && c.value != nullptr) put_entry(w, c.entry, c.value);
}

// Copies the lines ahead of the section's header line. Returns true at the header line, which
// h then holds; false when no line is left (h says why).
static bool copy_to_section(LineSource* src, LineSink* dst, LineHead* h, const char* header) {
  while (line_next(src, h, INI_LINE_MAX)) {
    if (h->text[0] == '[' && std::strcmp(h->text, header) == 0) return true;
    line_copy(src, h, dst);
  }
  return false;
}

// Drops the section whose header line h holds: every line up to the next line that begins with
// "[", which is copied. Returns true when that line came, false when no line is left.
static bool drop_section(LineSource* src, LineSink* dst, LineHead* h) {
  line_skip(src, h);
  while (line_next(src, h, INI_LINE_MAX)) {
    if (h->text[0] == '[') {
      line_copy(src, h, dst);
      return true;
    }
    line_skip(src, h);
  }
  return false;
}

// Sets or removes the entry in the section whose header line h holds. The first line of the
// section that begins with the entry's name goes; a new entry line takes its place, or where
// there is none, the place before the next line that begins with "[", or the end. Returns true
// when a line after the change came, false when no line is left.
static bool change_entry(LineSource* src, LineSink* dst, LineHead* h, const Change& c) {
  size_t len = std::strlen(c.entry);
  line_copy(src, h, dst);
  while (line_next(src, h, INI_LINE_MAX)) {
    bool next_section = h->text[0] == '[';
    if (next_section || std::strncmp(h->text, c.entry, len) == 0) {
      if (c.value != nullptr) put_entry(dst, c.entry, c.value);
      if (next_section) {
        line_copy(src, h, dst);
      } else {
        line_skip(src, h);
      }
      return true;
    }
    line_copy(src, h, dst);
  }
  if (c.value != nullptr) put_entry(dst, c.entry, c.value);
  return false;
}

// Copies the profile file from src to dst with its one change. Lines are matched by their text
// as the line reader delivers it, exactly as the lookup matches them, and every line reaches dst
// whole. Where the reader reports the end of the file early (a byte 0xFF, a last line without a
// line feed) the change is made there, and the bytes from that point on follow it unchanged.
// Returns 0, or the errno of a read error.
static int rewrite(LineSource* src, LineSink* dst, const Change& c) {
  LineHead h;
  bool line_after_change;
  if (!copy_to_section(src, dst, &h, c.header)) {
    // The section is not in the file: it is appended, unless it was to be removed.
    if (c.entry != nullptr) {
      sink_put(dst, "\n", 1);
      put_section(dst, c);
    }
    line_after_change = false;
  } else if (c.entry == nullptr) {
    line_after_change = drop_section(src, dst, &h);
  } else {
    line_after_change = change_entry(src, dst, &h, c);
  }
  // The rest of the file passes unchanged; after the last line, so do the bytes of a line that
  // the reader did not deliver.
  if (line_after_change) {
    copy_rest(src, dst);
  } else {
    copy_to_end(src, &h, dst);
  }
  return src->error;
}

// Writes into dir (PATH_MAX bytes) the directory part of path, which is shorter than PATH_MAX.
static void directory_of(const char* path, char* dir) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == path) {
    std::strcpy(dir, "/");
  } else {
    size_t n = static_cast<size_t>(slash - path);
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
}

// Syncs the directory that holds path, so that a rename in it is durable. Returns 0 or errno.
static int sync_directory(const char* path) {
  char dir[PATH_MAX];
  directory_of(path, dir);
  Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // Some file systems cannot sync a directory; there the rename is as durable as it gets.
  if (fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return fd.close_checked();
}

// Makes the replacement of file_name durable. Returns 1, or 0 after the error line.
static int make_durable(const char* file_name) {
  int err = sync_directory(file_name);
  return err == 0 ? 1 : fail("cannot sync directory of file", file_name, err);
}

// Writes out and syncs a file written through w. Returns 0 or the first errno.
static int sync_file(LineSink* w, int fd) {
  int err = sink_flush(w);
  if (err == 0 && fsync(fd) != 0) err = errno;
  return err;
}

// Writes out, syncs and closes a file written through w. Returns 0 or the first errno.
static int finish_file(LineSink* w, Fd* fd) {
  int err = sync_file(w, fd->get());
  int close_err = fd->close_checked();
  return err != 0 ? err : close_err;
}

// Fills names for file_name: a symbolic link is followed, so that the file it points to is
// rewritten and the link stays. Returns 1, or 0 after the error line when the temporary file's
// name would not fit.
static int resolve_names(const char* file_name, UpdateNames* names) {
  names->file = file_name;
  struct stat lst;
  if (lstat(file_name, &lst) == 0 && S_ISLNK(lst.st_mode) &&
      realpath(file_name, names->target) != nullptr)
    names->file = names->target;
  // The temporary file's name is always the whole name followed by the whole suffix; a name
  // that leaves no room for it, in the path or in its last component, is refused.
  const char* slash = std::strrchr(names->file, '/');
  size_t base_len = std::strlen(slash != nullptr ? slash + 1 : names->file);
  if (std::strlen(names->file) + sizeof kTempSuffix > sizeof names->tmp ||
      base_len + sizeof kTempSuffix - 1 > NAME_MAX)
    return fail("file name too long", names->file, ENAMETOOLONG);
  std::strcpy(names->tmp, names->file);
  std::strcat(names->tmp, kTempSuffix);
  return 1;
}

// Takes the exclusive lock on fd, waiting while another process holds it. Returns false where
// the file system refuses the lock.
static bool lock_file(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Opens file for reading and locks it, so that one update of a file runs at a time. The lock is
// on the file that was opened; when the name has meanwhile been given to another file (by the
// update that held the lock), that file is opened and locked instead. Where the file system
// refuses the lock, the file is used as a single writer would. Returns 0, with the file in fd
// and its status in st, or the errno of the open.
static int open_locked(const char* file, Fd* fd, struct stat* st) {
  for (;;) {
    fd->reset(-1);
    int raw = open(file, O_RDONLY | O_CLOEXEC);
    if (raw < 0) return errno;
    fd->reset(raw);
    bool locked = lock_file(raw);
    if (fstat(raw, st) != 0) return errno;
    struct stat now;
    if (!locked || (stat(file, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino))
      return 0;
  }
}

// Opens the new file under file's name followed by ".i" and six characters of this process's
// own, as long as the temporary file's name. Returns 0 or errno.
static int open_named_new_file(const char* file, NewFile* nf) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  size_t len = std::strlen(file);
  // A process number takes at most 22 bits; with 10 bits of attempts the 32 bits fit the six
  // characters (62^6 > 2^35), so no two live processes try the same name.
  unsigned long long base = static_cast<unsigned long long>(getpid()) << 10;
  for (unsigned attempt = 0; attempt < 1024; ++attempt) {
    char name[PATH_MAX];
    std::memcpy(name, file, len);
    char* p = name + len;
    *p++ = '.';
    *p++ = 'i';
    for (unsigned long long v = base + attempt, i = 0; i < 6; ++i, v /= 62) *p++ = kChars[v % 62];
    *p = '\0';
    int raw = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw >= 0) {
      nf->fd.reset(raw);
      std::strcpy(nf->name, name);
      return 0;
    }
    // A name taken is the leftover of a dead process of the same number: the next one is tried.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Opens the new file in the directory of file: a file without a name where the system can make
// one (it gets its name by a link through /proc), else a file under a name of its own.
// Returns 0 or errno.
static int open_new_file(const char* file, NewFile* nf) {
  if (access("/proc/self/fd", X_OK) == 0) {
    char dir[PATH_MAX];
    directory_of(file, dir);
    int raw = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (raw >= 0) {
      nf->fd.reset(raw);
      return 0;
    }
    // The file system, or the kernel, cannot make a file without a name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  return open_named_new_file(file, nf);
}

// Gives the new file the name file, never replacing a file that stands there. Returns 0, EEXIST
// when the name is taken, or another errno.
static int place_new_file(NewFile* nf, const char* file) {
  if (nf->name[0] == '\0') {
    char fd_path[32];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", nf->fd.get());
    return linkat(AT_FDCWD, fd_path, AT_FDCWD, file, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (link(nf->name, file) == 0) return 0;  // the file's own name goes with nf
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // A file system without hard links: a rename that never replaces does the same.
  if (renameat2(AT_FDCWD, nf->name, AT_FDCWD, file, RENAME_NOREPLACE) != 0) return errno;
  nf->name[0] = '\0';
  return 0;
}

// The creation path: file does not exist. The new file is written and synced whole, then given
// the name, so that no update reads it half written. Returns 1, 0 after the error line, or
// kNameTaken when another process created the file meanwhile.
static int create_profile(const char* file, const Change& c) {
  update_line("WARNING", "creating file", file, 0);
  NewFile nf;
  if (open_new_file(file, &nf) != 0) return fail("cannot open file", file, 0);
  LineSink w;
  sink_init(&w, nf.fd.get());
  put_section(&w, c);
  int err = sync_file(&w, nf.fd.get());
  if (err != 0) return fail("cannot write file", file, err);
  err = place_new_file(&nf, file);
  if (err == EEXIST) {
    struct stat st;
    // A symbolic link that points nowhere is never replaced, and never leads to a file.
    if (stat(file, &st) != 0 && errno == ENOENT) return fail("cannot open file", file, 0);
    return kNameTaken;
  }
  if (err != 0) return fail("cannot open file", file, 0);
  err = nf.fd.close_checked();
  if (err != 0) return fail("cannot write file", file, err);
  return make_durable(file);
}

// Gives the temporary file the profile file's owner and group where the process may set them,
// and its permission bits. Returns 0 or the errno of the bits.
static int keep_owner_and_mode(int fd, const struct stat& st) {
  // The owner first: changing it may clear the set-user and set-group bits that fchmod sets.
  // A process that may not give a file away may still set a group that it is a member of.
  if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // Neither: the file is the updater's, with the bits below.
  }
  return fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
}

// Creates the temporary file afresh and gives it the owner, group and bits of the profile file
// (status st). Returns 1 with the file open in fd, or 0 after the error line, nothing left at its
// name.
static int create_temp(const char* tmp, const struct stat& st, Fd* fd) {
  // Only the holder of the lock uses the temporary name, so whatever stands there is a leftover
  // of an update that died: a file or a link is removed (never a directory), and the temporary
  // file is created anew, never opened through something there.
  unlink(tmp);
  fd->reset(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd->get() < 0) return fail("cannot open file", tmp, 0);
  int err = keep_owner_and_mode(fd->get(), st);
  if (err == 0) return 1;
  unlink(tmp);
  return fail("cannot write file", tmp, err);
}

// Puts the temporary file, written whole, in the profile file's place in one step, and makes
// that durable. Returns 1, or 0 after the error line; a temporary file that did not take the
// place is removed.
static int replace_profile(const UpdateNames& names) {
  if (rename(names.tmp, names.file) != 0) {
    int err = errno;
    unlink(names.tmp);
    return fail("cannot replace file", names.file, err);
  }
  return make_durable(names.file);
}

// Rewrites the locked profile file, open in rfd with the status st, through the temporary file,
// which then replaces it. Returns 1, or 0 after the error line.
static int rewrite_profile(const UpdateNames& names, int rfd, const struct stat& st,
                           const Change& c) {
  Fd wfd(-1);
  if (!create_temp(names.tmp, st, &wfd)) return 0;
  RemoveOnExit temporary(names.tmp);
  LineSource src;
  source_init(&src, rfd);
  LineSink w;
  sink_init(&w, wfd.get());
  int err = rewrite(&src, &w, c);
  if (err != 0) return fail("cannot read file", names.file, err);
  err = finish_file(&w, &wfd);
  if (err != 0) return fail("cannot write file", names.tmp, err);
  temporary.keep();
  return replace_profile(names);
}

int WritePrivateProfileString(const char* section, const char* entry, const char* v_string,
                              const char* file_name) {
  Change change;
  build_header(change.header, section);
  change.entry = entry;
  change.value = v_string;
  for (;;) {
    UpdateNames names;
    if (!resolve_names(file_name, &names)) return 0;
    // The lock is held until the file is replaced and the call returns.
    Fd rfd(-1);
    struct stat st;
    int err = open_locked(names.file, &rfd, &st);
    if (err == 0) return rewrite_profile(names, rfd.get(), st, change);
    if (err != ENOENT) return fail("cannot read file", names.file, err);
    int made = create_profile(names.file, change);
    if (made != kNameTaken) return made;
    // Another process created the file first: this call updates that file.
  }
}
