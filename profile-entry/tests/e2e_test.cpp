// SPDX-License-Identifier: MIT
// End-to-end tests: the built profile-entry run on small profile files. Each case compares
// standard output, standard error, the exit status and every name in the folder afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::Files;
using testkit::TempDir;

// The file of most cases. In section S the line of MS1Freq comes before the line of MS1, so
// the library's prefix rule takes MS1Freq's line for MS1; a second section S follows, which
// the library never reaches.
const std::string kFile =
    "[S]\nMS1Freq 5\nMS1 7\nA 'q v' \nnovalue\n\n[T]\nx 1\n[S]\nlater 2\n[V] \n[a]b]\n";

// What each case's folder holds before the run, beside f.ini: a folder, a FIFO and a link to
// f.ini.
const char kLink[] = "link.ini";

// One row of a table: a run and what it must leave behind. The args follow the program's name, so
// an empty list is a run without a command. A row that stops after status expects f.ini unchanged
// and no new file, which is why the refusals need five values while a successful update gives
// after as well.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::string after = kFile;  // f.ini afterwards
  Files created = {};         // other files that the run makes
};

// Starts the program's own lines on standard error. The library's lines begin with WPPS instead,
// so the expected text shows which of the two spoke.
const char kPe[] = "profile-entry: ";

// Builds the line for a rejected name or value; refused("value", "it is empty") gives
// "profile-entry: ERROR: refused value: it is empty" and a line feed. The wording must match the
// program's format byte for byte, as the tables compare whole outputs.
std::string refused(const std::string& what, const std::string& why) {
  return std::string(kPe) + "ERROR: refused " + what + ": " + why + "\n";
}

// The line has no ERROR in it, because a missing section is an answer with status 1 and not a
// failure.
std::string no_section(const std::string& section, const std::string& file = "f.ini") {
  return std::string(kPe) + "section = " + section + " not found in file = " + file + "\n";
}

// The entry comes first here, as in the message, while the command line names the section first.
std::string no_entry(const std::string& entry, const std::string& section) {
  return std::string(kPe) + "entry = " + entry + " not found in section = " + section +
         " of file = f.ini\n";
}

// Fits a missing file alone, since the reason is the system's text for ENOENT. Commands other than
// set answer so with status 4; set takes the missing file as one to create.
std::string cannot_read(const std::string& file) {
  return std::string(kPe) + "ERROR: cannot read file = " + file + ": No such file or directory\n";
}

// The line argument is the whole line that the update would have overwritten, without its line
// feed: "MS1Freq 5" for an update of MS1. Such a run ends with status 5.
std::string other_entry(const std::string& entry, const std::string& line) {
  return std::string(kPe) + "ERROR: file = f.ini not changed: an update of entry = " + entry +
         " in section = S would change the line |" + line + "|, which belongs to another entry\n";
}

// A FIFO and a directory are both refused with status 2, for reading and for updating, but on
// different paths: the FIFO is turned away by the opening call itself, the directory by a look at
// its mode after it was opened.
const std::string kNotRegular = std::string(kPe) +
                                "ERROR: refused file = fifo: it is not a "
                                "regular file\n";
const std::string kDirectory = std::string(kPe) + "ERROR: refused file = dir: it is a directory\n";

// A second copy of the program's usage text, with the name filled in. A change to the commands
// there has to be made here too.
const std::string kUsage =
    "profile-entry: usage: profile-entry get FILE SECTION ENTRY | set FILE SECTION ENTRY VALUE | "
    "remove FILE SECTION [ENTRY] | sections FILE | entries FILE SECTION | --help | --version\n";

// Derives the expected file from the old one, so a row shows just the line that changes. Both
// texts carry their line feeds, and an empty new_line removes the line. The texts that the tables
// replace occur once each in kFile.
std::string with_line(const std::string& file, const std::string& old_line,
                      const std::string& new_line) {
  return testkit::replaced(file, old_line, new_line);
}

