// SPDX-License-Identifier: MIT
// The profile file library's two calls: the lookup of an entry, which reads the file and prints
// what it finds, and the update, which decides the new bytes and hands them to update_profile.
#include "ini_subs2.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "ini_subs2_lines.h"
#include "ini_subs2_replace.h"
#include "profile_fd.h"
#include "safecatn.h"

// Carried in the program file for the marker scanner; no code reads it.
[[gnu::used]] static const char ini_subs_file_id[] = "@(#) ini_subs2 version 13Mar2009 15:36";

// The tag that begins the lines of the lookup.
static const char kLookupTag[] = "GPPS";

namespace {

// The one change that an update makes.
struct Change {
  char header[INI_LINE_MAX + 1];  // "[section]", cut at 256 characters
  const char* entry;              // null: the section is removed
  const char* value;              // null: the entry is removed
};

}  // namespace

// Prints the lookup's line for a section that is not in the file: "GPPS: |ibuf| = |<line>|".
static void lookup_line(const char* ibuf) {
  std::printf("%s: |ibuf| = |%s|\r\n", kLookupTag, ibuf);
}

// Prints the lookup's line for a read error: "GPPS: ERROR: cannot read file = <name>: <reason>".
static void lookup_read_failed(const char* file_name, int err) {
  std::printf("%s: ERROR: cannot read file = %s: %s\r\n", kLookupTag, file_name,
              std::strerror(err));
}

// Builds "[section]" into t_section (257 bytes), cut at 256 characters.
static void build_header(char* t_section, const char* section) {
  t_section[0] = '[';
  t_section[1] = '\0';
  safecatn(t_section, section, INI_LINE_MAX, -1);
  safecatn(t_section, "]", INI_LINE_MAX, -1);
}

// Copies text into buffer as the lookup's result: at most buffer_len characters, the rest of
// the first buffer_len bytes cleared, buffer[buffer_len] the terminator.
static int give_back(char* buffer, int buffer_len, const char* text) {
  if (buffer_len < 0) return 0;
  std::strncpy(buffer, text, static_cast<size_t>(buffer_len));
  buffer[buffer_len] = '\0';
  return static_cast<int>(std::strlen(buffer));
}

static bool is_quote(char c) { return c == '\'' || c == '"'; }

// Marks the value of an entry line whose first blank is at ptr: returns its start and writes a
// terminator behind its end. The value may be empty.
static char* take_value(char* ptr) {
  char* ep = ptr + 1;
  char* end = ep + std::strlen(ep);  // the line's own terminator
  if (*ep == '\'' || *ep == '"') {
    ++ep;
    char* last = end;
    while (last > ep && last[-1] == ' ') --last;
    // last - 1 is the last non-blank byte; it closes the value when it lies behind the opening
    // quote and is a quote of either kind.
    if (last > ep && is_quote(last[-1])) last[-1] = '\0';
    return ep;
  }
  while (*ep == ' ') ++ep;
  while (end > ep && end[-1] == ' ') --end;
  *end = '\0';
  return ep;
}

// A lookup takes no lock: an update replaces the file by a rename, so a lookup reads the old
// file or the new one, each whole.
int GetPrivateProfileString(const char* section, const char* entry, const char* def, char* buffer,
                            int buffer_len, const char* file_name) {
  if (section == nullptr || entry == nullptr) return give_back(buffer, buffer_len, def);
  struct stat st;
  Fd fd;
  int err = 0;
  if (open_profile_file(file_name, &fd, &st, &err) != OUT_DONE)
    return give_back(buffer, buffer_len, def);
  char t_section[INI_LINE_MAX + 1];
  build_header(t_section, section);
  char ibuf[INI_LINE_MAX + 1] = "";
  LineReader reader;
  reader_init(&reader, fd.get(), nullptr);
  // A byte 0x00 in a line ends its text for every comparison and for the value, so the lines
  // are compared as terminated texts.
  for (;;) {
    if (!line_next(&reader, INI_LINE_MAX, '[')) {
      if (reader.read_error != 0) {
        lookup_read_failed(file_name, reader.read_error);
      } else {
        lookup_line(reader.line.text);
      }
      return give_back(buffer, buffer_len, def);
    }
    if (std::strcmp(reader.line.text, t_section) == 0) break;
  }
  size_t len = std::strlen(entry);
  for (;;) {
    if (!ReadLine(&reader, ibuf, INI_LINE_MAX)) {
      if (reader.read_error != 0) lookup_read_failed(file_name, reader.read_error);
      return give_back(buffer, buffer_len, def);
    }
    if (ibuf[0] == '[') return give_back(buffer, buffer_len, def);
    if (std::strncmp(ibuf, entry, len) == 0) break;
  }
  char* ptr = std::strchr(ibuf, ' ');
  if (ptr == nullptr) return give_back(buffer, buffer_len, def);
  char* ep = take_value(ptr);
  if (*ep == '\0') return give_back(buffer, buffer_len, def);
  return give_back(buffer, buffer_len, ep);
}

