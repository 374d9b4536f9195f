// queueconfig.cpp - reading the queue lines of korvend.rc without building queues.
//
// The daemon builds (and creates) a queue the moment it reads its line; the tools must never do
// that, so they read the same lines here and only report what they find.
#include "queueconfig.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An int after optional blanks, as scanf's %d reads it; advances `p` past it.
bool ScanInt(const char*& p, int& value) {
    while (IsBlank(*p)) ++p;
    char* end;
    errno = 0;
    long parsed = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    p = end;
    return true;
}

}  // namespace

bool ParseQueueLine(const std::string& line, QueueConfig& queue) {
    static const char kPrefix[] = "QUEUE_";
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    size_t equals = line.find('=', sizeof kPrefix - 1);
    // The name is one or more characters before the first "=", and a quote follows it.
    if (equals == std::string::npos || equals == sizeof kPrefix - 1) return false;
    if (equals + 1 >= line.size() || line[equals + 1] != '"') return false;
    const char* p = line.c_str() + equals + 2;
    while (IsBlank(*p)) ++p;
    const char* dirEnd = p;
    while (*dirEnd && !IsBlank(*dirEnd)) ++dirEnd;
    // korvend refuses an over-long directory whole rather than reading its tail as numbers.
    if (dirEnd == p || static_cast<size_t>(dirEnd - p) > kMaxQueueDirectoryLength) return false;
    QueueConfig parsed;
    parsed.name = line.substr(sizeof kPrefix - 1, equals - (sizeof kPrefix - 1));
    parsed.directory.assign(p, dirEnd);
    const char* numbers = dirEnd;
    if (!ScanInt(numbers, parsed.slots) || !ScanInt(numbers, parsed.maxLowPriority)) return false;
    queue = parsed;
    return true;
}

bool ReadQueueConfig(const std::string& path, const std::string& home, std::vector<QueueConfig>& queues,
                     std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open configuration file " + path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        error = "cannot read configuration file " + path;
        return false;
    }
    std::string content = buffer.str();
    if (content.empty()) {
        error = "configuration file " + path + " is empty or not a file";
        return false;
    }
    // korvend stops reading a line at its first zero byte, so the line ends there for us too.
    std::vector<QueueConfig> found;
    size_t start = 0;
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        line = line.substr(0, strlen(line.c_str()));
        QueueConfig queue;
        if (static_cast<int>(found.size()) < kMaxConfiguredQueues && ParseQueueLine(line, queue)) {
            if (queue.directory[0] != '/') {
                if (home.empty()) {
                    error = "queue " + queue.name + " has the relative directory " + queue.directory +
                            " and HOME is not set (give the daemon's HOME with -H)";
                    return false;
                }
                queue.directory = home + "/" + queue.directory;
            }
            found.push_back(queue);
        }
        start = end + 1;
    }
    queues = found;
    return true;
}
