// SPDX-License-Identifier: MIT
// Fuzzes the line reader and the lookup: arbitrary file bytes, section and entry names, default
// and buffer length, with reads cut short anywhere and a read error at any offset.
//
// Input: six control bytes (buffer_len low and high, the reader's maxlen, the read size, null
// arguments, the read error's offset: 0 for none), then the section, the entry and the default,
// each ended by a 0x00, then the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "fault_shim.h"
#include "fuzz_support.h"
#include "ini_subs2.h"
#include "ini_subs2_lines.h"
#include "reference_lines.h"
#include "testkit.h"

using testkit::visible;

namespace {

// Every line that ReadLine delivers agrees with the byte-at-a-time reader over bytes, what the
// file gives before any read error, and once no line is delivered none is delivered again; bp
// is never changed without a line, never written past.
void check_reader(const std::string& path, const std::string& bytes, int maxlen) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) fuzz::fail("open", path);
  LineReader src;
  reader_init(&src, fd, nullptr);
  std::unique_ptr<char[]> bp(new char[maxlen + 1]);
  std::memset(bp.get(), 'B', static_cast<size_t>(maxlen) + 1);
  std::string saved(bp.get(), static_cast<size_t>(maxlen) + 1);
  size_t pos = 0;
  std::string want;
  for (int tries = 0; tries < 2;) {
    bool ref = tries == 0 && reference_read_line(bytes, &pos, &want, static_cast<size_t>(maxlen));
    int got = ReadLine(&src, bp.get(), maxlen);
    FUZZ_CHECK(got == (ref ? 1 : 0), "maxlen " + std::to_string(maxlen) + ", line ends at " +
                                         std::to_string(pos) + "\n" + visible(bytes));
    std::string now(bp.get(), static_cast<size_t>(maxlen) + 1);
    if (ref) {
      FUZZ_CHECK(now.compare(0, want.size() + 1, want + '\0') == 0,
                 "got |" + visible(now.substr(0, want.size())) + "|, want |" + visible(want) + "|");
      saved = now;
    } else {
      FUZZ_CHECK(now == saved, "bp changed without a line");
      ++tries;  // the end is reported a second time too
    }
  }
  close(fd);
}

// The text up to its first 0x00: a byte 0x00 ends a line's text for every comparison.
std::string terminated(const std::string& s) { return s.substr(0, s.find('\0')); }

// The value of an entry line read off the three forms that the format names, as patterns over
// the text behind the line's first blank: opened by a quote and closed by a quote that is the
// last byte before the trailing blanks; opened by a quote and left open; or bare, the blanks
// around it dropped. May be empty. Patterns rather than a walk over the bytes, so that nothing
// here repeats the steps of the library's own routine.
std::string value_by_pattern(const std::string& behind_blank) {
  static const std::regex closed(R"(^['"]([\s\S]*)['"] *$)");
  static const std::regex open(R"(^['"]([\s\S]*)$)");
  static const std::regex bare(R"(^ *([\s\S]*?) *$)");
  std::smatch m;
  if (std::regex_match(behind_blank, m, closed) || std::regex_match(behind_blank, m, open) ||
      std::regex_match(behind_blank, m, bare))
    return m[1].str();
  fuzz::fail("no form of the value matched", visible(behind_blank));
}

// The byte-at-a-time reader's next line, as reference_read_line gives it. When it gives none,
// *ran_out says whether it ran out of bytes, rather than stopping at a byte 0xFF.
bool next_line(const std::string& bytes, size_t* pos, std::string* line, bool* ran_out) {
  const size_t start = *pos;
  if (reference_read_line(bytes, pos, line, INI_LINE_MAX)) return true;
  *ran_out = !(*pos > start && bytes[*pos - 1] == '\xff');
  return false;
}

// The lookup step by step over the byte-at-a-time reader: the value, or def when there is none.
// *shown is the section diagnostic's text when the section is missing; else *missing is false.
// *ran_out says whether the lookup read to the end of bytes, where a read error would meet it,
// rather than stopping at a byte 0xFF.
std::string reference_lookup(const std::string& bytes, const char* section, const char* entry,
                             const std::string& def, bool* missing, std::string* shown,
                             bool* ran_out) {
  *missing = false;
  *ran_out = false;
  if (section == nullptr || entry == nullptr) return def;
  const std::string t_section = ("[" + std::string(section) + "]").substr(0, INI_LINE_MAX);
  std::string ibuf, line;
  size_t pos = 0;
  do {
    if (!next_line(bytes, &pos, &line, ran_out)) {
      *missing = true;
      *shown = ibuf;
      return def;
    }
    ibuf = terminated(line);
  } while (ibuf != t_section);
  const std::string name = entry;
  do {
    if (!next_line(bytes, &pos, &line, ran_out)) return def;
    if (line.rfind('[', 0) == 0) return def;
    ibuf = terminated(line);
  } while (ibuf.compare(0, name.size(), name) != 0);
  size_t blank = ibuf.find(' ');
  if (blank == std::string::npos) return def;
  std::string value = value_by_pattern(ibuf.substr(blank + 1));
  return value.empty() ? def : value;
}

