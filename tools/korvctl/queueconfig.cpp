// queueconfig.cpp - reading the queue lines of korvend.rc without building queues.
//
// The daemon builds (and creates) a queue the moment it reads its line; the tools must never do
// that, so they read the same lines here and only report what they find.
#include "queueconfig.h"

#include "configline.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

bool ParseQueueLine(const std::string& line, QueueConfig& queue) {
    QueueLine parsed;
    if (::ParseQueueLine(line.c_str(), parsed) != QueueLineMatch::Queue) return false;
    queue.name = parsed.name;
    queue.directory = parsed.directory;
    queue.slots = parsed.slots;
    queue.maxLowPriority = parsed.maxLowPriority;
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

std::string ReadJournalDir(const std::string& path, const std::string& home) {
    std::ifstream in(path, std::ios::binary);
    std::string dir;
    for (std::string line; std::getline(in, line);) {
        std::string value;
        if (ParsePathSetting(line.substr(0, strlen(line.c_str())).c_str(), kJournalDirKey, value))
            dir = value[0] == '/' ? value : home + "/" + value;
    }
    return dir;
}
