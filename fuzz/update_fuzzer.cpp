// SPDX-License-Identifier: MIT
// Fuzzes the update in every mode on arbitrary file bytes, names and values, with reads cut short
// anywhere, leftovers at the temporary name and read errors.
//
// Input: three control bytes (mode; what stands at the temporary name and whether a read fails;
// the read size), then the section, the entry and the value, each ended by a 0x00, then the
// file. Invariants:
// - the old file's bytes all reach the new file in order, apart from the line ends that a
//   rewrite normalises and the one line or section that the call replaces or removes;
// - a value that the lookup can read back is read back after a set.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fault_shim.h"
#include "fuzz_support.h"
#include "ini_subs2.h"
#include "testkit.h"

using testkit::visible;

namespace {

enum Mode { kSet, kRemoveEntry, kRemoveSection };

// What stands at the temporary name, or instead of the profile file, before the call.
enum Setup { kPlain, kStaleFile, kLinkAtTemp, kDirAtTemp, kNoFile };

// The file as a rewrite that changes nothing writes it: of each line one CR or 0x0E byte right
// before its line feed goes, and a last line without a line feed gets one (losing a CR or 0x0E
// at its end the same way).
std::string normalised(const std::string& in) {
  std::string out;
  size_t start = 0;
  while (start < in.size()) {
    size_t lf = in.find('\n', start);
    size_t end = lf == std::string::npos ? in.size() : lf;
    size_t keep = end;
    if (keep > start && (in[keep - 1] == '\r' || in[keep - 1] == '\x0e')) --keep;
    out.append(in, start, keep - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The header text: "[", section and "]", cut after 256 characters.
std::string header(const std::string& section) { return ("[" + section + "]").substr(0, 256); }

bool starts_with(const std::string& s, size_t at, const std::string& prefix) {
  return s.compare(at, prefix.size(), prefix) == 0;
}

// Whether removed, a run of whole lines of the old file, is what mode may take out: nothing,
// one line that begins with the entry name, or a section from its header line on.
bool removable(const std::string& removed, Mode mode, const std::string& head,
               const std::string& entry) {
  if (removed.empty()) return true;
  if (removed.back() != '\n') return false;
  size_t first_end = removed.find('\n') + 1;
  if (mode != kRemoveSection) return first_end == removed.size() && starts_with(removed, 0, entry);
  if (!starts_with(removed, 0, head)) return false;
  for (size_t at = first_end; at < removed.size(); at = removed.find('\n', at) + 1)
    if (removed[at] == '[') return false;
  return true;
}

// Whether after is before, normalised, with one run of whole lines taken out as removable says
// and one of the texts in inserted put in its place: the first where a line goes or is kept,
// the second where the section was not found.
bool one_change(const std::string& before, const std::string& after, Mode mode,
                const std::string& head, const std::string& entry,
                const std::string (&inserted)[2]) {
  size_t p = 0;
  while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
  size_t s = 0;
  while (s < before.size() && s < after.size() &&
         before[before.size() - 1 - s] == after[after.size() - 1 - s])
    ++s;
  for (int i = 0; i < 2; ++i) {
    const std::string& ins = inserted[i];
    if (ins.size() > after.size()) continue;
    size_t room = after.size() - ins.size();  // the bytes kept before and after the change
    if (before.size() < room) continue;
    size_t lo = room > s ? room - s : 0, hi = room < p ? room : p;
    for (size_t a = lo; a <= hi; ++a) {
      if (a > 0 && after[a - 1] != '\n') continue;
      if (after.compare(a, ins.size(), ins) != 0) continue;
      std::string removed = before.substr(a, before.size() - room);
      // A section is appended only where nothing was taken out.
      if (i == 1 && !removed.empty()) continue;
      if (removable(removed, mode, head, entry)) return true;
    }
  }
  return false;
}

// Whether the lookup must give back value after a set: the header and the entry line are read
// whole and match, and the value has none of the bytes that the line rules treat apart, no
// blank at either end, and is not empty.
bool reads_back(const std::string& head, const std::string& entry, const std::string& value) {
  const char* special = "\n\r\x0e\xff";
  return head.find_first_of(special) == std::string::npos &&
         entry.find_first_of(std::string(special) + " ") == std::string::npos &&
         (entry.empty() || entry[0] != '[') && !value.empty() &&
         value.find_first_of(special) == std::string::npos && value.front() != ' ' &&
         value.back() != ' ' && entry.size() + 2 + value.size() <= 256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields in(data, size);
  Mode mode = static_cast<Mode>(in.byte() % 3);
  uint8_t setup_byte = in.byte();
  Setup setup = static_cast<Setup>(setup_byte % 5);
  size_t chunk = in.byte();
  // A quarter of the inputs with an existing file get a read error at an offset within it.
  const bool read_error = setup_byte / 5 % 4 == 3 && setup != kDirAtTemp && setup != kNoFile;
  std::string section = in.field(), entry = in.field(), value = in.field();
  std::string old = in.rest();

  const std::string file = fuzz::scratch_file("p.ini"), tmp = file + ".iniTEMP";
  const std::string other = fuzz::scratch_file("other");
  if (setup != kNoFile) testkit::write_file(file, old);
  if (setup == kStaleFile) testkit::write_file(tmp, "stale\r\n");
  if (setup == kLinkAtTemp) {
    testkit::write_file(other, "other\n");
    if (symlink(other.c_str(), tmp.c_str()) != 0) fuzz::fail("symlink");
  }
  if (setup == kDirAtTemp && mkdir(tmp.c_str(), 0700) != 0) fuzz::fail("mkdir");

  const char* e = mode == kRemoveSection ? nullptr : entry.c_str();
  const char* v = mode == kSet ? value.c_str() : nullptr;
  fuzz::take_stdout();
  shim_set_read_chunk(chunk);
  if (read_error) shim_set_read_fail_at(static_cast<long long>(old.size() * chunk / 256));
  int result = WritePrivateProfileString(section.c_str(), e, v, file.c_str());
  shim_set_read_fail_at(-1);
  shim_set_read_chunk(0);
  std::string printed = fuzz::take_stdout();
  std::string after = testkit::read_file(file);
  const std::string head = header(section);
  const std::string entry_line = entry + "  " + value + "\n";
  const std::string what = "mode " + std::to_string(mode) + ", setup " + std::to_string(setup) +
                           (read_error ? ", read error" : "") + "\nsection |" + visible(section) +
                           "|\nentry |" + visible(entry) + "|\nvalue |" + visible(value) +
                           "|\nold:\n" + visible(old) + "\nnew:\n" + visible(after) +
                           "\nprinted:\n" + visible(printed);

  if (read_error) {
    // The rewrite reads to the end of the file, so it meets the error: the old bytes stay.
    FUZZ_CHECK(result == 0, what);
    FUZZ_CHECK(printed == "WPPS: ERROR: cannot read file = " + file + ": Input/output error\r\n",
               what);
    FUZZ_CHECK(after == old && !testkit::exists(tmp), what);
  } else if (setup == kDirAtTemp) {
    // The rewrite stops before it starts: the old bytes stay, and the result and the line say so.
    FUZZ_CHECK(result == 0, what);
    FUZZ_CHECK(printed == "WPPS: ERROR: cannot open file = " + tmp + "\r\n", what);
    FUZZ_CHECK(after == old, what);
    rmdir(tmp.c_str());
  } else if (setup == kNoFile) {
    FUZZ_CHECK(result == 1, what);
    FUZZ_CHECK(printed == "WPPS: WARNING: creating file = " + file + "\r\n", what);
    FUZZ_CHECK(after == head + "\n" + (mode == kSet ? entry_line : ""), what);
  } else {
    FUZZ_CHECK(result == 1 && printed.empty(), what);
    FUZZ_CHECK(!testkit::exists(tmp), what);
    const std::string appended = "\n" + head + "\n" + (mode == kSet ? entry_line : "");
    const std::string inserted[2] = {mode == kSet ? entry_line : "",
                                     mode == kRemoveSection ? "" : appended};
    FUZZ_CHECK(one_change(normalised(old), after, mode, head, entry, inserted), what);
  }
  if (setup == kLinkAtTemp) FUZZ_CHECK(testkit::read_file(other) == "other\n", what);

  if (result == 1 && mode == kSet && reads_back(head, entry, value)) {
    char buffer[257];
    // No value holds a line feed, so the default cannot be taken for one.
    GetPrivateProfileString(section.c_str(), entry.c_str(), "\n", buffer, 256, file.c_str());
    FUZZ_CHECK(buffer == value, what + "\nread back |" + visible(buffer) + "|");
    FUZZ_CHECK(fuzz::take_stdout().empty(), what);
  }
  unlink(file.c_str());
  unlink(tmp.c_str());
  unlink(other.c_str());
  return 0;
}
