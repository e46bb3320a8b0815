// SPDX-License-Identifier: MIT
#include "carry_over.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "testkit.h"

namespace {

using testkit::FixedClock;
using testkit::TempDir;

TEST(ConversionTest, FrequencyReadsAsAtofAndRoundsToSingle) {
  struct {
    const char* text;
    float value;
  } cases[] = {
      {"12.5abc", 12.5f},
      {"abc", 0.0f},
      {"10", 10.0f},
      {"10.0", 10.0f},
      {"  -3.25", -3.25f},
      {"0x1p3", 8.0f},
      {"1e-50", 0.0f},
      {"12.345", 12.345f},
      {"3.4028235e38", 3.4028235e38f},
      {"1e39", HUGE_VALF},
      {"-1e39", -HUGE_VALF},
      {"1e400", HUGE_VALF},
      {"inf", HUGE_VALF},
      {"3.40282356e38", 3.4028235e38f},
  };
  for (const auto& c : cases) EXPECT_EQ(to_frequency(c.text), c.value) << c.text;
  // NaN equals nothing, itself included, and -0 equals 0, so neither could be checked by the
  // comparisons in the table.
  EXPECT_TRUE(std::isnan(to_frequency("nan")));
  EXPECT_TRUE(std::signbit(to_frequency("-0")));
}

TEST(ConversionTest, PolarityReadsAsAtoiClampedTo32Bits) {
  struct {
    const char* text;
    int value;
  } cases[] = {
      {"-1", -1},
      {"+1", 1},
      {"1.9", 1},
      {"0x10", 0},
      {"abc", 0},
      {" \t 42z", 42},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999", 2147483647},
      {"-2147483649", -2147483647 - 1},
      {"-99999999999999999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(to_polarity(c.text), c.value) << c.text;
}

// The one space before 7 tells an untouched line from a rewritten one, which has two spaces before
// its value.
const char kFile[] = "[Section QuadPol]\nMS2QuadPol 7\n";

// The serial is the last part of the revision section's name, as two digits. One below 0 or above
// 99 becomes 00, so 100 and -1 give the same name as 0.
TEST(ReviseTest, SerialOutsideTheRangeIsWrittenAs00) {
  FixedClock clock("1700000000.0");
  const struct {
    int serial;
    const char* nn;
  } cases[] = {{100, "00"}, {-1, "00"}, {-100, "00"}, {0, "00"}, {99, "99"}, {4, "04"}, {10, "10"}};
  for (const auto& c : cases) {
    const int serial = c.serial;
    // A new folder for each case, so that no revision section of an earlier case is in the file.
    TempDir dir;
    std::string f = dir.file("new.ini");
    testkit::write_file(f, kFile);
    int result = 0;
    std::string out = testkit::capture_stdout([&] {
      result = revise_parms_file(f.c_str(), "Section QuadPol", "MS2QuadPol", "-1", serial);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "UPF: Revising [Section QuadPol] MS2QuadPol to -1\r\n");
    // 1700000000 seconds is 2023-11-14 22:13:20 in UTC, which gives the name its first two parts.
    EXPECT_TRUE(testkit::same_bytes(
        std::string("[Section QuadPol]\nMS2QuadPol  -1\n\n[20231114.221320.") + c.nn +
            "]\n#comment1  Revised by kestrove. [Section QuadPol] MS2QuadPol=-1\n",
        testkit::read_file(f)))
        << serial;
  }
}

// The clock stands still and the serial stays 4, so both calls arrive at the same section name,
// and the second overwrites #comment1 there instead of adding a section. The fraction of the
// second does not show in the name.
TEST(ReviseTest, ASecondRevisionInTheSameSecondReplacesTheComment) {
  FixedClock clock("1700000000.250000");
  TempDir dir;
  std::string f = dir.file("new.ini");
  testkit::write_file(f, kFile);
  int first = 0, second = 0;
  testkit::capture_stdout([&] {
    first = revise_parms_file(f.c_str(), "Section QuadPol", "MS2QuadPol", "-1", 4);
    second = revise_parms_file(f.c_str(), "Section QuadPol", "MS2QuadPol", "5", 4);
  });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(
      testkit::same_bytes("[Section QuadPol]\nMS2QuadPol  5\n\n[20231114.221320.04]\n"
                          "#comment1  Revised by kestrove. [Section QuadPol] MS2QuadPol=5\n",
                          testkit::read_file(f)));
}

TEST(ReviseTest, CommentIsCutAt127Characters) {
  FixedClock clock("1700000000.0");
  TempDir dir;
  std::string f = dir.file("new.ini");
  testkit::write_file(f, "");
  std::string value(200, 'v');
  testkit::capture_stdout([&] { revise_parms_file(f.c_str(), "S", "k", value.c_str(), 1); });
  // The words before the value take 27 characters, so 100 of the 200 v's stay in the comment. The
  // setting itself is written uncut.
  std::string comment = "Revised by kestrove. [S] k=" + value;
  comment.resize(127);
  EXPECT_TRUE(testkit::same_bytes(
      "\n[S]\nk  " + value + "\n\n[20231114.221320.01]\n#comment1  " + comment + "\n",
      testkit::read_file(f)));
}

TEST(ReviseTest, FailedWritesPrintBothErrorsAndLeaveTheFile) {
  FixedClock clock("1700000000.0");
  TempDir dir;
  std::string f = dir.file("new.ini");
  testkit::write_file(f, kFile);
  // A directory at the temporary name stops every rewrite.
  ASSERT_EQ(mkdir((f + ".iniTEMP").c_str(), 0755), 0);
  // Both start at the opposite of what is expected, so the checks pass only if the call sets them
  // to 0.
  int result = 1, setting_written = 1;
  std::string out = testkit::capture_stdout([&] {
    result =
        revise_parms_file(f.c_str(), "Section QuadPol", "MS2QuadPol", "-1", 4, &setting_written);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(setting_written, 0);
  std::string tmp = "WPPS: ERROR: cannot open file = " + f + ".iniTEMP\r\n";
  // The comment's write is tried even though the setting's write failed, so the same open error
  // appears twice, each time ahead of its numbered line.
  EXPECT_TRUE(testkit::same_bytes("UPF: Revising [Section QuadPol] MS2QuadPol to -1\r\n" + tmp +
                                      "UPF: WritePrivateProfileString ERROR 1\r\n" + tmp +
                                      "UPF: WritePrivateProfileString ERROR 2\r\n",
                                  out));
  EXPECT_EQ(testkit::read_file(f), kFile);
}

// A clock that fails after the setting was written: the revision section is not written under
// a name that is no date.
TEST(ReviseTest, AClockWithoutADateLeavesTheRevisionSectionUnwritten) {
  FixedClock clock("1700000000.0");
  testkit::ScopedEnv fail("SHIM_FAIL_GETTIMEOFDAY", "1");
  TempDir dir;
  std::string f = dir.file("new.ini");
  testkit::write_file(f, kFile);
  int result = 1, setting_written = 0;
  ::testing::internal::CaptureStderr();
  std::string out = testkit::capture_stdout([&] {
    result =
        revise_parms_file(f.c_str(), "Section QuadPol", "MS2QuadPol", "-1", 4, &setting_written);
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "gettimeofday: Invalid argument\n");
  // The return value is 1 only when both writes succeed; setting_written tells a caller that the
  // setting is in the file all the same.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(setting_written, 1);
  // ERROR 2 comes without a line about a file that cannot be opened: the second write is given up
  // before it gets to the file.
  EXPECT_EQ(out,
            "UPF: Revising [Section QuadPol] MS2QuadPol to -1\r\n"
            "UPF: WritePrivateProfileString ERROR 2\r\n");
  EXPECT_TRUE(testkit::same_bytes("[Section QuadPol]\nMS2QuadPol  -1\n", testkit::read_file(f)));
}

}  // namespace
