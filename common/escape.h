// escape.h - texts made safe for a log line, a terminal, JSON and a Prometheus label.
//
// Names of task files and directories are outside input: any byte may stand in them. Header-only,
// for the daemon and the tools alike.
#pragma once

#include <cstdio>
#include <string>

namespace korven {

enum class Blank { Kept, Escaped };

// The length of the well-formed UTF-8 sequence at text[i] (2 to 4), or 0 when none starts there:
// overlong forms, surrogates and code points above U+10FFFF are not well-formed.
inline size_t Utf8SequenceAt(const std::string& text, size_t i) {
    const unsigned char lead = text[i];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;   // the bounds of the second byte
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
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = text[i + k];
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return 0;
    }
    return length;
}

namespace detail {

// C1 controls (raw and as UTF-8) and bytes that are not well-formed UTF-8 become \xNN; an ASCII
// byte becomes \xNN when `escaped(byte)` says so; well-formed UTF-8 is kept.
template <typename AsciiEscaped>
std::string EscapeControls(const std::string& text, AsciiEscaped escaped) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            if (escaped(c))
                escape(c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceAt(text, i);
        const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (length == 0) {
            escape(c);
            ++i;
        } else if (c1) {
            escape(c);
            escape(static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace detail

// One rule for every text shown to a person or written to a log line: C0 controls, DEL, C1
// controls (as raw bytes and as UTF-8, U+0080 to U+009F), bytes that are not well-formed UTF-8
// and the backslash become \xNN, one per byte, so the text stays on one line, cannot steer a
// terminal, and reads back unambiguously. Well-formed UTF-8 is kept. The journals escape the
// blank too, since their fields are separated by blanks; a terminal line keeps it.
inline std::string HexEscaped(const std::string& text, Blank blank) {
    const unsigned char lastEscaped = blank == Blank::Escaped ? 0x20 : 0x1f;
    return detail::EscapeControls(text, [lastEscaped](unsigned char c) {
        return c <= lastEscaped || c == 0x7f || c == '\\';
    });
}

// A task's output shown on a terminal, by the same rule but for its lines and tabs, which pass,
// and the backslash, which passes too: output is read, not parsed back.
inline std::string TerminalOutput(const std::string& bytes) {
    return detail::EscapeControls(bytes, [](unsigned char c) {
        return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
    });
}

// Whether `text` is well-formed UTF-8 throughout.
inline bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        const size_t length = c < 0x80 ? 1 : Utf8SequenceAt(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// `text` with each byte that does not belong to a well-formed UTF-8 character replaced by U+FFFD.
inline std::string Utf8OrReplaced(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        const size_t length = c < 0x80 ? 1 : Utf8SequenceAt(text, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// A JSON string with its quotes; bytes that are not well-formed UTF-8 become U+FFFD, since JSON
// cannot carry them.
inline std::string JsonString(const std::string& text) {
    const std::string unicode = Utf8OrReplaced(text);
    std::string out = "\"";
    out.reserve(unicode.size() + 2);
    for (const char ch : unicode) {
        const unsigned char c = ch;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += ch;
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
