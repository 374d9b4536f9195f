// controlchars.h - finds the bytes of a name that a terminal or a log reader would take for a
// control: C0 (below 0x20), DEL, C1 as a raw byte 0x80-0x9f that is not part of a valid UTF-8
// sequence (an 8-bit terminal's CSI and its kin), and C1 written in UTF-8 (U+0080-U+009F).
// Valid UTF-8 of any other character passes, and so do stray bytes 0xa0-0xff (Latin-1 text).
#ifndef CONTROLCHARS_H
#define CONTROLCHARS_H

#include <cstddef>

// The offset of the first control in the NUL-terminated `text`, or -1 when it holds none.
long FirstControlCharacter(const char* text);

#endif
