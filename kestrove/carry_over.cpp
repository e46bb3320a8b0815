// SPDX-License-Identifier: MIT
// kestrove's decisions: converts the value texts of the four settings, prints the summary of old
// and new values, and carries each old value that differs into the new file with a revision
// section that records the change.
#include "carry_over.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascDate.h"
#include "ini_subs2.h"
#include "safecatn.h"

// The tag that begins every line of the revision record.
static const char fID[] = "UPF";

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
  char stime[64];   // the revision section name
  char cbuff[128];  // the comment text
  std::printf("%s: Revising [%s] %s to %s\r\n", fID, section, pname, pvalue);
  int written = WritePrivateProfileString(section, pname, pvalue, filename);
  if (written == 0) std::printf("%s: WritePrivateProfileString ERROR 1\r\n", fID);
  if (setting_written != nullptr) *setting_written = written;
  const char* stamp = ascDate();
  // NOLINTNEXTLINE(cert-err33-c): a timestamp of at most 22 characters and 3 more, never cut
  std::snprintf(stime, sizeof stime, "%s.%02d", stamp, serial >= 0 && serial <= 99 ? serial : 0);
  cbuff[0] = '\0';
  const char* pieces[] = {"Revised by kestrove.", " [", section, "] ", pname, "=", pvalue};
  for (const char* piece : pieces) safecatn(cbuff, piece, sizeof cbuff - 1, -1);
  // A clock without a date leaves the revision section unwritten rather than misdated.
  int status = std::strcmp(stamp, kNoDate) == 0
                   ? 0
                   : WritePrivateProfileString(stime, "#comment1", cbuff, filename);
  if (status == 0) std::printf("%s: WritePrivateProfileString ERROR 2\r\n", fID);
  return status;
}

// Prints the summary lines of setting s, whose values read old_text and new_text; when the values
// are not equal, writes old_text into new_file. Returns false when that revision was not written
// whole.
static bool decide(const Setting& s, bool equal, const char* old_text, const char* new_text,
                   const char* new_file) {
  std::printf("%s: %s_old = %s\n", pgm_id, s.name, old_text);
  std::printf("%s: %s_new = %s\n", pgm_id, s.name, new_text);
  if (equal) {
    std::printf("%s: %s not changed.\n", pgm_id, s.entry);
    return true;
  }
  int setting_written = 0;
  int section_written =
      revise_parms_file(new_file, s.section, s.entry, old_text, s.serial, &setting_written);
  return setting_written != 0 && section_written != 0;
}

// Decides a frequency setting: its values are shown with two decimals and compared in single
// precision. The old value's text, which is the text written, is formatted in buffer.
static bool decide_frequency(const Setting& s, float old_value, float new_value,
                             const char* new_file, char* buffer) {
  char new_text[64];
  // NOLINTNEXTLINE(cert-err33-c): at most 43 characters (-FLT_MAX with two decimals), never cut
  std::snprintf(buffer, kValueSize, "%.2f", static_cast<double>(old_value));
  // NOLINTNEXTLINE(cert-err33-c): at most 43 characters, never cut
  std::snprintf(new_text, sizeof new_text, "%.2f", static_cast<double>(new_value));
  // Equal only when exactly equal: 0 and -0 are, a not-a-number value never is.
  return decide(s, old_value == new_value, buffer, new_text, new_file);
}

// Decides a polarity setting. The old value's text, which is the text written, is formatted in
// buffer.
static bool decide_polarity(const Setting& s, int old_value, int new_value, const char* new_file,
                            char* buffer) {
  char new_text[16];
  // NOLINTNEXTLINE(cert-err33-c): at most 11 characters (INT_MIN), never cut
  std::snprintf(buffer, kValueSize, "%d", old_value);
  // NOLINTNEXTLINE(cert-err33-c): at most 11 characters, never cut
  std::snprintf(new_text, sizeof new_text, "%d", new_value);
  return decide(s, old_value == new_value, buffer, new_text, new_file);
}

bool decide_revisions(const CarryValues& v, const char* new_file, char* buffer) {
  std::printf("%s: SUMMARY of new_file revision decisions:\n", pgm_id);
  // Every setting is decided, whatever became of the revisions before it.
  bool ok = decide_frequency(kSettings[kMs1Freq], v.ms1freq_old, v.ms1freq_new, new_file, buffer);
  ok &= decide_frequency(kSettings[kMs2Freq], v.ms2freq_old, v.ms2freq_new, new_file, buffer);
  ok &= decide_polarity(kSettings[kMs1Polarity], v.ms1polarity_old, v.ms1polarity_new, new_file,
                        buffer);
  ok &= decide_polarity(kSettings[kMs2Polarity], v.ms2polarity_old, v.ms2polarity_new, new_file,
                        buffer);
  return ok;
}
