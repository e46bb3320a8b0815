// SPDX-License-Identifier: MIT
#include "ascDate.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "linuxTime.h"

// The text when the time cannot be converted.
static const char kNoDate[] = "00000000.000000";

char* ascDate(void) {
  static char str[32];
  static_assert(sizeof kNoDate <= sizeof str, "the text fits");
  double dtime = linuxTime();
  // A conversion to an integer type truncates toward zero in every rounding mode.
  time_t ttime = static_cast<time_t>(dtime);
  struct tm tms;
  if (localtime_r(&ttime, &tms) == nullptr) {
    std::memcpy(str, kNoDate, sizeof kNoDate);
    return str;
  }
  // NOLINTNEXTLINE(cert-err33-c): at most 22 characters, whatever the year, so nothing is cut
  std::snprintf(str, sizeof str, "%4d%02d%02d.%02d%02d%02d", tms.tm_year + 1900, tms.tm_mon + 1,
                tms.tm_mday, tms.tm_hour, tms.tm_min, tms.tm_sec);
  return str;
}
