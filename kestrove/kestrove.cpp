// SPDX-License-Identifier: MIT
// kestrove: carries MS1Freq, MS2Freq, MS1QuadPol and MS2QuadPol from an old parameter file into
// a new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascDate.h"
#include "carry_over.h"
#include "ini_subs2.h"
#include "kestrove_checks.h"
#include "profile_checks.h"

[[gnu::used]] static const char file_id[] = "@(#) kestrove: version 13Mar2009 13:49";

// Exit statuses of kestrove.
enum KestroveStatus {
  KESTROVE_OK = 0,           // the run reached its end line and every revision was written
  KESTROVE_USAGE = 1,        // the number of arguments is not two
  KESTROVE_NO_OLD_FILE = 2,  // the old file does not open for reading
  KESTROVE_NO_NEW_FILE = 3,  // the new file does not open for reading
  KESTROVE_MISSING = 4,      // a setting is missing from the old or the new file
  KESTROVE_NOT_REVISED = 5,  // the run reached its end line, but some revision was not written
  KESTROVE_NO_OUTPUT = 6,    // the run would have ended with 0, but standard output could not be
                             // written, or was closed at the start
  KESTROVE_NO_CLOCK = 7      // the clock gave no date at the start; no file was read or changed
};

// The default of every lookup: finding it in the buffer afterwards means the setting is missing.
static const char kNotFound[] = "NotFound";

// Looks setting s up in file into buffer (kValueSize bytes). Returns false, after printing the
// error line, when the setting is missing.
static bool lookup(const char* file, const Setting& s, char* buffer) {
  GetPrivateProfileString(s.section, s.entry, kNotFound, buffer, kValueMax, file);
  if (std::strcmp(buffer, kNotFound) != 0) return true;
  std::printf("%s: ERROR: |pname|=|%s| parmStr=|%s|\n", pgm_id, s.entry, buffer);
  return false;
}

// Reads the four settings of file in their fixed order, each value text through buffer
// (kValueSize bytes). Returns false at the first setting missing, after its error line; the
// settings after it are not looked up.
static bool read_settings(const char* file, char* buffer, float* ms1freq, float* ms2freq,
                          int* ms1polarity, int* ms2polarity) {
  if (!lookup(file, kSettings[kMs1Freq], buffer)) return false;
  *ms1freq = to_frequency(buffer);
  if (!lookup(file, kSettings[kMs2Freq], buffer)) return false;
  *ms2freq = to_frequency(buffer);
  if (!lookup(file, kSettings[kMs1Polarity], buffer)) return false;
  *ms1polarity = to_polarity(buffer);
  if (!lookup(file, kSettings[kMs2Polarity], buffer)) return false;
  *ms2polarity = to_polarity(buffer);
  return true;
}

// Returns true when file opens for reading as the library opens it, and is a regular file or a
// directory (whose reading then fails); its status goes to st. Closes it again at once.
static bool opens_for_reading(const char* file, struct stat* st) {
  return profile_file_opens(file, st);
}

// Checks that both files open, that the new file can be found again after a rewrite, and that
// the old file is not the new file's temporary file, printing the line of a failed check.
// Returns KESTROVE_OK, or the exit status of the failed check.
static int check_files(const char* old_file, const char* new_file) {
  struct stat old_st, new_st;
  if (!opens_for_reading(old_file, &old_st)) {
    std::printf("%s: Cannot open old file = %s\n", pgm_id, old_file);
    return KESTROVE_NO_OLD_FILE;
  }
  if (!opens_for_reading(new_file, &new_st)) {
    std::printf("%s: Cannot open new file = %s\n", pgm_id, new_file);
    return KESTROVE_NO_NEW_FILE;
  }
  // The change is made in two rewrites, and the second must find the file that the first wrote.
  if (reached_through_open_file(new_file)) {
    std::printf(
        "%s: Cannot use new file = %s: it leads through an open file's link, which keeps "
        "leading to the old bytes once they are replaced\n",
        pgm_id, new_file);
    return KESTROVE_NO_NEW_FILE;
  }
  // The old file is only ever read: an update of the new file would remove the name it has. A
  // directory there stays, and fails as it is read.
  if (!S_ISDIR(old_st.st_mode) && is_temporary_file_of(new_file, old_file, old_st)) {
    std::printf("%s: Cannot use old file = %s: it is the temporary file of new file = %s\n", pgm_id,
                old_file, new_file);
    return KESTROVE_NO_OLD_FILE;
  }
  return KESTROVE_OK;
}

