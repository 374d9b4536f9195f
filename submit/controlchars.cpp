// controlchars.cpp - the control-character scan of names (see controlchars.h).
#include "controlchars.h"

#include <string>

#include "escape.h"

long FirstControlCharacter(const char* text) {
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
