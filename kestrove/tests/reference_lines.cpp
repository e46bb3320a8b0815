// SPDX-License-Identifier: MIT
#include "reference_lines.h"

bool reference_read_line(const std::string& in, size_t* pos, std::string* line, size_t maxlen) {
  std::string stored;
  for (;;) {
    if (*pos >= in.size()) {
      if (stored.size() != maxlen || stored.empty()) return false;
      break;  // with maxlen bytes stored, the end is met while the rest is skipped
    }
    unsigned char c = static_cast<unsigned char>(in[(*pos)++]);
    if (c == '\r' || c == 0x0E) break;
    if (c == '\n') {
      *line = stored;
      return true;
    }
    if (stored.size() == maxlen) break;
    if (c == 0xFF) return false;
    stored += static_cast<char>(c);
  }
  while (*pos < in.size() && in[(*pos)++] != '\n') {
  }
  *line = stored;
  return true;
}
