// escape.h - texts made safe for a log line, a terminal, JSON and a Prometheus label.
//
// Names of task files and directories are outside input: any byte may stand in them. Header-only,
// for the daemon and the tools alike.
#pragma once

#include <cstdio>
#include <string>

namespace korven {

enum class Blank { Kept, Escaped };

// Control bytes, DEL and the backslash as \xNN, so the text stays on one line and reads back
// unambiguously. The journals escape the blank too, since their fields are separated by blanks;
// a terminal line keeps it.
inline std::string HexEscaped(const std::string& text, Blank blank) {
    const unsigned char lastEscaped = blank == Blank::Escaped ? 0x20 : 0x1f;
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c <= lastEscaped || c == 0x7f || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A JSON string with its quotes; bytes that are not UTF-8 become U+FFFD, since JSON cannot carry them.
inline std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
            bool valid = len > 0 && i + len <= text.size();
            for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (valid) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\xef\xbf\xbd";
                ++i;
            }
        }
    }
    return out + "\"";
}

// A Prometheus label value: backslash, double quote and line feed escaped.
inline std::string LabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace korven