// Reading goes by the exact name, so MS1 gives 7 although MS1Freq stands before it; the same name
// is refused in the tables for set and remove, where the library's prefix rule decides.
std::vector<Case> get_cases() {
  // Some rows rest on details of kFile. The header [V] has a blank behind it and so does not count
  // as a section, while [a]b] is one named a]b, and there the entry is what is missing. A section
  // name of 255 bytes is refused because its two brackets make a header of 257.
  return {
      {"exact entry behind a longer name", {"get", "f.ini", "S", "MS1"}, "7\n", "", 0},
      {"the longer name itself", {"get", "f.ini", "S", "MS1Freq"}, "5\n", "", 0},
      {"quoted value", {"get", "f.ini", "S", "A"}, "q v\n", "", 0},
      {"through a link", {"get", kLink, "S", "MS1"}, "7\n", "", 0},
      {"a header with a bracket inside", {"get", "f.ini", "a]b", "x"}, "", no_entry("x", "a]b"), 1},
      {"missing entry", {"get", "f.ini", "S", "MS2"}, "", no_entry("MS2", "S"), 1},
      {"a prefix of a name is no entry", {"get", "f.ini", "S", "MS"}, "", no_entry("MS", "S"), 1},
      {"an entry of the second section of that name",
       {"get", "f.ini", "S", "later"},
       "",
       no_entry("later", "S"),
       1},
      {"an entry without a value",
       {"get", "f.ini", "S", "novalue"},
       "",
       "profile-entry: entry = novalue in section = S of file = f.ini has no value\n",
       1},
      {"missing section", {"get", "f.ini", "U", "x"}, "", no_section("U"), 1},
      {"a header with a blank behind it", {"get", "f.ini", "V", "x"}, "", no_section("V"), 1},
      {"missing file", {"get", "none.ini", "S", "MS1"}, "", cannot_read("none.ini"), 4},
      {"a directory", {"get", "dir", "S", "MS1"}, "", kDirectory, 2},
      {"a FIFO", {"get", "fifo", "S", "MS1"}, "", kNotRegular, 2},
      {"entry with a blank",
       {"get", "f.ini", "S", "MS1 7"},
       "",
       refused("entry name", "it holds a blank"),
       2},
      {"entry with a tab",
       {"get", "f.ini", "S", "a\tb"},
       "",
       refused("entry name", "it holds a tab"),
       2},
      {"empty entry", {"get", "f.ini", "S", ""}, "", refused("entry name", "it is empty"), 2},
      {"entry that would end the section",
       {"get", "f.ini", "S", "[T]"},
       "",
       refused("entry name", "it begins with ["),
       2},
      {"section with a line feed",
       {"get", "f.ini", "S\nT", "x"},
       "",
       refused("section name", "it holds a line feed"),
       2},
      {"section too long for a header",
       {"get", "f.ini", testkit::rep('s', 255), "x"},
       "",
       refused("section name", "its header would be longer than 256 bytes"),
       2},
      {"too few arguments", {"get", "f.ini", "S"}, "", kUsage, 2},
      {"no command", {}, "", kUsage, 2},
      {"unknown command", {"show", "f.ini"}, "", kUsage, 2},
  };
}

