// SPDX-License-Identifier: MIT
#include "fs_offers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

// The type of every FUSE mount.
constexpr unsigned long kFuseType = 0x65735546;

// Whether the FUSE mount of the folder open in dir is rclone's, as its line in
// /proc/self/mountinfo says.
static bool fuse_mount_is_rclone(int dir);

FsOffers offers_of(int dir) {
  FsOffers offers;
  struct statfs fs;
  if (fstatfs(dir, &fs) != 0) {
    offers.shared = true;
    return offers;
  }
  // The file systems of local disks and of memory, whose kernel locks every process of the
  // machine meets.
  static const unsigned long kLocal[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0x4D44,      // vfat
      0x2011BAB0,  // exfat
      0x7366746E,  // ntfs3
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
      0x794C7630,  // overlayfs
  };
  // The kernel's FAT (vfat and msdos, one type) and exFAT, which have neither hard links nor
  // files without a name: the ways that need them are never tried there.
  static const unsigned long kWithoutLinks[] = {
      0x4D44,      // vfat, msdos
      0x2011BAB0,  // exfat
  };
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  offers.shared = std::find(std::begin(kLocal), std::end(kLocal), type) == std::end(kLocal);
  offers.rclone = type == kFuseType && fuse_mount_is_rclone(dir);
  if (std::find(std::begin(kWithoutLinks), std::end(kWithoutLinks), type) !=
      std::end(kWithoutLinks)) {
    offers.nameless = KNOWN_NO;
    offers.hard_links = KNOWN_NO;
  }
  return offers;
}

bool learn(Known* property, int err, bool (*says_none)(int)) {
  if (err == 0) {
    *property = KNOWN_YES;
  } else if (says_none(err)) {
    *property = KNOWN_NO;
  }
  return *property == KNOWN_NO;
}

// EISDIR is how kernels before 3.11 answer O_TMPFILE.
bool lacks_nameless(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

bool lacks_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EIO;
}

bool lacks_rename_flags(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

bool lacks_modes(int err) { return err == ENOSYS || err == EOPNOTSUPP; }

bool lacks_folder_sync(int err) { return err == EINVAL || err == ENOTSUP; }

bool lacks_fresh_status(int err) { return err == ENOSYS || err == EINVAL; }

bool lock_needs_writer(int err) { return err == EBADF; }

bool lock_is_held(int err) { return err == EWOULDBLOCK || err == EINTR; }

bool says_busy(int err) { return err == EBUSY || err == EEXIST; }

bool says_stale(int err) { return err == ESTALE; }

bool name_was_taken(int err, int dir, const char* name) {
  struct stat st;
  return err == EEXIST || err == ENOTEMPTY || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the line of /proc/self/mountinfo, terminated, is that of a mount of the device
// major:minor of the type "fuse.rclone": "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS] - TYPE
// SOURCE OPTIONS".
static bool is_rclone_line(const char* line, unsigned int major_of, unsigned int minor_of) {
  unsigned int maj = 0, min = 0;
  // NOLINTNEXTLINE(cert-err34-c): a line in another form is no match
  if (std::sscanf(line, "%*s %*s %u:%u", &maj, &min) != 2 || maj != major_of || min != minor_of)
    return false;
  const char* type = std::strstr(line, " - ");
  static const char kRclone[] = "fuse.rclone ";
  return type != nullptr && std::strncmp(type + 3, kRclone, sizeof kRclone - 1) == 0;
}

static bool fuse_mount_is_rclone(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0) return false;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A line longer than its room is passed over: the mount is then not told for rclone's, and
  // the update waits for another mount's turn as elsewhere.
  char line[2048];
  size_t len = 0;
  bool too_long = false, found = false;
  char block[1024];
  ssize_t n;
  while (!found && ((n = read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR))) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (block[i] != '\n') {
        if (len < sizeof line - 1) {
          line[len++] = block[i];
        } else {
          too_long = true;
        }
        continue;
      }
      line[len] = '\0';
      found = !too_long && is_rclone_line(line, major(st.st_dev), minor(st.st_dev));
      len = 0;
      too_long = false;
    }
  }
  close(fd);
  return found;
}

bool on_rclone_mount(int dir) {
  struct statfs fs;
  return fstatfs(dir, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kFuseType &&
         fuse_mount_is_rclone(dir);
}
