// SPDX-License-Identifier: MIT
// The parameter files that kestrove's end-to-end tests give it, and the lines that it prints for
// them. A stamp is the time that a line shows, "YYYYMMDD.hhmmss", or testkit::kStamp where the
// test matches any second of the run.
#ifndef KESTROVE_TESTS_E2E_LINES_H
#define KESTROVE_TESTS_E2E_LINES_H

#include <string>

#include "testkit.h"

// A parameter file that holds the frequencies f1 and f2 and the polarities p1 and p2.
std::string params(const std::string& f1, const std::string& f2, const std::string& p1,
                   const std::string& p2);

// The lines that every run of ./kestrove with argc command-line words starts with.
std::string opening(int argc, const std::string& stamp = testkit::kStamp);

// The lines that every run with two arguments starts with: the opening and the two file names.
std::string head(const std::string& old_file = "old.ini", const std::string& new_file = "new.ini",
                 const std::string& stamp = testkit::kStamp);

constexpr char kSummary[] = "kestrove: SUMMARY of new_file revision decisions:\n";

// The summary lines of one setting that is not changed.
std::string same(const std::string& name, const std::string& entry, const std::string& v);

// The summary lines of one setting whose old value is written into the new file.
std::string revised(const std::string& name, const std::string& section, const std::string& entry,
                    const std::string& old_v, const std::string& new_v);

// The revision section that records the revision of entry to v, with its serial.
std::string revision_section(const std::string& serial, const std::string& section,
                             const std::string& entry, const std::string& v,
                             const std::string& stamp = testkit::kStamp);

// The line that a run that reached its end ends with.
std::string done_line(const std::string& stamp = testkit::kStamp);

#endif
