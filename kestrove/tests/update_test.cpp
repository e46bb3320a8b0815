// SPDX-License-Identifier: MIT
// Tests of WritePrivateProfileString: what each call writes, and that a failed rewrite leaves the
// profile file with its old bytes and no temporary file behind.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backoff.h"
#include "fault_shim.h"
#include "ini_subs2.h"
#include "ini_subs2_lines.h"
#include "new_file.h"
#include "testkit.h"
#include "update_kit.h"

namespace {

using namespace update_kit;

using testkit::exists;
using testkit::read_file;
using testkit::rep;
using testkit::same_bytes;
using testkit::TempDir;
using testkit::write_file;

// The process's umask, changed for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// The value the lookup reads; "DEF" when there is none. The lookup leaves no descriptor open.
std::string lookup(const char* section, const char* entry, const std::string& file) {
  char buffer[257];
  const std::string descriptors = testkit::open_descriptors();
  std::string out = testkit::capture_stdout(
      [&] { GetPrivateProfileString(section, entry, "DEF", buffer, 256, file.c_str()); });
  EXPECT_EQ("", out);
  EXPECT_TRUE(same_bytes(descriptors, testkit::open_descriptors())) << "descriptors left open";
  return buffer;
}

// One call on one file: the file before (no value: it does not exist), the arguments, the file
// afterwards and what the call prints. Every case succeeds.
struct Case {
  const char* name;
  std::optional<std::string> before;
  std::string section;
  const char* entry;
  const char* value;
  std::string after;
  std::string printed;
};

// Runs the case with whole writes, and again where each write of the file takes at most three
// bytes, as on a network file system: the bytes must come out the same. A file of a large block
// or more is left to whole writes, which would take a hundred thousand short ones.
void check_case(const Case& c) {
  const bool large = c.before && c.before->size() >= INI_SHARED_BLOCK;
  for (const char* chunk : {static_cast<const char*>(nullptr), "3"}) {
    if (chunk != nullptr && large) continue;
    SCOPED_TRACE(std::string(c.name) + (chunk != nullptr ? ", short writes" : ""));
    TempDir dir;
    const std::string file = dir.file("p.ini");
    if (c.before) write_file(file, *c.before);
    CallResult o = update(c.section.c_str(), c.entry, c.value, file, "SHIM_WRITE_CHUNK", chunk);
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes(expand(c.printed, file), o.out));
    EXPECT_TRUE(same_bytes(c.after, read_file(file)));
    EXPECT_FALSE(exists(file + kTemp));
    // The line that a set writes is the line that the lookup reads.
    if (c.entry != nullptr && c.value != nullptr) {
      EXPECT_EQ(c.value, lookup(c.section.c_str(), c.entry, file));
    }
  }
}

TEST(UpdateExamples, ReplaceAddAndAppend) {
  const Case cases[] = {
      {"replacing an entry",
       "[Section QuadFreq]\nMS1Freq 10.50\nMS2Freq  20.25\n\n[Section QuadPol]\nMS1QuadPol  1\n",
       "Section QuadFreq", "MS1Freq", "12.00",
       "[Section QuadFreq]\nMS1Freq  12.00\nMS2Freq  20.25\n\n[Section QuadPol]\nMS1QuadPol  1\n",
       ""},
      {"adding an entry to a section that another section follows",
       "[Section QuadFreq]\nMS1Freq  10.50\n\n[Section QuadPol]\nMS1QuadPol  1\n",
       "Section QuadFreq", "MS2Freq", "20.25",
       "[Section QuadFreq]\nMS1Freq  10.50\n\nMS2Freq  20.25\n[Section QuadPol]\nMS1QuadPol  1\n",
       ""},
      {"appending a new section", "[Section QuadFreq]\nMS1Freq  10.50\n", "Section QuadPol",
       "MS1QuadPol", "1",
       "[Section QuadFreq]\nMS1Freq  10.50\n\n[Section QuadPol]\nMS1QuadPol  1\n", ""},
  };
  for (const Case& c : cases) check_case(c);
}

// The states of a file, for section S and entry k.
const char kHasEntry[] = "[A]\na 1\n\n[S]\nj 2\nk old\n\n[B]\nb 3\n";
const char kNoEntry[] = "[A]\na 1\n\n[S]\nj 2\n\n[B]\nb 3\n";
const char kNoSection[] = "[A]\na 1\n\n[B]\nb 3\n";

TEST(UpdateModes, EachModeInEachFileState) {
  const std::nullopt_t missing = std::nullopt;
  // A section removal ignores the value, so those rows pass one.
  const Case cases[] = {
      {"set, entry there", kHasEntry, "S", "k", "new", "[A]\na 1\n\n[S]\nj 2\nk  new\n\n[B]\nb 3\n",
       ""},
      {"set, section without the entry", kNoEntry, "S", "k", "new",
       "[A]\na 1\n\n[S]\nj 2\n\nk  new\n[B]\nb 3\n", ""},
      {"set, no section", kNoSection, "S", "k", "new", "[A]\na 1\n\n[B]\nb 3\n\n[S]\nk  new\n", ""},
      {"set, no file", missing, "S", "k", "new", "[S]\nk  new\n", kCreating},
      {"set, empty file", "", "S", "k", "new", "\n[S]\nk  new\n", ""},
      {"remove entry, entry there", kHasEntry, "S", "k", nullptr, kNoEntry, ""},
      {"remove entry, section without the entry", kNoEntry, "S", "k", nullptr, kNoEntry, ""},
      {"remove entry, no section", kNoSection, "S", "k", nullptr, "[A]\na 1\n\n[B]\nb 3\n\n[S]\n",
       ""},
      {"remove entry, no file", missing, "S", "k", nullptr, "[S]\n", kCreating},
      {"remove entry, empty file", "", "S", "k", nullptr, "\n[S]\n", ""},
      {"remove section, entry there", kHasEntry, "S", nullptr, "new", kNoSection, ""},
      {"remove section, section without the entry", kNoEntry, "S", nullptr, "new", kNoSection, ""},
      {"remove section, no section", kNoSection, "S", nullptr, "new", kNoSection, ""},
      {"remove section, no file", missing, "S", nullptr, "new", "[S]\n", kCreating},
      {"remove section, empty file", "", "S", nullptr, "new", "", ""},
  };
  for (const Case& c : cases) check_case(c);
}

TEST(UpdateEdges, MatchingAndLineEnds) {
  const Case cases[] = {
      {"CR LF comes back as LF when nothing else changes", "[A]\r\na 1\r\n\r\n[S]\r\nk 1\r\n", "S",
       "zz", nullptr, "[A]\na 1\n\n[S]\nk 1\n", ""},
      {"CR LF comes back as LF around a set", "[S]\r\nk 1\r\nj 2\r\n", "S", "k", "v",
       "[S]\nk  v\nj 2\n", ""},
      {"0x0E LF comes back as LF", "[S]\x0e\nk 1\x0e\n", "S", "j", nullptr, "[S]\nk 1\n", ""},
      {"only the first entry line is replaced", "[S]\nk 1\nk 2\n", "S", "k", "v",
       "[S]\nk  v\nk 2\n", ""},
      {"a longer name that begins with the name is replaced", "[S]\nkk 1\nk 2\n", "S", "k", "v",
       "[S]\nk  v\nk 2\n", ""},
      {"a longer name that begins with the name is removed", "[S]\nkk 1\nk 2\n", "S", "k", nullptr,
       "[S]\nk 2\n", ""},
      {"an empty name replaces the first line", "[S]\nfirst\nsecond\n", "S", "", "v",
       "[S]\n  v\nsecond\n", ""},
      {"an empty name removes the first line", "[S]\nfirst\nsecond\n", "S", "", nullptr,
       "[S]\nsecond\n", ""},
      {"an empty name before a header adds a line", "[S]\n[T]\nx 1\n", "S", "", "v",
       "[S]\n  v\n[T]\nx 1\n", ""},
      {"an empty name at the end of the file adds a line", "[S]\n", "S", "", "v", "[S]\n  v\n", ""},
      {"a blank behind the header: a second section", "[S] \nk 1\n", "S", "k", "v",
       "[S] \nk 1\n\n[S]\nk  v\n", ""},
      {"a blank before the header: a second section", " [S]\nk 1\n", "S", "k", "v",
       " [S]\nk 1\n\n[S]\nk  v\n", ""},
      {"a later header of the same text ends the section", "[S]\nj 1\n[S]\nk 2\n", "S", "k", "v",
       "[S]\nj 1\nk  v\n[S]\nk 2\n", ""},
      {"a later header of the same text survives a section removal", "[A]\n[S]\nj 1\n[S]\nk 2\n",
       "S", nullptr, nullptr, "[A]\n[S]\nk 2\n", ""},
      {"any line that begins with [ ends the section", "[S]\nj 1\n[not a header\nk 2\n", "S",
       nullptr, nullptr, "[not a header\nk 2\n", ""},
      {"removing the last section keeps the empty line before it", "[A]\na 1\n\n[S]\nk 1\nj 2\n",
       "S", nullptr, nullptr, "[A]\na 1\n\n", ""},
      {"removing an absent section changes only line ends", "[A]\r\na 1\r\n", "S", nullptr, nullptr,
       "[A]\na 1\n", ""},
      {"a section name past 254 characters gives a cut header", "[A]\n", rep('n', 300), "k", "v",
       "[A]\n\n[" + rep('n', 255) + "\nk  v\n", ""},
  };
  for (const Case& c : cases) check_case(c);
}

// Lines with a long text, a CR or 0x0E inside, and CR LF ends, before the section, in it and
// after it, and a last line without a line feed.
std::string messy(const std::string& section_lines) {
  return "p" + rep('x', 300) +
         "\r\na\rb\nc\x0e"
         "d\x0e\n[S]\n" +
         section_lines + "[T]\nt\rt\n" + rep('z', 300) + "\r\nend";
}
std::string messy_after(const std::string& section_lines, bool section_kept) {
  return "p" + rep('x', 300) +
         "\na\rb\nc\x0e"
         "d\n" +
         (section_kept ? "[S]\n" + section_lines : "") + "[T]\nt\rt\n" + rep('z', 300) + "\nend\n";
}
const std::string kMessyInS = "q\x0er\n" + rep('y', 300) + "\n";

