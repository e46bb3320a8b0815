// SPDX-License-Identifier: MIT
#include "fs_offers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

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
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  offers.shared = std::find(std::begin(kLocal), std::end(kLocal), type) == std::end(kLocal);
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

bool name_was_taken(int err, int dir, const char* name) {
  struct stat st;
  return err == EEXIST || err == ENOTEMPTY || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}
