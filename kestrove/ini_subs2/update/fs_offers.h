// SPDX-License-Identifier: MIT
// What the file system of a profile file's folder offers an update, named once; private to
// ini_subs2. Each property is learnt from the file system's type where the type tells, else from
// the answer of the call that needs it, through the predicates below: the errors by which a
// file system says that it lacks something are written here and nowhere else. The properties
// that choose the way of the new bytes are kept for the update (FsOffers) from their first
// answer on; the others are read from each call's answer. doc/profile-file.5 gives the same
// table.
//
//   property        what it is                                          where it is learnt
//   shared          other machines may share the folder: updates take   the type: every type
//                   turns by a folder, NAME.iniLOCK, and read the file  but the local disks'
//                   as the server holds it                              and memory's
//   nameless        a file without a name (O_TMPFILE), given a name     the type: none on FAT
//                   later through /proc/self/fd                         and exFAT; else the
//                                                                       first open of one
//   hard_links      a second name for a file (link)                     the type: none on FAT
//                                                                       and exFAT; else the
//                                                                       first link
//   rename_flags    a rename that never replaces (RENAME_NOREPLACE)     the first such rename
//   lock            the kernel's exclusive lock (flock), on the file    the answer of each
//                   where the folder is not shared, else only on the    lock
//                   new bytes' file and a dead holder's record; on NFS
//                   only through a descriptor open for writing
//   modes           owners and permission bits (chmod)                  the first chmod
//   folder_sync     a sync of a folder                                  the first such sync
//   busy_open_file  a server that calls a file that a client holds      the answer of the
//                   open busy (SMB): no rename over it, no removal      rename or the removal
//                   of it; the update closes it first and tries again
#ifndef KESTROVE_FS_OFFERS_H
#define KESTROVE_FS_OFFERS_H

// What is known of one property.
enum Known : unsigned char { KNOWN_NOT_YET, KNOWN_YES, KNOWN_NO };

// The properties of one folder's file system, as far as the update has learnt them.
struct FsOffers {
  bool shared = false;
  bool rclone = false;  // a shared folder through rclone's mount (on_rclone_mount)
  Known nameless = KNOWN_NOT_YET;
  Known hard_links = KNOWN_NOT_YET;
  Known rename_flags = KNOWN_NOT_YET;
};

// The properties that the type of the file system of the folder open in dir tells: whether
// other machines may share it (all but the local disks' own and memory's, and any whose type
// cannot be had), and, for a shared one, whether it is rclone's mount; and, for the kernel's FAT
// and exFAT, that it has no files without a name and no hard links.
FsOffers offers_of(int dir);

// Learns property from the answer err of a call that needs it: 0 says yes, an error that says
// the file system lacks it says no, any other error says nothing. Returns whether the answer
// says no.
bool learn(Known* property, int err, bool (*says_none)(int));

// The errors by which a call says that the file system, or the kernel, lacks what it needs.
bool lacks_nameless(int err);      // an open of a file without a name
bool lacks_hard_links(int err);    // a link; rclone's WebDAV mount answers EIO
bool lacks_rename_flags(int err);  // a rename that never replaces
bool lacks_modes(int err);         // a change of an owner or of permission bits
bool lacks_folder_sync(int err);   // a sync of a folder
bool lacks_fresh_status(int err);  // a statx that asks the server (AT_STATX_FORCE_SYNC)

// Whether a lock (flock) failed because the kernel locks only a descriptor open for writing
// (NFS, where the update locks a dead holder's record, open for reading), or because another
// process holds it.
bool lock_needs_writer(int err);
bool lock_is_held(int err);

// Whether a call failed because the server calls the file stale: a client still holds, under
// its name, a file that another client's rename replaced.
bool says_stale(int err);

// Whether a rename failed because the server calls a file busy, one that a client holds open.
// An SMB server answers EEXIST where the file is open through another client.
bool says_busy(int err);

// Whether an exclusive create (O_CREAT|O_EXCL), a link, a mkdir or a rename that never replaces,
// of name in the folder dir, which failed with err, failed because the name is taken: EEXIST or
// ENOTEMPTY, or another error while something stands at the name, as an SFTP server answers a
// create that meets a name made a moment before (sshfs says EPERM).
bool name_was_taken(int err, int dir, const char* name);

// Whether the folder open in dir is on a mount of rclone, which keeps no turn across its mounts:
// each mount keeps its own cache of folders and sends what is written to the server later, so
// that two mounts can both make the turn's folder. A FUSE mount whose line in
// /proc/self/mountinfo, found by the folder's device number, gives the type "fuse.rclone".
bool on_rclone_mount(int dir);

#endif