TEST(UpdatePartialLines, ReachTheFileWhole) {
  // A CR whose line feed begins the second block of the read, in a copied line and in the rest
  // that is copied after the change; through the process's large block and, while another
  // reader holds that, through the reader's own.
  const size_t block = INI_SHARED_BLOCK;  // a multiple of a reader's own block too
  const std::string split = rep('a', block - 1) + "\r\n";
  const std::string split_late = rep('a', block - 1 - 8) + "\r\n";
  // More lines than the writer gathers pieces, each its own piece as its CR is dropped, and
  // more bytes than a reader's own block.
  std::string many = "[S]\r\nk 1\r\n";
  while (many.size() <= INI_READ_BLOCK) many += "line " + std::to_string(many.size()) + "\r\n";
  const Case cases[] = {
      {"set in a file of partial lines", messy("k 1\n" + kMessyInS), "S", "k", "v",
       messy_after("k  v\n" + kMessyInS, true), ""},
      {"entry removal in a file of partial lines", messy(kMessyInS + "k 1\n"), "S", "k", nullptr,
       messy_after(kMessyInS, true), ""},
      {"section removal in a file of partial lines", messy(kMessyInS + "k 1\n"), "S", nullptr,
       nullptr, messy_after("", false), ""},
      {"a long entry line is replaced whole", "[S]\nk " + rep('v', 300) + "\nj 1\n", "S", "k", "w",
       "[S]\nk  w\nj 1\n", ""},
      {"a long entry line is removed whole", "[S]\nk " + rep('v', 300) + "\r\nj 1\n", "S", "k",
       nullptr, "[S]\nj 1\n", ""},
      {"an entry line cut by a CR is replaced whole", "[S]\nk 1\rtail\nj 1\n", "S", "k", "w",
       "[S]\nk  w\nj 1\n", ""},
      {"0xFF behind the 256th byte is kept and reading goes on",
       "[S]\n" + rep('z', 256) + "\xff\nk 1\n", "S", "k", "v",
       "[S]\n" + rep('z', 256) + "\xff\nk  v\n", ""},
      {"a last line without a line feed gets one", "[A]\na 1", "S", nullptr, nullptr, "[A]\na 1\n",
       ""},
      {"a last line without a line feed ends with a CR", "[A]\na 1\r", "S", nullptr, nullptr,
       "[A]\na 1\n", ""},
      {"a last line cut short without a line feed", "[A]\na 1\rb", "A", "a", nullptr, "[A]\n", ""},
      {"a new entry goes before a last line without a line feed", "[S]\nk 1\nlast", "S", "j", "v",
       "[S]\nk 1\nj  v\nlast\n", ""},
      {"a new entry goes before the 0xFF line", "[S]\na 1\nx\xff\nk old\n", "S", "k", "new",
       "[S]\na 1\nk  new\nx\xff\nk old\n", ""},
      {"a new section goes before the 0xFF line", "[A]\na 1\n\xff junk\n[S]\nk old\n", "S", "k",
       "new", "[A]\na 1\n\n[S]\nk  new\n\xff junk\n[S]\nk old\n", ""},
      {"0xFF in a removed section keeps what follows it", "[S]\nj 1\n\xff\r\n[T]\n", "S", nullptr,
       nullptr, "\xff\n[T]\n", ""},
      {"a CR LF split over two blocks in a copied line", split + "[S]\nk 1\n", "S", "k", "v",
       rep('a', block - 1) + "\n[S]\nk  v\n", ""},
      {"a CR LF split over two blocks in the rest", "[S]\nk 1\n" + split_late, "S", "k", "v",
       "[S]\nk  v\n" + rep('a', block - 1 - 8) + "\n", ""},
      {"CR LF lines of many pieces and several blocks", many, "S", "k", "v",
       testkit::replaced(testkit::replaced(many, "\r\n", "\n"), "k 1", "k  v"), ""},
  };
  for (bool large_block_taken : {false, true}) {
    SCOPED_TRACE(large_block_taken ? "own block" : "large block");
    LineReader holder;
    if (large_block_taken) reader_init(&holder, -1, nullptr);
    for (const Case& c : cases) check_case(c);
  }
}

// Whatever stands at the temporary name is removed by name, never written through.
TEST(UpdateTempName, StaleFileOrLinkIsReplacedAndWhatItNamesKept) {
  enum Kind { kStale, kSymlink, kHardLink };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {{"a stale file", kStale}, {"a symbolic link", kSymlink}, {"a hard link", kHardLink}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini"), tmp = file + kTemp, other = dir.file("other");
    write_file(file, "[S]\nk 1\n");
    write_file(other, "other bytes\n");
    if (c.kind == kStale) write_file(tmp, "stale bytes that are longer than the new file\n");
    if (c.kind == kSymlink) {
      ASSERT_EQ(0, symlink(other.c_str(), tmp.c_str()));
    }
    if (c.kind == kHardLink) {
      ASSERT_EQ(0, link(other.c_str(), tmp.c_str()));
    }
    CallResult o = update("S", "k", "2", file);
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes("", o.out));
    EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(file)));
    EXPECT_FALSE(exists(tmp));
    EXPECT_TRUE(same_bytes("other bytes\n", read_file(other)));
  }
}

TEST(UpdateTempName, DirectoryThereStopsTheRewrite) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), tmp = file + kTemp;
  write_file(file, "[S]\r\nk 1\r\n");
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
  CallResult o = update("S", "k", "2", file);
  EXPECT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes(expand("WPPS: ERROR: cannot open file = <tmp>\r\n", file), o.out));
  EXPECT_TRUE(same_bytes("[S]\r\nk 1\r\n", read_file(file)));
  struct stat st;
  ASSERT_EQ(0, lstat(tmp.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Creates the directories for a path of exactly len characters below root, with no component
// so long that the temporary name would not fit in it, and returns the path.
std::string path_of_length(const std::string& root, size_t len) {
  std::string path = root;
  size_t left = len - root.size() - 1;  // behind the next "/"
  while (left > 240) {
    path += "/" + rep('d', 200);
    EXPECT_EQ(0, mkdir(path.c_str(), 0755));
    left -= 201;
  }
  path += "/" + rep('n', left);
  EXPECT_EQ(len, path.size());
  return path;
}

TEST(UpdateLongName, TempNameIsTheWholeNameAndTheWholeSuffix) {
  // PATH_MAX counts the terminator: the longest name that leaves room for the suffix.
  const size_t longest = PATH_MAX - 1 - (sizeof kTemp - 1);
  for (size_t len : {size_t{248}, size_t{249}, size_t{256}, size_t{300}, longest}) {
    SCOPED_TRACE(len);
    TempDir root;
    ASSERT_LT(root.path().size(), 200u);
    const std::string file = path_of_length(root.path(), len), tmp = file + kTemp;
    write_file(file, "[S]\nk 1\n");
    // A directory at the whole temporary name, and only there, stops the rewrite.
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
    CallResult o = update("S", "k", "2", file);
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(same_bytes("WPPS: ERROR: cannot open file = " + tmp + "\r\n", o.out));
    EXPECT_TRUE(same_bytes("[S]\nk 1\n", read_file(file)));
    ASSERT_EQ(0, rmdir(tmp.c_str()));
    o = update("S", "k", "2", file);
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes("", o.out));
    EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(file)));
    EXPECT_FALSE(exists(tmp));
  }
}

TEST(UpdateLongName, NameWithoutRoomForTheSuffixIsRefused) {
  const size_t longest = PATH_MAX - 1 - (sizeof kTemp - 1);
  for (size_t len : {longest + 1, size_t{PATH_MAX - 1}}) {
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::to_string(len) + (present ? " present" : " missing"));
      TempDir root;
      const std::string file = path_of_length(root.path(), len);
      if (present) write_file(file, "[S]\r\nk 1\r\n");
      CallResult o = update("S", "k", "2", file);
      EXPECT_EQ(0, o.result);
      EXPECT_TRUE(same_bytes(
          "WPPS: ERROR: file name too long = " + file + ": File name too long\r\n", o.out));
      EXPECT_EQ(present, exists(file));
      if (present) {
        EXPECT_TRUE(same_bytes("[S]\r\nk 1\r\n", read_file(file)));
      }
    }
  }
}

TEST(UpdateLongName, LastComponentWithoutRoomForTheSuffixIsRefused) {
  // The suffix must fit in the last component too: 247 characters leave room, 248 do not.
  TempDir root;
  const std::string fits = root.file(rep('f', 247)), too_long = root.file(rep('t', 248));
  write_file(fits, "[S]\nk 1\n");
  write_file(too_long, "[S]\nk 1\n");
  CallResult o = update("S", "k", "2", fits);
  EXPECT_EQ(1, o.result);
  EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(fits)));
  o = update("S", "k", "2", too_long);
  EXPECT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes(
      "WPPS: ERROR: file name too long = " + too_long + ": File name too long\r\n", o.out));
  EXPECT_TRUE(same_bytes("[S]\nk 1\n", read_file(too_long)));
  EXPECT_FALSE(exists(too_long + kTemp));
}

// Runs the update in a child process that calls prepare first; prepare returns false when it
// cannot set the child up.
CallResult update_in_child(const std::function<bool()>& prepare, const std::string& file,
                           const char* entry = "k", const char* value = "2") {
  testkit::RunOptions opts;
  opts.setup = prepare;
  testkit::RunResult r =
      testkit::Child([&] { return WritePrivateProfileString("S", entry, value, file.c_str()); },
                     opts)
          .finish(testkit::kHangSeconds);
  // Whatever the child said on standard error (a sanitizer's report, say) shows with the test.
  std::fputs(r.err.c_str(), stderr);
  return {r.status < 128 ? r.status : -1, r.out};
}

// Lets the process's files grow to limit bytes at most.
bool limit_file_size(rlim_t limit) {
  // Ignored, SIGXFSZ turns a write past the limit into the error EFBIG.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim;
  getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = limit;
  return setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

// Runs the update in a child process whose files may grow to limit bytes at most.
CallResult update_with_file_size_limit(rlim_t limit, const std::string& file,
                                       const char* entry = "k", const char* value = "2") {
  return update_in_child([limit] { return limit_file_size(limit); }, file, entry, value);
}

TEST(UpdateFault, FullDiskLeavesTheOldFile) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  const std::string old = "[S]\nk 1\n" + rep('x', 3000) + "\n";
  write_file(file, old);
  CallResult o = update_with_file_size_limit(1000, file);
  EXPECT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes(expand("WPPS: ERROR: cannot write file = <tmp>: File too large\r\n", file),
                         o.out));
  EXPECT_TRUE(same_bytes(old, read_file(file)));
  EXPECT_FALSE(exists(file + kTemp));
}

TEST(UpdateFault, FullDiskWhileCreatingLeavesNoFile) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  CallResult o = update_with_file_size_limit(5, file);
  EXPECT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes(
      expand(std::string(kCreating) + "WPPS: ERROR: cannot write file = <file>: File too large\r\n",
             file),
      o.out));
  EXPECT_FALSE(exists(file));
}

// The first failed write ends the rewrite: the rest of a large file is not read.
TEST(UpdateFault, AFailedWriteStopsTheReading) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  std::string old = "[S]\nk 1\n";
  while (old.size() < 16 * INI_SHARED_BLOCK) old += rep('x', 99) + "\n";
  write_file(file, old);
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
  int result = -1;
  long reads = -1;
  std::string out = testkit::capture_stdout([&] {
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return;
    shim_take_read_count();
    result = WritePrivateProfileString("T", "k", "2", file.c_str());
    reads = shim_take_read_count();
    setrlimit(RLIMIT_FSIZE, &saved);
  });
  signal(SIGXFSZ, was);
  EXPECT_EQ(0, result);
  EXPECT_TRUE(
      same_bytes(expand("WPPS: ERROR: cannot write file = <tmp>: File too large\r\n", file), out));
  EXPECT_TRUE(same_bytes(old, read_file(file)));
  EXPECT_FALSE(exists(file + kTemp));
  // The block read before the first write is the last one read.
  EXPECT_LE(1, reads);
  EXPECT_GE(2, reads);
}

bool kill_in_fsync() { return setenv("SHIM_FAIL_FSYNC", "kill", 1) == 0; }

// An update killed with its new bytes written whole, before they have a name, leaves the file as
// it was and nothing beside it.
TEST(UpdateFault, AKilledUpdateLeavesNothingBehind) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "a rewrite" : "a creation");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    if (present) write_file(file, "[S]\r\nk 1\r\n");
    CallResult o = update_in_child(kill_in_fsync, file);
    EXPECT_EQ(-1, o.result);
    testkit::Files want;
    if (present) want["p.ini"] = "[S]\r\nk 1\r\n";
    EXPECT_EQ(want, testkit::files_in(dir.path()));
  }
}

