// SPDX-License-Identifier: MIT
#include "safecatn.h"

#include <cstring>

// Copies at most n characters of src behind dst's end and terminates, as strncat does.
static void append_at_most(char* dst, const char* src, long long n) {
  char* out = dst + std::strlen(dst);
  while (n > 0 && *src != '\0') {
    *out++ = *src++;
    --n;
  }
  *out = '\0';
}

int safecatn(char* buf, const char* cstr, int maxbuflen, int nchars) {
  long long buflen = static_cast<long long>(std::strlen(buf));
  long long count = nchars >= 0 ? nchars : static_cast<long long>(std::strlen(cstr));
  if (buflen > maxbuflen) return 0;
  if (buflen + count > maxbuflen) {
    append_at_most(buf, cstr, maxbuflen - buflen);
    return 0;
  }
  append_at_most(buf, cstr, count);
  return static_cast<int>(std::strlen(buf));
}
