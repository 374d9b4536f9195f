// jsonout.cpp - korvctl's JSON output (see jsonout.h).
#include "jsonout.h"

#include <cstdlib>

namespace {

// The length of the UTF-8 character at `i`, or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char low = 0x80, high = 0xbf;   // the allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) low = 0xa0;           // overlong
        if (c == 0xed) high = 0x9f;          // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) low = 0x90;           // overlong
        if (c == 0xf4) high = 0x8f;          // past U+10FFFF
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf)) return 0;
    }
    return len;
}

std::string Utf8OrReplaced(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t len = Utf8Length(text, i);
        if (len) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

}  // namespace

bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        size_t len = Utf8Length(text, i);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[value >> 18 & 63];
        out += kDigits[value >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[value >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[value & 63] : '=';
    }
    return out;
}

void PutText(Json& object, const std::string& key, const std::string& text) {
    if (IsUtf8(text)) {
        object[key] = text;
        return;
    }
    object[key] = Utf8OrReplaced(text);
    object[key + "_b64"] = Base64(text);
}

void PutNumber(Json& object, const std::string& key, const std::string& text) {
    char* end;
    long long value = strtoll(text.c_str(), &end, 10);
    if (!text.empty() && !*end) object[key] = value;
    else PutText(object, key, text);
}

std::string JsonLine(const Json& value) {
    // Every text went through PutText; replacing is a safety net, never a loss in practice.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
