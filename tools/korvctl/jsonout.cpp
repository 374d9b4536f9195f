// jsonout.cpp - korvctl's JSON output (see jsonout.h).
#include "jsonout.h"

#include <cstdlib>

#include "escape.h"

using korven::IsUtf8;
using korven::Utf8OrReplaced;

// Each three bytes give four digits, and missing bytes give '='. For example, "ab" (0x61 0x62)
// makes 0x616200, which splits into 24, 22, 8, giving "YWI=". Empty input gives an empty string.
std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps bytes above 0x7F from being sign-extended.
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
    // UTF-8 text is set as it is, with no _b64 field. Otherwise the replaced text and the exact
    // bytes both go in.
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
    // The whole text must be consumed: "12" becomes 12, while "12a" and "" are kept as text.
    if (!text.empty() && !*end) object[key] = value;
    else PutText(object, key, text);
}

std::string JsonLine(const Json& value) {
    // Every text went through PutText; replacing is a safety net, never a loss in practice.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
