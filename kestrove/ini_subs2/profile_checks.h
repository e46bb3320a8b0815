// SPDX-License-Identifier: MIT
// What the library's own programs ask of a profile file before they update it, as the update
// would find the file: whether it opens, whether its name can find it again after a rewrite, and
// which name the update puts beside it. Not installed: the programs built in this tree include
// it beside ini_subs2.h, and none of the library's inner headers.
#ifndef KESTROVE_PROFILE_CHECKS_H
#define KESTROVE_PROFILE_CHECKS_H

#include <sys/stat.h>

// Returns true when file_name opens for reading as the library opens it, and is a regular file
// or a directory (whose reading then fails); its status goes to st. Closes it again at once.
bool profile_file_opens(const char* file_name, struct stat* st);

// Returns true when the kernel's walk of file_name, a name that opens, passes through a link of
// /proc that stands for an open file (as /dev/stdin, /dev/fd/N and /proc/self/fd/N do): such a
// name keeps leading to the file that was open when it was made, never to a file that replaced
// it. Returns false where the kernel cannot tell (it is older than Linux 5.6).
bool reached_through_open_file(const char* file_name);

// Returns true when other_name, a name of the file of status other_st, is the temporary name
// through which an update of the profile file file_name replaces it, whatever stands there (a
// link included), or when that file stands at the temporary name.
bool is_update_temp_file(const char* file_name, const char* other_name,
                         const struct stat& other_st);

#endif
