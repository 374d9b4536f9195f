// controlchars.cpp - the control-character scan of names (see controlchars.h).
#include "controlchars.h"

namespace {

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// The length of the valid UTF-8 sequence of two or more bytes at `p`, or 0 when none starts there.
// Overlong forms, surrogates and code points above U+10FFFF are not valid.
size_t Utf8SequenceLength(const unsigned char* p) {
    const unsigned char lead = p[0];
    unsigned char low = 0x80, high = 0xbf;   // the range of the second byte
    size_t length;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high) return 0;   // a NUL ends the text here as well
    for (size_t i = 2; i < length; ++i)
        if (!IsContinuation(p[i])) return 0;
    return length;
}

}  // namespace

long FirstControlCharacter(const char* text) {
    const unsigned char* start = reinterpret_cast<const unsigned char*>(text);
    for (const unsigned char* p = start; *p;) {
        const unsigned char c = *p;
        if (c < 0x20 || c == 0x7f) return p - start;
        if (c < 0x80) {
            ++p;
            continue;
        }
        const size_t length = Utf8SequenceLength(p);
        if (length == 0) {
            if (c <= 0x9f) return p - start;   // a raw C1 byte
            ++p;
            continue;
        }
        if (c == 0xc2 && p[1] <= 0x9f) return p - start;   // U+0080-U+009F
        p += length;
    }
    return -1;
}
