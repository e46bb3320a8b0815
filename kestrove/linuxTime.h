// SPDX-License-Identifier: MIT
// The wall clock.
#ifndef KESTROVE_LINUXTIME_H
#define KESTROVE_LINUXTIME_H

// Returns the wall-clock time in seconds since the epoch, with the microseconds as the fraction.
// A failure of the clock, a time past what time_t holds among them, is reported on standard
// error ("gettimeofday: <reason>") and a NaN is returned, which no time reads as.
double linuxTime(void);

#endif
