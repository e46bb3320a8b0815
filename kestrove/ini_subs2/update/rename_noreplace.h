// SPDX-License-Identifier: MIT
// A rename that never replaces its target, on any C library: renameat2 with RENAME_NOREPLACE
// through the library's wrapper where the build found one (HAVE_RENAMEAT2), else through the
// system call itself, which a C library without the wrapper (musl 1.2.3) still lets through.
#ifndef KESTROVE_RENAME_NOREPLACE_H
#define KESTROVE_RENAME_NOREPLACE_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

// Renames from (relative to the folder from_dir) to to (relative to to_dir) unless to exists.
// Returns 0, or -1 with errno set: EEXIST when to exists; EINVAL, ENOSYS or EOPNOTSUPP where the
// kernel or the file system has no such rename.
inline int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef HAVE_RENAMEAT2
  return renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
#else
  // syscall takes its arguments as longs: each int goes in widened, its sign kept.
  return static_cast<int>(syscall(SYS_renameat2, static_cast<long>(from_dir), from,
                                  static_cast<long>(to_dir), to,
                                  static_cast<long>(RENAME_NOREPLACE)));
#endif
}

#endif
