// SPDX-License-Identifier: MIT
// kestrove's carry-over logic apart from its main: the conversion of the value texts, the
// decisions on the four settings and the revision record, with what the program shares with them.
#ifndef KESTROVE_CARRY_OVER_H
#define KESTROVE_CARRY_OVER_H

// The program's name text, which begins its own lines and its summary lines.
inline constexpr char pgm_id[] = "kestrove";

// One of the four settings that kestrove carries over.
struct Setting {
  const char* name;     // the name of its values in the summary lines, "ms1freq" for ms1freq_old
  const char* entry;    // its entry name in the profile file
  const char* section;  // the section of that entry
  int serial;           // the serial of its revision section
};

// The four settings, in the order in which they are read from each file and decided.
enum SettingIndex { kMs1Freq, kMs2Freq, kMs1Polarity, kMs2Polarity, kSettingCount };

inline constexpr char kFreqSection[] = "Section QuadFreq";
inline constexpr char kPolSection[] = "Section QuadPol";

inline constexpr Setting kSettings[kSettingCount] = {
    {"ms1freq", "MS1Freq", kFreqSection, 1},
    {"ms2freq", "MS2Freq", kFreqSection, 2},
    {"ms1polarity", "MS1QuadPol", kPolSection, 3},
    {"ms2polarity", "MS2QuadPol", kPolSection, 4},
};

// The longest value text that a lookup gives back, and the size of the buffer that holds one
// with its terminator.
constexpr int kValueMax = 256;
constexpr int kValueSize = kValueMax + 1;

// The four settings as read from the old and the new file.
struct CarryValues {
  float ms1freq_old, ms2freq_old;
  int ms1polarity_old, ms2polarity_old;
  float ms1freq_new, ms2freq_new;
  int ms1polarity_new, ms2polarity_new;
};

// Reads a frequency text as atof does and converts it to the nearest single-precision value;
// a magnitude beyond the single-precision range becomes an infinity of its sign.
float to_frequency(const char* text);

// Reads a polarity text as atoi does, clamped to the range of a 32-bit signed integer.
int to_polarity(const char* text);

// The decision phase: prints the summary and, for each setting whose old and new values differ,
// writes the old value into new_file with revise_parms_file, in the order of the serials 1 to 4.
// buffer (kValueSize bytes) receives the text of each value written. Returns true when every
// revision was written whole (both of its writes), false when some write failed.
bool decide_revisions(const CarryValues& v, const char* new_file, char* buffer);

// Writes pname = pvalue into section of the profile file filename, then the revision section
// "[YYYYMMDD.hhmmss.NN]" (NN the serial, 00 when it lies outside 0 to 99) whose "#comment1" entry
// says what was revised. Prints its "UPF" lines. Returns 1 when the revision section was written,
// 0 when that write failed or the clock gave no date for its name. When setting_written is given,
// it receives 1 when the setting itself was written and 0 when that write failed.
int revise_parms_file(const char* filename, const char* section, const char* pname,
                      const char* pvalue, int serial, int* setting_written = nullptr);

#endif
