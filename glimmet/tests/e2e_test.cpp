// SPDX-License-Identifier: MIT
// The built glimmet program: command line, messages, lines and exit statuses, byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using namespace std::string_literals;
using testkit::replaced;

const std::string kProgram = GLIMMET_EXE;

// count printable characters that cycle through the letters, so that a cut shows where it fell.
std::string run_of(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

struct Case {
  const char* what;
  std::vector<std::string> args;  // $IN: the input file; $DIR: a directory; $MISSING: no file
  std::string input;
  std::string want;  // $MISSING stands for the missing file's name here too
  int status;
  bool no_argv;
};

const std::string kLong = run_of(300);
const std::string kMarkerRun = run_of(256) + "@@(#)" + run_of(39);
const std::string kEchoRun = run_of(252) + "@@(#)" + run_of(43);
const std::string kTarget256 = run_of(256);
const std::string kEmptyTarget =
    "glimmet: ERROR: the target string is empty; give at least one character\n";
const std::string kUsage =
    "glimmet: usage:  glimmet  input_file  [target_string]  [echo_initial]\n";

const Case kCases[] = {
    {"no arguments", {}, "", kUsage, 1, false},
    {"not even a program name", {}, "", kUsage, 1, true},
    {"the input file is missing",
     {"$MISSING"},
     "",
     "glimmet: Cannot open file = $MISSING\n",
     2,
     false},
    {"the input is a directory: the first read fails",
     {"$DIR"},
     "",
     "glimmet: ferror=1 ichar=0xffffffff\n",
     3,
     false},
    {"an empty target", {"$IN", ""}, "@(#)a\n", kEmptyTarget, 1, false},
    {"an empty target is refused before the file is opened",
     {"$MISSING", "", "e"},
     "",
     kEmptyTarget,
     1,
     false},
    {"an empty file", {"$IN"}, "", "", 0, false},
    {"no target in the file", {"$IN"}, "@(# )@(x)\n", "", 0, false},
    {"a second @ breaks the partial match and does not start one", {"$IN"}, "@@(#)x", "", 0, false},
    {"a target inside text", {"$IN"}, "x@(#)y\n", "  y\n", 0, false},
    {"the target as the last bytes", {"$IN"}, "abc@(#)", "  \n", 0, false},
    {"the target before a terminator", {"$IN"}, "@(#)\0rest"s, "  \n", 0, false},
    {"a second occurrence inside the run belongs to the first line",
     {"$IN"},
     "@(#)ab@(#)cd\n",
     "  ab@(#)cd\n",
     0,
     false},
    {"a run of 300: 256 captured, the 257th dropped, matching goes on from the 258th",
     {"$IN"},
     "@(#)" + kMarkerRun + "\n",
     "  " + run_of(256) + "\n  " + run_of(39) + "\n",
     0,
     false},
    {"echo on, a run of 300: the target and 252 captured, the 253rd dropped",
     {"$IN", "@(#)", "e"},
     "@(#)" + kEchoRun + "\n",
     "  @(#)" + run_of(252) + "\n  @(#)" + run_of(43) + "\n",
     0,
     false},
    {"echo on", {"$IN", "@(#)", "e"}, "@(#)abc\n", "  @(#)abc\n", 0, false},
    {"echo on, the target as the last bytes", {"$IN", "@(#)", "e"}, "xx@(#)", "  @(#)\n", 0, false},
    {"a target of 300 is matched in full",
     {"$IN", kLong},
     kLong.substr(0, 299) + "!" + kLong + "tail\n",
     "  tail\n",
     0,
     false},
    {"echo on, a target of 300: its first 256 characters, the next one dropped",
     {"$IN", kLong, "e"},
     kLong + "zz\n",
     "  " + kLong.substr(0, 256) + "\n",
     0,
     false},
    {"echo on, a target of 256: the character after it is dropped",
     {"$IN", kTarget256, "e"},
     kTarget256 + "z" + kTarget256 + "\n",
     "  " + kTarget256 + "\n  " + kTarget256 + "\n",
     0,
     false},
    {"a lowercase f turns the echo on", {"$IN", "@(#)", "f"}, "@(#)a\n", "  @(#)a\n", 0, false},
    {"an empty third argument turns the echo on",
     {"$IN", "@(#)", ""},
     "@(#)a\n",
     "  @(#)a\n",
     0,
     false},
    {"an uppercase F keeps the echo off", {"$IN", "@(#)", "Fx"}, "@(#)a\n", "  a\n", 0, false},
    {"with four arguments the echo stays off",
     {"$IN", "@(#)", "e", "x"},
     "@(#)a\n",
     "  a\n",
     0,
     false},
    {"the second argument is the target", {"$IN", "ab"}, "@(#)x ab12\n", "  12\n", 0, false},
    {"0xFF and 0x00 are ordinary bytes that end a capture",
     {"$IN"},
     "\xff@(#)a\xff"
     "b\0@(#)c\xff\xff@(#)d"s,
     "  a\n  c\n  d\n",
     0,
     false},
    {"0xFF as the target",
     {"$IN", "\xff"},
     "\xff"
     "ab\xff\xff\0x\xff"s,
     "  ab\n  \n  \n",
     0,
     false},
    {"tab, DEL and high bytes are not printable, whatever the locale",
     {"$IN"},
     "@(#)a\tb\n@(#)c\x7f"
     "d\n@(#)caf\xc3\xa9\n@(#)\xa0x",
     "  a\n  c\n  caf\n  \n",
     0,
     false},
    {"a byte that ended a capture does not start a match",
     {"$IN", "\x01X"},
     "\x01Xab\x01Xcd\n",
     "  ab\n",
     0,
     false},
};

// Runs every case under two locales: the program never selects one, so nothing may change. And
// again where a signal interrupts each read of the input once: the read is tried again, never
// taken for a read error.
TEST(Glimmet, CommandLineMessagesLinesAndStatuses) {
  const std::vector<std::string> environments[] = {
      {"LC_ALL=C"},
      {"LC_ALL=C.UTF-8"},
      {"LC_ALL=C", "LD_PRELOAD="s + FAULT_SHIM_PATH, "SHIM_READ_EINTR=1"},
  };
  for (const std::vector<std::string>& env : environments) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + ", " + env.back());
      testkit::TempDir dir;
      const std::string in = dir.file("input");
      const std::string missing = dir.file("missing");
      testkit::write_file(in, c.input);
      std::vector<std::string> args;
      for (const std::string& a : c.args)
        args.push_back(
            replaced(replaced(replaced(a, "$IN", in), "$DIR", dir.path()), "$MISSING", missing));
      testkit::RunOptions opts;
      opts.env = env;
      opts.no_argv = c.no_argv;
      testkit::RunResult r = testkit::run(kProgram, args, opts);
      EXPECT_TRUE(testkit::same_bytes(replaced(c.want, "$MISSING", missing), r.out));
      EXPECT_EQ(c.status, r.status);
      EXPECT_TRUE(testkit::same_bytes("", r.err));
    }
  }
}