// The fault shim's settings for each way in which new bytes are written and named: a file
// without a name, the temporary name, and, for a creation, the file's own name claimed empty.
struct Way {
  const char* name;
  std::vector<std::string> env;
};
const Way kWays[] = {
    {"through a file without a name", {}},
    {"through a file without a name that cannot be linked", {"SHIM_NO_LINK=1"}},
    {"through the temporary name", {"SHIM_NO_TMPFILE=1"}},
    {"through the temporary name, where the kernel knows no file without a name",
     {"SHIM_TMPFILE_EISDIR=1"}},
    {"through the temporary name, renamed", {"SHIM_NO_TMPFILE=1", "SHIM_NO_LINK=1"}},
    {"in place where a new file has no other way",
     {"SHIM_NO_TMPFILE=1", "SHIM_NO_LINK=1", "SHIM_NO_RENAME_FLAGS=1"}},
    {"in a folder that other machines may share", {"SHIM_SHARED=1"}},
    {"in a folder that other machines may share, through the temporary name",
     {"SHIM_SHARED=1", "SHIM_NO_TMPFILE=1"}},
    {"in a shared folder whose server refuses to rename or remove an open file",
     {"SHIM_SHARED=1", "SHIM_SMB=1"}},
    {"in a shared folder whose file system keeps a file removed while open, hidden",
     {"SHIM_SHARED=1", "SHIM_FUSE_HIDE=1"}},
    {"in a shared folder whose file system numbers a renamed folder anew (rclone)",
     {"SHIM_SHARED=1", "SHIM_NO_RENAME_FLAGS=1", "SHIM_RENUMBER_FOLDERS=1"}},
};

// "1" when the way sets the shim's variable name, else null.
const char* sets(const Way& way, const std::string& name) {
  for (const std::string& e : way.env) {
    if (e == name + "=1") return "1";
  }
  return nullptr;
}

// Which way the new bytes take the file's place, as the file system allows: each way that it
// rules out gives way to the next, which takes over the bytes already written, and the file
// holds them all the same.
TEST(UpdateWays, EachFileSystemTakesTheFirstWayThatItAllows) {
  const struct {
    std::vector<const char*> lacks;  // the fault shim's settings
    ::Way rewrite;
    ::Way creation;
  } cases[] = {
      {{}, WAY_NAMELESS_TO_TEMP, WAY_NAMELESS_LINKED},
      {{"SHIM_NO_LINK"}, WAY_TEMP, WAY_TEMP_RENAMED},
      {{"SHIM_NO_TMPFILE"}, WAY_TEMP, WAY_TEMP_LINKED},
      // NFS's ways and its lock through a descriptor open for writing, in a folder typed as
      // local; a real NFS folder is shared, and locks that way only a dead holder's record
      {{"SHIM_NFS"}, WAY_TEMP, WAY_TEMP_LINKED},
      {{"SHIM_NO_TMPFILE", "SHIM_NO_LINK"}, WAY_TEMP, WAY_TEMP_RENAMED},
      {{"SHIM_NO_LINK", "SHIM_NO_RENAME_FLAGS"}, WAY_TEMP, WAY_IN_PLACE},
      {{"SHIM_NO_TMPFILE", "SHIM_NO_LINK", "SHIM_NO_RENAME_FLAGS"}, WAY_TEMP, WAY_IN_PLACE},
  };
  for (const auto& c : cases) {
    std::string settings;
    for (const char* var : c.lacks) settings += std::string(var) + " ";
    SCOPED_TRACE(settings);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    std::vector<std::unique_ptr<testkit::ScopedEnv>> env;
    for (const char* var : c.lacks) env.push_back(std::make_unique<testkit::ScopedEnv>(var, "1"));
    int created = 0, rewritten = 0;
    ::Way by_creation = WAY_NONE;
    std::string out = testkit::capture_stdout([&] {
      created = WritePrivateProfileString("S", "k", "1", file.c_str());
      by_creation = way_of_last_update();
      rewritten = WritePrivateProfileString("S", "j", "2", file.c_str());
    });
    env.clear();
    EXPECT_EQ(1, created);
    EXPECT_EQ(1, rewritten);
    EXPECT_EQ(c.creation, by_creation);
    EXPECT_EQ(c.rewrite, way_of_last_update());
    EXPECT_TRUE(same_bytes(expand(kCreating, file), out));
    EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  1\nj  2\n"}}), testkit::files_in(dir.path()));
  }
}

// A signal that ends the process in the middle of an update, its new bytes written but not yet
// the file's, removes whatever the update made beside the file, and the process ends by that
// signal. A signal that the process ignores stays ignored, and the update goes on.
TEST(UpdateSignal, AnEndingSignalLeavesNothingBehind) {
  for (const Way& way : kWays) {
    for (bool present : {true, false}) {
      for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(std::string(way.name) + (present ? ", a rewrite, " : ", a creation, ") +
                     strsignal(sig));
        TempDir dir;
        const std::string file = dir.file("p.ini");
        if (present) write_file(file, "[S]\r\nk 1\r\n");
        testkit::RunOptions opts;
        opts.env = way.env;
        opts.env.push_back("SHIM_SIGNAL_AT_FSYNC=" + std::to_string(sig));
        opts.setup = [] {
          struct rlimit no_core = {0, 0};
          return setrlimit(RLIMIT_CORE, &no_core) == 0;
        };
        testkit::RunResult r = set_in_child(file, opts);
        EXPECT_EQ(128 + sig, r.status) << r.err;
        EXPECT_EQ(as_before(present, "[S]\r\nk 1\r\n"), testkit::files_in(dir.path()));
      }
    }
  }
}

TEST(UpdateSignal, AnIgnoredSignalStaysIgnored) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, "[S]\nk 1\n");
  testkit::RunOptions opts;
  opts.env = {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_AT_FSYNC=" + std::to_string(SIGTERM)};
  opts.setup = [] { return signal(SIGTERM, SIG_IGN) != SIG_ERR; };
  testkit::RunResult r = testkit::Child(
                             [&] {
                               int result = WritePrivateProfileString("S", "k", "2", file.c_str());
                               struct sigaction after;
                               bool still_ignored = sigaction(SIGTERM, nullptr, &after) == 0 &&
                                                    after.sa_handler == SIG_IGN;
                               return still_ignored ? result : 99;
                             },
                             opts)
                             .finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
}

// The caller's handlers are its own again after every call, so that a signal in a later call
// still finds them.
TEST(UpdateSignal, TheCallersHandlersStayAfterACall) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "a rewrite" : "a creation");
    if (present) write_file(file, "[S]\nk 1\n");
    testkit::RunOptions opts;
    opts.setup = install_caller_handler;
    testkit::RunResult r = testkit::Child(
                               [&] {
                                 int result =
                                     WritePrivateProfileString("S", "k", "2", file.c_str());
                                 return caller_handler_in_place() ? result : 99;
                               },
                               opts)
                               .finish(testkit::kHangSeconds);
    EXPECT_EQ(1, r.status) << r.err;
    ASSERT_EQ(0, unlink(file.c_str()));
  }
}

// A signal at any fsync of an update, in a process whose own handler returns: the names that the
// update made are gone, so it stops and says why. The old file keeps its bytes, or a new one is
// not made; nothing is left beside it; the caller's handler ran once, and is its action again.
TEST(UpdateSignal, ACallersHandlerThatReturnsStopsTheUpdate) {
  for (const Way& way : kWays) {
    for (bool present : {true, false}) {
      // Every fsync in turn, up to the first number that the update does not reach.
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(way.name) + (present ? ", a rewrite" : ", a creation") +
                     ", fsync " + std::to_string(k));
        TempDir dir;
        const std::string file = dir.file("p.ini");
        if (present) write_file(file, "[S]\r\nk 1\r\n");
        testkit::RunOptions opts;
        opts.env = way.env;
        opts.env.push_back("SHIM_SIGNAL_AT_FSYNC=" + std::to_string(SIGTERM));
        opts.env.push_back("SHIM_SIGNAL_FSYNC_NUMBER=" + std::to_string(k));
        opts.setup = install_caller_handler;
        const int kNoSignal = 10;
        testkit::RunResult r = testkit::Child(
                                   [&] {
                                     int result =
                                         WritePrivateProfileString("S", "k", "2", file.c_str());
                                     if (!caller_handler_in_place()) return 99;
                                     if (caller_handler_runs == 0) return kNoSignal + result;
                                     return caller_handler_runs == 1 ? result : 98;
                                   },
                                   opts)
                                   .finish(testkit::kHangSeconds);
        if (k > 1 && r.status == kNoSignal + 1) break;
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(same_bytes(
            expand((present ? "" : kCreating) + std::string(kInterruptedLine), file), r.out));
        EXPECT_EQ(as_before(present, "[S]\r\nk 1\r\n"), testkit::files_in(dir.path()));
        if (r.status != 0) break;
      }
    }
  }
}

// The cleanup removes a name only where it still holds the file that the update made there: a
// file that another process put at the temporary name meanwhile stays, whether the signal ends
// the process or a handler of the caller's returns.
TEST(UpdateSignal, AFileThatAnotherProcessPutAtTheNameStays) {
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "the caller's handler returns" : "the signal ends the process");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, "[S]\nk 1\n");
    testkit::RunOptions opts;
    opts.env = {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_AT_FSYNC=" + std::to_string(SIGTERM),
                "SHIM_PLANT_AT_FSYNC=" + file + kTemp};
    if (handled) opts.setup = install_caller_handler;
    testkit::RunResult r = set_in_child(file, opts);
    EXPECT_EQ(handled ? 0 : 128 + SIGTERM, r.status) << r.err;
    EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk 1\n"}, {"p.ini.iniTEMP", "planted\n"}}),
              testkit::files_in(dir.path()));
  }
}

// A signal that comes the moment a name is made finds the name already owned, as the ending
// signals wait while it is made and taken: the name goes with the process.
TEST(UpdateSignal, ASignalAsANameIsMadeFindsItOwned) {
  for (const Way& way : kWays) {
    for (bool present : {true, false}) {
      // A creation makes a temporary name only where it has no file without a name.
      if (!present && sets(way, "SHIM_NO_TMPFILE") == nullptr) continue;
      SCOPED_TRACE(std::string(way.name) + (present ? ", a rewrite" : ", a creation"));
      TempDir dir;
      const std::string file = dir.file("p.ini");
      if (present) write_file(file, "[S]\nk 1\n");
      testkit::RunOptions opts;
      opts.env = way.env;
      opts.env.push_back("SHIM_SIGNAL_AT_NAME=" + std::to_string(SIGTERM));
      testkit::RunResult r = set_in_child(file, opts);
      EXPECT_EQ(128 + SIGTERM, r.status) << r.err;
      EXPECT_EQ(as_before(present, "[S]\nk 1\n"), testkit::files_in(dir.path()));
    }
  }
}

// A signal that comes while the turn's record is written removes the turn all the same where
// the file system refuses to remove an open file (SMB) or keeps it, hidden, in the folder
// (FUSE): the record's file is closed first.
TEST(UpdateSignal, ASignalWhileTheTurnIsRecordedRemovesTheTurn) {
  for (const char* server : {"SHIM_SMB=1", "SHIM_FUSE_HIDE=1"}) {
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::string(server) + (present ? ", a rewrite" : ", a creation"));
      TempDir dir;
      const std::string file = dir.file("p.ini");
      if (present) write_file(file, "[S]\nk 1\n");
      testkit::RunOptions opts;
      opts.env = {"SHIM_SHARED=1", server, "SHIM_NO_SLEEP=1",
                  "SHIM_SIGNAL_AT_NAME=" + std::to_string(SIGTERM),
                  "SHIM_SIGNAL_NAME_SUFFIX=/holder"};
      testkit::RunResult r = set_in_child(file, opts);
      EXPECT_EQ(128 + SIGTERM, r.status) << r.err;
      EXPECT_EQ(as_before(present, "[S]\nk 1\n"), testkit::files_in(dir.path()));
    }
  }
}

