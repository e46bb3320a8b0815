// SPDX-License-Identifier: MIT
// profile-entry: reads, sets and removes any entry of a profile file, and lists its sections
// and entries, through the profile file library.
//
// Standard output carries only what was asked for: a value, names, the help or the version.
// Every other line, the library's own among them, goes to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "entry_scan.h"
#include "ini_subs2.h"
#include "profile_fd.h"

#ifndef PROFILE_ENTRY_VERSION
#define PROFILE_ENTRY_VERSION "unknown"
#endif
// The library names its own version where it has one; it is built with this program.
#ifndef INI_SUBS2_VERSION
#define INI_SUBS2_VERSION PROFILE_ENTRY_VERSION
#endif

[[gnu::used]] static const char file_id[] = "@(#) profile-entry: version " PROFILE_ENTRY_VERSION;

static const char pgm_id[] = "profile-entry";

// Exit statuses of profile-entry.
enum EntryStatus {
  ENTRY_OK = 0,           // found, listed or done
  ENTRY_NOT_FOUND = 1,    // the section or the entry is not there (or the entry has no value)
  ENTRY_REFUSED = 2,      // a wrong command line, or input that would not read back; nothing
                          // was changed
  ENTRY_NOT_UPDATED = 3,  // the update failed: the file is as it was, or still missing
  ENTRY_UNREADABLE = 4,   // the file could not be opened or read
  ENTRY_OTHER_ENTRY = 5,  // the library's prefix rule would change another entry's line, so
                          // nothing was changed
  ENTRY_NO_OUTPUT = 6     // standard output could not be written
};

