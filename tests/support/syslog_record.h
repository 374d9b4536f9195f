// syslog_record.h - the syslog recorder's file (syslog_spy.c) read back as records.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// One recorded call: "open" (text "<ident>|<option>|<facility>"), "log" (priority and message)
// or "close". Lines that belong to no call come back as kind "?".
struct SyslogRecord {
    std::string kind;
    int priority = -1;
    std::string text;
};

// A message may hold line feeds, so a line that does not start a record continues the message
// before it.
inline std::vector<SyslogRecord> ReadSyslogRecords(const std::string& path) {
    std::vector<SyslogRecord> records;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("open ", 0) == 0) {
            records.push_back({"open", -1, line.substr(5)});
        } else if (line == "close") {
            records.push_back({"close", -1, ""});
        } else if (line.rfind("log ", 0) == 0 && line.find('|') != std::string::npos) {
            records.push_back({"log", atoi(line.c_str() + 4), line.substr(line.find('|') + 1)});
        } else if (!records.empty() && records.back().kind == "log") {
            records.back().text += "\n" + line;
        } else {
            records.push_back({"?", -1, line});
        }
    }
    return records;
}

}  // namespace testutil
