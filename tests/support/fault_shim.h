// SPDX-License-Identifier: MIT
// Faults of read(2) for a test or fuzz target linked with the fault shim, and what it counts of
// the calls that it sees. They hold for the whole process, the code under test included, until
// they are set back.
#ifndef TESTS_SUPPORT_FAULT_SHIM_H
#define TESTS_SUPPORT_FAULT_SHIM_H

#include <cstddef>

// While chunk is not 0, every read returns at most chunk bytes, so that a reader's blocks end
// wherever the caller likes.
void shim_set_read_chunk(size_t chunk);

// While at is not negative, every read of a regular file fails with EIO once the file offset
// has reached at; a read that would cross at stops there. SHIM_READ_FAIL_AT in the environment
// takes its place while it is set.
void shim_set_read_fail_at(long long at);

// While on, each read of a regular file is interrupted once: it fails with EINTR, and the same
// read tried again passes. A call forgets which read was interrupted last. SHIM_READ_EINTR in
// the environment turns it on too.
void shim_set_read_interrupts(bool on);

// The number of reads of regular files since the last call, which starts the count anew.
long shim_take_read_count();
// The number of renames (renameat) of folders since the last call, which starts the count anew.
long shim_take_folder_renames();

// The number of opens that create nothing of names ending in ".ini", as a profile file's, since
// the last call, which starts the count anew.
long shim_take_profile_open_count();

// The opens of files without a name (O_TMPFILE) since the last call, which starts the count anew;
// an open that a setting fails is counted too.
long shim_take_nameless_opens();
// The links (link, linkat) since the last call, which starts the count anew; a link that a
// setting fails is counted too.
long shim_take_links();

// The pauses asked of nanosleep since the last call, which starts the count anew: how many, and
// the nanoseconds that they asked for together, whether they slept or not (SHIM_NO_SLEEP).
struct ShimSleeps {
  long calls;
  long long ns;
};
ShimSleeps shim_take_sleeps();

// While hook is not null, each nanosleep calls it with arg before it pauses, after it has been
// counted: a test's way to act while the code under test waits.
void shim_set_sleep_hook(void (*hook)(void*), void* arg);

#endif