// Starts an update of file in a child process that stops as soon as it has created its
// temporary file, under the temporary name, with umask mask. Returns once it has stopped.
testkit::Child update_stopped_at_temp_name(const std::string& file, mode_t mask) {
  return update_stopped(file,
                        {"k", "2", {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_AT_NAME=" + kStop}, mask});
}

// The user that the unprivileged processes of a test run as.
const uid_t kNobody = 65534;

// The temporary file of a rewrite is private from its first byte: another user, whom the old
// file's owner and mode (root's, 0600) keep out, cannot open it while it is being written, for
// reading or for writing, whatever the umask; and the file ends with root's bytes alone.
TEST(UpdatePermissions, AnotherUserCannotOpenTheTemporaryFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process can run another user's";
  for (mode_t mask : {022, 0}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string file = dir.file("secret.ini"), probe = dir.file("probe");
    write_file(file, "[S]\nk secret\n");
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    write_file(probe, "");
    ASSERT_EQ(0, chmod(probe.c_str(), 0666));
    testkit::Child updater = update_stopped_at_temp_name(file, mask);
    ASSERT_TRUE(exists(file + kTemp));
    const int kCannotReach = 77;
    testkit::RunOptions as_nobody;
    as_nobody.setup = [] {
      return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
    };
    const std::string tmp = file + kTemp;
    testkit::RunResult other = testkit::Child(
                                   [&] {
                                     // The folder is within reach: the probe opens.
                                     int fd = open(probe.c_str(), O_RDWR);
                                     if (fd < 0) return kCannotReach;
                                     close(fd);
                                     fd = open(tmp.c_str(), O_RDONLY);
                                     if (fd >= 0) return 1;
                                     fd = open(tmp.c_str(), O_WRONLY);
                                     if (fd < 0) return errno == EACCES ? 0 : 3;
                                     return write(fd, "injected 1\n", 11) == 11 ? 2 : 4;
                                   },
                                   as_nobody)
                                   .finish(testkit::kHangSeconds);
    ASSERT_EQ(0, kill(updater.pid(), SIGCONT));
    testkit::RunResult r = updater.finish(testkit::kHangSeconds);
    if (other.status == kCannotReach)
      GTEST_SKIP() << "the scratch folder is out of another user's reach";
    EXPECT_EQ(0, other.status) << "another user opened the temporary file";
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ((testkit::Files{{"secret.ini", "[S]\nk  2\n"}, {"probe", ""}}),
              testkit::files_in(dir.path()));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
}

// A lock that another process holds on the temporary file makes the update wait, and it says so
// once, with the temporary file's name; once the lock is let go, it ends.
TEST(UpdateLock, AHeldLockOnTheTemporaryFileIsAnnounced) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, "[S]\nk 1\n");
  testkit::Child updater = update_stopped_at_temp_name(file, 022);
  int held = open((file + kTemp).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, flock(held, LOCK_SH));
  ASSERT_EQ(0, kill(updater.pid(), SIGCONT));
  // The line comes while the lock is held: the update waits for it.
  const std::string line = waiting_for(file + kTemp);
  std::string said = read_until(updater, line);
  close(held);
  testkit::RunResult r = updater.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes(line, said + r.out));
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
}

// Whether another process holds a lock on the file at path: a lock of this process's own on it
// cannot be had at once. The lock tried is let go.
bool locked_by_another(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// A file that takes new bytes under a name, the temporary name or, where a creation has no
// other way, the file's own, is locked while they are written: a creator who finds it there
// waits for it instead of taking it for a leftover.
TEST(UpdateLock, AFileWrittenUnderANameIsLocked) {
  const struct {
    const char* name;
    bool present;
    std::vector<std::string> env;
    int fsync;           // the fsync of a regular file at which the update stops
    const char* suffix;  // the name of the file that is being written: the file's and this
  } cases[] = {
      {"a rewrite through the temporary name", true, {"SHIM_NO_TMPFILE=1"}, 1, kTemp},
      {"a rewrite whose file without a name cannot be linked", true, {"SHIM_NO_LINK=1"}, 2, kTemp},
      {"a creation through the temporary name", false, {"SHIM_NO_TMPFILE=1"}, 1, kTemp},
      {"a creation in place",
       false,
       {"SHIM_NO_TMPFILE=1", "SHIM_NO_LINK=1", "SHIM_NO_RENAME_FLAGS=1"},
       2,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    if (c.present) write_file(file, "[S]\nk 1\n");
    Updater u = {"k", "2", c.env};
    u.env.push_back("SHIM_SIGNAL_AT_FSYNC=" + kStop);
    u.env.push_back("SHIM_SIGNAL_FSYNC_NUMBER=" + std::to_string(c.fsync));
    testkit::Child updater = update_stopped(file, u);
    EXPECT_TRUE(locked_by_another(file + c.suffix));
    ASSERT_EQ(0, kill(updater.pid(), SIGCONT));
    testkit::RunResult r = updater.finish(testkit::kHangSeconds);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
  }
}

// An update that waited for the lock of a file that its holder was writing in place (a creation
// on a file system without hard links) opens the file anew, and updates the bytes written: where
// a descriptor cannot read what another wrote after it opened, the first would read nothing.
TEST(UpdateLock, AFileWrittenWhileTheUpdateWaitedIsReadAnew) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  // Its creator has claimed the file empty and locked it.
  int creator = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_LE(0, creator);
  ASSERT_EQ(0, flock(creator, LOCK_EX));
  Updater u = {"k", "2", {"SHIM_STALE_READS=1"}};
  u.held = creator;
  testkit::Child updater = start_update(file, u);
  std::string said = read_until(updater, waiting_for(file));
  EXPECT_EQ(8, write(creator, "[S]\nj 1\n", 8));
  close(creator);
  testkit::RunResult r = updater.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes(waiting_for(file), said + r.out));
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nj 1\nk  2\n"}}), testkit::files_in(dir.path()));
}

// Without /proc the update cannot learn where a link led the kernel, and never follows it by
// hand: it says so, and nothing is written. A name that is no link needs no /proc.
TEST(UpdateSymlink, WithoutProcALinkIsRefusedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process can unmount /proc";
  TempDir dir;
  const std::string target = dir.file("sub/t.ini"), link = dir.file("lnk.ini"),
                    plain = dir.file("plain.ini");
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
  write_file(target, "[S]\nk 1\n");
  write_file(plain, "[S]\nk 1\n");
  ASSERT_EQ(0, symlink("sub/t.ini", link.c_str()));
  testkit::RunOptions opts;
  opts.setup = [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           umount2("/proc", MNT_DETACH) == 0 && access("/proc/self/fd", F_OK) != 0;
  };
  testkit::RunResult r =
      testkit::Child(
          [&] {
            int through_link = WritePrivateProfileString("S", "k", "2", link.c_str());
            int plain_name = WritePrivateProfileString("S", "k", "2", plain.c_str());
            return through_link * 10 + plain_name;
          },
          opts)
          .finish(testkit::kHangSeconds);
  if (r.status == 126)
    GTEST_SKIP() << "/proc could not be unmounted in a namespace of the test's own";
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes("WPPS: ERROR: cannot find folder of file = " + link +
                             ": the name is a link, and /proc/self/fd is not there to say where "
                             "it leads\r\n",
                         r.out));
  EXPECT_EQ((testkit::Files{{"t.ini", "[S]\nk 1\n"}}), testkit::files_in(dir.file("sub")));
  EXPECT_EQ("[S]\nk  2\n", read_file(plain));
}

const char kWaitTurn[] = "WPPS: WARNING: waiting for lock on file = <file>.iniLOCK\r\n";

// Writes beside dir a table of the mounts, in the form of /proc/self/mountinfo, in which dir's
// device is a mount of the type given, and returns its path.
std::string mount_table_of(const TempDir& dir, const char* type) {
  struct stat st;
  EXPECT_EQ(0, stat(dir.path().c_str(), &st));
  const std::string mounts = dir.path() + ".mountinfo";
  write_file(mounts, "40 20 " + std::to_string(major(st.st_dev)) + ":" +
                         std::to_string(minor(st.st_dev)) + " / " + dir.path() + " rw - " + type +
                         " remote: rw\n");
  return mounts;
}

// The line of an update that gave up on what stands at the turn's name.
std::string gave_up(const std::string& what) {
  return "WPPS: ERROR: cannot take turn at file = <file>: <file>.iniLOCK " + what +
         " for 30 s; remove it if no update of the file runs there\r\n";
}

// In a folder that other machines may share, a turn left by a process of this machine, PID
// namespace, boot and mount that died, or by the updating process itself, is removed and the
// update goes on. One whose holder this process cannot know to be dead is waited for, and after
// the bound the update gives up, saying which name to remove and who holds it, and leaves
// everything as it was: a live process, another machine's, another mount's, another PID
// namespace's (a container's on the same host), another boot's, and a record of an older form or
// with more in it, which is no record of the update's.
TEST(UpdateShared, ALeftoverTurnIsRemovedOrWaitedForAsItsHolderSays) {
  // A server (SMB) refuses to remove a file that a client holds open; a FUSE file system keeps
  // it, hidden, in the folder until it is closed.
  for (const char* server : {"", "SHIM_SMB=1", "SHIM_FUSE_HIDE=1"}) {
    for (bool present : {true, false}) {
      // Each holder's record is this machine's record of a dead process, with what the row
      // changes: the host, the process, the device, the namespace, the boot, the form.
      const struct {
        const char* name;
        bool removed;
        const char* host;
        long pid;
        unsigned long long device_add, pidns_add;
        const char* boot;
        const char* form;  // "whole", "older" (three fields) or "more" (text after it)
      } holders[] = {
          {"a process of this machine that died", true, nullptr, 0, 0, 0, nullptr, "whole"},
          {"this very process", true, nullptr, 0, 0, 0, nullptr, "whole"},
          {"a live process of this machine", false, nullptr, 1, 0, 0, nullptr, "whole"},
          {"another machine", false, "another.host", 0, 0, 0, nullptr, "whole"},
          {"another mount of this machine", false, nullptr, 0, 1, 0, nullptr, "whole"},
          {"another PID namespace of this machine", false, nullptr, 0, 0, 1, nullptr, "whole"},
          {"another boot of this machine", false, nullptr, 0, 0, 0,
           "00000000-0000-0000-0000-000000000000", "whole"},
          {"a record of an older form", false, nullptr, 0, 0, 0, nullptr, "older"},
          {"a record with more text after it", false, nullptr, 0, 0, 0, nullptr, "more"},
      };
      for (const auto& h : holders) {
        SCOPED_TRACE(std::string(h.name) + (present ? ", a rewrite" : ", a creation") + ", " +
                     server);
        TempDir dir;
        const std::string file = dir.file("p.ini"), turn = file + ".iniLOCK";
        if (present) write_file(file, "[S]\nk 1\n");
        ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
        const bool self = std::strcmp(h.name, "this very process") == 0;
        Record changed = own_record(dir.path(), h.pid != 0 ? h.pid : dead_pid());
        if (h.host != nullptr) changed.host = h.host;
        changed.device += h.device_add;
        changed.pidns += h.pidns_add;
        if (h.boot != nullptr) changed.boot = h.boot;
        std::string record = changed.text();
        if (std::strcmp(h.form, "older") == 0) {
          record = changed.host + " " + std::to_string(changed.pid) + " " +
                   std::to_string(changed.device) + "\n";
        } else if (std::strcmp(h.form, "more") == 0) {
          record += "and more\n";
        }
        if (!self) write_file(turn + "/holder", record);
        testkit::RunOptions opts;
        opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"};
        if (*server != '\0') opts.env.push_back(server);
        // The process writes its own record before it updates.
        if (self) {
          opts.setup = [&] {
            write_file(turn + "/holder", own_record(dir.path(), getpid()).text());
            return true;
          };
        }
        testkit::RunResult r = set_in_child(file, opts);
        std::string shown = testkit::replaced(record.substr(0, record.size() - 1), "\n", "\\x0a");
        const bool ours = std::strcmp(h.form, "whole") == 0;
        // A creation decides that the file is missing only once the turn is its own.
        std::string said = h.removed
                               ? std::string(present ? "" : kCreating)
                               : kWaitTurn + gave_up(ours ? "has been held by " + shown
                                                          : "has been a folder whose record is no "
                                                            "update's, \"" +
                                                                shown + "\",");
        EXPECT_EQ(h.removed ? 1 : 0, r.status) << r.err;
        EXPECT_TRUE(same_bytes(expand(said, file), r.out));
        testkit::Files want;
        if (h.removed) {
          want["p.ini"] = "[S]\nk  2\n";
        } else {
          if (present) want["p.ini"] = "[S]\nk 1\n";
          want["p.ini.iniLOCK"] = "<not a file>";
          EXPECT_EQ(record, read_file(turn + "/holder"));
          EXPECT_EQ((testkit::Files{{"holder", record}}), testkit::files_in(turn));
        }
        EXPECT_EQ(want, testkit::files_in(dir.path()));
      }
    }
  }
}