TEST(Glimmet, AFailedWriteOfStandardOutputEndsWithStatus3) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("input"), "@(#)a\n");
  testkit::RunOptions opts;
  opts.stdout_path = "/dev/full";
  testkit::RunResult r = testkit::run(kProgram, {dir.file("input")}, opts);
  EXPECT_EQ(3, r.status);
  EXPECT_TRUE(testkit::same_bytes("glimmet: ERROR: cannot write standard output\n", r.err));
}

// A pipe whose reader has gone, as when the list goes to a program that stops reading early:
// the write fails, and the run ends with status 3 and its line, not by a signal. The program
// starts with SIGPIPE at its default disposition, so it must ignore the signal itself.
TEST(Glimmet, AWriteToAPipeThatNobodyReadsEndsWithStatus3) {
  testkit::TempDir dir;
  const std::string input = dir.file("input");
  testkit::write_file(input, "@(#)a\n");
  testkit::RunOptions opts;
  opts.setup = [] {
    sigset_t none;
    sigemptyset(&none);
    // With no reader left before the program starts, every write to the pipe fails.
    int p[2];
    return sigprocmask(SIG_SETMASK, &none, nullptr) == 0 && signal(SIGPIPE, SIG_DFL) != SIG_ERR &&
           pipe(p) == 0 && close(p[0]) == 0 && dup2(p[1], STDOUT_FILENO) >= 0 && close(p[1]) == 0;
  };
  testkit::RunResult r = testkit::run(kProgram, {input}, opts);
  EXPECT_EQ(3, r.status);
  EXPECT_TRUE(testkit::same_bytes("glimmet: ERROR: cannot write standard output\n", r.err));
}

