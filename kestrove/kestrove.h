// The carry-over tool: carries four settings from an old parameter file into a new one.
#ifndef KESTROVE_KESTROVE_H
#define KESTROVE_KESTROVE_H

// Exit statuses of kestrove.
enum KestroveStatus {
  KESTROVE_OK = 0,           // the run reached its end line and every revision was written
  KESTROVE_USAGE = 1,        // the number of arguments is not two
  KESTROVE_NO_OLD_FILE = 2,  // the old file does not open for reading
  KESTROVE_NO_NEW_FILE = 3,  // the new file does not open for reading
  KESTROVE_MISSING = 4,      // a setting is missing from the old or the new file
  KESTROVE_NOT_REVISED = 5   // the run reached its end line, but some revision was not written
};

// Reads a frequency text as atof does and converts it to the nearest single-precision value;
// a magnitude beyond the single-precision range becomes an infinity of its sign.
float to_frequency(const char *text);

// Reads a polarity text as atoi does, clamped to the range of a 32-bit signed integer.
int to_polarity(const char *text);

#endif
