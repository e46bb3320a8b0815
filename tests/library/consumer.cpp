// SPDX-License-Identifier: MIT
// consumer.c built as C++, beside names of its own that the library also uses inside: a
// program's safecatn and kTempSuffix change nothing in the library, which keeps its own.
#include <cstring>

int safecatn(char* buf, const char*, int, int);
int safecatn(char* buf, const char*, int, int) {
  buf[0] = '\0';
  return 0;
}
inline constexpr char kTempSuffix[] = ".mine";

#include "consumer.c"

// Keeps both names in the program.
[[gnu::used]] static int (*const keep_safecatn)(char*, const char*, int, int) = safecatn;
[[gnu::used]] static const char* const keep_suffix = kTempSuffix;
