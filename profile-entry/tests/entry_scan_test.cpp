// SPDX-License-Identifier: MIT
// profile-entry's own reading of a file, held against the library's lookup: where the line that
// the lookup takes is the entry of exactly the name, both must give the same value; and the
// lines that the lookup's rules cut, end or never reach are read the same way.
#include "entry_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ini_subs2.h"
#include "profile_fd.h"
#include "testkit.h"

namespace {

const char kDefault[] = "\x01no value";

struct Found {
  int read_error;
  bool section_found, taken, taken_exact, exact, has_value;
  std::string value;
};

Found find(const std::string& path, const char* section, const char* entry) {
  Fd fd(open(path.c_str(), O_RDONLY));
  EntryFind f;
  find_entry(fd.get(), section, entry, &f);
  return {f.read_error, f.section_found, f.taken, f.taken_exact, f.exact, f.has_value, f.value};
}

// Every form of an entry line's rest, behind the name "k": the lookup's three cases of a value,
// quotes, blanks, the bytes that cut a line, a 0x00 byte and a line longer than 256 bytes.
TEST(EntryScan, TheValueIsTheLookupsWhereTheNameIsExact) {
  const std::vector<std::string> rests = {
      " v",
      "  v",
      " v  ",
      " 'a b' ",
      " \"a b'",
      " 'a b",
      " 'a b  ",
      "  'q'",
      " a'",
      " ",
      "   ",
      " '",
      " ''",
      " '  ",
      " = 3",
      " a\tb",
      "",
      " v\r",
      " a\x0e"
      "b",
      " x\r tail",
      std::string(" a\0b", 4),
      " " + testkit::rep('v', 300),
      " \"" + testkit::rep('w', 254) + "\"",
  };
  for (const std::string& rest : rests) {
    SCOPED_TRACE(testkit::visible(rest));
    testkit::TempDir dir;
    const std::string path = dir.file("p.ini");
    testkit::write_file(path, "[S]\nk" + rest + "\n");
    char buffer[INI_LINE_MAX + 1];
    GetPrivateProfileString("S", "k", kDefault, buffer, INI_LINE_MAX, path.c_str());
    Found f = find(path, "S", "k");
    EXPECT_EQ(f.read_error, 0);
    ASSERT_TRUE(f.section_found && f.taken && f.taken_exact && f.exact);
    EXPECT_EQ(f.has_value ? f.value : kDefault, std::string(buffer));
  }
}

// Where the lookup's reading ends (a 0xFF byte, a last line without a line feed, a line that
// begins with "["), so does this one: an entry behind such a place is not there.
TEST(EntryScan, AnEntryIsFoundOnlyWhereTheLookupReads) {
  struct Case {
    const char* name;
    std::string file;
    bool section_found;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"plain", "[S]\nk 1\n", true, true},
      {"CR LF lines", "[S]\r\nk 1\r\n", true, true},
      {"0xFF before the entry", "[S]\nx \xff\nk 1\n", true, false},
      {"0xFF before the header", "\xff\n[S]\nk 1\n", false, false},
      {"last line without a line feed", "[S]\nk 1", true, false},
      {"a broken header ends the section", "[S]\n[S \nk 1\n", true, false},
      {"a header cut at a CR", "[S]\rjunk\nk 1\n", true, true},
      {"a 0x00 byte ends a header", std::string("[S]\0x\nk 1\n", 11), true, true},
      {"a header with a blank", "[S] \nk 1\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.file("p.ini");
    testkit::write_file(path, c.file);
    Found f = find(path, "S", "k");
    EXPECT_EQ(f.section_found, c.section_found);
    EXPECT_EQ(f.exact, c.exact);
    char buffer[INI_LINE_MAX + 1];
    testkit::capture_stdout(
        [&] { GetPrivateProfileString("S", "k", kDefault, buffer, INI_LINE_MAX, path.c_str()); });
    EXPECT_EQ(std::string(buffer) == "1", c.exact);
  }
}

// The line that the library takes for a name is the first that begins with it; the entry of
// exactly the name may stand behind it.
TEST(EntryScan, TheTakenLineAndTheExactEntryAreTold) {
  testkit::TempDir dir;
  const std::string path = dir.file("p.ini");
  testkit::write_file(path, "[S]\nMS1Freq 5\nMS1 7\nMS1 8\nMS2\n");
  Found trap = find(path, "S", "MS1");
  EXPECT_TRUE(trap.taken && !trap.taken_exact && trap.exact && trap.has_value);
  EXPECT_EQ(trap.value, "7");
  Found plain = find(path, "S", "MS1Freq");
  EXPECT_TRUE(plain.taken && plain.taken_exact);
  EXPECT_EQ(plain.value, "5");
  Found bare = find(path, "S", "MS2");
  EXPECT_TRUE(bare.taken_exact && bare.exact && !bare.has_value);
  Found none = find(path, "S", "MS");
  EXPECT_TRUE(none.taken && !none.taken_exact && !none.exact);
}

// The checks accept exactly what an update writes and the lookup reads back whole.
TEST(EntryScan, InputChecks) {
  EXPECT_EQ(section_refusal(testkit::rep('s', 254).c_str()), nullptr);
  EXPECT_NE(section_refusal(testkit::rep('s', 255).c_str()), nullptr);
  EXPECT_EQ(section_refusal(""), nullptr);
  EXPECT_EQ(section_refusal("a]b [c"), nullptr);
  EXPECT_EQ(entry_refusal(testkit::rep('e', 254).c_str()), nullptr);
  EXPECT_NE(entry_refusal(testkit::rep('e', 255).c_str()), nullptr);
  EXPECT_EQ(entry_refusal("#comment1"), nullptr);
  EXPECT_EQ(entry_refusal("a]"), nullptr);
  EXPECT_EQ(value_refusal("e", testkit::rep('v', 253).c_str()), nullptr);
  EXPECT_NE(value_refusal("e", testkit::rep('v', 254).c_str()), nullptr);
  EXPECT_EQ(value_refusal("e", "'a  b'"), nullptr);
  EXPECT_EQ(value_refusal("e", "\t"), nullptr);
}

}  // namespace
