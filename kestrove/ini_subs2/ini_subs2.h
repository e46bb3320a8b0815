// SPDX-License-Identifier: MIT
// The profile file library: lookup and update of entries in sectioned text files.
//
// A profile file holds section header lines "[name]" and, below each, entry lines "name value".
// Every call opens the named file, reads it from the top and closes it before it returns;
// nothing is cached between calls. Messages go to standard output with the tag "GPPS" (lookup)
// or "WPPS" (update) and end "\r\n".
//
// The header is the library's installed interface: it compiles as C (C99 on) and as C++, and
// the two calls have C linkage in both. The manual page ini_subs2(3) tells the whole of it.
#ifndef KESTROVE_INI_SUBS2_H
#define KESTROVE_INI_SUBS2_H

// The library's version: a major number that changes when a program built against an older one
// may no longer work with it (the shared library's soname carries it), a minor one for additions
// and a patch number for fixes; INI_SUBS2_VERSION is the three as text.
#define INI_SUBS2_VERSION_MAJOR 1
#define INI_SUBS2_VERSION_MINOR 0
#define INI_SUBS2_VERSION_PATCH 0
#define INI_SUBS2_VERSION "1.0.0"

// The two calls are the library's only exported names; INI_SUBS2_API marks them where the
// library is built with its other names hidden.
#if defined(INI_SUBS2_BUILDING_PUBLIC) && defined(__GNUC__)
#define INI_SUBS2_API __attribute__((visibility("default")))
#else
#define INI_SUBS2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Copies into buffer the value of entry in section of the profile file file_name, or def when
// there is no value. buffer must hold buffer_len + 1 bytes: it receives at most buffer_len
// characters, the rest of its first buffer_len bytes are cleared and buffer[buffer_len] is
// always the terminator. A null section or entry, a file that does not open, a missing section,
// a missing entry, an entry line without a blank and an empty value all give def. When the
// section is missing, the line "GPPS: |ibuf| = |<last line read>|\r\n" is printed; when the
// file fails to read (a directory among them), "GPPS: ERROR: cannot read file = <name>:
// <reason>\r\n" is printed instead. A name that holds neither a regular file nor a directory
// gives def at once; it is never waited on. Links are followed by the kernel alone, so a link
// that it refuses to follow gives def.
//
// Returns the length of the text in buffer. A negative buffer_len writes nothing and returns 0.
INI_SUBS2_API int GetPrivateProfileString(const char* section, const char* entry, const char* def,
                                          char* buffer, int buffer_len, const char* file_name);

// Sets entry of section in the profile file file_name to v_string; with a null v_string removes
// the entry; with a null entry removes the whole section. A file that does not exist is created
// ("WPPS: WARNING: creating file = <name>"). An existing file is rewritten whole with the one
// change and replaced safely: how, and what that promises (the file replaced is the one that
// the kernel opens for the name, and only a regular file; a link stays a link; updates of one
// file take turns; a failed, interrupted or killed update leaves the old bytes), is told in
// ini_subs2(3), and in the sources in ini_subs2_replace.h. A SIGHUP, SIGINT, SIGQUIT or SIGTERM
// during the call removes what the update made beside the file before it takes its course; where a
// handler of the caller's returns, the update stops ("WPPS: ERROR: cannot update file = <name>:
// interrupted by a signal") and returns 0. Prints "WPPS: WARNING: waiting for lock on file =
// <name>" once when it has to wait for another update of the file. Needs at most 48 KiB of stack.
//
// A write past the process's file size limit fails with "File too large" only when the caller
// ignores SIGXFSZ; at the signal's default the process ends, the file keeping its old bytes.
//
// Returns 1 when the file was rewritten or created; after the line "WPPS: WARNING: cannot sync
// directory of file = <name>: ..." the file holds the new bytes, but they may not be durable
// yet. Returns 0 after printing an error line when it was not: the file then holds its old
// bytes, or is still missing.
INI_SUBS2_API int WritePrivateProfileString(const char* section, const char* entry,
                                            const char* v_string, const char* file_name);

#ifdef __cplusplus
}
#endif

#endif
