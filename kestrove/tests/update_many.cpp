// SPDX-License-Identifier: MIT
// Updates one profile file over and over, one update per call, as one of several processes that
// update the same file at once.
//   update_many FILE ID COUNT [grow [PAUSE_MS]]
// For N from 0 to COUNT - 1, sets entry "u<ID>k<N mod 4>" of section "Stress" to "<ID>.<N>", and
// after each update prints "set <entry> <value>" on standard error where it succeeded, "failed
// <entry> <value>" where it did not (the update's own lines go to standard output). With grow,
// each update sets a new entry, "u<ID>n<N>", so that every update makes the file longer and any
// update lost shows. With PAUSE_MS, each update after the first waits up to PAUSE_MS
// milliseconds, drawn anew each time, as a program that does other work between its updates: the
// updates of several processes then begin at any moment of one another's, not only as another
// ends. Exits with 0 when every update succeeded, else with 1.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ini_subs2.h"

int main(int argc, char** argv) {
  const bool grow = (argc == 5 || argc == 6) && std::strcmp(argv[4], "grow") == 0;
  if (argc != 4 && !grow) {
    std::fprintf(stderr, "usage: update_many FILE ID COUNT [grow [PAUSE_MS]]\n");
    return 2;
  }
  const long pause_us = argc == 6 ? std::atol(argv[5]) * 1000 : 0;
  std::minstd_rand draw(static_cast<unsigned>(getpid()));
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const char* file = argv[1];
  int id = std::atoi(argv[2]);
  int count = std::atoi(argv[3]);
  int failed = 0;
  for (int n = 0; n < count; ++n) {
    if (n > 0 && pause_us > 0) {
      const long us = static_cast<long>(draw() % static_cast<unsigned long>(pause_us));
      const struct timespec pause = {us / 1000000, us % 1000000 * 1000};
      nanosleep(&pause, nullptr);
    }
    char entry[32], value[32];
    if (grow) {
      std::snprintf(entry, sizeof entry, "u%dn%d", id, n);
    } else {
      std::snprintf(entry, sizeof entry, "u%dk%d", id, n % 4);
    }
    std::snprintf(value, sizeof value, "%d.%d", id, n);
    if (WritePrivateProfileString("Stress", entry, value, file) == 1) {
      std::fprintf(stderr, "set %s %s\n", entry, value);
    } else {
      std::fprintf(stderr, "failed %s %s\n", entry, value);
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