// On a mount of rclone, whose mounts cannot take turns, the turn of another mount or machine
// stops the update at once, with a line that says why, and is left as it was; the mount is told
// by the type that the table of the mounts gives the folder's device. Another FUSE mount's turn,
// or one on another device of rclone, is waited for as before.
TEST(UpdateShared, OnAnRcloneMountATurnOfAnotherMountStopsTheUpdateAtOnce) {
  for (const char* type : {"fuse.rclone", "fuse.sshfs"}) {
    for (bool this_device : {true, false}) {
      for (bool other_host : {true, false}) {
        SCOPED_TRACE(std::string(type) + (this_device ? "" : " of another device") +
                     (other_host ? ", another machine's turn" : ", another mount's turn"));
        TempDir dir;
        const std::string file = dir.file("p.ini"), turn = file + ".iniLOCK";
        write_file(file, "[S]\nk 1\n");
        ASSERT_EQ(0, mkdir(turn.c_str(), 0755));
        Record holder = own_record(dir.path(), dead_pid());
        if (other_host) {
          holder.host = "another.host";
        } else {
          holder.device += 1;
        }
        write_file(turn + "/holder", holder.text());
        struct stat st;
        ASSERT_EQ(0, stat(dir.path().c_str(), &st));
        const unsigned int maj = major(st.st_dev) + (this_device ? 0 : 1);
        write_file(dir.file("mountinfo"),
                   "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                   "40 20 " +
                       std::to_string(maj) + ":" + std::to_string(minor(st.st_dev)) + " / " +
                       dir.path() + " rw,nosuid - " + type + " :webdav: rw,user_id=0\n");
        testkit::RunOptions opts;
        opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1", "SHIM_MOUNTINFO=" + dir.file("mountinfo")};
        testkit::RunResult r = set_in_child(file, opts);
        const std::string shown = holder.text().substr(0, holder.text().size() - 1);
        const bool refused = std::strcmp(type, "fuse.rclone") == 0 && this_device;
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(same_bytes(
            expand(refused ? "WPPS: ERROR: cannot take turn at file = <file>: <file>.iniLOCK is "
                             "held by " +
                                 shown +
                                 " through another mount, and rclone keeps no turn across its "
                                 "mounts; update the file through one mount only\r\n"
                           : kWaitTurn + gave_up("has been held by " + shown),
                   file),
            r.out));
        EXPECT_EQ(holder.text(), read_file(turn + "/holder"));
        EXPECT_EQ("[S]\nk 1\n", read_file(file));
      }
    }
  }
}

// rclone's mount loses what a file not yet sent to its server holds, and later its removal, once
// the file's folder is renamed: on a mount of rclone the turn is made and removed at its own
// name, never renamed, where elsewhere it is renamed into place and back.
TEST(UpdateShared, OnAnRcloneMountTheTurnIsNeverRenamed) {
  for (const char* type : {"fuse.rclone", "fuse.sshfs"}) {
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::string(type) + (present ? ", a rewrite" : ", a creation"));
      TempDir dir;
      const std::string file = dir.file("p.ini");
      if (present) write_file(file, "[S]\nk 1\n");
      const std::string mounts = mount_table_of(dir, type);
      testkit::ScopedEnv shared("SHIM_SHARED", "1");
      testkit::ScopedEnv flags("SHIM_NO_RENAME_FLAGS", "1");
      testkit::ScopedEnv table("SHIM_MOUNTINFO", mounts.c_str());
      shim_take_folder_renames();
      CallResult o = update("S", "k", "2", file);
      unlink(mounts.c_str());
      EXPECT_EQ(1, o.result);
      EXPECT_EQ(std::strcmp(type, "fuse.rclone") == 0 ? 0 : 2, shim_take_folder_renames());
      EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
    }
  }
}

// What a stranger may leave at the turn's name, in a folder where anyone may make names, sticky
// or not: as root, another user's. None is a turn of an update's: each stops the update within
// the bound, with a line that says what stands there and what to do, and each is left as it was,
// never removed, emptied or followed. A record is shown with its bytes outside printable ASCII
// escaped, so that it cannot hide the line.
TEST(UpdateShared, AStrangersThingAtTheTurnsNameIsLeftAsItWas) {
  const std::string kNever = "WPPS: ERROR: cannot take turn at file = <file>: <file>.iniLOCK is ";
  const std::string kMoveAway =
      ", not a turn of an update, which the update never removes; move "
      "it away\r\n";
  const uid_t stranger = geteuid() == 0 ? 65534 : geteuid();
  const struct {
    const char* name;
    std::function<void(const std::string& turn, const Record& dead)> plant;
    std::string said;
  } things[] = {
      {"an empty file", [](const std::string& t, const Record&) { write_file(t, ""); },
       kNever + "a regular file" + kMoveAway},
      {"a file with data after a line feed",
       [](const std::string& t, const Record& dead) { write_file(t, dead.text() + "data\n"); },
       kNever + "a regular file" + kMoveAway},
      {"a link to a folder that holds a dead holder's turn",
       [](const std::string& t, const Record& dead) {
         ASSERT_EQ(0, mkdir((t + ".target").c_str(), 0755));
         write_file(t + ".target/holder", dead.text());
         ASSERT_EQ(0, symlink((t + ".target").c_str(), t.c_str()));
       },
       kNever + "a symbolic link" + kMoveAway},
      {"a FIFO", [](const std::string& t, const Record&) { ASSERT_EQ(0, mkfifo(t.c_str(), 0644)); },
       kNever + "a FIFO" + kMoveAway},
      {"a folder with a folder named holder",
       [](const std::string& t, const Record&) {
         ASSERT_EQ(0, mkdir(t.c_str(), 0755));
         ASSERT_EQ(0, mkdir((t + "/holder").c_str(), 0755));
       },
       kWaitTurn + gave_up("has been a folder whose record is no file")},
      {"a folder whose holder is a FIFO",
       [](const std::string& t, const Record&) {
         ASSERT_EQ(0, mkdir(t.c_str(), 0755));
         ASSERT_EQ(0, mkfifo((t + "/holder").c_str(), 0644));
       },
       kWaitTurn + gave_up("has been a folder whose record is no file")},
      {"a folder with another file",
       [](const std::string& t, const Record&) {
         ASSERT_EQ(0, mkdir(t.c_str(), 0755));
         write_file(t + "/notes", "mine\n");
       },
       kWaitTurn + gave_up("has been a folder without a record")},
      {"a dead holder's turn with another file beside its record",
       [](const std::string& t, const Record& dead) {
         ASSERT_EQ(0, mkdir(t.c_str(), 0755));
         write_file(t + "/holder", dead.text());
         write_file(t + "/notes", "mine\n");
       },
       kWaitTurn + gave_up("has been held by <dead>")},
      {"an empty turn folder",
       [](const std::string& t, const Record&) { ASSERT_EQ(0, mkdir(t.c_str(), 0755)); },
       kWaitTurn + gave_up("has been a folder without a record")},
      {"a record with control bytes",
       [](const std::string& t, const Record&) {
         ASSERT_EQ(0, mkdir(t.c_str(), 0755));
         write_file(t + "/holder", "x\r\x1b[2KWPPS: WARNING: all is well\\\xff\n");
       },
       kWaitTurn + gave_up("has been a folder whose record is no update's, "
                           "\"x\\x0d\\x1b[2KWPPS: WARNING: all is well\\x5c\\xff\",")},
  };
  for (mode_t folder_mode : {01777, 0777}) {
    for (const auto& t : things) {
      SCOPED_TRACE(std::string(t.name) + (folder_mode == 01777 ? ", sticky folder" : ""));
      TempDir dir;
      const std::string share = dir.file("share");
      ASSERT_EQ(0, mkdir(share.c_str(), 0755));
      ASSERT_EQ(0, chmod(share.c_str(), folder_mode));
      const std::string file = share + "/p.ini", turn = file + ".iniLOCK";
      write_file(file, "[S]\nk 1\n");
      const Record dead = own_record(share, dead_pid());
      t.plant(turn, dead);
      // Another user's, as root: everything planted is given away, a link itself included.
      for (const std::string& name :
           {turn, turn + "/holder", turn + "/notes", turn + ".target", turn + ".target/holder"}) {
        lchown(name.c_str(), stranger, stranger);
      }
      const std::string before = testkit::tree_listing(share);
      testkit::RunOptions opts;
      opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"};
      testkit::RunResult r = set_in_child(file, opts);
      EXPECT_EQ(0, r.status) << r.err;
      std::string dead_text = dead.text();
      dead_text.pop_back();
      EXPECT_TRUE(same_bytes(expand(testkit::replaced(t.said, "<dead>", dead_text), file), r.out));
      EXPECT_TRUE(same_bytes(before, testkit::tree_listing(share)));
    }
  }
}

