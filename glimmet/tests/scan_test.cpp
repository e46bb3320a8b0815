// SPDX-License-Identifier: MIT
// The block scanner against the character-at-a-time reference scan on generated inputs, and the
// scanner's reads, writes and failures through scripted input and output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "glimmet_scan.h"
#include "scan_runs.h"
#include "scripted_input.h"
#include "testkit.h"

namespace {

using testkit::kNever;
using testkit::ScriptedInput;

// Collects what the scanner writes; the call numbered fail_write (from 0) and later ones fail.
struct Collected {
  std::string text;
  size_t writes = 0;
  size_t fail_write = kNever;
  size_t reads_at_failure = 0;
  ScriptedInput* in = nullptr;
};

int collect_write(void* ctx, const char* text, size_t len) {
  Collected* out = static_cast<Collected*>(ctx);
  if (out->writes++ >= out->fail_write) {
    if (out->in != nullptr && out->writes == out->fail_write + 1)
      out->reads_at_failure = out->in->reads;
    return 0;
  }
  out->text.append(text, len);
  return 1;
}

// Writes the report of a read error as a line of its own, through collect_write.
int collect_read_error(void* ctx, int err, unsigned char ichar) {
  std::string line = "read error " + std::to_string(err) + " " + std::to_string(ichar) + "\n";
  return collect_write(ctx, line.data(), line.size());
}

// Scans in for the target with the smallest line area, writing to out.
ScanEnd scan_collected(ScriptedInput* in, Collected* out, const char* target, bool echo) {
  unsigned char block[4096];
  char lines[kLinesMin];
  ScanIo io = {read_script, in,           collect_write, out,         collect_read_error,
               block,       sizeof block, lines,         sizeof lines};
  return scan_input(target, echo, io);
}

struct Layout {
  size_t block_len;
  size_t lines_len;
  std::vector<size_t> chunks;
};

// Runs the block scanner over in with the given buffer sizes.
ScanRun run_fast(ScriptedInput in, const std::string& target, bool echo, const Layout& layout) {
  in.chunks = layout.chunks;
  return run_blocks(in, target, echo, layout.block_len, layout.lines_len);
}

struct Case {
  std::string what;
  std::string input;
  std::string target;
  char echo_initial;
  size_t fail_at;
  bool fail_once;
};

// Generated inputs, all made from fixed seeds so that a failure repeats.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // len bytes, each drawn from alphabet.
  std::string from(const std::string& alphabet, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += alphabet[below(alphabet.size())];
    return s;
  }

  std::string random_bytes(size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>(below(256));
    return s;
  }

  std::string printable(size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>(0x20 + below(0x5f));
    return s;
  }

