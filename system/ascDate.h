// SPDX-License-Identifier: MIT
// The timestamp text of the current local time.
#ifndef SYSTEM_ASCDATE_H
#define SYSTEM_ASCDATE_H

// Returns the 15-character timestamp text "YYYYMMDD.hhmmss" of the local time now, read with
// linuxTime(). The fraction of the second is dropped, never rounded, whatever the floating-point
// rounding mode. The text lives in one static buffer that every call overwrites, so the pointer
// is the same on every call. If the conversion to local time fails the text is
// "00000000.000000".
char* ascDate(void);

#endif
