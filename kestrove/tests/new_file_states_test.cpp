// SPDX-License-Identifier: MIT
// Tests of the states of a file of new bytes: a call that the diagram of new_file.h does not allow
// in the state that the file is in aborts in a debug build, as the update's own fault.
#include <gtest/gtest.h>

#include "new_file.h"

namespace {

#ifdef NDEBUG
TEST(NewFileStates, AnIllegalCallAborts) {
  GTEST_SKIP() << "the checks of the states are compiled only where NDEBUG is off";
}
#else
// Each case walks a file along the diagram, then makes a call that has no arrow from where it
// stands; the check names the call and the state's number.
TEST(NewFileStates, AnIllegalCallAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Bytes written to a file never made.
  EXPECT_DEATH(
      {
        NewFile f;
        f.written();
      },
      "NewFile\\.written: 0");
  // A file published before it is synced.
  EXPECT_DEATH(
      {
        NewFile f;
        f.made();
        f.written();
        f.published();
      },
      "NewFile\\.published: 2");
  // The bytes of a file that no way kept, for the next way to copy.
  EXPECT_DEATH(
      {
        NewFile f;
        f.made();
        f.written();
        f.synced();
        (void)f.bytes();
      },
      "NewFile\\.bytes: 3");
  // A file made twice.
  EXPECT_DEATH(
      {
        NewFile f;
        f.made();
        f.made();
      },
      "NewFile\\.made: 1");
  // A published file that goes as if it never were the file.
  EXPECT_DEATH(
      {
        NewFile f;
        f.made();
        f.written();
        f.synced();
        f.published();
        f.gone();
      },
      "NewFile\\.gone: 4");
}

// The walks that the ways take pass every check.
TEST(NewFileStates, TheWalksOfTheWaysPass) {
  NewFile in_place;
  in_place.made();
  in_place.written();
  in_place.synced();
  in_place.published();
  EXPECT_EQ(NewFile::PUBLISHED, in_place.state());
  NewFile kept;
  kept.made();
  kept.lost();
  kept.made();
  kept.written();
  kept.synced();
  kept.kept();
  EXPECT_EQ(-1, kept.bytes());
}
#endif

}  // namespace
