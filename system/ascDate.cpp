// SPDX-License-Identifier: MIT
#include "ascDate.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "linuxTime.h"

static_assert(std::numeric_limits<time_t>::is_integer && std::numeric_limits<time_t>::is_signed,
              "time_t counts whole seconds either side of the epoch");

char* ascDate(void) {
  static char str[32];
  static_assert(sizeof kNoDate <= sizeof str, "the text fits");
  std::memcpy(str, kNoDate, sizeof kNoDate);
  double dtime = linuxTime();
  // time_t holds -2^digits up to 2^digits - 1, both limits exact as doubles; a reading within
  // [-2^digits, 2^digits) converts, and a NaN (a failed clock) passes neither comparison.
  const double limit = std::ldexp(1.0, std::numeric_limits<time_t>::digits);
  if (!(dtime >= -limit && dtime < limit)) return str;
  // A conversion to an integer type truncates toward zero in every rounding mode.
  time_t ttime = static_cast<time_t>(dtime);
  struct tm tms;
  if (localtime_r(&ttime, &tms) == nullptr) return str;
  // The year counted in a wider type: tm_year + 1900 overflows an int for the last years that
  // tm_year holds.
  const long long year = static_cast<long long>(tms.tm_year) + 1900;
  // NOLINTNEXTLINE(cert-err33-c): at most 22 characters, whatever the year, so nothing is cut
  std::snprintf(str, sizeof str, "%4lld%02d%02d.%02d%02d%02d", year, tms.tm_mon + 1, tms.tm_mday,
                tms.tm_hour, tms.tm_min, tms.tm_sec);
  return str;
}
