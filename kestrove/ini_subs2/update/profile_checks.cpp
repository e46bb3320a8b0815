// SPDX-License-Identifier: MIT
// The checks that the library's programs make of a profile file, answered from where the update
// finds the file and the names it puts beside it.
#include "profile_checks.h"

#include <limits.h>

#include <cstring>

#include "profile_place.h"

bool profile_file_opens(const char* file_name, struct stat* st) {
  Fd fd;
  int err = 0;
  return open_profile_file(file_name, &fd, st, &err) == OUT_DONE;
}

bool is_update_temp_file(const char* file_name, const char* other_name,
                         const struct stat& other_st) {
  ProfileFile p;
  // Why the file was not found is not asked: the answer is then no.
  UpdateFailure unsaid;
  p.failure = &unsaid;
  Fd fd;
  int err = 0;
  if (open_profile_file(file_name, &fd, &p.st, &err) != OUT_DONE || !S_ISREG(p.st.st_mode))
    return false;
  if (locate(file_name, fd.get(), p.st, &p) != OUT_DONE || !temp_name_fits(p)) return false;
  char tmp[NAME_MAX + 1];
  name_beside(p, kTempSuffix, tmp);
  if (name_holds(p, tmp, other_st)) return true;
  // The other name itself, whatever it holds (a link, say), is the temporary name when its last
  // component is that name in the same folder.
  ProfileFile other;
  struct stat other_dir, dir;
  return set_path(&other, other_name) == 0 && open_parent(&other) == 0 &&
         std::strcmp(other.base, tmp) == 0 && fstat(other.dir.get(), &other_dir) == 0 &&
         fstat(p.dir.get(), &dir) == 0 && same_file(other_dir, dir);
}
