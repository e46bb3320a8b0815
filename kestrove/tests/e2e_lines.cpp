// SPDX-License-Identifier: MIT
#include "e2e_lines.h"

// Builds by plain concatenation the parameter files and the program output that tests expect to
// the byte. opening is the base that head extends; a caller then appends the other pieces in the
// order in which the program prints them, while revision_section is text expected inside a revised
// file. Nothing here rounds or converts, so a caller passes values as they are printed: "12.35",
// not 12.345.
std::string params(const std::string& f1, const std::string& f2, const std::string& p1,
                   const std::string& p2) {
  return "[Section QuadFreq]\nMS1Freq " + f1 + "\nMS2Freq " + f2 +
         "\n[Section QuadPol]\nMS1QuadPol " + p1 + "\nMS2QuadPol " + p2 + "\n";
}

std::string opening(int argc, const std::string& stamp) {
  return "@(#) kestrove: version 13Mar2009 13:49\nkestrove: Starting at " + stamp +
         ".\nkestrove: argc=" + std::to_string(argc) + ", |argv[0]|=|./kestrove|\n";
}

std::string head(const std::string& old_file, const std::string& new_file,
                 const std::string& stamp) {
  return opening(3, stamp) + "kestrove: |old_file|=|" + old_file + "|\nkestrove: |new_file|=|" +
         new_file + "|\n";
}

std::string same(const std::string& name, const std::string& entry, const std::string& v) {
  return "kestrove: " + name + "_old = " + v + "\nkestrove: " + name + "_new = " + v +
         "\nkestrove: " + entry + " not changed.\n";
}

std::string revised(const std::string& name, const std::string& section, const std::string& entry,
                    const std::string& old_v, const std::string& new_v) {
  // old_v comes back in the Revising line because the old file's value is the one written. That
  // line ends in CR LF, unlike the lines before it.
  return "kestrove: " + name + "_old = " + old_v + "\nkestrove: " + name + "_new = " + new_v +
         "\nUPF: Revising [" + section + "] " + entry + " to " + old_v + "\r\n";
}

std::string revision_section(const std::string& serial, const std::string& section,
                             const std::string& entry, const std::string& v,
                             const std::string& stamp) {
  return "\n[" + stamp + "." + serial + "]\n#comment1  Revised by kestrove. [" + section + "] " +
         entry + "=" + v + "\n";
}

std::string done_line(const std::string& stamp) { return "kestrove: Done at " + stamp + ".\n"; }