// Updates write the name, two blanks and the value, so the line "MS1Freq 5" becomes "MS1Freq  6"
// with one more byte. Quotes in a value are written as they were given.
std::vector<Case> set_cases() {
  // The two length rows meet different limits. A value of 256 bytes is over its own limit of 255.
  // One of 253 bytes is within it, but with the name ab and the two blanks the line comes to 2 + 2
  // + 253 = 257 bytes, over the 256 allowed. A new section is appended behind an empty line, and a
  // new entry goes in before the next header.
  return {
      {"replaces the exact entry",
       {"set", "f.ini", "S", "MS1Freq", "6"},
       "",
       "",
       0,
       with_line(kFile, "MS1Freq 5\n", "MS1Freq  6\n")},
      {"adds an entry to a section",
       {"set", "f.ini", "T", "y", "'2 3'"},
       "",
       "",
       0,
       with_line(kFile, "x 1\n", "x 1\ny  '2 3'\n")},
      {"appends a section", {"set", "f.ini", "U", "z", "3"}, "", "", 0, kFile + "\n[U]\nz  3\n"},
      {"through a link, which stays",
       {"set", kLink, "S", "MS1Freq", "6"},
       "",
       "",
       0,
       with_line(kFile, "MS1Freq 5\n", "MS1Freq  6\n")},
      {"the prefix trap changes nothing",
       {"set", "f.ini", "S", "MS1", "8"},
       "",
       other_entry("MS1", "MS1Freq 5"),
       5},
      {"the prefix trap for a new entry",
       {"set", "f.ini", "S", "MS", "8"},
       "",
       other_entry("MS", "MS1Freq 5"),
       5},
      {"creates a missing file",
       {"set", "new.ini", "S", "a", "1"},
       "",
       "WPPS: WARNING: creating file = new.ini\r\n",
       0,
       kFile,
       {{"new.ini", "[S]\na  1\n"}}},
      {"a directory", {"set", "dir", "S", "a", "1"}, "", kDirectory, 2},
      {"a FIFO", {"set", "fifo", "S", "a", "1"}, "", kNotRegular, 2},
      {"empty value", {"set", "f.ini", "S", "a", ""}, "", refused("value", "it is empty"), 2},
      {"value with a line feed",
       {"set", "f.ini", "S", "a", "1\n[X]"},
       "",
       refused("value", "it holds a line feed"),
       2},
      {"value with a carriage return",
       {"set", "f.ini", "S", "a", "1\r2"},
       "",
       refused("value", "it holds a carriage return"),
       2},
      {"value with 0x0E",
       {"set", "f.ini", "S", "a", "1\x0e"},
       "",
       refused("value", "it holds the byte 0x0E"),
       2},
      {"value with 0xFF",
       {"set", "f.ini", "S", "a", "\xff"},
       "",
       refused("value", "it holds the byte 0xFF"),
       2},
      {"value with a blank at its start",
       {"set", "f.ini", "S", "a", " 1"},
       "",
       refused("value", "it begins with a blank"),
       2},
      {"value with a blank at its end",
       {"set", "f.ini", "S", "a", "1 "},
       "",
       refused("value", "it ends with a blank"),
       2},
      {"value over 255 bytes",
       {"set", "f.ini", "S", "a", testkit::rep('v', 256)},
       "",
       refused("value", "it is longer than 255 bytes"),
       2},
      {"entry line over 256 bytes",
       {"set", "f.ini", "S", "ab", testkit::rep('v', 253)},
       "",
       refused("value", "the entry line would be longer than 256 bytes"),
       2},
      {"entry with a blank",
       {"set", "f.ini", "S", "a b", "1"},
       "",
       refused("entry name", "it holds a blank"),
       2},
      {"entry too long",
       {"set", "f.ini", "S", testkit::rep('e', 255), "1"},
       "",
       refused("entry name", "it is longer than 254 bytes"),
       2},
      {"section with a carriage return",
       {"set", "f.ini", "S\r", "a", "1"},
       "",
       refused("section name", "it holds a carriage return"),
       2},
      {"too many arguments", {"set", "f.ini", "S", "a", "1", "2"}, "", kUsage, 2},
  };
}

// The number of arguments chooses between removing an entry and removing a section. A missing file
// gives status 4 here and is not created, unlike with set.
std::vector<Case> remove_cases() {
  // An entry without a value can be removed although get answers status 1 for it. The empty line
  // before [T] belongs to section S: it stays when T is removed and goes when S is. Removing S
  // takes the first section of that name, so the later one is still in the expected file.
  return {
      {"removes the exact entry",
       {"remove", "f.ini", "S", "MS1Freq"},
       "",
       "",
       0,
       with_line(kFile, "MS1Freq 5\n", "")},
      {"removes an entry without a value",
       {"remove", "f.ini", "S", "novalue"},
       "",
       "",
       0,
       with_line(kFile, "novalue\n", "")},
      {"the prefix trap changes nothing",
       {"remove", "f.ini", "S", "MS1"},
       "",
       other_entry("MS1", "MS1Freq 5"),
       5},
      {"missing entry", {"remove", "f.ini", "T", "y"}, "", no_entry("y", "T"), 1},
      {"missing section", {"remove", "f.ini", "U", "x"}, "", no_section("U"), 1},
      {"missing file: none is made",
       {"remove", "none.ini", "S", "x"},
       "",
       cannot_read("none.ini"),
       4},
      {"removes a section",
       {"remove", "f.ini", "T"},
       "",
       "",
       0,
       with_line(kFile, "[T]\nx 1\n", "")},
      {"removes the first section of its name",
       {"remove", "f.ini", "S"},
       "",
       "",
       0,
       kFile.substr(kFile.find("[T]"))},
      {"missing section to remove", {"remove", "f.ini", "U"}, "", no_section("U"), 1},
      {"missing file, whole section", {"remove", "none.ini", "S"}, "", cannot_read("none.ini"), 4},
      {"a directory", {"remove", "dir", "S"}, "", kDirectory, 2},
      {"a FIFO", {"remove", "fifo", "S", "x"}, "", kNotRegular, 2},
      {"entry with a tab",
       {"remove", "f.ini", "S", "\t"},
       "",
       refused("entry name", "it holds a tab"),
       2},
  };
}

