// SPDX-License-Identifier: MIT
// Updates that meet: four loops of profile-entry set and two kestrove runs at once on one file.
// Each update takes its turn, so none is lost: every entry that a loop set is there afterwards
// with its value, kestrove's settings are carried over, and nothing is left beside the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

constexpr int kLoops = 4;
constexpr int kSetsPerLoop = 25;

std::string params(const char* ms1freq) {
  return std::string("[Section QuadFreq]\nMS1Freq ") + ms1freq +
         "\nMS2Freq 3\n[Section QuadPol]\nMS1QuadPol 1\nMS2QuadPol -1\n";
}

std::string entry_name(int loop, int k) {
  return "w" + std::to_string(loop) + "_" + std::to_string(k);
}

// Two loops share each section, so that their updates change the same lines' neighbours.
std::string section_of(int loop) { return "Loop" + std::to_string(loop % 2); }

TEST(ProfileEntryConcurrent, SetLoopsAndKestroveRunsLoseNothing) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("old.ini"), params("12.35"));
  testkit::write_file(dir.file("p.ini"), params("1"));
  testkit::RunOptions opts;
  opts.cwd = dir.path();
  std::vector<testkit::Child> children;
  for (int loop = 0; loop < kLoops; ++loop) {
    children.emplace_back(
        [loop, &opts] {
          for (int k = 0; k < kSetsPerLoop; ++k) {
            testkit::RunResult r = testkit::run(
                PROFILE_ENTRY_PATH,
                {"set", "p.ini", section_of(loop), entry_name(loop, k), std::to_string(k)}, opts);
            // Waits for another update's turn may be said; anything else is a fault.
            if (r.status != 0 || !r.out.empty()) return 1;
          }
          return 0;
        },
        opts);
  }
  for (int i = 0; i < 2; ++i)
    children.emplace_back(KESTROVE_PATH, std::vector<std::string>{"old.ini", "p.ini"}, opts);
  // The first child that fails ends the test, and the others are killed at once, not waited for
  // one after another while their updates wait for what the failed one left behind.
  const testkit::AllResults all = testkit::finish_all(children);
  if (all.failed >= 0) {
    const testkit::RunResult& r = all.results[static_cast<size_t>(all.failed)];
    FAIL() << "child " << all.failed << " failed, status " << r.status << ":\n" << r.out << r.err;
  }
  for (int loop = 0; loop < kLoops; ++loop) {
    for (int k = 0; k < kSetsPerLoop; ++k) {
      testkit::RunResult r = testkit::run(
          PROFILE_ENTRY_PATH, {"get", "p.ini", section_of(loop), entry_name(loop, k)}, opts);
      EXPECT_EQ(r.out, std::to_string(k) + "\n") << entry_name(loop, k) << ": " << r.err;
    }
  }
  testkit::RunResult freq =
      testkit::run(PROFILE_ENTRY_PATH, {"get", "p.ini", "Section QuadFreq", "MS1Freq"}, opts);
  EXPECT_EQ(freq.out, "12.35\n") << freq.err;
  testkit::Files files = testkit::files_in(dir.path());
  EXPECT_EQ(files.size(), 2u);
  EXPECT_NE(files["p.ini"].find("#comment1  Revised by kestrove. [Section QuadFreq] MS1Freq=12.35"),
            std::string::npos)
      << files["p.ini"];
}

}  // namespace
