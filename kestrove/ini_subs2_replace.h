// SPDX-License-Identifier: MIT
// Safe replacement of a profile file, for the update of the profile file library; private to
// ini_subs2. The update decides what the new bytes are; this module decides how they take the
// file's place. Its promises:
//   - Only a regular file is ever replaced, never a symbolic link, a device, a FIFO or a socket,
//     and only the file that the update locked and read: once the lock is held, the name is
//     checked to hold that very file. A name that is a symbolic link names the file it leads to.
//   - Updates of one file take turns: each holds an exclusive flock on the file from before it
//     reads it until the new bytes have its name. The lock is advisory, and where the file system
//     refuses it the update goes on as the only writer.
//   - New bytes are written and synced whole in a file without a name (where the system can make
//     one, else under a name of their own) before they get the file's name in one step, a
//     rename over an existing file and a link that never replaces for a new one. An update that
//     fails or dies leaves the old file as it was and, but for one instant, nothing beside it.
// Every routine that fails prints its error line ("WPPS: ERROR: ...") and returns 0. Everything
// that a routine opens is closed when its object goes, on every path.
#ifndef KESTROVE_INI_SUBS2_REPLACE_H
#define KESTROVE_INI_SUBS2_REPLACE_H

#include <limits.h>
#include <sys/stat.h>

// The suffix of the temporary name through which new bytes replace a profile file.
extern const char kTempSuffix[];

// A file descriptor that is closed on every path out of the scope that owns it.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd);
  // Closes now. Returns 0, or the errno of a failed close.
  int close_checked();

 private:
  int fd_ = -1;
};

// A profile file held for an update.
struct ProfileFile {
  const char* name;     // the name in messages: the name given, or where its link leads
  char path[PATH_MAX];  // the name split into its directory and its last component
  const char* base;     // the last component, in the directory dir
  Fd dir;               // the directory that holds the file
  int dir_sync_error;   // why dir cannot be synced (opened without read permission), or 0
  Fd fd;                // the file, open for reading and locked; -1 when it does not exist
  struct stat st;       // the file's status, when it exists
};

// What profile_open found.
enum ProfileState : int {
  PROFILE_FAILED,  // an error line has been printed
  PROFILE_LOCKED,  // the file is open in fd, locked
  PROFILE_MISSING  // no file has the name: it is to be created
};

// Resolves file_name and opens its directory; opens the file that the name holds and locks it,
// waiting while another update holds the lock ("WPPS: WARNING: waiting for lock on file = NAME"
// once, when it has to wait). Refuses anything but a regular file, without blocking on it: a
// directory as its reading would fail ("Is a directory"). A file replaced meanwhile, or a link
// put in its place, is resolved, opened and locked anew.
ProfileState profile_open(const char* file_name, ProfileFile* p);

// New bytes on their way to become the profile file.
struct NewBytes {
  Fd fd;
  int dir;                      // the profile file's directory, borrowed from its ProfileFile
  char own_name[NAME_MAX + 1];  // the name they have in dir, removed when the object goes;
                                // empty while they have none
  NewBytes() : dir(-1), own_name() {}
  ~NewBytes();
  NewBytes(const NewBytes&) = delete;
  NewBytes& operator=(const NewBytes&) = delete;
};

// Opens a file for the new bytes of the locked profile file p, with p's owner and group where
// the process may set them and its permission bits. Returns 1 or 0.
int new_bytes_for_rewrite(const ProfileFile& p, NewBytes* nb);

// Syncs the new bytes, gives them the temporary name (removing a leftover there) and renames
// them over the profile file, then syncs the directory. Returns 1 when they are the file, 0
// otherwise; after "cannot sync directory" the file holds the new bytes, not surely durable.
int replace_with(ProfileFile* p, NewBytes* nb);

// Opens a file for the bytes of the missing profile file p. Returns 1 or 0.
int new_bytes_for_creation(const ProfileFile& p, NewBytes* nb);

// What create_with did.
enum CreateResult {
  CREATE_FAILED,     // an error line has been printed
  CREATE_DONE,       // the new bytes are the file
  CREATE_NAME_TAKEN  // another process created the file first: the new bytes are dropped
};

// Syncs the new bytes and gives them the profile file's name, never replacing a file there; then
// syncs the directory.
CreateResult create_with(ProfileFile* p, NewBytes* nb);

// Prints the update's line "WPPS: <level>: <what> = <name><suffix>", with ": <reason>" behind
// it when reason is not null.
void update_line(const char* level, const char* what, const char* name, const char* suffix,
                 const char* reason);

// Prints the update's error line, with the text of err as its reason when err is not 0, and
// returns 0, the update's result for a failure.
int update_failed(const char* what, const char* name, const char* suffix, int err);

#endif
