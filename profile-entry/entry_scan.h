// SPDX-License-Identifier: MIT
// What profile-entry reads of a profile file on its own: the checks of the names and the value
// that it is given, the entry of exactly a name, and the names of sections and entries.
//
// The file is read through the library's line reader, by the lookup's rules: a line's text is
// what the reader delivers (at most 256 bytes, cut at a CR or 0x0E, ended by a 0x00 byte for
// every comparison), a section is its first header line and the lines behind it up to the next
// line that begins with "[", and the reading stops where the reader reports the end of the file.
#ifndef PROFILE_ENTRY_ENTRY_SCAN_H
#define PROFILE_ENTRY_ENTRY_SCAN_H

#include "ini_subs2_lines.h"

// Which of the three texts a check looks at.
enum InputKind { INPUT_SECTION, INPUT_ENTRY, INPUT_VALUE };

// Returns null when text reads back as a name or value of its kind, else why not ("it holds a
// line feed"). A value is checked as the entry line "entry  value" that an update writes, so
// entry must be a name that passed its own check.
const char* section_refusal(const char* section);
const char* entry_refusal(const char* entry);
const char* value_refusal(const char* entry, const char* value);

// What a reading found of one entry in one section.
struct EntryFind {
  int read_error;       // errno of a read error; 0 while there is none
  bool section_found;   // the section's header line is in the file
  bool taken;           // a line of the section begins with the name: the line that the
                        // library's lookup reads and its update replaces or drops
  bool taken_exact;     // that line is the entry of exactly the name
  LineText taken_line;  // that line's text, when there is one
  bool exact;           // a line of the section holds the entry of exactly the name
  bool has_value;       // the first such line holds a value, in value
  char value[INI_LINE_MAX + 1];
};

// Reads the file open in fd from its current offset for entry of section, both checked names.
// A line holds the entry of exactly the name where its text up to its first blank, or the whole
// text without one, is the name.
void find_entry(int fd, const char* section, const char* entry, EntryFind* f);

// The value of an entry line whose text is line, as the lookup takes it: the bytes behind the
// first blank, unquoted or trimmed. Copies it into value (INI_LINE_MAX + 1 bytes); returns false
// when the line holds no blank or the value is empty.
bool value_of_line(const char* line, char* value);

// Called with each name that a listing finds, in the file's order.
typedef void (*NameSink)(const char* name, void* context);

// Lists the section names of the header lines in the file open in fd: each line that begins
// with "[" and ends with "]", every one of them, also a name that stands twice. Returns 0, or
// the errno of a read error.
int list_sections(int fd, NameSink sink, void* context);

// Lists the entry names of section in the file open in fd: of each line of the section, the
// bytes up to its first blank, where there are any. *section_found says whether the section's
// header is there; a null sink lists nothing. Returns 0, or the errno of a read error.
int list_entries(int fd, const char* section, bool* section_found, NameSink sink, void* context);

#endif
