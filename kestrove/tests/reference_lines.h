// SPDX-License-Identifier: MIT
// The line reader written one byte at a time, step by step as its algorithm reads: the reference
// that ReadLine is checked against. Test and fuzz code only.
#ifndef KESTROVE_TESTS_REFERENCE_LINES_H
#define KESTROVE_TESTS_REFERENCE_LINES_H

#include <cstddef>
#include <string>

// Reads the line of in that starts at *pos, storing at most maxlen bytes of its text, and moves
// *pos to the start of the next line. Returns true with the text in *line when a line is
// delivered; returns false, leaving *line alone, when it is not. A line whose skipped rest meets
// the end of the input is delivered.
bool reference_read_line(const std::string& in, size_t* pos, std::string* line, size_t maxlen);

#endif
