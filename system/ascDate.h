// SPDX-License-Identifier: MIT
// The timestamp text of the current local time.
#ifndef SYSTEM_ASCDATE_H
#define SYSTEM_ASCDATE_H

// The text of ascDate() when there is no date to give; no time gives it, as no month is 00.
inline constexpr char kNoDate[] = "00000000.000000";

// Returns the timestamp text "YYYYMMDD.hhmmss" of the local time now, read with linuxTime():
// 15 characters for the years 1000 to 9999. Any other year is written in decimal, padded with
// blanks to at least 4 characters and with its sign when negative, so the text holds at most 22
// characters (up to 11 for the year, 11 for the rest). The fraction of the second is dropped, never
// rounded, whatever the floating-point rounding mode. The text lives in one static buffer that
// every call overwrites, so the pointer is the same on every call. When the clock cannot be read,
// its time lies beyond what time_t holds, or the conversion to local time fails (a year beyond
// what the broken-down time holds), the text is kNoDate.
char* ascDate(void);

#endif
