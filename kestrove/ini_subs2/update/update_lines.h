// SPDX-License-Identifier: MIT
// The lines that an update of a profile file prints, from one table of texts; private to
// ini_subs2. A warning is printed as it happens ("WPPS: WARNING: waiting for lock on file =
// NAME"). An error is a value: the step that fails keeps it in an UpdateFailure and returns, and
// update_profile prints its one line when the update gives up ("WPPS: ERROR: cannot read file =
// NAME: reason").
#ifndef KESTROVE_UPDATE_LINES_H
#define KESTROVE_UPDATE_LINES_H

#include <limits.h>

// What an update failed to do: the first words of its error line.
enum FailedTo {
  CANNOT_READ,         // "cannot read file"
  CANNOT_OPEN,         // "cannot open file"
  CANNOT_WRITE,        // "cannot write file"
  CANNOT_REPLACE,      // "cannot replace file"
  CANNOT_UPDATE,       // "cannot update file"
  CANNOT_FIND_FOLDER,  // "cannot find folder of file"
  CANNOT_TAKE_TURN,    // "cannot take turn at file"
  NAME_TOO_LONG,       // "file name too long"
};

// The reasons of the update's own, besides the texts of errno values.
enum Reason {
  REASON_ERRNO,        // the text of the errno, where there is one
  REASON_NOT_REGULAR,  // "not a regular file"
  REASON_INTERRUPTED,  // "interrupted by a signal"
  REASON_RENAME_LOST,  // the file system answered a rename that it did not keep
  REASON_NO_PROC_FD,   // a link whose folder only /proc could tell
  REASON_TEXT,         // a text made for the one failure, in UpdateFailure::text
};

// The room of a reason made for one failure: a turn's name and what stands there.
constexpr int kReasonSize = PATH_MAX + 384;

// The room of the suffix of a name beside the file, such as ".iniTEMP", with its terminator.
constexpr int kSuffixSize = 16;

// Why an update failed, kept until its line is printed. It holds its own copy of the name that
// it gives, so that it outlives the attempt of the update that made it: every path that the
// update itself makes fits in name; a name given by the caller that does not (its open failed)
// is the caller's, which outlives the whole update, and is pointed to by long_name.
struct UpdateFailure {
  FailedTo what = CANNOT_UPDATE;
  char name[PATH_MAX] = "";         // the file's name as the line gives it
  const char* long_name = nullptr;  // the caller's name too long for name, or null
  char suffix[kSuffixSize] = "";    // what follows the name: "", or the suffix of the name
                                    // that failed
  Reason reason = REASON_ERRNO;
  int err = 0;  // with REASON_ERRNO, the errno, or 0 for a line without a reason
  char text[kReasonSize] = "";
};

// Keeps in f that the update failed to do what, for the file name followed by suffix, for the
// errno err (0: a line without a reason).
void keep_failure(UpdateFailure* f, FailedTo what, const char* name, const char* suffix, int err);
// The same, for a reason of the update's own.
void keep_reason(UpdateFailure* f, FailedTo what, const char* name, Reason reason);

// The reasons made for one failure: each is kept in f->text, and f->reason becomes REASON_TEXT.
// The first three name the shared turn, <name><suffix>, and what stands there, <what>.
// "<name><suffix> <what>, and rclone keeps no turn across its mounts; update the file through
// one mount only"
void because_turn_across_mounts(UpdateFailure* f, const char* name, const char* suffix,
                                const char* what);
// "<name><suffix> <what>, which the update never removes; move it away"
void because_stranger_at_turn(UpdateFailure* f, const char* name, const char* suffix,
                              const char* what);
// "<name><suffix> <what> for <seconds> s; remove it if no update of the file runs there"
void because_turn_kept(UpdateFailure* f, const char* name, const char* suffix, const char* what,
                       int seconds);
// "read <at> bytes of a file that the server says holds <size>"
void because_read_short(UpdateFailure* f, long long at, long long size);

// Prints the failure's line: "WPPS: ERROR: <what> = <name><suffix>", with ": <reason>" behind it
// where there is one.
void print_failure(const UpdateFailure& f);

// The one way in which an update announces a wait: say prints its line unless *said tells that
// this wait was announced already in the update, and *said becomes true. A null said announces
// every time.
template <typename Say>
void announce_once(bool* said, Say say) {
  if (said != nullptr && *said) return;
  say();
  if (said != nullptr) *said = true;
}

// Prints "WPPS: WARNING: waiting for lock on file = <name><suffix>".
void say_waiting_for_lock(const char* name, const char* suffix);
// Prints "WPPS: WARNING: waiting for file = <name>: Device or resource busy".
void say_waiting_for_busy_file(const char* name);
// Prints "WPPS: WARNING: creating file = <name>".
void say_creating(const char* name);
// Prints the warning that the name's change could not be made durable, for the errno err.
void say_not_durable(const char* name, int err);

#include <cstddef>

// What stands at a shared turn's name, as the words of a line give it (say_turn_seen).
enum TurnSight {
  SEEN_NAME_UNREAD,     // "has been a name that cannot be looked at (REASON)"
  SEEN_FOLDER_UNREAD,   // "has been a folder that cannot be read (REASON)"
  SEEN_REGULAR_FILE,    // "is a regular file, not a turn of an update"
  SEEN_SYMLINK,         // "is a symbolic link, not a turn of an update"
  SEEN_FIFO,            // "is a FIFO, not a turn of an update"
  SEEN_SOCKET,          // "is a socket, not a turn of an update"
  SEEN_DEVICE,          // "is a device, not a turn of an update"
  SEEN_NO_RECORD,       // "has been a folder without a record"
  SEEN_RECORD_NO_FILE,  // "has been a folder whose record is no file"
  SEEN_ALIEN_RECORD,    // "has been a folder whose record is no update's, "RECORD","
  SEEN_OTHER_MOUNT,     // "is held by RECORD through another mount"
  SEEN_HELD,            // "has been held by RECORD"
};

// Puts in out (size bytes) the words for sight, with shown, a text as a line may show it (the
// record, or the reason), in place of RECORD or REASON; words cut short still say what stands
// there.
void say_turn_seen(TurnSight sight, const char* shown, char* out, size_t size);

#endif
