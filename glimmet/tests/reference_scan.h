// SPDX-License-Identifier: MIT
// The scan written one character at a time, step by step as the algorithm reads, for checking
// the block scanner against it. Test and fuzz code only.
#ifndef GLIMMET_TESTS_REFERENCE_SCAN_H
#define GLIMMET_TESTS_REFERENCE_SCAN_H

#include <cstdio>

// Scans fp for target_string (at least one character) and prints each occurrence's line, and
// each read error line, on out. The echo is on unless echo_initial is an uppercase F. Does not
// close fp. Returns true when a read error was reported.
bool reference_scan(FILE* fp, FILE* out, const char* target_string, char echo_initial);

#endif
