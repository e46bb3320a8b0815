// SPDX-License-Identifier: MIT
// What an update of a profile file asks of the routine that writes its new bytes; private to
// ini_subs2.
#ifndef KESTROVE_NEW_BYTES_H
#define KESTROVE_NEW_BYTES_H

// What a routine that writes new bytes met: the errno of its first failed write and of its
// first failed read of the old file, each 0 where there was none.
struct NewBytesResult {
  int write_error;
  int read_error;
};

// Writes the new bytes of a profile file to new_fd: from the old file, open for reading at its
// start in old_fd, or, with old_fd -1, the first bytes of a file that is created.
typedef NewBytesResult (*WriteNewBytes)(int old_fd, int new_fd, const void* context);

#endif
