// SPDX-License-Identifier: MIT
// Fuzzes the block scanner against the character-at-a-time reference scan: arbitrary bytes,
// target and echo flag, with any block size, reads cut short and a read error anywhere.
//
// Input: six control bytes (the echo flag and the kind of read error, the block size, the size
// of the line area, the read size, the read error's offset low and high), then the target,
// ended by a 0x00, then the bytes to scan.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "glimmet_scan.h"
#include "reference_scan.h"
#include "testkit.h"

using testkit::visible;

namespace {

const size_t kNever = static_cast<size_t>(-1);

// The input as a file or a pipe would give it: at most chunk bytes a read, and a read error
// when the position reaches fail_at, on every read from then on or only once.
struct Script {
  std::string data;
  size_t chunk;
  size_t fail_at;
  bool fail_once;
  size_t pos = 0;
  bool failed = false;
};

long script_read(Script* in, char* buf, size_t len) {
  if (in->pos == in->fail_at && !(in->fail_once && in->failed)) {
    in->failed = true;
    return -1;
  }
  size_t n = std::min({len, in->chunk, in->data.size() - in->pos});
  if (in->pos < in->fail_at) n = std::min(n, in->fail_at - in->pos);
  in->data.copy(buf, n, in->pos);
  in->pos += n;
  return static_cast<long>(n);
}

std::string scan_fast(Script in, const std::string& target, bool echo, size_t block_len,
                      size_t lines_len, ScanEnd* end) {
  std::vector<unsigned char> block(block_len);
  std::vector<char> lines(lines_len);
  std::string out;
  ScanReader reader = [](void* ctx, unsigned char* buf, size_t len) {
    return script_read(static_cast<Script*>(ctx), reinterpret_cast<char*>(buf), len);
  };
  ScanWriter writer = [](void* ctx, const char* text, size_t len) {
    static_cast<std::string*>(ctx)->append(text, len);
    return 1;
  };
  ScanIo io = {reader, &in, writer, &out, block.data(), block.size(), lines.data(), lines.size()};
  *end = scan_input(target.c_str(), echo, io);
  return out;
}

std::string scan_reference(Script in, const std::string& target, bool echo, ScanEnd* end) {
  cookie_io_functions_t fns = {[](void* ctx, char* buf, size_t len) -> ssize_t {
                                 return script_read(static_cast<Script*>(ctx), buf, len);
                               },
                               nullptr, nullptr, nullptr};
  FILE* fp = fopencookie(&in, "r", fns);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (fp == nullptr || out == nullptr) fuzz::fail("fopencookie or open_memstream");
  bool error = reference_scan(fp, out, target.c_str(), echo ? 'e' : 'F');
  std::fclose(fp);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  *end = error ? SCAN_READ_ERROR : SCAN_END_OF_INPUT;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields in(data, size);
  uint8_t flags = in.byte();
  size_t block_len = 1 + in.byte() * 17 % 4096;
  size_t lines_len = kLinesMin + in.byte();
  size_t chunk = in.byte();
  size_t fail_at = in.byte() | in.byte() << 8;
  std::string target = in.field();
  Script script = {in.rest(), chunk == 0 ? kNever : chunk, kNever, (flags & 4) != 0};
  if (flags & 2) script.fail_at = fail_at % (script.data.size() + 1);
  const bool echo = (flags & 1) != 0;

  ScanEnd got_end;
  std::string got = scan_fast(script, target, echo, block_len, lines_len, &got_end);
  if (target.empty()) {
    // Nothing to find: the scanner reads and writes nothing.
    FUZZ_CHECK(got.empty() && got_end == SCAN_END_OF_INPUT, visible(got));
    return 0;
  }
  ScanEnd want_end;
  std::string want = scan_reference(script, target, echo, &want_end);
  const std::string what = "target |" + visible(target) + "|, echo " + std::to_string(echo) +
                           ", block " + std::to_string(block_len) + ", lines " +
                           std::to_string(lines_len) + ", read size " + std::to_string(chunk) +
                           ", error at " + std::to_string(script.fail_at) +
                           (script.fail_once ? " once" : "") + "\ninput:\n" + visible(script.data) +
                           "\nwant:\n" + visible(want) + "\ngot:\n" + visible(got);
  FUZZ_CHECK(got == want, what);
  FUZZ_CHECK(got_end == want_end, what);
  return 0;
}