// Listing sections prints a repeated name again for its second header, while listing entries stops
// with the first section of the name, so "later" is not printed. An empty section gives no output
// and status 0; a missing one gives status 1 and a message.
std::vector<Case> list_cases() {
  return {
      {"sections, each header in order", {"sections", "f.ini"}, "S\nT\nS\na]b\n", "", 0},
      {"sections through a link", {"sections", kLink}, "S\nT\nS\na]b\n", "", 0},
      {"sections of a missing file", {"sections", "none.ini"}, "", cannot_read("none.ini"), 4},
      {"sections of a directory", {"sections", "dir"}, "", kDirectory, 2},
      {"sections of a FIFO", {"sections", "fifo"}, "", kNotRegular, 2},
      {"entries of the first section",
       {"entries", "f.ini", "S"},
       "MS1Freq\nMS1\nA\nnovalue\n",
       "",
       0},
      {"entries of an empty section", {"entries", "f.ini", "a]b"}, "", "", 0},
      {"entries of a missing section", {"entries", "f.ini", "U"}, "", no_section("U"), 1},
      {"entries of a missing file", {"entries", "none.ini", "S"}, "", cannot_read("none.ini"), 4},
      {"entries of a FIFO", {"entries", "fifo", "S"}, "", kNotRegular, 2},
      {"entries, too many arguments", {"entries", "f.ini", "S", "x"}, "", kUsage, 2},
  };
}

// Runs the program with dir as its working folder, so the rows can use bare file names and the
// messages repeat them without a path that differs between runs. The setup changes the process
// that the program will run in, for instance its descriptors, limits or user; an empty one changes
// nothing.
testkit::RunResult run_pe(const std::string& dir, const std::vector<std::string>& args,
                          const std::function<bool()>& setup = {}) {
  testkit::RunOptions opts;
  opts.cwd = dir;
  opts.setup = setup;
  // A FIFO that were opened for a blocking read would hold the run: it fails within seconds.
  return testkit::Child(PROFILE_ENTRY_PATH, args, opts).finish(testkit::kHangSeconds);
}

// Makes the folder of a case: f.ini, a folder, a FIFO and a link to f.ini.
void make_folder(const TempDir& dir) {
  testkit::write_file(dir.file("f.ini"), kFile);
  // A failed ASSERT returns from the function it stands in, which is why this helper has to return
  // void.
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  // The target is relative, so it resolves inside the test's own folder, and its length of 5 bytes
  // is what check_cases looks for afterwards.
  ASSERT_EQ(symlink("f.ini", dir.file(kLink).c_str()), 0);
}

// Gives each row a new folder, so that no row sees what an earlier one changed and rows can be
// added or moved freely. The checks are EXPECTs: after a mismatch the remaining rows still run.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, as a whole table is a single test.
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_folder(dir);
    testkit::RunResult r = run_pe(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(testkit::same_bytes(c.out, r.out));
    EXPECT_TRUE(testkit::same_bytes(c.err, r.err));
    // Names that are not regular files are listed with a fixed marker in place of contents, the
    // link among them. If an update replaced the link by a file, its contents would appear here
    // and differ.
    Files want = {{"f.ini", c.after},
                  {"dir", "<not a file>"},
                  {"fifo", "<not a file>"},
                  {kLink, "<not a file>"}};
    for (const auto& f : c.created) want[f.first] = f.second;
    Files got = testkit::files_in(dir.path());
    // The sizes are compared before the loop below, because got[...] adds an empty element for a
    // name that is not there. A stray file shows up as a size too large, a lost one as a size too
    // small.
    EXPECT_EQ(got.size(), want.size());
    for (const auto& f : want) EXPECT_TRUE(testkit::same_bytes(f.second, got[f.first])) << f.first;
    char target[16] = "";
    // readlink returns the number of bytes in the target, 5 for f.ini, and -1 if the name is no
    // longer a link. The buffer has room for 15, so a longer target is not cut down to a matching
    // length.
    EXPECT_EQ(readlink(dir.file(kLink).c_str(), target, sizeof target - 1), 5);
  }
}