  // len pieces, each drawn from pieces.
  std::string join(const std::vector<std::string>& pieces, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += pieces[below(pieces.size())];
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Adds c once per echo flag, then with a read error at a drawn point, lasting and passing.
void add_variants(std::vector<Case>* cases, Generator* g, const Case& c) {
  for (char echo_initial : {'F', 'e'}) {
    Case v = c;
    v.echo_initial = echo_initial;
    cases->push_back(v);
  }
  Case failing = c;
  failing.echo_initial = g->below(2) ? 'F' : 'f';
  failing.fail_at = g->below(c.input.size() + 1);
  cases->push_back(failing);
  failing.fail_once = true;
  cases->push_back(failing);
}

std::vector<Case> generated_cases() {
  std::vector<Case> cases;
  Generator g(20071212);
  auto add = [&](const std::string& what, const std::string& input, const std::string& target) {
    add_variants(&cases, &g, {what, input, target, 'F', kNever, false});
  };
  const std::string marker = "@(#)";
  for (int i = 0; i < 40; ++i) {
    std::string s = g.random_bytes(g.below(6000));
    for (size_t k = g.below(6); k > 0; --k) s.insert(g.below(s.size() + 1), marker);
    add("random bytes with markers", s, i % 4 == 3 ? std::string("\xff\xfe") : marker);
  }
  const std::vector<std::string> dense = {
      "@", "@(", "@(#", "@(#)", "@(#)abc", "x", "\n", "\xff", std::string(1, '\0'), "#)", " "};
  for (const char* target : {"@(#)", "@@(", "@(@(", "##", "\xff@(#)"})
    for (int i = 0; i < 12; ++i) add("dense partial matches", g.join(dense, g.below(900)), target);
  for (const char* target : {"aab", "aaa", "abab", "aaab"})
    for (int i = 0; i < 12; ++i) add("repeated prefix", g.from("aab\n", g.below(3000)), target);
  for (int i = 0; i < 12; ++i) add("repeated prefix", g.from("@@@(x\n", g.below(3000)), "@@(");
  for (size_t len : {255, 256, 257, 300, 600}) {
    std::string t = g.from("ab@", len);
    std::string near = t.substr(0, len - 1) + "x";
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> pieces = {
          t, t, near, t.substr(0, len / 2), g.printable(40), "\n", "\xff", g.printable(300)};
      add("long target", g.join(pieces, 1 + g.below(12)), t);
    }
  }
  const std::vector<std::string> tails = {"",       "\n",     "@(#)z\n",           "\xff",
                                          "(#)x\n", "\t@(#)", std::string(1, '\0')};
  for (size_t run : {251, 252, 253, 254, 255, 256, 257, 258, 300})
    for (const std::string& tail : tails) {
      std::string s = "x" + marker + g.printable(run) + tail;
      s += marker + g.from("@(#)ab", run) + tail + s;
      add("printable runs around the bound", s, marker);
    }
  const std::vector<std::string> edges = {marker,     "\xff", std::string(1, '\0'), "@", "\xff\xff",
                                          "@(#)\xff", "ab"};
  for (int i = 0; i < 30; ++i) add("0xFF and 0x00 everywhere", g.join(edges, g.below(200)), marker);
  // Targets whose first character occurs once in them, 2 to 17 characters long, among pieces
  // of themselves: partial matches chain into one another across many windows of bytes.
  for (const std::string& target :
       {std::string("@("), std::string("@(#)ab"), std::string("abcb"), "a" + std::string(15, 'b'),
        "a" + std::string(16, 'b'), std::string("\xff\xfe"), std::string("x\x01y")}) {
    std::vector<std::string> pieces = {
        target, target + "v1.2\n",   "!", "\n", target.substr(0, 1) + target.substr(0, 1),
        "\xff", std::string(1, '\0')};
    for (size_t len = 1; len < target.size(); ++len) pieces.push_back(target.substr(0, len));
    for (int i = 0; i < 12; ++i)
      add("chained partial matches", g.join(pieces, 20 + g.below(900)), target);
  }
  // Sparse input that fills whole blocks and ends where windows end, or just beside.
  for (size_t len : {63, 64, 65, 127, 128, 129, 4095, 4096, 4097, 8191, 8192, 8193})
    for (const char* tail : {"", "@", "@(#)z"})
      add("sparse input", std::string(len, 'x') + tail, marker);
  // A lost start, and a start after two lost ones, at every offset of sparse input.
  for (size_t at = 0; at < 140; ++at)
    for (const char* run : {"@@(#)", "@@@(#)"})
      add("first characters in a row in sparse input",
          std::string(at, 'x') + run + "a\n" + std::string(100, 'x') + "@(#)b" +
              std::string(70, 'y'),
          marker);
  for (const char* target : {"\x01X", "\tA", "\x7f", "\xff"})
    for (int i = 0; i < 8; ++i)
      add("target that is not printable", g.from("\x01XaA\t\x7f\xff", g.below(800)), target);
  return cases;
}

std::vector<Layout> layouts() {
  std::vector<Layout> all;
  const std::vector<size_t> whole, small = {1, 5, 2}, mixed = {64, 130, 3, 200};
  for (size_t block_len : {1, 3, 7, 64, 65, 100, 4096})
    for (const std::vector<size_t>& chunks : {whole, small, mixed})
      all.push_back({block_len, block_len % 2 ? kLinesMin : 65536, chunks});
  return all;
}

std::string layout_text(const Layout& l) {
  std::string text = "block " + std::to_string(l.block_len) + ", lines " +
                     std::to_string(l.lines_len) + ", reads of at most";
  for (size_t n : l.chunks) text += " " + std::to_string(n);
  return l.chunks.empty() ? text + " the block" : text;
}

TEST(BlockScanner, AgreesWithTheReferenceOnGeneratedInputs) {
  int failures = 0;
  for (const Case& c : generated_cases()) {
    ScriptedInput in;
    in.data = c.input;
    in.fail_at = c.fail_at;
    in.fail_once = c.fail_once;
    ScanRun want = run_reference(in, c.target, c.echo_initial);
    for (const Layout& layout : layouts()) {
      ScanRun got = run_fast(in, c.target, c.echo_initial != 'F', layout);
      if (got.out == want.out && got.end == want.end) continue;
      ADD_FAILURE() << c.what << ", echo " << c.echo_initial << ", read error at "
                    << (c.fail_at == kNever ? std::string("none") : std::to_string(c.fail_at))
                    << (c.fail_once ? " once" : "") << ", " << layout_text(layout)
                    << "\ntarget: " << testkit::visible(c.target)
                    << "\ninput: " << testkit::visible(c.input) << "\nend " << got.end << ", want "
                    << want.end << "\n"
                    << testkit::same_bytes(want.out, got.out).message();
      if (++failures == 5) return;
    }
  }
}

struct ExpectedCase {
  const char* what;
  std::string input;
  size_t fail_at;
  bool fail_once;
  std::string want;
  ScanEnd end;
};

// Outcomes written out by hand, so that the reference is checked too.
TEST(BlockScanner, ReadErrorsEndTheScanAfterTheLinesFoundBeforeThem) {
  const std::string err_eof = "glimmet: ferror=1 ichar=0xffffffff\n";
  const ExpectedCase cases[] = {
      {"error at the first read", "@(#)a\n", 0, false, err_eof, SCAN_READ_ERROR},
      {"error after two lines", "@(#)a\n@(#)b\n", 12, false, "  a\n  b\n" + err_eof,
       SCAN_READ_ERROR},
      {"error inside a capture prints the line between two error lines", "@(#)ab", 6, false,
       err_eof + "  ab\n" + err_eof, SCAN_READ_ERROR},
      {"a read after the error gets a byte, which the error line shows", "@(#)abcd", 6, true,
       err_eof + "  ab\nglimmet: ferror=1 ichar=0x00000063\n", SCAN_READ_ERROR},
      {"a high byte after the error shows widened with its sign", "@(#)ab\x80", 6, true,
       err_eof + "  ab\nglimmet: ferror=1 ichar=0xffffff80\n", SCAN_READ_ERROR},
      {"error inside a partial match", "@(", 2, true, err_eof, SCAN_READ_ERROR},
      {"no error", "@(#)a\n", kNever, false, "  a\n", SCAN_END_OF_INPUT},
  };
  for (const ExpectedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedInput in;
    in.data = c.input;
    in.fail_at = c.fail_at;
    in.fail_once = c.fail_once;
    for (const Layout& layout : layouts()) {
      SCOPED_TRACE(layout_text(layout));
      ScanRun got = run_fast(in, "@(#)", false, layout);
      EXPECT_TRUE(testkit::same_bytes(c.want, got.out));
      EXPECT_EQ(c.end, got.end);
    }
    ScanRun ref = run_reference(in, "@(#)", 'F');
    EXPECT_TRUE(testkit::same_bytes(c.want, ref.out)) << "the reference";
  }
}

// The input arrives in the given pieces; before each read the lines of the pieces already
// read must have been written, so that input from a pipe is answered as it comes.
TEST(BlockScanner, WritesEachLineBeforeTheNextRead) {
  struct Trickle {
    std::vector<std::string> pieces;
    std::vector<std::string> written_before_read;  // after piece i, before the read of i+1
  };
  const Trickle cases[] = {
      {{"x@(#)one\n", "@(#)two\n", "no marker\n"}, {"  one\n", "  one\n  two\n", "  one\n  two\n"}},
      {{"@(#)tw", "o\n@(#)three", "\n"}, {"", "  two\n", "  two\n  three\n"}},
      {{"@(", "#)", "a\n"}, {"", "", "  a\n"}},
  };
  struct Watch {
    const Trickle* trickle;
    size_t piece = 0;
    Collected* out;
    std::vector<std::string> seen;
  };
  for (const Trickle& t : cases) {
    Collected out;
    Watch watch = {&t, 0, &out, {}};
    ScanReader read = [](void* ctx, unsigned char* buf, size_t len) -> long {
      Watch* w = static_cast<Watch*>(ctx);
      if (w->piece > 0) w->seen.push_back(w->out->text);
      if (w->piece == w->trickle->pieces.size()) return 0;
      const std::string& p = w->trickle->pieces[w->piece++];
      if (p.size() > len) std::abort();
      p.copy(reinterpret_cast<char*>(buf), p.size());
      return static_cast<long>(p.size());
    };
    unsigned char block[4096];
    char lines[4096];
    ScanIo io = {read,  &watch,       collect_write, &out,        collect_read_error,
                 block, sizeof block, lines,         sizeof lines};
    EXPECT_EQ(SCAN_END_OF_INPUT, scan_input("@(#)", false, io));
    ASSERT_EQ(t.written_before_read.size(), watch.seen.size());
    for (size_t i = 0; i < watch.seen.size(); ++i)
      EXPECT_TRUE(testkit::same_bytes(t.written_before_read[i], watch.seen[i])) << "read " << i;
  }
}

// A failed write ends the scan at once: nothing more is read or written.
TEST(BlockScanner, StopsAtTheFirstFailedWrite) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "@(#)line " + std::to_string(i) + "\n";
  ScriptedInput whole_input;
  whole_input.data = input;
  const std::string whole = run_reference(whole_input, "@(#)", 'F').out;
  for (size_t fail_write : {0, 1, 5}) {
    SCOPED_TRACE("write " + std::to_string(fail_write) + " fails");
    ScriptedInput in = whole_input;
    in.chunks = {100};
    Collected out;
    out.fail_write = fail_write;
    out.in = &in;
    EXPECT_EQ(SCAN_WRITE_ERROR, scan_collected(&in, &out, "@(#)", false));
    EXPECT_EQ(fail_write + 1, out.writes);
    EXPECT_EQ(out.reads_at_failure, in.reads);
    EXPECT_TRUE(testkit::same_bytes(whole.substr(0, out.text.size()), out.text));
  }
}

// The report of a read error is written like a line: when writing it fails, the scan ends as
// at any failed write, without the read that would report the error again.
TEST(BlockScanner, AFailedReportOfAReadErrorEndsTheScanAsAFailedWrite) {
  ScriptedInput in;
  in.data = "@(#)ab";
  in.fail_at = 6;
  Collected out;
  out.fail_write = 0;
  out.in = &in;
  EXPECT_EQ(SCAN_WRITE_ERROR, scan_collected(&in, &out, "@(#)", false));
  EXPECT_EQ(1u, out.writes);
  EXPECT_EQ(out.reads_at_failure, in.reads);
  EXPECT_EQ("", out.text);
}

TEST(BlockScanner, AnEmptyTargetReadsAndWritesNothing) {
  ScriptedInput in;
  in.data = "@(#)a\n";
  Collected out;
  EXPECT_EQ(SCAN_END_OF_INPUT, scan_collected(&in, &out, "", true));
  EXPECT_EQ(0u, in.reads);
  EXPECT_EQ(0u, out.writes);
}

}  // namespace
