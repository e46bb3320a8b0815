// SPDX-License-Identifier: MIT
// Who holds a turn in a folder that other machines may share; private to ini_subs2. A turn's
// folder holds one file whose record names its holder, one line:
//   "HOST PID DEVICE PIDNS BOOT\n"
// HOST is the machine's name, PID the holder's process, DEVICE the folder's device as the holder
// sees it (one for each mount), PIDNS the holder's PID namespace (its inode number in nsfs, 0 where
// it is not known) and BOOT the kernel's boot id ("-" where it is not known). A process can tell
// whether a holder is alive only where all five but PID are its own: a process of another PID
// namespace, such as a container's on the same host, is not visible to it, and a process of an
// earlier boot is gone whatever its number.
#ifndef KESTROVE_TURN_RECORD_H
#define KESTROVE_TURN_RECORD_H

#include <cstddef>

// The room of a record with its terminator; a longer text is no record.
constexpr size_t kRecordSize = 192;
// The room of a record as printed (printable) with its terminator.
constexpr size_t kPrintedRecordSize = 160;
// The room of the machine's tag (machine_tag) with its terminator.
constexpr size_t kMachineTagSize = 17;

struct Holder {
  char host[65];
  long pid;
  unsigned long long device;
  unsigned long long pidns;
  char boot[37];
};

// Fills h with this process as the holder of a turn in the folder open in dir. A host name that
// holds a blank or a byte outside printable ASCII has it replaced by '?'. Returns false when
// the folder's status cannot be had.
bool this_holder(int dir, Holder* h);

// Writes h's record, its line feed included, into record (kRecordSize bytes). Returns its length.
int format_record(const Holder& h, char* record);

// Reads text, a terminated text read from a turn's file, as a record in the update's own form:
// five fields parted by one blank each and a line feed, nothing more. Returns false for anything
// else, an older record of three fields included.
bool parse_record(const char* text, Holder* h);

// Whether the holder h is of this process's machine, PID namespace, boot and mount (me), each
// known: only then can this process tell whether h is alive.
bool same_machine(const Holder& h, const Holder& me);

// Puts the tag of h's machine, PID namespace, boot and mount in tag (kMachineTagSize bytes): 16
// hexadecimal digits, the same for every process of one of them.
void machine_tag(const Holder& h, char* tag);

// Copies the len bytes of text into out (kPrintedRecordSize bytes) so that a line can show them
// as they are and nothing else: a byte outside printable ASCII, and a backslash, as "\xHH"; a line
// feed at the end is left out, and a text too long for out is cut, ending in "...".
void printable(const char* text, size_t len, char* out);

#endif
