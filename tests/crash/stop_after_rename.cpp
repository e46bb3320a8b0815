// SPDX-License-Identifier: MIT
// Preloaded into a program (LD_PRELOAD), ends it at once after its Nth successful rename, where N
// is STOP_AFTER_RENAME: the file it rewrote then holds exactly the state of that stage.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

// Counts a rename that succeeded, and ends the program at the Nth.
static int counted(int result) {
  static int done = 0;
  const char* stop = std::getenv("STOP_AFTER_RENAME");
  if (result == 0 && stop != nullptr && ++done >= std::atoi(stop)) _exit(0);
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  return counted(real(from, to));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat"));
  return counted(real(from_dir, from, to_dir, to));
}
