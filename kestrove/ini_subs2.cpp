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
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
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
  explicit RemoveOnExit(const char *name) : name_(name) {}
  ~RemoveOnExit() {
    if (name_ != nullptr) unlink(name_);
  }
  RemoveOnExit(const RemoveOnExit &) = delete;
  RemoveOnExit &operator=(const RemoveOnExit &) = delete;
  void keep() { name_ = nullptr; }

 private:
  const char *name_;
};

}  // namespace

// Builds "[section]" into t_section (257 bytes), cut at 256 characters.
static void build_header(char *t_section, const char *section) {
  std::strcpy(t_section, "[");
  safecatn(t_section, section, INI_LINE_MAX, -1);
  safecatn(t_section, "]", INI_LINE_MAX, -1);
}

// Copies text into buffer as the lookup's result: at most buffer_len characters, the rest of
// the first buffer_len bytes cleared, buffer[buffer_len] the terminator.
static int give_back(char *buffer, int buffer_len, const char *text) {
  if (buffer_len < 0) return 0;
  std::strncpy(buffer, text, static_cast<size_t>(buffer_len));
  buffer[buffer_len] = '\0';
  return static_cast<int>(std::strlen(buffer));
}

static bool is_quote(char c) { return c == '\'' || c == '"'; }

// Marks the value of an entry line whose first blank is at ptr: returns its start and writes a
// terminator behind its end. The value may be empty.
static char *take_value(char *ptr) {
  char *ep = ptr + 1;
  char *end = ep + std::strlen(ep);  // the line's own terminator
  if (*ep == '\'' || *ep == '"') {
    ++ep;
    char *last = end;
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

int GetPrivateProfileString(const char *section, const char *entry, const char *def, char *buffer,
                            int buffer_len, const char *file_name) {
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
    if (std::strcmp(ibuf, t_section) == 0) break;
  }
  size_t len = std::strlen(entry);
  for (;;) {
    if (!ReadLine(&src, ibuf, INI_LINE_MAX) || ibuf[0] == '[')
      return give_back(buffer, buffer_len, def);
    if (std::strncmp(ibuf, entry, len) == 0) break;
  }
  char *ptr = std::strchr(ibuf, ' ');
  if (ptr == nullptr) return give_back(buffer, buffer_len, def);
  char *ep = take_value(ptr);
  if (*ep == '\0') return give_back(buffer, buffer_len, def);
  return give_back(buffer, buffer_len, ep);
}
