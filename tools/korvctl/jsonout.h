// jsonout.h - korvctl's JSON output, made with nlohmann::json (keys in the order they are set).
//
// Names of task files and directories may hold any byte, and JSON strings hold only Unicode. A
// text that is not UTF-8 is written with each byte that does not belong to a UTF-8 character
// replaced by U+FFFD, and its exact bytes follow in a second field named after the first with
// "_b64" added, in base64 (RFC 4648, with padding): "file" and "file_b64". A consumer that needs
// the name back takes the _b64 field when there is one.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

using Json = nlohmann::ordered_json;

// Sets `object[key]` to `text`, with `<key>_b64` beside it when the text is not UTF-8.
void PutText(Json& object, const std::string& key, const std::string& text);

// Sets `object[key]` to the number `text` holds (a journal field), or to the text itself when it
// is no whole number (a journal written by hand).
void PutNumber(Json& object, const std::string& key, const std::string& text);

std::string Base64(const std::string& bytes);

// One line of compact JSON, without the line feed.
std::string JsonLine(const Json& value);
