// SPDX-License-Identifier: MIT
// Bounded append of one text to another.
#ifndef SYSTEM_SAFECATN_H
#define SYSTEM_SAFECATN_H

// Appends to the terminated text in buf the first nchars characters of cstr (all of cstr when
// nchars is negative, or when cstr is shorter), keeping the text in buf at most maxbuflen
// characters long. maxbuflen counts characters without the terminator, so buf must hold
// maxbuflen + 1 bytes. The text in buf is always terminated afterwards.
//
// Returns the new length of the text in buf when the requested count fitted. Returns 0 when it
// did not: then the first maxbuflen - strlen(buf) characters of cstr were appended (a cut
// append). The fit test uses the requested count, not the length of cstr, so a count larger than
// cstr can give 0 although all of cstr was appended. An empty buf and an empty cstr also give 0.
// A text in buf already longer than maxbuflen is left as it is, and the result is 0.
int safecatn(char* buf, const char* cstr, int maxbuflen, int nchars);

#endif
