// SPDX-License-Identifier: MIT
// The wall clock.
#ifndef KESTROVE_LINUXTIME_H
#define KESTROVE_LINUXTIME_H

// Returns the wall-clock time in seconds since the epoch, with the microseconds as the fraction.
// A failure of the clock is reported on standard error ("gettimeofday: <reason>") and 0.0 is
// returned.
double linuxTime(void);

#endif
