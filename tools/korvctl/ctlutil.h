// ctlutil.h - the small pieces several korvctl commands share: escaping for terminals, JSON and
// Prometheus labels; local times and durations. The clock, the descriptor owner, the write of a
// whole text and the move that never replaces a file are the system's own (common/).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "clock.h"
#include "closers.h"
#include "escape.h"
#include "movenoreplace.h"
#include "writeall.h"

using korven::NowMs;
using korven::WriteAll;

// A file name for a terminal: control bytes and backslashes escaped, blanks kept.
inline std::string Printable(const std::string& text) { return korven::HexEscaped(text, korven::Blank::Kept); }

// "refusing "<text>": <problem>", the text escaped as Printable.
inline std::string Refusing(const std::string& text, const std::string& problem) {
    return "refusing \"" + Printable(text) + "\": " + problem;
}

using korven::JsonString;
using korven::LabelValue;

// "2026-12-13 19:44:45" ("?" when it cannot be told) and "2026-12-13T19:44:45" (empty then), local time.
std::string LocalTime(time_t when);
std::string IsoLocalTime(time_t when);
std::string LocalTimeMs(int64_t ms);

// 45s, 5m12s, 2h05m, 3d04h: the two largest units are enough to judge a latency.
std::string Duration(long long seconds);
