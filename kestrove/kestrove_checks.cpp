// SPDX-License-Identifier: MIT
#include "kestrove_checks.h"

#include "profile_checks.h"

// Passes its arguments unchanged to is_update_temp_file, so the caller must fill other_st
// beforehand.
bool is_temporary_file_of(const char* file_name, const char* other_name,
                          const struct stat& other_st) {
  return is_update_temp_file(file_name, other_name, other_st);
}