namespace {

// The data output: the descriptor that standard output was at the start, written through a
// buffer of its own. After a failed write nothing more is written.
struct DataOut {
  int fd = -1;
  int error = 0;  // errno of the first failed write or close; 0 while there is none
  size_t used = 0;
  char buf[8192];
};

DataOut data_out;

void data_flush() {
  size_t done = 0;
  while (data_out.error == 0 && done < data_out.used) {
    ssize_t n = write(data_out.fd, data_out.buf + done, data_out.used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      data_out.error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  data_out.used = 0;
}

void data_put(const char* p, size_t n) {
  if (data_out.fd < 0 && data_out.error == 0) data_out.error = EBADF;
  while (n > 0 && data_out.error == 0) {
    if (data_out.used == sizeof data_out.buf) data_flush();
    size_t room = sizeof data_out.buf - data_out.used;
    size_t take = n < room ? n : room;
    std::memcpy(data_out.buf + data_out.used, p, take);
    data_out.used += take;
    p += take;
    n -= take;
  }
}

// Puts text and a line feed on the data output.
void data_line(const char* text) {
  data_put(text, std::strlen(text));
  data_put("\n", 1);
}

void put_name(const char* name, void*) { data_line(name); }

// Prints one of profile-entry's own lines on standard error: format begins "%s: " for the
// program's name, which comes first among args. Standard error is unbuffered, so each line is
// written out at once.
template <typename... Args>
void say(const char* format, Args... args) {
  // NOLINTNEXTLINE(cert-err33-c): standard error is the last place a line can go
  std::fprintf(stderr, format, args...);
}

const char kUsage[] =
    "%s: usage: profile-entry get FILE SECTION ENTRY | set FILE SECTION ENTRY VALUE | "
    "remove FILE SECTION [ENTRY] | sections FILE | entries FILE SECTION | --help | --version\n";

const char* const kHelp[] = {
    "Usage: profile-entry COMMAND ARGUMENTS",
    "Reads, sets or removes an entry of a profile file, or lists its names.",
    "",
    "  get FILE SECTION ENTRY          print the value of ENTRY in SECTION",
    "  set FILE SECTION ENTRY VALUE    set ENTRY in SECTION to VALUE (FILE is created if missing)",
    "  remove FILE SECTION ENTRY       remove ENTRY from SECTION",
    "  remove FILE SECTION             remove SECTION with all its lines",
    "  sections FILE                   print the section names, one per line",
    "  entries FILE SECTION            print the entry names of SECTION, one per line",
    "  --help                          print this help",
    "  --version                       print the version of profile-entry and of its library",
    "",
    "Exit status: 0 done or found, 1 not found, 2 usage or refused input,",
    "3 update failed (file as it was), 4 file not readable,",
    "5 another entry's line would be changed, 6 standard output not written.",
};

// Refuses text of kind what ("section name", "entry name", "value") where why is not null.
bool refused(const char* what, const char* why) {
  if (why == nullptr) return false;
  say("%s: ERROR: refused %s: %s\n", pgm_id, what, why);
  return true;
}

// Opens file as the library opens it into fd. Returns ENTRY_OK with fd open, ENTRY_OK with fd
// closed for a missing file where missing_ok, else the status of the line it printed.
int open_file(const char* file, bool missing_ok, Fd* fd) {
  struct stat st;
  int err = 0;
  const Outcome got = open_profile_file(file, fd, &st, &err);
  if (got == OUT_NOT_REGULAR) {
    say("%s: ERROR: refused file = %s: it is not a regular file\n", pgm_id, file);
    return ENTRY_REFUSED;
  }
  if (got != OUT_DONE) {
    if (err == ENOENT && missing_ok) return ENTRY_OK;
    say("%s: ERROR: cannot read file = %s: %s\n", pgm_id, file, std::strerror(err));
    return ENTRY_UNREADABLE;
  }
  if (S_ISDIR(st.st_mode)) {
    fd->reset(-1);
    say("%s: ERROR: refused file = %s: it is a directory\n", pgm_id, file);
    return ENTRY_REFUSED;
  }
  return ENTRY_OK;
}

// Whether the section's or the entry's name is refused; the first refusal is said.
bool names_refused(const char* section, const char* entry) {
  return refused("section name", section_refusal(section)) ||
         refused("entry name", entry_refusal(entry));
}

int read_failed(const char* file, int err) {
  say("%s: ERROR: cannot read file = %s: %s\n", pgm_id, file, std::strerror(err));
  return ENTRY_UNREADABLE;
}

int section_missing(const char* file, const char* section) {
  say("%s: section = %s not found in file = %s\n", pgm_id, section, file);
  return ENTRY_NOT_FOUND;
}

int entry_missing(const char* file, const char* section, const char* entry) {
  say("%s: entry = %s not found in section = %s of file = %s\n", pgm_id, entry, section, file);
  return ENTRY_NOT_FOUND;
}

// Reads file for entry of section into f, where both names passed their checks. Returns
// ENTRY_OK, or the status of the line printed.
int find(const char* file, const char* section, const char* entry, bool missing_ok, EntryFind* f) {
  Fd fd;
  int status = open_file(file, missing_ok, &fd);
  f->section_found = false;
  f->taken = false;
  if (status != ENTRY_OK || fd.get() < 0) return status;
  find_entry(fd.get(), section, entry, f);
  if (f->read_error != 0) return read_failed(file, f->read_error);
  return ENTRY_OK;
}

// The update changes the first line of the section that begins with the name; where that line
// is another entry's, nothing is changed.
int other_entry_first(const char* file, const char* section, const char* entry,
                      const EntryFind& f) {
  if (!f.taken || f.taken_exact) return ENTRY_OK;
  say("%s: ERROR: file = %s not changed: an update of entry = %s in section = %s would change "
      "the line |%s|, which belongs to another entry\n",
      pgm_id, file, entry, section, f.taken_line.text);
  return ENTRY_OTHER_ENTRY;
}

int update(const char* file, const char* section, const char* entry, const char* value) {
  if (WritePrivateProfileString(section, entry, value, file) == 1) return ENTRY_OK;
  say("%s: ERROR: file = %s not changed\n", pgm_id, file);
  return ENTRY_NOT_UPDATED;
}

int cmd_get(const char* file, const char* section, const char* entry) {
  if (names_refused(section, entry)) return ENTRY_REFUSED;
  EntryFind f;
  int status = find(file, section, entry, false, &f);
  if (status != ENTRY_OK) return status;
  if (!f.section_found) return section_missing(file, section);
  if (!f.exact) return entry_missing(file, section, entry);
  if (!f.has_value) {
    say("%s: entry = %s in section = %s of file = %s has no value\n", pgm_id, entry, section, file);
    return ENTRY_NOT_FOUND;
  }
  data_line(f.value);
  return ENTRY_OK;
}

int cmd_set(const char* file, const char* section, const char* entry, const char* value) {
  if (names_refused(section, entry) || refused("value", value_refusal(entry, value)))
    return ENTRY_REFUSED;
  EntryFind f;
  int status = find(file, section, entry, true, &f);
  if (status == ENTRY_OK) status = other_entry_first(file, section, entry, f);
  if (status != ENTRY_OK) return status;
  return update(file, section, entry, value);
}

int cmd_remove_entry(const char* file, const char* section, const char* entry) {
  if (names_refused(section, entry)) return ENTRY_REFUSED;
  EntryFind f;
  int status = find(file, section, entry, false, &f);
  if (status != ENTRY_OK) return status;
  if (!f.section_found) return section_missing(file, section);
  if (!f.taken) return entry_missing(file, section, entry);
  status = other_entry_first(file, section, entry, f);
  if (status != ENTRY_OK) return status;
  return update(file, section, entry, nullptr);
}

int cmd_remove_section(const char* file, const char* section) {
  if (refused("section name", section_refusal(section))) return ENTRY_REFUSED;
  Fd fd;
  int status = open_file(file, false, &fd);
  if (status != ENTRY_OK) return status;
  bool found = false;
  int err = list_entries(fd.get(), section, &found, nullptr, nullptr);
  fd.reset(-1);
  if (err != 0) return read_failed(file, err);
  if (!found) return section_missing(file, section);
  return update(file, section, nullptr, nullptr);
}

int cmd_sections(const char* file) {
  Fd fd;
  int status = open_file(file, false, &fd);
  if (status != ENTRY_OK) return status;
  int err = list_sections(fd.get(), put_name, nullptr);
  if (err != 0) return read_failed(file, err);
  return ENTRY_OK;
}

int cmd_entries(const char* file, const char* section) {
  if (refused("section name", section_refusal(section))) return ENTRY_REFUSED;
  Fd fd;
  int status = open_file(file, false, &fd);
  if (status != ENTRY_OK) return status;
  bool found = false;
  int err = list_entries(fd.get(), section, &found, put_name, nullptr);
  if (err != 0) return read_failed(file, err);
  if (!found) return section_missing(file, section);
  return ENTRY_OK;
}

// Runs the command of the command line. Returns the exit status.
int run(int argc, char** argv) {
  const char* cmd = argc > 1 ? argv[1] : "";
  int n = argc - 2;  // the command's own arguments
  if (std::strcmp(cmd, "--help") == 0 && n == 0) {
    for (const char* line : kHelp) data_line(line);
    return ENTRY_OK;
  }
  if (std::strcmp(cmd, "--version") == 0 && n == 0) {
    data_line("profile-entry " PROFILE_ENTRY_VERSION " (ini_subs2 " INI_SUBS2_VERSION ")");
    return ENTRY_OK;
  }
  char** a = argv + 2;
  if (std::strcmp(cmd, "get") == 0 && n == 3) return cmd_get(a[0], a[1], a[2]);
  if (std::strcmp(cmd, "set") == 0 && n == 4) return cmd_set(a[0], a[1], a[2], a[3]);
  if (std::strcmp(cmd, "remove") == 0 && n == 3) return cmd_remove_entry(a[0], a[1], a[2]);
  if (std::strcmp(cmd, "remove") == 0 && n == 2) return cmd_remove_section(a[0], a[1]);
  if (std::strcmp(cmd, "sections") == 0 && n == 1) return cmd_sections(a[0]);
  if (std::strcmp(cmd, "entries") == 0 && n == 2) return cmd_entries(a[0], a[1]);
  say(kUsage, pgm_id);
  return ENTRY_REFUSED;
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file that
// the run opens takes its number. Returns false when one could not be filled; *stdout_closed
// says whether 1 was closed.
bool fill_standard_descriptors(bool* stdout_closed) {
  *stdout_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) *stdout_closed = true;
    // The lowest free number is fd itself, as every lower one is open.
    if (open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

// Writes out the data, closes its descriptor, and says on standard error when that failed; a
// run that would have ended with status 0 then ends with its own status.
int finish_output(int status) {
  if (data_out.used > 0) data_flush();
  if (data_out.fd >= 0 && close(data_out.fd) != 0 && data_out.error == 0) data_out.error = errno;
  data_out.fd = -1;
  if (data_out.error == 0) return status;
  say("%s: ERROR: cannot write standard output: %s\n", pgm_id, std::strerror(data_out.error));
  return status == ENTRY_OK ? ENTRY_NO_OUTPUT : status;
}

}  // namespace

int main(int argc, char** argv) {
  bool stdout_closed = false;
  if (!fill_standard_descriptors(&stdout_closed)) return ENTRY_NO_OUTPUT;
  // As in kestrove: a write past the file size limit fails and is reported rather than ending
  // the run in the middle of an update, and a reader that went away fails the data's write.
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a signal that does not exist
  std::signal(SIGXFSZ, SIG_IGN);
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a signal that does not exist
  std::signal(SIGPIPE, SIG_IGN);
  // The data keeps standard output's first descriptor; descriptor 1, on which the library
  // prints its lines, becomes standard error.
  data_out.fd = stdout_closed ? -1 : fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return ENTRY_NO_OUTPUT;
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a mode that does not exist
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a mode that does not exist
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return finish_output(run(argc, argv));
}
