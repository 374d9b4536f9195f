// ctlutil.cpp - the shared pieces of korvctl (see ctlutil.h).
#include "ctlutil.h"

#include <cstdio>

std::string LocalTime(time_t when) {
    struct tm tm;
    char text[32];
    if (!localtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return text;
}

std::string IsoLocalTime(time_t when) {
    struct tm tm;
    char text[32];
    if (!localtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return "";
    return text;
}

std::string LocalTimeMs(int64_t ms) { return LocalTime(static_cast<time_t>(ms / 1000)); }

std::string Duration(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[64];
    if (seconds < 60) snprintf(text, sizeof text, "%llds", seconds);
    else if (seconds < 3600) snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
    else if (seconds < 86400) snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds % 3600 / 60);
    else snprintf(text, sizeof text, "%lldd%02lldh", seconds / 86400, seconds % 86400 / 3600);
    return text;
}