// What the lookup gives back is the default or a text of bytes, what the file gives before any
// read error, as its contract says. read_fails: a read error follows bytes, and the lookup says
// so where it meets it.
void check_lookup(const std::string& path, const std::string& bytes, bool read_fails,
                  const char* section, const char* entry, const std::string& def, int buffer_len) {
  const size_t size = static_cast<size_t>(buffer_len) + 1;
  std::unique_ptr<char[]> buffer(new char[size]);
  std::memset(buffer.get(), 0x5A, size);
  int result =
      GetPrivateProfileString(section, entry, def.c_str(), buffer.get(), buffer_len, path.c_str());
  std::string printed = fuzz::take_stdout();
  const std::string text(buffer.get());
  FUZZ_CHECK(result >= 0 && result <= buffer_len, std::to_string(result));
  FUZZ_CHECK(static_cast<size_t>(result) == text.size(), std::to_string(result));
  for (size_t i = text.size(); i < size; ++i)
    FUZZ_CHECK(buffer[i] == '\0', "byte " + std::to_string(i) + " of buffer is not cleared");
  const bool is_default = text == def.substr(0, static_cast<size_t>(buffer_len));
  if (!is_default) {
    // A value: a non-empty text of one line of the file, never spanning a line end.
    FUZZ_CHECK(!text.empty() && bytes.find(text) != std::string::npos, visible(text));
    FUZZ_CHECK(text.find_first_of("\n\r\x0e\xff") == std::string::npos, visible(text));
  }
  bool missing = false, ran_out = false;
  std::string want_shown;
  const std::string want =
      reference_lookup(bytes, section, entry, def, &missing, &want_shown, &ran_out)
          .substr(0, static_cast<size_t>(buffer_len));
  FUZZ_CHECK(text == want, "got |" + visible(text) + "|, want |" + visible(want) + "|");
  if (read_fails && ran_out) {
    // The read error's line, in place of the section diagnostic.
    FUZZ_CHECK(printed == "GPPS: ERROR: cannot read file = " + path + ": Input/output error\r\n",
               visible(printed));
    return;
  }
  if (!printed.empty()) {
    // The section diagnostic: the default, and a text of the file between the bars.
    const std::string head = "GPPS: |ibuf| = |", tail = "|\r\n";
    FUZZ_CHECK(printed.size() >= head.size() + tail.size() && printed.rfind(head, 0) == 0 &&
                   printed.compare(printed.size() - tail.size(), tail.size(), tail) == 0,
               visible(printed));
    std::string shown = printed.substr(head.size(), printed.size() - head.size() - tail.size());
    FUZZ_CHECK(shown.size() <= INI_LINE_MAX && bytes.find(shown) != std::string::npos,
               visible(shown));
    FUZZ_CHECK(is_default, visible(text));
  }
  // And it is what the lookup's steps give over the byte-at-a-time reader.
  FUZZ_CHECK(missing == !printed.empty(), visible(printed));
  if (missing) {
    FUZZ_CHECK(printed == "GPPS: |ibuf| = |" + want_shown + "|\r\n",
               "got " + visible(printed) + ", want |" + visible(want_shown) + "|");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields in(data, size);
  int buffer_len = (in.byte() | in.byte() << 8) % 301;
  uint8_t m = in.byte();
  int maxlen = m & 0x80 ? INI_LINE_MAX : m < 0x40 ? m : INI_LINE_MAX - (m - 0x3f);
  size_t chunk = in.byte();
  uint8_t nulls = in.byte();
  uint8_t fault = in.byte();
  std::string section = in.field(), entry = in.field(), def = in.field();
  std::string bytes = in.rest();
  // A read error at an offset of the file, or none: the reader and the lookup see the bytes
  // before it, with the error where the file would end.
  const long long fail_at =
      fault == 0 ? -1 : static_cast<long long>((fault - 1) * (bytes.size() + 1) / 255);
  const std::string seen = fail_at < 0 ? bytes : bytes.substr(0, static_cast<size_t>(fail_at));

  const std::string path = fuzz::scratch_file("p.ini");
  testkit::write_file(path, bytes);
  fuzz::take_stdout();
  shim_set_read_chunk(chunk);
  shim_set_read_fail_at(fail_at);
  check_reader(path, seen, maxlen);
  check_lookup(path, seen, fail_at >= 0, (nulls & 0x0f) == 0x0f ? nullptr : section.c_str(),
               (nulls & 0xf0) == 0xf0 ? nullptr : entry.c_str(), def, buffer_len);
  shim_set_read_fail_at(-1);
  shim_set_read_chunk(0);
  return 0;
}
