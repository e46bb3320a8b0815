// SPDX-License-Identifier: MIT
#include "ascDate.h"

#include <cstdio>
#include <ctime>

#include "linuxTime.h"

char* ascDate(void) {
  static char str[32];
  double dtime = linuxTime();
  // A conversion to an integer type truncates toward zero in every rounding mode.
  time_t ttime = static_cast<time_t>(dtime);
  struct tm tms;
  if (localtime_r(&ttime, &tms) == nullptr) {
    std::snprintf(str, sizeof str, "%s", "00000000.000000");
    return str;
  }
  std::snprintf(str, sizeof str, "%4d%02d%02d.%02d%02d%02d", tms.tm_year + 1900, tms.tm_mon + 1,
                tms.tm_mday, tms.tm_hour, tms.tm_min, tms.tm_sec);
  return str;
}
