// SPDX-License-Identifier: MIT
// The record of a turn's holder: who this process is, how its record is written and read back,
// and how a record is shown in a line.
#include "turn_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profile_fd.h"

// The inode number of this process's PID namespace, or 0 where /proc does not say.
static unsigned long long pid_namespace() {
  char link[64];
  ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  // "pid:[4026531836]"
  const char* open = std::strchr(link, '[');
  if (open == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long ns = std::strtoull(open + 1, &end, 10);
  return errno == 0 && end != open + 1 && *end == ']' ? ns : 0;
}

// Puts the kernel's boot id in boot (37 bytes), or "-" where it cannot be read.
static void boot_id(char* boot) {
  boot[0] = '-';
  boot[1] = '\0';
  Fd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  char id[40];
  ssize_t n = read(fd.get(), id, sizeof id - 1);
  if (n < 36) return;
  for (int i = 0; i < 36; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return;
  }
  std::memcpy(boot, id, 36);
  boot[36] = '\0';
}

bool this_holder(int dir, Holder* h) {
  struct stat st;
  struct utsname host;
  if (fstat(dir, &st) != 0) return false;
  if (uname(&host) != 0) host.nodename[0] = '\0';
  size_t i = 0;
  for (; i < sizeof h->host - 1 && host.nodename[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(host.nodename[i]);
    h->host[i] = c > ' ' && c < 0x7f ? static_cast<char>(c) : '?';
  }
  if (i == 0) h->host[i++] = '?';
  h->host[i] = '\0';
  h->pid = static_cast<long>(getpid());
  h->device = static_cast<unsigned long long>(st.st_dev);
  h->pidns = pid_namespace();
  boot_id(h->boot);
  return true;
}

int format_record(const Holder& h, char* record) {
  // At most 64 + 20 + 20 + 20 + 36 bytes and five separators: never cut.
  // NOLINTNEXTLINE(cert-err33-c)
  return std::snprintf(record, kRecordSize, "%s %ld %llu %llu %s\n", h.host, h.pid, h.device,
                       h.pidns, h.boot);
}

// Copies the field that starts at *text, up to the next blank, into field (size bytes), and
// moves *text past that blank, or onto the line feed that ends the last field (last). Returns
// false for an empty field, one too long, or another separator.
static bool next_field(const char** text, char* field, size_t size, bool last) {
  const char* end = std::strchr(*text, last ? '\n' : ' ');
  if (end == nullptr || end == *text || static_cast<size_t>(end - *text) >= size) return false;
  const size_t len = static_cast<size_t>(end - *text);
  std::memcpy(field, *text, len);
  field[len] = '\0';
  if (std::strchr(field, last ? ' ' : '\n') != nullptr) return false;
  *text = end + 1;
  return true;
}

// Reads field, a terminated text, as a decimal number without a sign. Returns false otherwise.
static bool number(const char* field, unsigned long long* value) {
  if (*field < '0' || *field > '9') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(field, &end, 10);
  return errno == 0 && *end == '\0';
}

bool parse_record(const char* text, Holder* h) {
  char pid[24], device[24], pidns[24];
  unsigned long long value = 0;
  if (!next_field(&text, h->host, sizeof h->host, false) ||
      !next_field(&text, pid, sizeof pid, false) ||
      !next_field(&text, device, sizeof device, false) ||
      !next_field(&text, pidns, sizeof pidns, false) ||
      !next_field(&text, h->boot, sizeof h->boot, true) || *text != '\0')
    return false;
  if (!number(pid, &value) || value == 0 || value > 0x7fffffffULL) return false;
  h->pid = static_cast<long>(value);
  return number(device, &h->device) && number(pidns, &h->pidns);
}

bool same_machine(const Holder& h, const Holder& me) {
  return me.pidns != 0 && std::strcmp(me.boot, "-") != 0 && std::strcmp(h.host, me.host) == 0 &&
         h.device == me.device && h.pidns == me.pidns && std::strcmp(h.boot, me.boot) == 0;
}

void machine_tag(const Holder& h, char* tag) {
  // FNV-1a over the fields that tell one machine, namespace, boot and mount from another.
  unsigned long long hash = 14695981039346656037ULL;
  auto mix = [&hash](const void* bytes, size_t len) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < len; ++i) hash = (hash ^ b[i]) * 1099511628211ULL;
  };
  mix(h.host, std::strlen(h.host) + 1);
  mix(h.boot, std::strlen(h.boot) + 1);
  mix(&h.pidns, sizeof h.pidns);
  mix(&h.device, sizeof h.device);
  // NOLINTNEXTLINE(cert-err33-c): 16 digits, never cut
  std::snprintf(tag, kMachineTagSize, "%016llx", hash);
}

void printable(const char* text, size_t len, char* out) {
  static const char kHex[] = "0123456789abcdef";
  static const char kCut[] = "...";
  if (len > 0 && text[len - 1] == '\n') --len;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool plain = c >= ' ' && c < 0x7f && c != '\\';
    const size_t need = plain ? 1 : 4;
    if (o + need + sizeof kCut > kPrintedRecordSize) {
      std::memcpy(out + o, kCut, sizeof kCut);
      return;
    }
    if (plain) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0xf];
    }
  }
  out[o] = '\0';
}