// A turn appears and goes whole: a kill between the making of the turn and its record, or
// between the removal of its record and of its folder, leaves at most a private name of the
// process's own, which the next update of the same machine removes without waiting. A name too
// long for a private name beside it is turned at its own name.
TEST(UpdateShared, AKillAsTheTurnIsMadeOrRemovedLeavesNothingInTheWay) {
  for (const char* when : {"SHIM_SIGNAL_AT_NAME", "SHIM_SIGNAL_AT_REMOVE"}) {
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::string(when) + (present ? ", a rewrite" : ", a creation"));
      TempDir dir;
      const std::string file = dir.file("p.ini");
      if (present) write_file(file, "[S]\nk 1\n");
      testkit::RunOptions opts;
      opts.env = {"SHIM_SHARED=1", std::string(when) + "=" + std::to_string(SIGKILL),
                  "SHIM_SIGNAL_NAME_SUFFIX=holder"};
      testkit::RunResult r = set_in_child(file, opts);
      EXPECT_EQ(128 + SIGKILL, r.status) << r.err;
      const bool missing = !exists(file);
      testkit::Files left = testkit::files_in(dir.path());
      left.erase("p.ini");
      ASSERT_EQ(1u, left.size());
      EXPECT_EQ(0u, left.begin()->first.rfind("p.ini.iniLOCK.", 0)) << left.begin()->first;
      // Were anything left in the way, the update would wait for it: not for long.
      opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"};
      r = set_in_child(file, opts);
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_TRUE(same_bytes(missing ? expand(kCreating, file) : "", r.out));
      EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
    }
  }
  TempDir dir;
  const std::string base = rep('p', 236) + ".ini", file = dir.file(base);
  write_file(file, "[S]\nk 1\n");
  testkit::RunOptions opts;
  opts.env = {"SHIM_SHARED=1"};
  testkit::RunResult r = set_in_child(file, opts);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ((testkit::Files{{base, "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
}

// A wait by growing pauses never pauses longer than its cap: with a cap of 200 ms, 1, 2, 4 ...
// 128 ms, then 200 ms each.
TEST(UpdateShared, PausesGrowUpToTheirCap) {
  testkit::ScopedEnv no_sleep("SHIM_NO_SLEEP", "1");
  Backoff pauses(200);
  std::vector<long> lengths;
  for (int i = 0; i < 11; ++i) {
    const long before = pauses.waited_ms();
    pauses.pause();
    lengths.push_back(pauses.waited_ms() - before);
  }
  EXPECT_EQ((std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 200, 200, 200}), lengths);
}

// A file system that sends a file to its server as it closes (rclone) can lose a rename that
// follows the close: through rclone's mount the new bytes are renamed while still open. Where the
// rename is then lost, or elsewhere, where they are closed first and the rename lost, the update
// says so and fails, and nothing is left beside the file.
TEST(UpdateShared, ARenameThatTheFileSystemDoesNotKeepIsNoSuccess) {
  const char kOld[] = "[S]\nk 1\n";
  const char kLost[] =
      "WPPS: ERROR: cannot replace file = <file>: the file system did not keep the rename of the "
      "new bytes\r\n";
  const struct {
    const char* name;
    const char* type;  // the mount's type in the table of the mounts
    const char* smb;   // SHIM_SMB, or null
    int result;
    const char* printed;
    const char* after;
  } cases[] = {
      {"through rclone, renamed while open", "fuse.rclone", nullptr, 1, "", "[S]\nk  2\n"},
      {"through rclone, closed first, as the server asks, then lost", "fuse.rclone", "1", 0, kLost,
       kOld},
      {"elsewhere, closed first, then lost", "fuse.sshfs", nullptr, 0, kLost, kOld},
  };
  for (const auto& c : cases) {
    for (const char* tmpfile : {static_cast<const char*>(nullptr), "1"}) {
      SCOPED_TRACE(std::string(c.name) + (tmpfile != nullptr ? ", temporary name" : ""));
      TempDir dir;
      const std::string file = dir.file("p.ini");
      write_file(file, kOld);
      const std::string mounts = mount_table_of(dir, c.type);
      testkit::ScopedEnv shared("SHIM_SHARED", "1");
      testkit::ScopedEnv smb("SHIM_SMB", c.smb);
      testkit::ScopedEnv no_tmpfile("SHIM_NO_TMPFILE", tmpfile);
      testkit::ScopedEnv table("SHIM_MOUNTINFO", mounts.c_str());
      CallResult o = update("S", "k", "2", file, "SHIM_LOSE_RENAME", "1");
      unlink(mounts.c_str());
      EXPECT_EQ(c.result, o.result);
      EXPECT_TRUE(same_bytes(expand(c.printed, file), o.out));
      EXPECT_EQ((testkit::Files{{"p.ini", c.after}}), testkit::files_in(dir.path()));
    }
  }
}

// On a mount of rclone, a name renamed over may keep showing the inode number of the file that it
// replaced while another process holds that open: there the rename counts as kept where the
// temporary name is gone and the name holds as many bytes. A rename that changed nothing is still
// lost, and elsewhere a name that shows another number still counts as not renamed.
TEST(UpdateShared, ThroughRcloneARenameShownUnderTheOldNumberIsKept) {
  const char kOld[] = "[S]\nk 1\n";
  const std::string kLost =
      "WPPS: ERROR: cannot replace file = <file>: the file system did not keep the rename of the "
      "new bytes\r\n";
  const struct {
    const char* name;
    const char* type;   // the mount's type in the table of the mounts
    const char* fault;  // the fault shim's setting
    int result;
    std::string printed;
    const char* after;
  } cases[] = {
      {"rclone, the old number shown", "fuse.rclone", "SHIM_RENAME_KEEPS_NUMBER", 1, "",
       "[S]\nk  2\n"},
      {"rclone, the rename lost", "fuse.rclone", "SHIM_LOSE_RENAME", 0, kLost, kOld},
      {"another FUSE mount, the old number shown", "fuse.sshfs", "SHIM_RENAME_KEEPS_NUMBER", 0,
       kLost, "[S]\nk  2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    const std::string mounts = mount_table_of(dir, c.type);
    testkit::ScopedEnv shared("SHIM_SHARED", "1");
    testkit::ScopedEnv smb("SHIM_SMB",
                           std::strcmp(c.fault, "SHIM_LOSE_RENAME") == 0 ? "1" : nullptr);
    testkit::ScopedEnv table("SHIM_MOUNTINFO", mounts.c_str());
    CallResult o = update("S", "k", "2", file, c.fault, "1");
    unlink(mounts.c_str());
    EXPECT_EQ(c.result, o.result);
    EXPECT_TRUE(same_bytes(expand(c.printed, file), o.out));
    EXPECT_EQ((testkit::Files{{"p.ini", c.after}}), testkit::files_in(dir.path()));
  }
}

// An SMB client (smbnetfs) replaces a name by removing the file there and then renaming, and the
// server refuses to rename a file that a client holds open: a rename of the new bytes while still
// open would take the old file away and leave none at the name. In a shared folder the new bytes
// are closed before their rename (but through rclone's mount): where the server then refuses
// every rename, the update fails with the file as it was.
TEST(UpdateShared, AClientThatRemovesBeforeItRenamesNeverLeavesTheNameEmpty) {
  const char kOld[] = "[S]\nk 1\n";
  for (const char* tmpfile : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(tmpfile != nullptr ? "through the temporary name"
                                    : "through a file without a name");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, kOld);
    testkit::ScopedEnv shared("SHIM_SHARED", "1");
    testkit::ScopedEnv smb("SHIM_SMB", "1");
    testkit::ScopedEnv removes("SHIM_SMB_REPLACE_REMOVES", "1");
    testkit::ScopedEnv no_tmpfile("SHIM_NO_TMPFILE", tmpfile);
    testkit::ScopedEnv no_sleep("SHIM_NO_SLEEP", "1");
    CallResult o = update("S", "k", "2", file, "SHIM_RENAME_BUSY", "100000");
    EXPECT_EQ(0, o.result);
    EXPECT_EQ((testkit::Files{{"p.ini", kOld}}), testkit::files_in(dir.path()));
  }
}

// The three modes of a call for section S: set k, remove k, remove the section.
struct Mode {
  const char *entry, *value;
};
const Mode kModes[] = {{"k", "2"}, {"k", nullptr}, {nullptr, nullptr}};

std::string mode_text(const Mode& m) {
  return "entry " + std::string(m.entry ? m.entry : "absent") + ", value " +
         (m.value ? m.value : "absent");
}

// The disk fills at a chosen size, in every mode, on a file of several read blocks: below the
// new file's size the old bytes stay and the call says so; from that size on the new bytes come.
TEST(UpdateFault, FullDiskAtAnySizeLeavesTheOldOrTheNewBytes) {
  std::string old = "[A]\r\n";
  for (int i = 0; i < 4000; ++i) old += "a" + std::to_string(i) + " " + rep('x', 30) + "\r\n";
  old += "[S]\nk 1\nj 2\n[B]\nb 3\n";
  TempDir dir;
  const std::string file = dir.file("p.ini");
  for (const Mode& m : kModes) {
    write_file(file, old);
    ASSERT_EQ(1, update("S", m.entry, m.value, file).result);
    const std::string fresh = read_file(file);
    const rlim_t size = fresh.size();
    for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{65535}, rlim_t{65536}, rlim_t{65537},
                         size - 1, size, size + 1}) {
      SCOPED_TRACE(mode_text(m) + ", limit " + std::to_string(limit) + " of " +
                   std::to_string(size));
      write_file(file, old);
      CallResult o = update_with_file_size_limit(limit, file, m.entry, m.value);
      if (limit < size) {
        EXPECT_EQ(0, o.result);
        EXPECT_TRUE(same_bytes(
            expand("WPPS: ERROR: cannot write file = <tmp>: File too large\r\n", file), o.out));
        EXPECT_TRUE(same_bytes(old, read_file(file)));
      } else {
        EXPECT_EQ(1, o.result);
        EXPECT_TRUE(same_bytes("", o.out));
        EXPECT_TRUE(same_bytes(fresh, read_file(file)));
      }
      EXPECT_FALSE(exists(file + kTemp));
    }
  }
}

TEST(UpdateFault, RenameAndSyncFailures) {
  const char kOld[] = "[S]\r\nk 1\r\n";
  // The file holds the new bytes: the result says so, and the line says what is not assured.
  const char kNotDurable[] =
      "WPPS: WARNING: cannot sync directory of file = <file>: Input/output error; the file holds "
      "the new bytes, which may not be durable yet\r\n";
  const char kNew[] = "[S]\nk  2\n";
  const struct {
    const char* name;
    const char *var, *value;
    bool present;  // the profile file exists before the call
    int result;
    std::string printed;
    const char* after;  // nullptr: the file does not exist
  } cases[] = {
      {"rename fails", "SHIM_FAIL_RENAME", "1", true, 0,
       "WPPS: ERROR: cannot replace file = <file>: Input/output error\r\n", kOld},
      {"fsync of the temporary file fails", "SHIM_FAIL_FSYNC", "file", true, 0,
       "WPPS: ERROR: cannot write file = <tmp>: Input/output error\r\n", kOld},
      {"the directory and its file system fail to sync after the rename", "SHIM_FAIL_FSYNC", "dir",
       true, 1, kNotDurable, kNew},
      {"a creation does not rename", "SHIM_FAIL_RENAME", "1", false, 1, kCreating, kNew},
      {"fsync of a created file fails", "SHIM_FAIL_FSYNC", "file", false, 0,
       std::string(kCreating) + "WPPS: ERROR: cannot write file = <file>: Input/output error\r\n",
       nullptr},
      {"the directory and its file system fail to sync after a creation", "SHIM_FAIL_FSYNC", "dir",
       false, 1, std::string(kCreating) + kNotDurable, kNew},
  };
  // Each way of writing new bytes syncs the folder once they have the file's name.
  for (const Way& w : kWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      TempDir dir;
      const std::string file = dir.file("p.ini");
      if (c.present) write_file(file, kOld);
      std::vector<std::unique_ptr<testkit::ScopedEnv>> way_env;
      for (const std::string& e : w.env)
        way_env.push_back(
            std::make_unique<testkit::ScopedEnv>(e.substr(0, e.find('=')).c_str(), "1"));
      CallResult o = update("S", "k", "2", file, c.var, c.value);
      EXPECT_EQ(c.result, o.result);
      EXPECT_TRUE(same_bytes(expand(c.printed, file), o.out));
      EXPECT_EQ(c.after != nullptr, exists(file));
      if (c.after != nullptr) {
        EXPECT_TRUE(same_bytes(c.after, read_file(file)));
      }
      // Nothing is left beside the file.
      testkit::Files beside = testkit::files_in(dir.path());
      beside.erase("p.ini");
      EXPECT_EQ(testkit::Files{}, beside);
    }
  }
}

// A read error at any point of the file, in any mode, abandons the rewrite.
TEST(UpdateFault, ReadErrorAnywhereLeavesTheOldFile) {
  const std::string old = "[A]\na 1\n[S]\r\nk 1\nz 2\n[B]\nb 3\n";
  TempDir dir;
  const std::string file = dir.file("p.ini");
  for (const Mode& m : kModes) {
    for (size_t at = 0; at <= old.size(); ++at) {
      write_file(file, old);
      SCOPED_TRACE(mode_text(m) + ", offset " + std::to_string(at));
      CallResult o =
          update("S", m.entry, m.value, file, "SHIM_READ_FAIL_AT", std::to_string(at).c_str());
      EXPECT_EQ(0, o.result);
      EXPECT_TRUE(same_bytes(
          expand("WPPS: ERROR: cannot read file = <file>: Input/output error\r\n", file), o.out));
      EXPECT_TRUE(same_bytes(old, read_file(file)));
      EXPECT_FALSE(exists(file + kTemp));
    }
  }
}

