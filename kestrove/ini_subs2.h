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
// section is missing, the line "GPPS: |ibuf| = |<last line read>|\r\n" is printed.
//
// Returns the length of the text in buffer. A negative buffer_len writes nothing and returns 0.
int GetPrivateProfileString(const char* section, const char* entry, const char* def, char* buffer,
                            int buffer_len, const char* file_name);

// Sets entry of section in the profile file file_name to v_string; with a null v_string removes
// the entry; with a null entry removes the whole section. A file that does not exist is created
// ("WPPS: WARNING: creating file = <name>"): written and synced whole first, then given its name,
// never in place of a file; when another process created the file meanwhile, that file is
// updated instead. An existing file is rewritten through a temporary file beside it, named after
// it with ".iniTEMP" appended, which is written, flushed and synced whole before it replaces the
// file in one step; the file keeps its permission bits, its group where the process may set it,
// and its owner where the process may give it away. A name that is a symbolic link rewrites the
// file that the link points to and leaves the link as it is.
//
// Updates of one file run one at a time: each takes an exclusive lock (flock) on the file before
// it touches the temporary file, and waits while another process holds it. The lock is advisory:
// it binds only callers of this routine. Where the file system refuses locks, the update goes on
// as the only writer would. Lookups take no lock.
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
