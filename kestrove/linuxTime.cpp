// SPDX-License-Identifier: MIT
#include "linuxTime.h"

#include <sys/time.h>

#include <cstdio>
#include <limits>

// Joins the two integer fields that gettimeofday fills into one double.
double linuxTime(void) {
  struct timeval theTime = {0, 0};
  struct timezone tz;
  if (gettimeofday(&theTime, &tz) < 0) {
    std::perror("gettimeofday");
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Dividing as double keeps the fraction: 5 s and 250000 us give 5.25.
  return static_cast<double>(theTime.tv_sec) + static_cast<double>(theTime.tv_usec) / 1000000.0;
}
