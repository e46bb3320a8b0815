// SPDX-License-Identifier: MIT
#include "ini_subs2.h"

#include <fcntl.h>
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

static const char kTempSuffix[] = ".iniTEMP";

namespace {

// A file descriptor that is closed on every path out of the scope that owns it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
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

}  // namespace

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
      std::printf("%s: |ibuf| = |%s|\r\n", "GPPS", ibuf);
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

// Copies the profile file from src to dst with its one change. Lines are matched by their text
// as the line reader delivers it, exactly as the lookup matches them, and every line reaches dst
// whole. Where the reader reports the end of the file early (a byte 0xFF, a last line without a
// line feed) the change is made there, and the bytes from that point on follow it unchanged.
// Returns 0, or the errno of a read error.
static int rewrite(LineSource* src, LineSink* dst, const char* t_section, const char* entry,
                   const char* v_string) {
  LineHead h;
  size_t len = entry != nullptr ? std::strlen(entry) : 0;
  for (;;) {
    if (!line_next(src, &h, INI_LINE_MAX)) {
      // The section is not in the file: append it.
      if (entry != nullptr) {
        sink_put(dst, "\n", 1);
        sink_puts(dst, t_section);
        sink_put(dst, "\n", 1);
        if (v_string != nullptr) put_entry(dst, entry, v_string);
      }
      goto tail;
    }
    if (h.text[0] == '[' && std::strcmp(h.text, t_section) == 0) break;
    line_copy(src, &h, dst);
  }
  if (entry == nullptr) {
    // Section removal: the header line and every line up to the next "[" line go.
    line_skip(src, &h);
    for (;;) {
      if (!line_next(src, &h, INI_LINE_MAX)) goto tail;
      if (h.text[0] == '[') break;
      line_skip(src, &h);
    }
    line_copy(src, &h, dst);
  } else {
    line_copy(src, &h, dst);
    for (;;) {
      if (!line_next(src, &h, INI_LINE_MAX)) {
        if (v_string != nullptr) put_entry(dst, entry, v_string);
        goto tail;
      }
      bool next_section = h.text[0] == '[';
      if (next_section || std::strncmp(h.text, entry, len) == 0) {
        if (v_string != nullptr) put_entry(dst, entry, v_string);
        if (next_section) {
          line_copy(src, &h, dst);
        } else {
          line_skip(src, &h);
        }
        break;
      }
      line_copy(src, &h, dst);
    }
  }
  // The rest of the file passes unchanged.
  h.text_len = 0;
  h.how = LINE_EOF;
tail:
  if (h.how == LINE_ERROR) return src->error;
  copy_to_end(src, &h, dst);
  return src->error;
}

// Syncs the directory that holds path, so that a rename in it is durable. Returns 0 or errno.
static int sync_directory(const char* path) {
  char dir[PATH_MAX];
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
  Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // Some file systems cannot sync a directory; there the rename is as durable as it gets.
  if (fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return fd.close_checked();
}

// Prints the error line "WPPS: ERROR: <what> = <name>: <reason>" and returns 0.
static int fail(const char* what, const char* name, int err) {
  std::printf("%s: ERROR: %s = %s: %s\r\n", "WPPS", what, name, std::strerror(err));
  return 0;
}

// Makes the replacement of file_name durable. Returns 1, or 0 after the error line.
static int make_durable(const char* file_name) {
  int err = sync_directory(file_name);
  return err == 0 ? 1 : fail("cannot sync directory of file", file_name, err);
}

// Writes out, syncs and closes a file written through w. Returns 0 or the first errno.
static int finish_file(LineSink* w, Fd* fd) {
  int err = sink_flush(w);
  if (err == 0 && fsync(fd->get()) != 0) err = errno;
  int close_err = fd->close_checked();
  return err != 0 ? err : close_err;
}

// The creation path: file_name does not exist; it is made with the header line and, when a
// value is given, the entry line.
static int create_profile(const char* t_section, const char* entry, const char* v_string,
                          const char* file_name) {
  std::printf("%s: WARNING: creating file = %s\r\n", "WPPS", file_name);
  // Exclusive creation: a file that has appeared since the open for reading is never emptied.
  Fd fd(open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    std::printf("%s: ERROR: cannot open file = %s\r\n", "WPPS", file_name);
    return 0;
  }
  RemoveOnExit partial(file_name);
  LineSink w;
  sink_init(&w, fd.get());
  sink_puts(&w, t_section);
  sink_put(&w, "\n", 1);
  if (entry != nullptr && v_string != nullptr) put_entry(&w, entry, v_string);
  int err = finish_file(&w, &fd);
  if (err != 0) return fail("cannot write file", file_name, err);
  partial.keep();
  return make_durable(file_name);
}

int WritePrivateProfileString(const char* section, const char* entry, const char* v_string,
                              const char* file_name) {
  char t_section[INI_LINE_MAX + 1];
  build_header(t_section, section);

  // A symbolic link is followed: the file it points to is rewritten, and the link stays.
  char target[PATH_MAX];
  struct stat lst;
  if (lstat(file_name, &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(file_name, target) != nullptr)
    file_name = target;

  // The temporary file's name is always the whole name followed by the whole suffix; a name
  // that leaves no room for it, in the path or in its last component, is refused.
  char tmp_name[PATH_MAX];
  const char* slash = std::strrchr(file_name, '/');
  size_t base_len = std::strlen(slash != nullptr ? slash + 1 : file_name);
  if (std::strlen(file_name) + sizeof kTempSuffix > sizeof tmp_name ||
      base_len + sizeof kTempSuffix - 1 > NAME_MAX)
    return fail("file name too long", file_name, ENAMETOOLONG);
  std::strcpy(tmp_name, file_name);
  std::strcat(tmp_name, kTempSuffix);

  Fd rfd(open(file_name, O_RDONLY | O_CLOEXEC));
  if (rfd.get() < 0) {
    if (errno == ENOENT) return create_profile(t_section, entry, v_string, file_name);
    return fail("cannot read file", file_name, errno);
  }
  struct stat st;
  if (fstat(rfd.get(), &st) != 0) return fail("cannot read file", file_name, errno);

  // Whatever stands at the temporary name is a leftover: a file or a link is removed (never a
  // directory), and the temporary file is created anew, never opened through something there.
  unlink(tmp_name);
  Fd wfd(open(tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (wfd.get() < 0) {
    std::printf("%s: ERROR: cannot open file = %s\r\n", "WPPS", tmp_name);
    return 0;
  }
  RemoveOnExit temporary(tmp_name);
  // The owner first: changing it may clear the set-user and set-group bits that fchmod sets.
  if (fchown(wfd.get(), st.st_uid, st.st_gid) != 0) {
    // Only a privileged process may give a file away; the bits below still apply.
  }
  if (fchmod(wfd.get(), st.st_mode & 07777) != 0) return fail("cannot write file", tmp_name, errno);

  LineSource src;
  source_init(&src, rfd.get());
  LineSink w;
  sink_init(&w, wfd.get());
  int err = rewrite(&src, &w, t_section, entry, v_string);
  if (err != 0) return fail("cannot read file", file_name, err);
  err = finish_file(&w, &wfd);
  if (err != 0) return fail("cannot write file", tmp_name, err);
  if (rename(tmp_name, file_name) != 0) return fail("cannot replace file", file_name, errno);
  temporary.keep();
  return make_durable(file_name);
}