// Writes the entry line: the name, two blanks, the value.
static void put_entry(LineWriter* w, const Change& c) {
  writer_puts(w, c.entry);
  writer_put(w, "  ", 2);
  writer_puts(w, c.value);
  writer_put(w, "\n", 1);
}

// Writes the section's header line and, when an entry and a value are given, the entry line.
static void put_section(LineWriter* w, const Change& c) {
  writer_puts(w, c.header);
  writer_put(w, "\n", 1);
  if (c.entry != nullptr && c.value != nullptr) put_entry(w, c);
}

// Copies the lines ahead of the section's header line. Returns true at the header line, which
// is then the reader's current line; false when no line is left.
static bool copy_to_section(LineReader* r, const char* header) {
  while (line_next(r, INI_LINE_MAX, '[')) {
    if (std::strcmp(r->line.text, header) == 0) return true;
    line_copy(r);
  }
  return false;
}

// Drops the section whose header line is the current line: every line up to the next line that
// begins with "[", which is copied.
static void drop_section(LineReader* r) {
  while (line_next(r, INI_LINE_MAX, kAnyLine)) {
    if (r->line.text[0] == '[') {
      line_copy(r);
      return;
    }
  }
}

// Sets or removes the entry in the section whose header line is the current line. The first
// line of the section that begins with the entry's name goes; a new entry line takes its place,
// or where there is none, the place before the next line that begins with "[", or the end.
static void change_entry(LineReader* r, LineWriter* w, const Change& c) {
  size_t len = std::strlen(c.entry);
  line_copy(r);
  while (line_next(r, INI_LINE_MAX, kAnyLine)) {
    bool next_section = r->line.text[0] == '[';
    if (next_section || std::strncmp(r->line.text, c.entry, len) == 0) {
      if (c.value != nullptr) put_entry(w, c);
      if (next_section) line_copy(r);
      return;
    }
    line_copy(r);
  }
  if (c.value != nullptr) put_entry(w, c);
}

// Copies the profile file from r to w with its one change. Lines are matched by their text as
// the line reader delivers it, exactly as the lookup matches them, and every line reaches w
// whole. Where the reader reports the end of the file early (a byte 0xFF, a last line without a
// line feed) the change is made there, and the bytes from that point on follow it unchanged.
// A failed write stops the reading at once.
static void rewrite(LineReader* r, LineWriter* w, const Change& c) {
  if (!copy_to_section(r, c.header)) {
    // The section is not in the file: it is appended, unless it was to be removed.
    if (c.entry != nullptr) {
      writer_put(w, "\n", 1);
      put_section(w, c);
    }
  } else if (c.entry == nullptr) {
    drop_section(r);
  } else {
    change_entry(r, w, c);
  }
  copy_to_end(r);
}

// Writes the profile file's new bytes: the old file's lines with the one change, or the first
// lines of a file that is created.
static NewBytesResult write_new_bytes(int old_fd, int new_fd, const void* context) {
  const Change& c = *static_cast<const Change*>(context);
  LineWriter w;
  writer_init(&w, new_fd);
  NewBytesResult result = {0, 0};
  if (old_fd < 0) {
    put_section(&w, c);
  } else {
    LineReader r;
    reader_init(&r, old_fd, &w);
    rewrite(&r, &w, c);
    result.read_error = r.read_error;
  }
  result.write_error = writer_flush(&w);
  return result;
}

int WritePrivateProfileString(const char* section, const char* entry, const char* v_string,
                              const char* file_name) {
  Change change;
  build_header(change.header, section);
  change.entry = entry;
  change.value = v_string;
  return update_profile(file_name, write_new_bytes, &change);
}