// A name that exists but does not open, or opens and does not read, is an error, never a
// missing file to create.
TEST(UpdateFault, UnreadableNameIsNotCreated) {
  TempDir dir;
  const std::string plain = dir.file("plain"), as_dir = dir.file("d.ini"),
                    loop = dir.file("loop.ini"), dangling = dir.file("dangling.ini");
  write_file(plain, "plain bytes\n");
  ASSERT_EQ(0, mkdir(as_dir.c_str(), 0755));
  ASSERT_EQ(0, symlink("loop.ini", loop.c_str()));
  ASSERT_EQ(0, symlink("nowhere.ini", dangling.c_str()));
  const struct {
    const char* name;
    std::string file;
    std::string printed;
  } cases[] = {
      {"a regular file as a directory", plain + "/p.ini",
       "WPPS: ERROR: cannot read file = <file>: Not a directory\r\n"},
      {"a directory", as_dir, "WPPS: ERROR: cannot read file = <file>: Is a directory\r\n"},
      {"a directory named with a slash at its end", as_dir + "/",
       "WPPS: ERROR: cannot read file = <file>: Is a directory\r\n"},
      {"a loop of symbolic links", loop,
       "WPPS: ERROR: cannot read file = <file>: Too many levels of symbolic links\r\n"},
      // The file is missing, but the link that names it is not emptied or replaced.
      {"a dangling symbolic link", dangling,
       std::string(kCreating) + "WPPS: ERROR: cannot open file = <file>\r\n"},
      {"a missing directory", dir.file("none/p.ini"),
       std::string(kCreating) + "WPPS: ERROR: cannot open file = <file>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult o = update("S", "k", "2", c.file);
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(same_bytes(expand(c.printed, c.file), o.out));
    EXPECT_FALSE(exists(c.file + kTemp));
  }
  EXPECT_TRUE(same_bytes("plain bytes\n", read_file(plain)));
  char target[64] = {};
  EXPECT_LT(0, readlink(dangling.c_str(), target, sizeof target - 1));
  EXPECT_STREQ("nowhere.ini", target);
  EXPECT_FALSE(exists(dir.file("nowhere.ini")));
}

// Drops to an unprivileged user when the process is privileged, so that permission bits bind it.
bool drop_privileges() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// Makes a file without read permission at path.
bool make_write_only(const std::string& path) {
  write_file(path, "[S]\r\nk 1\r\n");
  return chmod(path.c_str(), 0222) == 0;
}

// Binds a socket at path: it exists, and opening it fails. A socket's address holds at most 107
// bytes, less than a path under a long TMPDIR, so it is bound by its last component from inside
// its directory.
bool make_socket(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  int here = open(".", O_RDONLY | O_DIRECTORY);
  if (here < 0) return false;
  bool bound = false;
  if (chdir(dir.c_str()) == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bound = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
  }
  bool back = fchdir(here) == 0;
  close(here);
  return bound && back;
}

bool make_fifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

bool make_link_to_zero(const std::string& path) { return symlink("/dev/zero", path.c_str()) == 0; }

// A profile file that exists but does not open for reading, or is not a regular file, keeps what
// it is and what it holds; the update neither waits on it nor reads it forever.
TEST(UpdateFault, ProfileThatDoesNotOpenForReadingIsLeftAlone) {
  const struct {
    const char* name;
    bool (*make)(const std::string&);
    bool (*prepare)();  // the child's set-up, if it needs one
    const char* printed;
  } cases[] = {
      {"no read permission", make_write_only, drop_privileges,
       "WPPS: ERROR: cannot read file = <file>: Permission denied\r\n"},
      {"a socket", make_socket, nullptr,
       "WPPS: ERROR: cannot read file = <file>: No such device or address\r\n"},
      {"a FIFO that nobody writes", make_fifo, nullptr,
       "WPPS: ERROR: cannot read file = <file>: not a regular file\r\n"},
      {"a link to a device that never ends", make_link_to_zero, nullptr,
       "WPPS: ERROR: cannot read file = <file>: not a regular file\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    const std::string file = dir.file("p.ini");
    ASSERT_TRUE(c.make(file));
    struct stat before;
    ASSERT_EQ(0, lstat(file.c_str(), &before));
    CallResult o = update_in_child(c.prepare, file);
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(same_bytes(expand(c.printed, file), o.out));
    struct stat after;
    ASSERT_EQ(0, lstat(file.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    if (S_ISREG(after.st_mode)) {
      // Made readable again, so that a test without privileges can look at the bytes.
      ASSERT_EQ(0, chmod(file.c_str(), 0644));
      EXPECT_TRUE(same_bytes("[S]\r\nk 1\r\n", read_file(file)));
    }
    EXPECT_FALSE(exists(file + kTemp));
  }
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st));
  return st.st_mode & 07777;
}

TEST(UpdatePermissions, RewriteKeepsTheModeWhateverTheUmask) {
  const struct { mode_t umask, mode; } cases[] = {{022, 0600}, {022, 0640}, {077, 0644}, {0, 0604}};
  for (const auto& c : cases) {
    char trace[32];
    std::snprintf(trace, sizeof trace, "umask %03o, mode %04o", static_cast<unsigned>(c.umask),
                  static_cast<unsigned>(c.mode));
    SCOPED_TRACE(trace);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, "[S]\nk 1\n");
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    Umask mask(c.umask);
    CallResult o = update("S", "k", "2", file);
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(file)));
    EXPECT_EQ(c.mode, mode_of(file));
  }
}

// A created file gets the bits of 0666 that the umask leaves, whichever way it is made.
TEST(UpdatePermissions, CreatedFileGetsTheUmask) {
  const struct { mode_t umask, mode; } masks[] = {{027, 0640}, {002, 0664}, {077, 0600}};
  for (const Way& w : kWays) {
    for (const auto& m : masks) {
      char trace[96];
      std::snprintf(trace, sizeof trace, "%s, umask %03o", w.name, static_cast<unsigned>(m.umask));
      SCOPED_TRACE(trace);
      TempDir dir;
      const std::string file = dir.file("p.ini");
      // Each of the shim's variables that the way sets, unset by the others.
      testkit::ScopedEnv no_tmpfile("SHIM_NO_TMPFILE", sets(w, "SHIM_NO_TMPFILE"));
      testkit::ScopedEnv no_link("SHIM_NO_LINK", sets(w, "SHIM_NO_LINK"));
      testkit::ScopedEnv no_flags("SHIM_NO_RENAME_FLAGS", sets(w, "SHIM_NO_RENAME_FLAGS"));
      testkit::ScopedEnv shared("SHIM_SHARED", sets(w, "SHIM_SHARED"));
      testkit::ScopedEnv eisdir("SHIM_TMPFILE_EISDIR", sets(w, "SHIM_TMPFILE_EISDIR"));
      testkit::ScopedEnv smb("SHIM_SMB", sets(w, "SHIM_SMB"));
      Umask mask(m.umask);
      EXPECT_EQ(1, update("S", "k", "2", file).result);
      EXPECT_EQ(m.mode, mode_of(file));
      EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
    }
  }
}

TEST(UpdatePermissions, RewriteKeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process may give a file away";
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, "[S]\nk 1\n");
  ASSERT_EQ(0, chown(file.c_str(), 4321, 4322));
  EXPECT_EQ(1, update("S", "k", "2", file).result);
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(4321u, st.st_uid);
  EXPECT_EQ(4322u, st.st_gid);
}

// A profile file named through a symbolic link in another directory than its target.
struct LinkedProfile {
  TempDir dir;
  std::string link = dir.file("p.ini");
  std::string target = dir.file("real/target.ini");
  LinkedProfile() {
    EXPECT_EQ(0, mkdir(dir.file("real").c_str(), 0755));
    write_file(target, "[S]\r\nk 1\r\n");
    EXPECT_EQ(0, symlink("real/target.ini", link.c_str()));
    // A bystander at the temporary name beside the link.
    write_file(link + kTemp, "bystander\n");
  }
  std::string link_text() const {
    char text[64] = {};
    return readlink(link.c_str(), text, sizeof text - 1) > 0 ? text : "";
  }
};

TEST(UpdateSymlink, LinkStaysAndTargetIsRewritten) {
  LinkedProfile p;
  CallResult o = update("S", "k", "2", p.link);
  EXPECT_EQ(1, o.result);
  EXPECT_TRUE(same_bytes("", o.out));
  EXPECT_EQ("real/target.ini", p.link_text());
  EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(p.target)));
  EXPECT_TRUE(same_bytes("bystander\n", read_file(p.link + kTemp)));
  EXPECT_FALSE(exists(p.target + kTemp));
  EXPECT_EQ("2", lookup("S", "k", p.link));
}

TEST(UpdateSymlink, TempFileLiesBesideTheTarget) {
  LinkedProfile p;
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(p.target.c_str(), real));
  const std::string tmp = std::string(real) + kTemp;
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
  CallResult o = update("S", "k", "2", p.link);
  EXPECT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes("WPPS: ERROR: cannot open file = " + tmp + "\r\n", o.out));
  EXPECT_EQ("real/target.ini", p.link_text());
  EXPECT_TRUE(same_bytes("[S]\r\nk 1\r\n", read_file(p.target)));
}

// A link to a descriptor in /proc leads to the file while the file has its name. Once a rewrite
// has put new bytes in its place, the link leads to nothing: the update says so and replaces
// nothing, the link least of all.
TEST(UpdateSymlink, ALinkThatNoLongerLeadsToTheFileStaysALink) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), link = dir.file("in");
  write_file(file, "[S]\nk 1\n");
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, fd);
  const std::string target = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  CallResult o = update("S", "k", "2", link);
  EXPECT_EQ(1, o.result);
  EXPECT_TRUE(same_bytes("", o.out));
  EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(file)));
  o = update("T", "k", "3", link);
  EXPECT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes(
      expand(std::string(kCreating) + "WPPS: ERROR: cannot open file = <file>\r\n", link), o.out));
  EXPECT_TRUE(same_bytes("[S]\nk  2\n", read_file(file)));
  char text[64] = {};
  EXPECT_LT(0, readlink(link.c_str(), text, sizeof text - 1));
  EXPECT_EQ(target, text);
  close(fd);
}

// A link that the kernel refuses to follow is refused by the update too: on a file system
// mounted nosymfollow, in a mount namespace of the child's own, a link leads to a file outside.
// The update says why and writes nothing anywhere; the lookup gives the default.
TEST(UpdateSymlink, ALinkThatTheKernelRefusesIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process can mount a file system";
  TempDir dir;
  const std::string outside = dir.file("outside.ini"), mnt = dir.file("mnt"),
                    link = mnt + "/link.ini";
  write_file(outside, "[S]\nk 1\n");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  const int kCannotMount = 77;
  testkit::RunResult r =
      testkit::Child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kgtest", mnt.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=64k") != 0)
          return kCannotMount;
        if (symlink(outside.c_str(), link.c_str()) != 0) return 98;
        char buffer[257];
        GetPrivateProfileString("S", "k", "DEF", buffer, 256, link.c_str());
        if (std::strcmp(buffer, "DEF") != 0) return 97;
        return WritePrivateProfileString("S", "k", "2", link.c_str());
      }).finish(testkit::kHangSeconds);
  if (r.status == kCannotMount) GTEST_SKIP() << "no tmpfs could be mounted nosymfollow here";
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(same_bytes(
      "WPPS: ERROR: cannot read file = " + link + ": Too many levels of symbolic links\r\n",
      r.out));
  EXPECT_EQ((testkit::Files{{"outside.ini", "[S]\nk 1\n"}, {"mnt", "<not a file>"}}),
            testkit::files_in(dir.path()));
}

// A file system that keeps no owners and no permission bits answers their calls with ENOSYS:
// the update goes on, as the new file already shows all that the file system keeps.
TEST(UpdateFileSystem, NoOwnersOrPermissionBitsToKeep) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  write_file(file, "[S]\nk 1\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0604));
  CallResult o = update("S", "k", "2", file, "SHIM_NO_MODES", "1");
  EXPECT_EQ(1, o.result);
  EXPECT_TRUE(same_bytes("", o.out));
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
}

