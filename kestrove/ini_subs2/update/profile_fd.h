// SPDX-License-Identifier: MIT
// A descriptor that is closed on every path, and the one way in which the profile file library
// and kestrove open a profile file.
#ifndef KESTROVE_PROFILE_FD_H
#define KESTROVE_PROFILE_FD_H

#include <sys/stat.h>

#include "outcome.h"

// A file descriptor that is closed on every path out of the scope that owns it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd);
  // Closes now. Returns 0, or the errno of a failed close.
  int close_checked();
  // Gives the descriptor up to the caller, who closes it, and holds none.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// How often one attempt of an update opens anew a file that the server calls stale (ESTALE),
// in all: a client may still hold the file that another client's rename replaced, and finds the
// new one at its next lookup. Every loop of the attempt that meets a stale file, its first open,
// its open in the turn and its reading included, however they nest, takes from one StaleRetries.
constexpr int kStaleRetries = 3;

// The retries for stale files left to one attempt of an update, or to one open of a profile file
// outside an update.
class StaleRetries {
 public:
  // Takes one retry. Returns false, and takes none, once all kStaleRetries are spent.
  bool take() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  int left_ = kStaleRetries;
};

// Opens file_name for reading as the kernel finds it: links are followed by the kernel alone,
// under its protections, so a link that it refuses to follow fails here too (ELOOP, EACCES).
// The open never blocks, so that a FIFO without a writer cannot hold the caller, and it never
// reads. A directory opens: its reading then fails with EISDIR, which the lookup lets happen and
// the update turns into its error at once.
//
// A file that the server calls stale (ESTALE) as its status is read is looked up anew by its name
// (look_up_anew) and opened again, kStaleRetries times at most.
//
// Returns OUT_DONE with the descriptor, open for blocking reads, of a regular file or a directory
// in *fd and its status in st; OUT_NOT_REGULAR for a device, a FIFO or a socket; or OUT_FAILED,
// with the errno of the call that failed in *err. *fd holds nothing but on OUT_DONE: a descriptor
// that it held before is closed.
Outcome open_profile_file(const char* file_name, Fd* fd, struct stat* st, int* err);

// As open_profile_file, for name in the folder dir, with the open's flags besides O_RDONLY (such
// as O_NOFOLLOW, for a name that the update found to hold the file itself), its retries for a
// stale file taken from stale.
Outcome open_profile_file_at(int dir, const char* name, int flags, StaleRetries* stale, Fd* fd,
                             struct stat* st, int* err);

// Makes the kernel look name up anew in the folder dir (O_NOFOLLOW in flags: without following a
// link), past what a client of a shared folder keeps: the status is asked of the server, and
// where the client still holds, under the name, a file that another client's rename replaced,
// the server calls it stale and the kernel looks the name up again. A file opened by the name
// afterwards is the one that the server holds.
void look_up_anew(int dir, const char* name, int flags);

// Opens the file open in fd once more, for writing, as the kernel finds it through /proc: the
// kernel's lock on NFS needs such a descriptor. Never blocks. Returns the descriptor, or -1
// where the process may not write the file or /proc is not there.
int reopen_for_writing(int fd);

// The room of the name of an open file's entry in /proc.
constexpr int kProcFdPathSize = 32;

// Puts in path (kProcFdPathSize bytes) the name of the entry in /proc through which the kernel
// finds the file open in fd, "/proc/self/fd/N", and returns path. Async-signal-safe.
const char* proc_fd_path(int fd, char* path);

// Whether /proc/self/fd is there to name open files: a link's file cannot be found, and a file
// without a name cannot be given one, without it.
bool proc_fd_present();

#endif
