// controlchars.cpp - the control-character scan of names (see controlchars.h).
#include "controlchars.h"

#include <string>

#include "escape.h"

long FirstControlCharacter(const char* text) {
    // Printable ASCII, the usual name, needs no closer look.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p >= 0x20 && *p < 0x7f) ++p;
    if (*p == 0) return -1;
    const std::string name(text);
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = name[i];
        if (c < 0x20 || c == 0x7f) return static_cast<long>(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t length = korven::Utf8SequenceAt(name, i);
        if (length == 0) {
            if (c <= 0x9f) return static_cast<long>(i);   // a raw C1 byte
            ++i;
            continue;
        }
        if (c == 0xc2 && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return static_cast<long>(i);   // U+0080-U+009F
        i += length;
    }
    return -1;
}