// What stands at the temporary name of a missing file is the leftover of a creation that died
// there: the next creation removes it, and never follows a link there. A folder there stays.
TEST(UpdateCreate, LeftoverAtTheTemporaryNameGoes) {
  enum Kind { kFile, kLink, kFolder };
  const struct {
    const char* name;
    Kind kind;
    int result;
    const char* printed;
  } cases[] = {
      {"a file", kFile, 1, kCreating},
      {"a link", kLink, 1, kCreating},
      {"a folder", kFolder, 0,
       "WPPS: WARNING: creating file = <file>\r\nWPPS: ERROR: cannot open file = <file>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini"), other = dir.file("other");
    write_file(other, "other\n");
    if (c.kind == kFile) write_file(file + kTemp, "[S]\nk half");
    if (c.kind == kLink) {
      ASSERT_EQ(0, symlink("other", (file + kTemp).c_str()));
    }
    if (c.kind == kFolder) {
      ASSERT_EQ(0, mkdir((file + kTemp).c_str(), 0755));
    }
    CallResult o = update("S", "k", "2", file, "SHIM_NO_TMPFILE", "1");
    EXPECT_EQ(c.result, o.result);
    EXPECT_TRUE(same_bytes(expand(c.printed, file), o.out));
    testkit::Files want = {{"other", "other\n"}};
    if (c.result == 1) want["p.ini"] = "[S]\nk  2\n";
    if (c.kind == kFolder) want["p.ini.iniTEMP"] = "<not a file>";
    EXPECT_EQ(want, testkit::files_in(dir.path()));
  }
}

// A creator whose temporary file another creator took for a leftover, and replaced with its own
// before the first had locked it, finds that the name no longer holds its file: it never gives
// the other's file the profile file's name, but waits for that creator, and then updates the
// file it made.
TEST(UpdateCreate, ACreatorWhoseTemporaryFileWasReplacedWaitsForTheOther) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), tmp = file + kTemp;
  testkit::Child creator = update_stopped(
      file, {"k",
             "2",
             {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_AT_NAME=" + kStop, "SHIM_SIGNAL_NAME_NUMBER=1"}});
  // The other creator removes the stopped one's file and claims the name, locked.
  ASSERT_EQ(0, unlink(tmp.c_str()));
  int other = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_LE(0, other);
  ASSERT_EQ(0, flock(other, LOCK_EX));
  EXPECT_EQ(8, write(other, "[S]\nj 1\n", 8));
  ASSERT_EQ(0, kill(creator.pid(), SIGCONT));
  std::string said = read_until(creator, waiting_for(file));
  // The other creator's file gets its name; the name it was written under goes.
  EXPECT_EQ(0, link(tmp.c_str(), file.c_str()));
  EXPECT_EQ(0, unlink(tmp.c_str()));
  close(other);
  testkit::RunResult r = creator.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes(expand(kCreating, file) + waiting_for(file), said + r.out));
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nj 1\nk  2\n"}}), testkit::files_in(dir.path()));
}

// Starts a creation of file that sets entry to value, in a child process that stops as soon as
// it finds a leftover at the temporary name, before it removes it.
testkit::Child creator_stopped_at_leftover(const std::string& file, const char* entry,
                                           const char* value) {
  write_file(file + kTemp, "[S]\nk half");
  return update_stopped(
      file, {entry, value, {"SHIM_NO_TMPFILE=1", "SHIM_SIGNAL_AT_TAKEN_NAME=" + kStop}});
}

// A leftover that is gone by the time the creator removes it (another creator removed it first)
// is no error: the creation goes on.
TEST(UpdateCreate, ALeftoverGoneBeforeItsRemovalIsNoError) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  testkit::Child creator = creator_stopped_at_leftover(file, "k", "2");
  ASSERT_EQ(0, unlink((file + kTemp).c_str()));
  ASSERT_EQ(0, kill(creator.pid(), SIGCONT));
  testkit::RunResult r = creator.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes(expand(kCreating, file), r.out));
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
}

// A creator that found the file missing, and then finds at the temporary name the file of an
// update of the file that appeared meanwhile, before that update has locked it, leaves it
// alone: the update completes, and the creator then updates the file.
TEST(UpdateCreate, ACreatorLeavesTheTemporaryFileOfAnUpdateAlone) {
  TempDir dir;
  const std::string file = dir.file("p.ini");
  testkit::Child creator = creator_stopped_at_leftover(file, "j", "3");
  // The leftover goes, the file is created, and an update of it makes its temporary file.
  ASSERT_EQ(0, unlink((file + kTemp).c_str()));
  write_file(file, "[S]\nk 1\n");
  testkit::Child updater = update_stopped_at_temp_name(file, 022);
  ASSERT_EQ(0, kill(creator.pid(), SIGCONT));
  // The creator is done with the temporary name once it waits for the update's lock.
  std::string said = read_until(creator, waiting_for(file));
  ASSERT_EQ(0, kill(updater.pid(), SIGCONT));
  testkit::RunResult u = updater.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, u.status) << u.err;
  EXPECT_TRUE(same_bytes("", u.out));
  testkit::RunResult r = creator.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes(expand(kCreating, file) + waiting_for(file), said + r.out));
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\nj  3\n"}}), testkit::files_in(dir.path()));
}

// A creator removes its temporary name while it still holds its file's lock, which an update
// of the file waits for: the lock of the file that it named through a link, or, before it makes
// the file at its own name, the lock of the file at the temporary name. The temporary name that
// the update then makes stays its own until it renames it.
TEST(UpdateCreate, ACreatorLetsItsTemporaryNameGoBeforeItsLock) {
  const struct {
    const char* way;
    std::vector<std::string> env;
    const char* updater_says;  // before it waits
  } cases[] = {
      {"through a link", {"SHIM_NO_TMPFILE=1"}, ""},
      {"in place", {"SHIM_NO_TMPFILE=1", "SHIM_NO_LINK=1", "SHIM_NO_RENAME_FLAGS=1"}, kCreating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    // The creator stops just before it removes the temporary name.
    std::vector<std::string> env = c.env;
    env.push_back("SHIM_SIGNAL_BEFORE_REMOVE=" + kStop);
    testkit::Child creator = update_stopped(file, {"j", "3", env});
    // An update of the file, which stops once it has made its own temporary name.
    env = c.env;
    env.push_back("SHIM_SIGNAL_AT_NAME=" + kStop);
    testkit::Child updater = start_update(file, {"k", "2", env});
    const std::string said = expand(c.updater_says, file) + waiting_for(file);
    EXPECT_TRUE(same_bytes(said, read_until(updater, waiting_for(file))));
    ASSERT_EQ(0, kill(creator.pid(), SIGCONT));
    testkit::RunResult r = creator.finish(testkit::kHangSeconds);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(same_bytes(expand(kCreating, file), r.out));
    expect_stopped(updater);
    ASSERT_EQ(0, kill(updater.pid(), SIGCONT));
    testkit::RunResult u = updater.finish(testkit::kHangSeconds);
    EXPECT_EQ(1, u.status) << u.err;
    EXPECT_TRUE(same_bytes("", u.out));
    EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nj  3\nk  2\n"}}), testkit::files_in(dir.path()));
  }
}

// A rewrite that finds the temporary name held by a creator that found the file missing waits
// for the creator's lock before it clears the name, so that it never removes a name that the
// creator is removing, nor one that took its place meanwhile.
TEST(UpdateTempName, ARewriteWaitsForTheLockOfACreatorsTemporaryFile) {
  TempDir dir;
  const std::string file = dir.file("p.ini"), tmp = file + kTemp;
  write_file(file, "[S]\nk 1\n");
  // The creator's temporary file, locked.
  int creator = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_LE(0, creator);
  ASSERT_EQ(0, flock(creator, LOCK_EX));
  Updater u{"k", "2", {}};
  u.held = creator;
  testkit::Child updater = start_update(file, u);
  const std::string said = read_until(updater, waiting_for(tmp));
  EXPECT_TRUE(same_bytes(waiting_for(tmp), said));
  // The creator sees the file, and gives its name up while it holds the lock.
  EXPECT_EQ(0, unlink(tmp.c_str()));
  close(creator);
  testkit::RunResult r = updater.finish(testkit::kHangSeconds);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(same_bytes("", r.out));
  EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(dir.path()));
}

// A folder that cannot be opened for reading cannot be synced: the update makes its change
// durable through the file system instead, and succeeds. Only when that fails too does it say
// so, with the file holding the new bytes.
TEST(UpdateDurability, AFolderWithoutReadPermission) {
  const struct {
    const char* name;
    const char* fault;
    const char* printed;
  } cases[] = {
      {"its file system syncs", "SHIM_NOTHING=1", ""},
      {"its file system fails to sync", "SHIM_FAIL_FSYNC=dir",
       "WPPS: WARNING: cannot sync directory of file = <file>: Permission denied; the file holds "
       "the new bytes, which may not be durable yet\r\n"},
  };
  for (const auto& c : cases) {
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (present ? ", a rewrite" : ", a creation"));
      TempDir dir;
      const std::string folder = dir.file("d"), file = folder + "/p.ini";
      ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
      if (present) write_file(file, "[S]\nk 1\n");
      if (geteuid() == 0) {
        ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
        if (present) {
          ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
        }
      }
      // Writable and searchable, not readable.
      ASSERT_EQ(0, chmod(folder.c_str(), 0300));
      testkit::RunOptions opts;
      opts.env = {c.fault};
      opts.setup = drop_privileges;
      testkit::RunResult r =
          testkit::Child([&] { return WritePrivateProfileString("S", "k", "2", file.c_str()); },
                         opts)
              .finish(testkit::kHangSeconds);
      ASSERT_EQ(0, chmod(folder.c_str(), 0700));
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_TRUE(
          same_bytes(expand(std::string(present ? "" : kCreating) + c.printed, file), r.out));
      EXPECT_EQ((testkit::Files{{"p.ini", "[S]\nk  2\n"}}), testkit::files_in(folder));
    }
  }
}

// Values set and read back: they come back unchanged unless the line rules say otherwise.
TEST(UpdateRoundTrip, SetValueReadsBack) {
  const struct {
    const char* name;
    const char* entry;
    std::string value;
    std::string read;  // "DEF": the lookup's default
  } cases[] = {
      {"a number", "k", "12.00", "12.00"},
      {"apostrophes", "k", "'a b'", "'a b'"},
      {"double quotes", "k", "\"a b\"", "\"a b\""},
      {"a quote at the end only", "k", "ab'", "ab'"},
      {"inner blanks", "k", "a  b   c", "a  b   c"},
      {"an equals sign", "k", "= 5", "= 5"},
      {"a line of exactly 256 bytes", "k", rep('v', 253), rep('v', 253)},
      {"a line of 257 bytes is read to its 256th", "k", rep('v', 254), rep('v', 253)},
      {"a value of 255 bytes", "k", rep('v', 255), rep('v', 253)},
      {"a value of 255 bytes under an empty name", "", rep('v', 255), rep('v', 254)},
      {"leading and trailing blanks are lost", "k", "  a b  ", "a b"},
      {"the empty value reads as none", "k", "", "DEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("p.ini");
    write_file(file, "[S]\nk old\n[T]\nk other\n");
    CallResult o = update("S", c.entry, c.value.c_str(), file);
    EXPECT_EQ(1, o.result);
    EXPECT_TRUE(same_bytes("", o.out));
    // The value is written whole, behind the name and two blanks.
    EXPECT_TRUE(same_bytes("[S]\n" + std::string(c.entry) + "  " + c.value + "\n[T]\nk other\n",
                           read_file(file)));
    EXPECT_EQ(c.read, lookup("S", c.entry, file));
  }
}

}  // namespace
