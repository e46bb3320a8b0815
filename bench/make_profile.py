#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes a profile file of about MiB mebibytes of entry lines, a section header every 1000 lines,
# with the two sections that kestrove reads at its end.
#   bench/make_profile.py MiB FILE MS1FREQ MS2FREQ MS1QUADPOL MS2QUADPOL
import sys

mib, path = int(sys.argv[1]), sys.argv[2]
f1, f2, p1, p2 = sys.argv[3:7]
line = b"SomeEntryName%07d  value of an ordinary setting\n"
with open(path, "wb") as out:
    n, written, sec = 0, 0, 0
    while written < mib * 1024 * 1024:
        if n % 1000 == 0:
            chunk = b"\n[Filler %d]\n" % sec
            sec += 1
        else:
            chunk = line % n
        out.write(chunk)
        written += len(chunk)
        n += 1
    out.write(b"[Section QuadFreq]\nMS1Freq %s\nMS2Freq %s\n" % (f1.encode(), f2.encode()))
    out.write(b"[Section QuadPol]\nMS1QuadPol %s\nMS2QuadPol %s\n" % (p1.encode(), p2.encode()))