// True when text holds line as a whole line.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Each program file carries its identification strings, also once its symbols are stripped.
TEST(Glimmet, ListsTheIdentificationStringsOfTheBuiltPrograms) {
  struct Program {
    std::string path;
    std::vector<std::string> ids;
  };
  const Program programs[] = {
      {KESTROVE_EXE,
       {"@(#) kestrove: version 13Mar2009 13:49", "@(#) ini_subs2 version 13Mar2009 15:36"}},
      {GLIMMET_EXE, {"@(#)glimmet: version 12Dec2007 17:27"}},
  };
  testkit::TempDir dir;
  for (const Program& p : programs) {
    const std::string stripped = dir.file("stripped");
    ASSERT_EQ(0, testkit::run(STRIP_EXE, {"-o", stripped, p.path}).status);
    for (const std::string& file : {p.path, stripped}) {
      SCOPED_TRACE(file);
      testkit::RunResult echoed = testkit::run(kProgram, {file, "@(#)", "e"});
      testkit::RunResult plain = testkit::run(kProgram, {file});
      EXPECT_EQ(0, echoed.status);
      EXPECT_EQ(0, plain.status);
      for (const std::string& id : p.ids) {
        EXPECT_TRUE(has_line(echoed.out, "  " + id)) << testkit::visible(echoed.out);
        EXPECT_TRUE(has_line(plain.out, "  " + id.substr(4))) << testkit::visible(plain.out);
      }
    }
  }
}

// Reads from fd up to and including the next line feed. The wait is bounded only so that a
// program that holds its lines back fails the test instead of hanging it.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, testkit::kChildSeconds * 1000) != 1 || read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// Opens fifo for writing once the child has opened it for reading. Returns -1 when the child
// ended without opening it, or did not open it within the tests' bound: an open that waits for
// a reader would wait forever for a child that never started.
int open_for_writing(const std::string& fifo, const testkit::Child& child) {
  int w = -1;
  testkit::wait_until([&] {
    w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return w >= 0 || errno != ENXIO || !child.running();
  });
  if (w >= 0 && fcntl(w, F_SETFL, 0) != 0) {
    close(w);
    w = -1;
  }
  return w;
}

// Lines are printed while the writer of a pipe still holds it open.
TEST(Glimmet, AnswersInputFromAPipeAsItArrives) {
  testkit::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  testkit::Child child(kProgram, {fifo});
  int w = open_for_writing(fifo, child);
  ASSERT_GE(w, 0) << "glimmet did not open the FIFO";
  const std::string first = "x@(#)first\n", second = "@(#)second\n";
  ASSERT_EQ(static_cast<ssize_t>(first.size()), write(w, first.data(), first.size()));
  EXPECT_TRUE(testkit::same_bytes("  first\n", read_line(child.out_fd())));
  ASSERT_EQ(static_cast<ssize_t>(second.size()), write(w, second.data(), second.size()));
  close(w);
  EXPECT_TRUE(testkit::same_bytes("  second\n", read_line(child.out_fd())));
  EXPECT_EQ(0, child.finish().status);
}

}  // namespace
