// SPDX-License-Identifier: MIT
#include "scripted_input.h"

#include <algorithm>

namespace testkit {

// Plays a script back: the sizes in chunks are taken in turn by read number, and a read stops
// short at fail_at so that the next one fails there.
long scripted_read(ScriptedInput* in, char* buf, size_t len) {
  size_t chunk = in->chunks.empty() ? len : in->chunks[in->reads % in->chunks.size()];
  ++in->reads;
  if (in->pos == in->fail_at && !(in->fail_once && in->failed)) {
    in->failed = true;
    return -1;
  }
  size_t n = std::min({len, chunk, in->data.size() - in->pos});
  if (in->pos < in->fail_at) n = std::min(n, in->fail_at - in->pos);
  in->data.copy(buf, n, in->pos);
  in->pos += n;
  return static_cast<long>(n);
}

}  // namespace testkit
