// SPDX-License-Identifier: MIT
// The character-at-a-time scan: fgetc, the stream's own indicators, a 257-character buffer.
#include "reference_scan.h"

#include <cctype>
#include <cstring>

static const char pgm_id[] = "glimmet";

// Reads one character into *ichar. Returns 1 when it was read without error before the end of
// the file; prints the error line when the stream's error indicator is set.
static int get1char(FILE* fptr, char* ichar, FILE* out, bool* error_seen) {
  *ichar = static_cast<char>(std::fgetc(fptr));
  int err = std::ferror(fptr);
  int result = 1;
  if (err != 0) {
    std::fprintf(out, "%s: ferror=%d ichar=0x%08x\n", pgm_id, err,
                 static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*ichar))));
    result = 0;
    *error_seen = true;
  }
  if (std::feof(fptr)) result = 0;
  return result;
}

// Captures and prints the line of one occurrence.
static void capture(FILE* fp, FILE* out, const char* target_string, char echo_initial,
                    bool* error_seen) {
  char buffer[257];
  buffer[0] = '\0';
  if (echo_initial != 'F') std::strncpy(buffer, target_string, 256);
  buffer[256] = '\0';
  char* buffptr = buffer + std::strlen(buffer);
  char chari;
  while (get1char(fp, &chari, out, error_seen)) {
    if (buffptr - buffer >= 256) break;
    // The program never sets a locale, so this is the POSIX class.
    if (!std::isprint(static_cast<unsigned char>(chari))) break;
    *buffptr++ = chari;
  }
  *buffptr = '\0';
  std::fprintf(out, "  %s\n", buffer);
}

bool reference_scan(FILE* fp, FILE* out, const char* target_string, char echo_initial) {
  bool error_seen = false;
  const char* tsptr = target_string;
  const char* tsend = target_string + std::strlen(target_string) - 1;
  char chari;
  while (get1char(fp, &chari, out, &error_seen)) {
    if (chari != *tsptr) {
      tsptr = target_string;
    } else if (tsptr == tsend) {
      capture(fp, out, target_string, echo_initial, &error_seen);
      tsptr = target_string;
    } else {
      ++tsptr;
    }
  }
  return error_seen;
}