TEST(ProfileEntryGet, Table) { check_cases(get_cases()); }
TEST(ProfileEntrySet, Table) { check_cases(set_cases()); }
TEST(ProfileEntryRemove, Table) { check_cases(remove_cases()); }
TEST(ProfileEntryList, Table) { check_cases(list_cases()); }

TEST(ProfileEntryRun, HelpAndVersionGoToStandardOutput) {
  TempDir dir;
  testkit::RunResult help = run_pe(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // The manual page shows the help as it is printed, in the block behind "these lines:".
  std::string page = testkit::read_file(PROFILE_ENTRY_PAGE);
  // The search text is the page's source and spans two lines, so a change of the wording or of the
  // display macro there has to be followed here.
  size_t from = page.find("these lines:\n.Bd -literal -offset indent\n");
  // Stops the test here, as the positions computed below mean nothing when the block was not
  // found.
  ASSERT_NE(from, std::string::npos);
  // Moves to the start of the line after .Bd, the first line of the help text itself.
  from = page.find('\n', page.find(".Bd", from)) + 1;
  // Takes the text up to the closing .Ed and turns the page's escaped hyphens into plain ones: the
  // source has \-\-help where the program prints --help.
  std::string shown =
      testkit::replaced(page.substr(from, page.find(".Ed\n", from) - from), "\\-", "-");
  EXPECT_TRUE(testkit::same_bytes(shown, help.out));
  testkit::RunResult version = run_pe(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  // rfind with position 0 can match at the start alone, so this checks how the output begins. The
  // version itself is set when the program is built and is therefore not compared.
  EXPECT_EQ(version.out.rfind("profile-entry ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find(" (ini_subs2 "), std::string::npos) << version.out;
}

// The data output fails where standard output is full or closed; the status says so.
TEST(ProfileEntryRun, AFailedWriteOfTheDataChangesTheStatus) {
  struct OutCase {
    const char* name;
    std::function<bool()> setup;
    const char* reason;
  };
  // The two failures arise at different points. With the full device the value waits in the
  // program's buffer and fails when that is written out at the end. With the closed descriptor
  // there is nothing to write to, and putting the first byte already records the error.
  const std::vector<OutCase> cases = {
      {"full device",
       [] {
         // Every write to /dev/full fails with ENOSPC. The extra descriptor is closed again, so
         // the program starts with the device as its standard output and nothing else open from
         // here.
         int fd = open("/dev/full", O_WRONLY);
         return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO && close(fd) == 0;
       },
       "No space left on device"},
      {"closed", [] { return close(STDOUT_FILENO) == 0; }, "Bad file descriptor"},
  };
  for (const OutCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_folder(dir);
    testkit::RunResult r = run_pe(dir.path(), {"get", "f.ini", "S", "MS1"}, c.setup);
    // The entry is found, which would be status 0; the failed output turns that into 6. A status
    // other than 0 would have been kept.
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, std::string("profile-entry: ERROR: cannot write standard output: ") +
                         c.reason + "\n");
    // An update writes no data, so it is not affected.
    r = run_pe(dir.path(), {"set", "f.ini", "S", "A", "1"}, c.setup);
    // The update leaves the output buffer empty, so no write is tried and no error recorded, even
    // where standard output was closed.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// A failed update leaves the file as it was and ends with status 3, after the library's line
// on standard error.
TEST(ProfileEntryRun, AFullDiskLeavesTheFileAsItWas) {
  TempDir dir;
  make_folder(dir);
  testkit::RunResult r = run_pe(dir.path(), {"set", "f.ini", "S", "MS1Freq", "6"}, [] {
    // kFile has 69 bytes, so its updated copy cannot fit into 16. The program ignores SIGXFSZ, so
    // the write past the limit fails with EFBIG, whose text is checked below, and the run goes on
    // to report it.
    struct rlimit lim = {16, 16};
    return setrlimit(RLIMIT_FSIZE, &lim) == 0;
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("profile-entry: ERROR: file = f.ini not changed\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(testkit::read_file(dir.file("f.ini")), kFile);
  // The four names are f.ini, dir, fifo and link.ini; a temporary file left behind would be a
  // fifth.
  EXPECT_EQ(testkit::files_in(dir.path()).size(), 4u);
}

// A privileged test runs the program as the user nobody, for whom the folder is read-only too.
TEST(ProfileEntryRun, AReadOnlyFolderLeavesTheFileAsItWas) {
  TempDir dir;
  make_folder(dir);
  // Makes f.ini readable for other users whatever the umask was, so that the run as nobody gets as
  // far as the update.
  ASSERT_EQ(chmod(dir.file("f.ini").c_str(), 0644), 0);
  // Without write permission on the folder no name can be added or replaced in it, though f.ini
  // itself can still be read.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  std::function<bool()> as_nobody;
  // Permission bits do not hold root back, so the updates would succeed without the change of
  // user.
  if (geteuid() == 0) {
    as_nobody = [] {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
    };
    // A listing needs reading alone, so its failure means that nobody cannot get to the folder or
    // the program, and the updates below would then fail for the wrong reason.
    if (run_pe(dir.path(), {"sections", "f.ini"}, as_nobody).status != 0) {
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      GTEST_SKIP() << "the user nobody cannot reach the test's folder here";
    }
  }
  testkit::RunResult set = run_pe(dir.path(), {"set", "f.ini", "S", "MS1Freq", "6"}, as_nobody);
  testkit::RunResult create = run_pe(dir.path(), {"set", "new.ini", "S", "a", "1"}, as_nobody);
  // The mode is restored before the results are checked, since names cannot be removed from a
  // folder that its owner may not write to.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(set.status, 3);
  EXPECT_EQ(set.out, "");
  EXPECT_NE(set.err.find("profile-entry: ERROR: file = f.ini not changed\n"), std::string::npos)
      << set.err;
  // A missing file passes the program's own check before a set, so the failure comes from the
  // library's attempt to create it and gives status 3, not 4.
  EXPECT_EQ(create.status, 3);
  EXPECT_NE(create.err.find("profile-entry: ERROR: file = new.ini not changed\n"),
            std::string::npos)
      << create.err;
  EXPECT_EQ(testkit::read_file(dir.file("f.ini")), kFile);
  EXPECT_EQ(testkit::files_in(dir.path()).size(), 4u);
}

// A signal that ends a run in the middle of its update leaves the file as it was and nothing
// beside it: the library's own cleanup runs, as profile-entry sets no handler of its own. The
// update is made to use a named temporary file, and the signal comes as it is made, and as it
// is synced.
TEST(ProfileEntryRun, ASignalLeavesNothingBesideTheFile) {
  for (const char* at : {"SHIM_SIGNAL_AT_NAME", "SHIM_SIGNAL_AT_FSYNC"}) {
    // These four signals end a process by default and can be caught, so a cleanup can run before
    // the process ends.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      SCOPED_TRACE(std::string(at) + " " + strsignal(sig));
      TempDir dir;
      make_folder(dir);
      testkit::RunOptions opts;
      opts.cwd = dir.path();
      opts.env = {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "SHIM_NO_TMPFILE=1",
                  std::string(at) + "=" + std::to_string(sig)};
      opts.setup = [] {
        // SIGQUIT dumps core by default, and a core file in the working folder would be counted as
        // a name left beside f.ini.
        struct rlimit none = {0, 0};
        return setrlimit(RLIMIT_CORE, &none) == 0;
      };
      testkit::RunResult r =
          testkit::Child(PROFILE_ENTRY_PATH, {"set", "f.ini", "S", "MS1Freq", "6"}, opts)
              .finish(testkit::kHangSeconds);
      // A run ended by a signal is reported as 128 plus its number, as shells do: 130 for SIGINT,
      // 143 for SIGTERM.
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_EQ(testkit::read_file(dir.file("f.ini")), kFile);
      EXPECT_EQ(testkit::files_in(dir.path()).size(), 4u);
    }
  }
}

// What a get prints can be used as a value again, through the command line, and every line but
// the value goes to standard error: the library's warning of a created file among them.
TEST(ProfileEntryRun, OnlyTheValueReachesStandardOutput) {
  TempDir dir;
  // The folder starts empty, so this set also creates the file and brings out the library's
  // warning.
  testkit::RunResult set = run_pe(dir.path(), {"set", "n.ini", "S", "k", "\"a b\""});
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "WPPS: WARNING: creating file = n.ini\r\n");
  testkit::RunResult get = run_pe(dir.path(), {"get", "n.ini", "S", "k"});
  // The double quotes come back with the value, while the single quotes around q v in kFile are
  // taken off by get. The text printed here can be given to set again and stores the same line.
  EXPECT_EQ(get.out, "\"a b\"\n");
  EXPECT_EQ(get.err, "");
}

}  // namespace
