// SPDX-License-Identifier: MIT
#include "entry_scan.h"

#include <cstring>

namespace {

// The bytes that the line reader treats apart, and what a refusal says of each.
struct SpecialByte {
  char byte;
  const char* refusal;
};
const SpecialByte kSpecialBytes[] = {
    {'\n', "it holds a line feed"},
    {'\r', "it holds a carriage return"},
    {'\x0e', "it holds the byte 0x0E"},
    {'\xff', "it holds the byte 0xFF"},
};

// Why text, in a line, would not read back whole: one of the reader's special bytes. Null when
// it holds none.
const char* special_byte_in(const char* text) {
  for (const SpecialByte& s : kSpecialBytes) {
    if (std::strchr(text, s.byte) != nullptr) return s.refusal;
  }
  return nullptr;
}

// "[section]" into header (INI_LINE_MAX + 1 bytes), for a checked section name.
void build_header(char* header, const char* section) {
  header[0] = '[';
  size_t n = std::strlen(section);
  std::memcpy(header + 1, section, n);
  header[n + 1] = ']';
  header[n + 2] = '\0';
}

// Reads r up to the section's first header line; true when r's current line is that header.
bool to_section(LineReader* r, const char* section) {
  char header[INI_LINE_MAX + 1];
  build_header(header, section);
  while (line_next(r, INI_LINE_MAX, '[')) {
    if (std::strcmp(r->line.text, header) == 0) return true;
  }
  return false;
}

// The length of a line's entry name: its bytes up to its first blank.
size_t name_length(const char* line) { return std::strcspn(line, " "); }

bool is_quote(char c) { return c == '\'' || c == '"'; }

}  // namespace

// The longest section name whose header "[name]" fits a line's text.
constexpr size_t kSectionMax = INI_LINE_MAX - 2;
// The longest entry name that leaves room in a line's text for a blank and a one-byte value.
constexpr size_t kEntryMax = INI_LINE_MAX - 2;
// The longest value: a line's text less the blank before it.
constexpr size_t kValueMax = INI_LINE_MAX - 1;

const char* section_refusal(const char* section) {
  if (std::strlen(section) > kSectionMax) return "its header would be longer than 256 bytes";
  return special_byte_in(section);
}

const char* entry_refusal(const char* entry) {
  if (entry[0] == '\0') return "it is empty";
  if (std::strchr(entry, ' ') != nullptr) return "it holds a blank";
  if (std::strchr(entry, '\t') != nullptr) return "it holds a tab";
  // Such a line would end the section rather than belong to it.
  if (entry[0] == '[') return "it begins with [";
  if (std::strlen(entry) > kEntryMax) return "it is longer than 254 bytes";
  return special_byte_in(entry);
}

const char* value_refusal(const char* entry, const char* value) {
  size_t n = std::strlen(value);
  if (n == 0) return "it is empty";
  if (const char* why = special_byte_in(value)) return why;
  if (value[0] == ' ') return "it begins with a blank";
  if (value[n - 1] == ' ') return "it ends with a blank";
  if (n > kValueMax) return "it is longer than 255 bytes";
  // The update writes the name, two blanks and the value.
  if (std::strlen(entry) + 2 + n > static_cast<size_t>(INI_LINE_MAX))
    return "the entry line would be longer than 256 bytes";
  return nullptr;
}

// The lookup's three cases, by the byte behind the first blank: a quote opens a quoted value,
// closed by the last non-blank byte where that is a quote behind the opening one; a second blank
// starts a value trimmed of blanks at both ends; any other byte starts a value trimmed at its
// end.
bool value_of_line(const char* line, char* value) {
  const char* blank = std::strchr(line, ' ');
  if (blank == nullptr) return false;
  const char* start = blank + 1;
  const char* end = start + std::strlen(start);
  if (is_quote(*start)) {
    ++start;
    const char* last = end;
    while (last > start && last[-1] == ' ') --last;
    if (last > start && is_quote(last[-1])) end = last - 1;
  } else {
    while (*start == ' ') ++start;
    while (end > start && end[-1] == ' ') --end;
  }
  size_t n = static_cast<size_t>(end - start);
  std::memcpy(value, start, n);
  value[n] = '\0';
  return value[0] != '\0';
}

void find_entry(int fd, const char* section, const char* entry, EntryFind* f) {
  f->read_error = 0;
  f->section_found = false;
  f->taken = false;
  f->taken_exact = false;
  f->taken_line.text[0] = '\0';
  f->taken_line.len = 0;
  f->exact = false;
  f->has_value = false;
  f->value[0] = '\0';
  LineReader r;
  reader_init(&r, fd, nullptr);
  if (to_section(&r, section)) {
    f->section_found = true;
    size_t len = std::strlen(entry);
    while (!f->exact && line_next(&r, INI_LINE_MAX, kAnyLine)) {
      const char* line = r.line.text;
      if (line[0] == '[') break;
      if (std::strncmp(line, entry, len) != 0) continue;
      bool exact = name_length(line) == len;
      if (!f->taken) {
        f->taken = true;
        f->taken_exact = exact;
        f->taken_line = r.line;
      }
      if (exact) {
        f->exact = true;
        f->has_value = value_of_line(line, f->value);
      }
    }
  }
  f->read_error = r.read_error;
}

int list_sections(int fd, NameSink sink, void* context) {
  LineReader r;
  reader_init(&r, fd, nullptr);
  char name[INI_LINE_MAX + 1];
  while (line_next(&r, INI_LINE_MAX, '[')) {
    size_t n = std::strlen(r.line.text);
    if (n < 2 || r.line.text[n - 1] != ']') continue;
    std::memcpy(name, r.line.text + 1, n - 2);
    name[n - 2] = '\0';
    sink(name, context);
  }
  return r.read_error;
}

int list_entries(int fd, const char* section, bool* section_found, NameSink sink, void* context) {
  LineReader r;
  reader_init(&r, fd, nullptr);
  *section_found = to_section(&r, section);
  if (!*section_found) return r.read_error;
  if (sink == nullptr) return r.read_error;
  char name[INI_LINE_MAX + 1];
  while (line_next(&r, INI_LINE_MAX, kAnyLine)) {
    if (r.line.text[0] == '[') break;
    size_t n = name_length(r.line.text);
    if (n == 0) continue;
    std::memcpy(name, r.line.text, n);
    name[n] = '\0';
    sink(name, context);
  }
  return r.read_error;
}
