// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fault_shim.h"
#include "ini_subs2.h"
#include "testkit.h"

namespace {

using testkit::rep;
using testkit::TempDir;

// One row of the table. The test writes file to p.ini, looks up entry in section with the default
// kDef, and compares the text in buffer, the returned length and the captured output with value
// and printed. section and entry are bare pointers, so what they point to has to outlive the
// table.
struct LookupCase {
  const char* name;
  std::string file;
  const char* section;
  const char* entry;
  std::string value;    // what buffer holds afterwards; "DEF" is the default
  std::string printed;  // what the lookup prints
};

// Three characters long, so a result of 3 in the tests below is the length of this default.
const char kDef[] = "DEF";

// A file with one section S holding the given lines.
std::string in_s(const std::string& lines) { return "[x]\nk 1\n[S]\n" + lines + "[T]\nk 2\n"; }

// kCases keeps a pointer into this string, so it has to be defined above the table and stay
// unchanged. It agrees with the header "[" + 255 n + "xyz]" on the first 255 characters and
// differs from the 256th on, which is the limit that row checks.
const std::string kLongName = rep('n', 300);

// Numbered lines, several read blocks of them.
std::string many_lines() {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}
const std::string kManyLines = many_lines();

// An entry matches as a prefix and the value starts behind the first blank: "k" finds "kk long",
// "my key" yields "key v", and an empty name takes whichever line comes first. In the length rows
// "k " plus 254 v fills 256 bytes, so 300 v are cut to 254 as well. Strings with a 0x00 inside
// need their length given, 6 and 13 here, or they would end at that byte. The literal after \x0e
// is split because c and d would otherwise be read as further hex digits.
const LookupCase kCases[] = {
    {"plain value", in_s("k v\n"), "S", "k", "v", ""},
    {"first matching section only", "[S]\nj 1\n[S]\nk 2\n", "S", "k", kDef, ""},
    {"header with a trailing blank", "[S] \nk v\n", "S", "k", kDef, "GPPS: |ibuf| = |k v|\r\n"},
    {"header with a leading blank", " [S]\nk v\n", "S", "k", kDef, "GPPS: |ibuf| = |k v|\r\n"},
    {"header in another case", "[s]\nk v\n", "S", "k", kDef, "GPPS: |ibuf| = |k v|\r\n"},
    {"CR LF file", "[S]\r\nk v\r\n", "S", "k", "v", ""},
    {"0x0E cuts the value",
     in_s("k ab\x0e"
          "cd\n"),
     "S", "k", "ab", ""},
    {"a longer name first wins", in_s("kk long\nk short\n"), "S", "k", "long", ""},
    {"first matching line without a blank", in_s("k\nk v\n"), "S", "k", kDef, ""},
    {"first matching line with an empty value", in_s("k   \nk v\n"), "S", "k", kDef, ""},
    {"an entry behind a [ line", in_s("[junk\nk v\n"), "S", "k", kDef, ""},
    {"a tab is no blank", in_s("k\tv\n"), "S", "k", kDef, ""},
    {"equals sign is part of the value", in_s("k = 5\n"), "S", "k", "= 5", ""},
    {"a name with a blank", in_s("my key v\n"), "S", "my key", "key v", ""},
    {"quoted value", in_s("k 'a b'  \n"), "S", "k", "a b", ""},
    {"opened by a double quote, closed by an apostrophe", in_s("k \"a'\n"), "S", "k", "a", ""},
    {"no closing quote keeps trailing blanks", in_s("k 'a b  \n"), "S", "k", "a b  ", ""},
    {"two blanks keep the quotes", in_s("k  'a'\n"), "S", "k", "'a'", ""},
    {"a quote at the end only", in_s("k a'\n"), "S", "k", "a'", ""},
    {"blanks only", in_s("k    \n"), "S", "k", kDef, ""},
    {"a lone quote", in_s("k '\n"), "S", "k", kDef, ""},
    {"two quotes", in_s("k ''\n"), "S", "k", kDef, ""},
    {"a lone quote and blanks", in_s("k '   \n"), "S", "k", "   ", ""},
    {"two blanks then the value", in_s("k   v w  \n"), "S", "k", "v w", ""},
    {"a 256-byte line is read whole", in_s("k " + rep('v', 254) + "\n"), "S", "k", rep('v', 254),
     ""},
    {"a longer line is cut at 256", in_s("k " + rep('v', 300) + "\n"), "S", "k", rep('v', 254), ""},
    {"0xFF behind the 256th byte does not end the reading", in_s(rep('z', 256) + "\xff\nk v\n"),
     "S", "k", "v", ""},
    {"0xFF before the entry", in_s("a\xff\nk v\n"), "S", "k", kDef, ""},
    {"a last line without a line feed", "[S]\nk v", "S", "k", kDef, ""},
    {"missing section shows the last line", "[A]\nlast line\r\n", "S", "k", kDef,
     "GPPS: |ibuf| = |last line|\r\n"},
    {"missing section in an empty file", "", "S", "k", kDef, "GPPS: |ibuf| = ||\r\n"},
    {"missing section shows the last of many lines", "[A]\nfirst\n[B]\nsecond\nlast one\n", "S",
     "k", kDef, "GPPS: |ibuf| = |last one|\r\n"},
    {"missing section shows 256 bytes of a long last line", "[A]\nx\n" + rep('y', 300) + "\n", "S",
     "k", kDef, "GPPS: |ibuf| = |" + rep('y', 256) + "|\r\n"},
    {"missing section shows a last line that holds a [", "[A]\nx\na [S]\n", "S", "k", kDef,
     "GPPS: |ibuf| = |a [S]|\r\n"},
    {"a section far behind the first block", "[x]\n" + kManyLines + "[S]\nk v\n", "S", "k", "v",
     ""},
    {"missing section behind many lines", "[x]\n" + kManyLines, "S", "k", kDef,
     "GPPS: |ibuf| = |line 39999|\r\n"},
    {"missing section, file ends without a line feed", "[A]\nx\nunfinished", "S", "k", kDef,
     "GPPS: |ibuf| = |x|\r\n"},
    {"a 0x00 ends the text of a line", in_s(std::string("k v\0w\n", 6)), "S", "k", "v", ""},
    {"a header followed by 0x00", std::string("[S]\0junk\nk v\n", 13), "S", "k", "v", ""},
    {"an empty entry name takes the first line", in_s("first line\nk v\n"), "S", "", "line", ""},
    {"a long section name is compared on 255 characters", "[" + rep('n', 255) + "xyz]\nk v\n",
     kLongName.c_str(), "k", "v", ""},
};

// Every lookup leaves no descriptor open, whatever it finds.
TEST(LookupTest, FindsTheValueOrGivesTheDefault) {
  for (const LookupCase& c : kCases) {
    // A fresh folder for each row, so no row can find the file of the one before.
    TempDir dir;
    testkit::write_file(dir.file("p.ini"), c.file);
    // The length passed below, 256, does not count the terminating 0x00, so the array needs one
    // byte more.
    char buffer[257];
    int result = 0;
    // Both snapshots are taken outside the capture, so they are compared under the same
    // conditions.
    const std::string descriptors = testkit::open_descriptors();
    std::string out = testkit::capture_stdout([&] {
      result =
          GetPrivateProfileString(c.section, c.entry, kDef, buffer, 256, dir.file("p.ini").c_str());
    });
    EXPECT_TRUE(testkit::same_bytes(descriptors, testkit::open_descriptors())) << c.name;
    // The text has to be compared as well as the length: the row with a lone quote and blanks
    // expects three blanks, which are as long as "DEF".
    EXPECT_EQ(std::string(buffer), c.value) << c.name;
    EXPECT_EQ(result, static_cast<int>(c.value.size())) << c.name;
    EXPECT_TRUE(testkit::same_bytes(c.printed, out)) << c.name;
  }
}

TEST(LookupTest, MissingArgumentsOrFileGiveTheDefaultSilently) {
  TempDir dir;
  testkit::write_file(dir.file("p.ini"), "[S]\nk v\n");
  // The rows hold pointers into this string, so it must live as long as they do.
  const std::string p = dir.file("p.ini");
  struct {
    const char *section, *entry, *file;
  } cases[] = {{nullptr, "k", p.c_str()}, {"S", nullptr, p.c_str()}, {"S", "k", "/nonexistent/x"}};
  for (const auto& c : cases) {
    char buffer[257];
    // No length is negative, so a result that was never assigned cannot pass for one.
    int result = -1;
    const std::string descriptors = testkit::open_descriptors();
    std::string out = testkit::capture_stdout(
        [&] { result = GetPrivateProfileString(c.section, c.entry, kDef, buffer, 256, c.file); });
    EXPECT_TRUE(testkit::same_bytes(descriptors, testkit::open_descriptors()));
    EXPECT_EQ(result, 3);
    EXPECT_STREQ(buffer, kDef);
    EXPECT_EQ(out, "");
  }
}

// A name that holds neither a regular file nor a directory gives the default at once and
// silently: the lookup neither waits for a FIFO's writer nor reads a device that never ends.
// Each lookup runs in a child of its own, so that one that waits or reads forever fails the test
// within testkit::kHangSeconds.
TEST(LookupTest, FilesThatAreNotRegularGiveTheDefaultSilently) {
  TempDir dir;
  const std::string fifo = dir.file("fifo"), zero = dir.file("zero");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // A link gives the endless device a name in the test's own folder, without the privileges that
  // making a device node takes.
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  // Differs from 3, the length of the default, so the exit status alone tells a leaked descriptor
  // from the expected result.
  const int kDescriptorsLeftOpen = 99;
  for (const std::string& file : {fifo, zero}) {
    SCOPED_TRACE(file);
    // The child reports through its exit status and its output, since a failed expectation inside
    // it would not be counted in the parent.
    testkit::RunResult r = testkit::Child([&] {
                             char buffer[257];
                             const std::string descriptors = testkit::open_descriptors();
                             int result =
                                 GetPrivateProfileString("S", "k", kDef, buffer, 256, file.c_str());
                             if (descriptors != testkit::open_descriptors())
                               return kDescriptorsLeftOpen;
                             // The value found follows whatever the lookup printed.
                             std::fputs(buffer, stdout);
                             return result;
                           }).finish(testkit::kHangSeconds);
    EXPECT_EQ(3, r.status) << r.err;
    // The child writes buffer last, so a message from the lookup would stand before "DEF" and
    // break the equality.
    EXPECT_EQ(kDef, r.out);
  }
}

// A file over 4 GiB opens and reads as any other, on a 32-bit machine too. The file is sparse:
// the setting at its start, a hole behind it.
TEST(LookupTest, FindsASettingInAFileOver4GiB) {
  // 5 * 2^30 is 5,368,709,120, above the 4,294,967,296 that 32 bits can count.
  const long long size = 5LL << 30;
  // With a 32-bit off_t the size would wrap to 2^30, and the test would pass on a file of 1 GiB
  // without having checked anything large.
  ASSERT_EQ(static_cast<long long>(static_cast<off_t>(size)), size) << "off_t holds 32 bits";
  TempDir dir;
  const std::string file = dir.file("big.ini");
  testkit::write_file(file, "[S]\nk v\n");
  // Growing the file this way writes no data; the added part reads as 0x00 bytes. A file system or
  // a size limit that refuses such a file skips the test and does not fail it.
  if (truncate(file.c_str(), static_cast<off_t>(size)) != 0)
    GTEST_SKIP() << "no file of 5 GiB in " << dir.path() << ": " << std::strerror(errno);
  char buffer[257];
  int result = -1;
  std::string out = testkit::capture_stdout(
      [&] { result = GetPrivateProfileString("S", "k", kDef, buffer, 256, file.c_str()); });
  EXPECT_EQ(result, 1);
  EXPECT_STREQ(buffer, "v");
  EXPECT_EQ(out, "");
}

// A read error, on the way to the section or within it, is said in its own line; the lookup
// gives the default. A directory fails to read like any file.
TEST(LookupTest, AReadErrorIsSaidAndGivesTheDefault) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), folder = dir.file("d.ini");
  // Offset 4 is the start of "k 1", before [S] at 8. "k 3" starts at 16, behind the header and "j
  // 2", so the second failure comes when the section is already found but the entry is not.
  const std::string text = "[x]\nk 1\n[S]\nj 2\nk 3\n";
  testkit::write_file(file, text);
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const struct {
    const char* name;
    std::string file;
    long long fail_at;  // where reads of a regular file fail; -1: nowhere
    std::string printed;
  } cases[] = {
      {"before the section", file, 4,
       "GPPS: ERROR: cannot read file = " + file + ": Input/output error\r\n"},
      {"within the section", file, static_cast<long long>(text.find("k 3")),
       "GPPS: ERROR: cannot read file = " + file + ": Input/output error\r\n"},
      {"a directory", folder, -1,
       "GPPS: ERROR: cannot read file = " + folder + ": Is a directory\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[257];
    int result = -1;
    std::string out = testkit::capture_stdout([&] {
      // The setting stays until it is changed, so it is put back to -1 right after the call;
      // otherwise later reads in this process could fail too.
      shim_set_read_fail_at(c.fail_at);
      result = GetPrivateProfileString("S", "k", kDef, buffer, 256, c.file.c_str());
      shim_set_read_fail_at(-1);
    });
    EXPECT_EQ(result, 3);
    EXPECT_STREQ(buffer, kDef);
    EXPECT_EQ(out, c.printed);
  }
}

