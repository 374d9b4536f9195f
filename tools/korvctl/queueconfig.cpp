// queueconfig.cpp - korvctl's view of korvend.rc, taken from the daemon's configuration reader.
#include "queueconfig.h"

#include <cerrno>
#include <cstring>

#include "configline.h"
#include "configreader.h"

// Only the name, directory, slots and maxLowPriority of the daemon parser's result are copied; any
// match other than QueueLineMatch::Queue returns false before `queue` is written.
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
    ConfigValues values;
    switch (ReadConfig(path.c_str(), home, values)) {
        case ConfigRead::Ok: break;
        // This is the only case that appends strerror(errno), so the text shows whatever errno
        // ReadConfig left behind.
        case ConfigRead::CannotOpen:
            error = "cannot open configuration file " + path + ": " + strerror(errno);
            return false;
        case ConfigRead::CannotRead:
            error = "cannot read configuration file " + path;
            return false;
        // A file that is not regular and an empty file get the same message.
        case ConfigRead::NotRegular:
        case ConfigRead::Empty:
            error = "configuration file " + path + " is empty or not a file";
            return false;
    }
    // Queues are gathered in `found` and copied to `queues` only after all have passed, so on an
    // error the caller's vector is left as it was.
    std::vector<QueueConfig> found;
    for (const ConfiguredQueue& configured : QueuesOf(values)) {
        // A directory as written without a leading '/' is relative; with an empty `home` the first
        // such queue ends the whole read.
        if (configured.configured[0] != '/' && home.empty()) {
            error = "queue " + configured.name + " has the relative directory " + configured.configured +
                    " and HOME is not set (give the daemon's HOME with -H)";
            return false;
        }
        found.push_back({configured.name, configured.directory, configured.slots, configured.maxLowPriority});
    }
    queues = found;
    return true;
}

std::string ReadJournalDir(const std::string& path, const std::string& home) {
    ConfigValues values;
    // Every failure of ReadConfig returns the empty string, the same as a file without
    // JOURNAL_DIR, so callers cannot tell them apart.
    if (ReadConfig(path.c_str(), home, values) != ConfigRead::Ok) return "";
    return values.journalDir;
}
