// SPDX-License-Identifier: MIT
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascDate.h"
#include "ini_subs2.h"
#include "kestrove.h"
#include "safecatn.h"

const char pgm_id[] = "kestrove";
const char kFreqSection[] = "Section QuadFreq";
const char kPolSection[] = "Section QuadPol";

float to_frequency(const char* text) {
  double d = std::strtod(text, nullptr);
  // The midpoint between FLT_MAX and 2^128: from there on the nearest value is an infinity.
  const double overflow = 0x1.ffffffp127;
  if (d >= overflow) return HUGE_VALF;
  if (d <= -overflow) return -HUGE_VALF;
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(d);
}

int to_polarity(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

int revise_parms_file(const char* filename, const char* section, const char* pname,
                      const char* pvalue, int serial, int* setting_written) {
  static const char fID[] = "UPF";
  char stime[64];
  char cbuff[128];
  std::printf("%s: Revising [%s] %s to %s\r\n", fID, section, pname, pvalue);
  int written = WritePrivateProfileString(section, pname, pvalue, filename);
  if (written == 0) std::printf("%s: WritePrivateProfileString ERROR 1\r\n", fID);
  if (setting_written != nullptr) *setting_written = written;
  std::snprintf(cbuff, sizeof cbuff, ".%02d", serial >= 0 && serial <= 99 ? serial : 0);
  std::snprintf(stime, sizeof stime, "%s", ascDate());
  safecatn(stime, cbuff, 63, -1);
  cbuff[0] = '\0';
  const char* pieces[] = {"Revised by kestrove.", " [", section, "] ", pname, "=", pvalue};
  for (const char* piece : pieces) safecatn(cbuff, piece, 127, -1);
  int status = WritePrivateProfileString(stime, "#comment1", cbuff, filename);
  if (status == 0) std::printf("%s: WritePrivateProfileString ERROR 2\r\n", fID);
  return status;
}

// One decision, given the two values as the summary prints them, the old one in buffer.
// Returns false when a revision was not written whole.
static bool decide(const char* name, const char* entry, const char* section, bool equal,
                   const char* new_text, int serial, const char* new_file, char* buffer) {
  std::printf("%s: %s_old = %s\n", pgm_id, name, buffer);
  std::printf("%s: %s_new = %s\n", pgm_id, name, new_text);
  if (equal) {
    std::printf("%s: %s not changed.\n", pgm_id, entry);
    return true;
  }
  int setting_written = 0;
  int section_written =
      revise_parms_file(new_file, section, entry, buffer, serial, &setting_written);
  return setting_written != 0 && section_written != 0;
}

// One frequency decision: values with two decimals, compared in single precision.
static bool decide_frequency(const char* name, const char* entry, float old_value, float new_value,
                             int serial, const char* new_file, char* buffer) {
  char new_text[64];
  std::snprintf(buffer, 257, "%.2f", static_cast<double>(old_value));
  std::snprintf(new_text, sizeof new_text, "%.2f", static_cast<double>(new_value));
  // Equal only when exactly equal: 0 and -0 are, a not-a-number value never is.
  return decide(name, entry, kFreqSection, old_value == new_value, new_text, serial, new_file,
                buffer);
}

// One polarity decision.
static bool decide_polarity(const char* name, const char* entry, int old_value, int new_value,
                            int serial, const char* new_file, char* buffer) {
  char new_text[16];
  std::snprintf(buffer, 257, "%d", old_value);
  std::snprintf(new_text, sizeof new_text, "%d", new_value);
  return decide(name, entry, kPolSection, old_value == new_value, new_text, serial, new_file,
                buffer);
}

bool decide_revisions(const CarryValues& v, const char* new_file, char* buffer) {
  std::printf("%s: SUMMARY of new_file revision decisions:\n", pgm_id);
  bool ok =
      decide_frequency("ms1freq", "MS1Freq", v.ms1freq_old, v.ms1freq_new, 1, new_file, buffer);
  ok &= decide_frequency("ms2freq", "MS2Freq", v.ms2freq_old, v.ms2freq_new, 2, new_file, buffer);
  ok &= decide_polarity("ms1polarity", "MS1QuadPol", v.ms1polarity_old, v.ms1polarity_new, 3,
                        new_file, buffer);
  ok &= decide_polarity("ms2polarity", "MS2QuadPol", v.ms2polarity_old, v.ms2polarity_new, 4,
                        new_file, buffer);
  return ok;
}