TEST(LookupTest, BufferHoldsAtMostBufferLenCharactersAndIsCleared) {
  TempDir dir;
  testkit::write_file(dir.file("p.ini"), "[S]\nk abcdef\n");
  struct {
    const char* entry;
    const char* def;
    // Characters without the terminating 0x00: the call may write buffer_len + 1 bytes. The limit
    // holds for the default as well, so 4 turns "defaulttext" into "defa", and 0 leaves only the
    // 0x00.
    int buffer_len;
    const char* text;
  } cases[] = {
      {"k", "D", 3, "abc"}, {"k", "D", 10, "abcdef"}, {"none", "defaulttext", 4, "defa"},
      {"none", "D", 0, ""}, {"k", "D", 6, "abcdef"},
  };
  for (const auto& c : cases) {
    char buffer[32];
    // No expected text contains '#', so a byte that still holds it was not overwritten. The
    // largest buffer_len is 10, which leaves at least 21 of the 32 bytes as a guard.
    std::memset(buffer, '#', sizeof buffer);
    int result = GetPrivateProfileString("S", c.entry, c.def, buffer, c.buffer_len,
                                         dir.file("p.ini").c_str());
    EXPECT_STREQ(buffer, c.text);
    // The result is the length after the cut: 3 for "abcdef" in a buffer of 3, not 6.
    EXPECT_EQ(result, static_cast<int>(std::strlen(c.text)));
    // Everything behind the text is cleared, not just its end: for "abcdef" with a buffer_len of
    // 10, bytes 6 to 10 must be 0x00.
    for (int i = static_cast<int>(std::strlen(c.text)); i <= c.buffer_len; ++i)
      EXPECT_EQ(buffer[i], '\0') << "byte " << i;
    // In the same row bytes 11 to 31 must still hold '#'.
    for (int i = c.buffer_len + 1; i < static_cast<int>(sizeof buffer); ++i)
      EXPECT_EQ(buffer[i], '#') << "byte " << i << " lies past the buffer";
  }
}

}  // namespace