// The run from its identification line to its end line. Returns the exit status.
static int run_carry_over(int argc, char** argv) {
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a mode that does not exist
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a mode that does not exist
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::printf("%s\n", file_id);
  const char* start = ascDate();
  std::printf("%s: Starting at %s.\n", pgm_id, start);
  // Without a date no revision section could be named truly: the run stops before any file.
  if (std::strcmp(start, kNoDate) == 0) {
    std::printf("%s: ERROR: cannot read the clock\n", pgm_id);
    return KESTROVE_NO_CLOCK;
  }
  std::printf("%s: argc=%d, |argv[0]|=|%s|\n", pgm_id, argc,
              argc > 0 && argv[0] != nullptr ? argv[0] : "(none)");
  if (argc != 3) {
    std::printf("%s: usage:  kestrove  old_file_name  new_file_name\n", pgm_id);
    return KESTROVE_USAGE;
  }
  const char* old_file = argv[1];
  const char* new_file = argv[2];
  std::printf("%s: |old_file|=|%s|\n", pgm_id, old_file);
  std::printf("%s: |new_file|=|%s|\n", pgm_id, new_file);
  const int checked = check_files(old_file, new_file);
  if (checked != KESTROVE_OK) return checked;

  char buffer[kValueSize];
  CarryValues v;
  if (!read_settings(old_file, buffer, &v.ms1freq_old, &v.ms2freq_old, &v.ms1polarity_old,
                     &v.ms2polarity_old) ||
      !read_settings(new_file, buffer, &v.ms1freq_new, &v.ms2freq_new, &v.ms1polarity_new,
                     &v.ms2polarity_new))
    return KESTROVE_MISSING;

  bool all_written = decide_revisions(v, new_file, buffer);

  std::printf("%s: Done at %s.\n", pgm_id, ascDate());
  // A revision that could not be written is reported in its lines and in the status, so that a
  // script can tell; the run itself goes on to its end line.
  return all_written ? KESTROVE_OK : KESTROVE_NOT_REVISED;
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file that
// the run opens takes its number: a line printed would otherwise go into a profile file.
// Returns false when one could not be filled; *stdout_closed says whether 1 was closed.
static bool fill_standard_descriptors(bool* stdout_closed) {
  *stdout_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) *stdout_closed = true;
    // The lowest free number is fd itself, as every lower one is open.
    int got = open("/dev/null", O_RDWR);
    if (got != fd) return false;
  }
  return true;
}

// Says on standard error when standard output could not be written, or was closed at the
// start; a run that would have ended with status 0 then ends with its own status.
static int finish_output(int status, bool stdout_closed) {
  if (!stdout_closed && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  // NOLINTNEXTLINE(cert-err33-c): the status reports the failure where this line cannot
  std::fprintf(stderr, "%s: ERROR: cannot write standard output\n", pgm_id);
  return status == KESTROVE_OK ? KESTROVE_NO_OUTPUT : status;
}

int main(int argc, char** argv) {
  bool stdout_closed = false;
  // Without the three descriptors in place the run could not keep its files clean of its
  // lines, so it does nothing.
  if (!fill_standard_descriptors(&stdout_closed)) return finish_output(KESTROVE_OK, true);
  // A write past the file size limit fails with EFBIG and is reported, where the signal would
  // end the run in the middle of a rewrite. A write to a pipe that nobody reads fails with EPIPE:
  // the files are the run's job, so it goes on and reports the failed output at its end.
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a signal that does not exist
  std::signal(SIGXFSZ, SIG_IGN);
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a signal that does not exist
  std::signal(SIGPIPE, SIG_IGN);
  return finish_output(run_carry_over(argc, argv), stdout_closed);
}
