// SPDX-License-Identifier: MIT
// The update of a profile file: how new bytes, which the update of the profile file library
// decides, take the file's place; private to ini_subs2. This is its door (update_profile): it
// finds the file, holds it, has the new file made and put in place, tries again where another
// process changed the name meanwhile, and prints the one error line of an update that fails.
// The rooms behind it: where the file lives and how it is held (profile_place.h), the new file
// and its ways (new_file.h), what a file system offers (fs_offers.h), turns on one machine
// (turns.h) and among machines (shared_turn.h), the names that an update owns (owned_names.h),
// and its lines (update_lines.h). The promises:
//   - The file replaced is the file that the kernel opens for the name given, links followed by
//     the kernel under its own protections: a link that it refuses to follow is refused here
//     too. A link stays a link; the file that it leads to is replaced, in its own folder. Only a
//     regular file is replaced, never a device, a FIFO or a socket, and only the file that the
//     update locked and read: once the lock is held, the name in the folder is checked to hold
//     that very file. The folder of a file reached through a link is learnt from the kernel
//     through /proc/self/fd; without /proc such an update fails and says why.
//   - Updates of one file take turns. On a local disk each holds an exclusive flock on the file
//     from before it reads it until the new bytes have its name (turns.h), and creations of one
//     missing file that go through its temporary name take turns the same way, on that name, or
//     on the file's own name where it is claimed empty. A creation through a file without a name
//     takes no turn: its link to the name fails where another creation came first, and it then
//     updates that file. The lock is advisory, and where the file system keeps none that the
//     process can take, the update goes on as the only writer. In a folder that other machines
//     may share (NFS among them), the update holds the turn's folder, NAME.iniLOCK, instead of
//     the flock (shared_turn.h), which the server lets one client have; it decides there that
//     the file is missing only once it holds the turn, and it does not keep the file open before
//     its rename, which a server may refuse for a file held open.
//   - In a folder that other machines may share, the file is read as the server holds it: once
//     the turn is held, its size and identity are asked of the server, past the client's
//     caches; a file that the server calls stale is opened by its name again, a few times at
//     most; a reading that does not end at the server's size fails with the file as it was.
//     There the file is found missing only in the turn, never while another's rename hides it.
//   - New bytes are synced whole before they get the file's name, in one step: a rename over an
//     existing file, and for a new file a link or a rename that never replaces a file there.
//     They are written in a file without a name where the system can make one, else under the
//     temporary name, the file's name followed by ".iniTEMP". On a file system with neither hard
//     links nor such a rename, a new file's name is claimed empty and locked first, and the
//     bytes are then written there once more and synced: readers may find it empty until they
//     are. A way that takes over from one that could not publish its bytes copies them, or in a
//     shared folder writes them again (new_file.h lists the ways).
//   - A rewrite's new bytes are private from the first: their file is made for its owner alone,
//     given the old file's owner and group, and given the old file's mode only once written.
//   - An update that fails leaves the old file as it was and nothing beside it. One that a
//     SIGHUP, SIGINT, SIGQUIT or SIGTERM ends removes the names that it made and ends by the
//     same signal; one killed outright may leave the temporary name behind, which the next
//     update of the file removes. Where a handler of the caller's lets the process go on after
//     such a signal, the update stops with its error line before the new bytes get the name.
//   - A wait for the file's lock, or for a creation's temporary name, and a wait for the shared
//     turn are each announced once in the update; a wait for a rewrite's temporary file is
//     announced once in each attempt of the door. The wait at a dead holder's turn, for another
//     update of this mount that removes it, is not announced.
//   - The new file keeps the old file's owner and group where the process may set them, and
//     its permission bits where the file system keeps any.
#ifndef KESTROVE_INI_SUBS2_REPLACE_H
#define KESTROVE_INI_SUBS2_REPLACE_H

#include "new_bytes.h"

// Puts the bytes that write writes (given context) in the place of the profile file file_name,
// or creates the file with them where no file has the name ("WPPS: WARNING: creating file =
// NAME"). Says that it waits when another update holds the file, as often as the promises above
// say ("WPPS: WARNING: waiting for lock on file = NAME", or NAME.iniTEMP for its temporary
// file's lock). Prints "WPPS:
// WARNING: cannot sync directory of file = NAME: ..." when the file holds the new bytes but they
// could not be made durable.
//
// Returns 1 when the file holds the new bytes. Returns 0 after printing an error line when it
// does not: the file then holds its old bytes, or is still missing.
int update_profile(const char* file_name, WriteNewBytes write, const void* context);

#endif
