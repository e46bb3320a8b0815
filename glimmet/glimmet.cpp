// SPDX-License-Identifier: MIT
// glimmet: lists the printable text that follows each occurrence of a target string in a file,
// by default the identification marker.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "glimmet_scan.h"

// The program's name text, which begins each of its messages.
static const char pgm_id[] = "glimmet";

// Kept in the program file, unread, so that a scan of the file finds it.
[[gnu::used]] static const char file_id[] = "@(#)glimmet: version 12Dec2007 17:27";

// The build's 64-bit file offsets open a file over 2 GiB on a 32-bit machine as well (O_LARGEFILE).
static_assert(sizeof(off_t) == 8, "the build gives 64-bit file offsets");

// Exit statuses of glimmet.
enum GlimmetStatus {
  GLIMMET_OK = 0,       // the scan reached the end of the input and wrote every line
  GLIMMET_USAGE = 1,    // no input file was named, or the target string is empty
  GLIMMET_NO_FILE = 2,  // the input file does not open for reading
  GLIMMET_IO_ERROR = 3  // reading the input failed, or writing standard output failed
};

// The target when the command line names none.
static const char default_target[] = "@(#)";

// The only buffers of a scan: memory stays the same whatever the size of the file.
static unsigned char block[128 * 1024];
static char lines[64 * 1024];

// Reads from the descriptor at ctx; an interrupted read is tried again.
static long read_fd(void* ctx, unsigned char* buf, size_t len) {
  int fd = *static_cast<int*>(ctx);
  for (;;) {
    ssize_t n = read(fd, buf, len);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

// Writes all of text to the descriptor at ctx, however many writes it takes.
static int write_fd(void* ctx, const char* text, size_t len) {
  int fd = *static_cast<int*>(ctx);
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    text += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

// Writes the line of a failed read to the descriptor at ctx: the error indicator and the byte
// read last, widened with its sign.
static int write_read_error(void* ctx, int err, unsigned char ichar) {
  char text[64];
  int len = std::snprintf(text, sizeof text, "%s: ferror=%d ichar=0x%08x\n", pgm_id, err,
                          static_cast<unsigned>(static_cast<int>(static_cast<signed char>(ichar))));
  return write_fd(ctx, text, static_cast<size_t>(len));
}

// Opens in_file, scans it for target_string, closes it. Returns the exit status.
static int scan_file(const char* in_file, const char* target_string, bool echo) {
  // Close-on-exec: the descriptor belongs to this scan alone, never to a program started later.
  int fd = open(in_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("%s: Cannot open file = %s\n", pgm_id, in_file);
    return GLIMMET_NO_FILE;
  }
  int out = STDOUT_FILENO;
  ScanIo io = {read_fd, &fd,          write_fd, &out,        write_read_error,
               block,   sizeof block, lines,    sizeof lines};
  ScanEnd end = scan_input(target_string, echo, io);
  close(fd);
  if (end == SCAN_WRITE_ERROR) {
    // NOLINTNEXTLINE(cert-err33-c): the status reports the failure where this line cannot
    std::fprintf(stderr, "%s: ERROR: cannot write standard output\n", pgm_id);
  }
  return end == SCAN_END_OF_INPUT ? GLIMMET_OK : GLIMMET_IO_ERROR;
}

int main(int argc, char** argv) {
  char echo_initial = 'F';
  // A write to a pipe that nobody reads fails with EPIPE, so a list cut short that way ends
  // with status 3 and its line on standard error, as every failed write does, not by a signal.
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a signal that does not exist
  std::signal(SIGPIPE, SIG_IGN);
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a mode that does not exist
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // NOLINTNEXTLINE(cert-err33-c): it fails only for a mode that does not exist
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  if (argc < 2) {
    std::printf("%s: usage:  glimmet  input_file  [target_string]  [echo_initial]\n", pgm_id);
    return GLIMMET_USAGE;
  }
  const char* in_file = argv[1];
  const char* target_string = argc >= 3 ? argv[2] : default_target;
  // The echo flag counts only when it is the last of exactly three arguments.
  if (argc == 4) echo_initial = argv[3][0];
  if (target_string[0] == '\0') {
    std::printf("%s: ERROR: the target string is empty; give at least one character\n", pgm_id);
    return GLIMMET_USAGE;
  }
  return scan_file(in_file, target_string, echo_initial != 'F');
}
