// SPDX-License-Identifier: MIT
// The profile file library: lookup and update of entries in sectioned text files.
//
// A profile file holds section header lines "[name]" and, below each, entry lines "name value".
// Every call opens the named file, reads it from the top and closes it before it returns;
// nothing is cached between calls. Messages go to standard output with the tag "GPPS" (lookup)
// or "WPPS" (update) and end "\r\n".
#ifndef KESTROVE_INI_SUBS2_H
#define KESTROVE_INI_SUBS2_H

// Copies into buffer the value of entry in section of the profile file file_name, or def when
// there is no value. buffer must hold buffer_len + 1 bytes: it receives at most buffer_len
// characters, the rest of its first buffer_len bytes are cleared and buffer[buffer_len] is
// always the terminator. A null section or entry, a file that does not open, a missing section,
// a missing entry, an entry line without a blank and an empty value all give def. When the
// section is missing, the line "GPPS: |ibuf| = |<last line read>|\r\n" is printed. A name that
// holds neither a regular file nor a directory gives def at once; it is never waited on.
//
// Returns the length of the text in buffer. A negative buffer_len writes nothing and returns 0.
int GetPrivateProfileString(const char* section, const char* entry, const char* def, char* buffer,
                            int buffer_len, const char* file_name);

// Opens file_name for reading, never blocking on it (a FIFO without a writer, say). Returns the
// descriptor, which the caller closes, or -1 when the name does not open or holds neither a
// regular file nor a directory (whose reading then fails).
int open_profile_file(const char* file_name);

// Sets entry of section in the profile file file_name to v_string; with a null v_string removes
// the entry; with a null entry removes the whole section. A file that does not exist is created
// ("WPPS: WARNING: creating file = <name>"). An existing file is rewritten whole with the one
// change and replaced safely: how, and what that promises (only a regular file is replaced,
// never a link; updates of one file take turns; a failed or killed update leaves the old
// bytes), is told in ini_subs2_replace.h. Prints "WPPS: WARNING: waiting for lock on file =
// <name>" once when it has to wait for another update of the file. Needs at most 48 KiB of
// stack.
//
// A write past the process's file size limit fails with "File too large" only when the caller
// ignores SIGXFSZ; at the signal's default the process ends, the file keeping its old bytes.
//
// Returns 1 when the file was rewritten or created. Returns 0 after printing an error line when
// it was not; the file then holds its old bytes, except after the line "cannot sync directory",
// where it holds the new bytes but their durability is not assured.
int WritePrivateProfileString(const char* section, const char* entry, const char* v_string,
                              const char* file_name);

#endif
