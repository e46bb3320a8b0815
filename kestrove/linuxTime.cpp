// SPDX-License-Identifier: MIT
#include "linuxTime.h"

#include <sys/time.h>

#include <cstdio>

double linuxTime(void) {
  struct timeval theTime = {0, 0};
  struct timezone tz;
  if (gettimeofday(&theTime, &tz) < 0) {
    std::perror("gettimeofday");
    return 0.0;
  }
  return static_cast<double>(theTime.tv_sec) + static_cast<double>(theTime.tv_usec) / 1000000.0;
}
