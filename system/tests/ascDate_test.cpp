// SPDX-License-Identifier: MIT
#include "ascDate.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "linuxTime.h"
#include "testkit.h"

namespace {

using testkit::FixedClock;

struct StampCase {
  const char* reading;
  const char* text;
};

// 1700000000 is 2023-11-14 22:13:20 UTC; 2^31 is the first second that a 32-bit time_t cannot
// hold; 67768036160140800 is the start of the last year whose tm_year fits an int, 2147485547.
const StampCase kStamps[] = {
    {"1700000000.000000", "20231114.221320"},
    {"1700000000.999999", "20231114.221320"},
    {"1700000059.500000", "20231114.221419"},
    {"0.0", "19700101.000000"},
    {"951782400.0", "20000229.000000"},
    {"2147483647.0", "20380119.031407"},
    {"2147483648.0", "20380119.031408"},
    {"4102444800.0", "21000101.000000"},
    {"67768036160140800.0", "21474855470101.000000"},
};

TEST(AscDateTest, DropsTheFractionInEveryRoundingMode) {
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  for (const StampCase& c : kStamps) {
    FixedClock clock(c.reading);
    for (int mode : modes) {
      ASSERT_EQ(std::fesetround(mode), 0);
      EXPECT_STREQ(ascDate(), c.text) << c.reading << " mode " << mode;
      EXPECT_EQ(std::fegetround(), mode);
    }
    std::fesetround(FE_TONEAREST);
  }
}

// Zones written as POSIX TZ texts, so that no zone database is needed, with offsets that are
// not whole hours: a stamp in another zone's time, UTC's among them, shows.
TEST(AscDateTest, ShowsTheLocalTimeOfTheProcessZone) {
  const struct {
    const char* zone;
    const char* text;
  } cases[] = {
      {"<+0545>-5:45", "20231115.035820"},
      {"<-0930>9:30", "20231114.124320"},
      {"<+1345>-13:45", "20231115.115820"},
  };
  for (const auto& c : cases) {
    FixedClock clock("1700000000.5", c.zone);
    EXPECT_STREQ(ascDate(), c.text) << c.zone;
  }
}

// A clock that fails, or a time whose year does not fit the broken-down time, gives the text of
// zeros.
TEST(AscDateTest, ATimeBeyondTheCalendarGivesZeros) {
  const struct {
    const char* reading;
    const char* fail;
  } cases[] = {
      {"9000000000000000000.0", nullptr},
      {"-9000000000000000000.0", nullptr},
      {"67768036191676800.0", nullptr},  // the year after the last one
      {"1700000000.0", "1"},
  };
  for (const auto& c : cases) {
    FixedClock clock(c.reading);
    testkit::ScopedEnv fail("SHIM_FAIL_GETTIMEOFDAY", c.fail);
    ::testing::internal::CaptureStderr();
    EXPECT_STREQ(ascDate(), "00000000.000000") << c.reading;
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(AscDateTest, EveryCallOverwritesTheSameText) {
  FixedClock clock("1700000000.0");
  char* first = ascDate();
  setenv("SHIM_TIME", "1700000001.0", 1);
  char* second = ascDate();
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "20231114.221321");
}

TEST(LinuxTimeTest, ReportsAClockFailureOnStandardError) {
  FixedClock clock("1.500000");
  EXPECT_DOUBLE_EQ(linuxTime(), 1.5);
  setenv("SHIM_FAIL_GETTIMEOFDAY", "1", 1);
  ::testing::internal::CaptureStderr();
  double t = linuxTime();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "gettimeofday: Invalid argument\n");
  EXPECT_TRUE(std::isnan(t));
}

}  // namespace
