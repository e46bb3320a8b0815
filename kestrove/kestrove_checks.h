// SPDX-License-Identifier: MIT
// What kestrove checks of the files that it is given, before it updates one of them.
#ifndef KESTROVE_KESTROVE_CHECKS_H
#define KESTROVE_KESTROVE_CHECKS_H

#include <sys/stat.h>

// Returns true when other_name, a name of the file of status other_st, is the temporary name
// through which an update of the profile file file_name replaces it, whatever stands there (a
// link included), or when that file stands at the temporary name: such an update would remove
// the name first.
bool is_temporary_file_of(const char* file_name, const char* other_name,
                          const struct stat& other_st);

#endif
