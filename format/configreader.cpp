// configreader.cpp - reading korvend.rc whole and sorting its lines into values.
#include "configreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "closers.h"
#include "configline.h"

namespace {

// TASK_TIME_LIMIT and TASK_TIME_LIMIT_RETRY share this prefix; ReadLine tests both before it.
const char kQueueTimeLimitPrefix[] = "TASK_TIME_LIMIT_";

// The order must match the field order in RetryParamFrom, since both are indexed by the same k.
const char* const kRetryKeys[5] = {"DEFAULT_MAX_RETRY_NUM", "DEFAULT_MAX_DELAY_SEC", "DEFAULT_FIRST_DELAY_SEC",
                                   "DEFAULT_INCREASE_DELAY_SEC", "DEFAULT_INCREASE_DELAY_STEP"};

// Reads the whole file in one read. The file is looked at before it is opened, so a device is
// never opened, and it is opened without blocking, so a FIFO put in its place after the look
// cannot hold the reader.
ConfigRead ReadWholeFile(const char* path, std::string& content) {
    struct stat st;
    if (stat(path, &st) != 0) return ConfigRead::CannotOpen;
    if (!S_ISREG(st.st_mode)) return ConfigRead::NotRegular;
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of any child started later.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return ConfigRead::CannotOpen;
    FILE* opened = fdopen(fd, "rb");
    // No FILE owns the descriptor yet, so it is closed here.
    if (!opened) {
        close(fd);
        return ConfigRead::CannotRead;
    }
    FileOwner file(opened);
    // The fstat is of what was actually opened, not of the path looked at earlier.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ConfigRead::NotRegular;   // replaced after the look
    if (fseek(file.get(), 0, SEEK_END) != 0) return ConfigRead::CannotRead;
    long size = ftell(file.get());
    if (size < 0 || fseek(file.get(), 0, SEEK_SET) != 0) return ConfigRead::CannotRead;
    if (size == 0) return ConfigRead::Empty;
    try {
        // The resize can throw for a size that cannot be allocated; that counts as not read.
        content.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        return ConfigRead::CannotRead;
    }
    // A short read, for example from a file shrunk after ftell, is CannotRead.
    return fread(&content[0], 1, content.size(), file.get()) == content.size() ? ConfigRead::Ok : ConfigRead::CannotRead;
}

std::string Joined(const std::string& home, const std::string& path) {
    // The path is never empty here: the parsers refuse empty directories and paths, and the first
    // ON_FAILURE word is non-empty. For example, home "/srv" and "q1" give "/srv/q1".
    return path[0] == '/' ? path : home + "/" + path;
}

// One line, cut at its first NUL as the line parsers read it.
void ReadLine(const char* line, int number, const std::string& home, int& queueLines, ConfigValues& values) {
    // The first form that matches wins and returns, so the order of the tests below decides which
    // key a line is read as.
    QueueLine queue;
    QueueLineMatch match = ParseQueueLine(line, queue);
    if (match == QueueLineMatch::DirectoryTooLong) {
        ConfigEntry entry;
        entry.kind = ConfigEntry::Kind::DirectoryTooLong;
        entry.lineNumber = number;
        entry.line = line;
        values.entries.push_back(entry);
        return;
    }
    if (match == QueueLineMatch::Queue) {
        // Once 256 queue lines are counted, the counter stops. Later queue lines are not recorded,
        // and CheckConfigLine sees 256 before each of them.
        if (queueLines >= kMaxQueues) return;
        ConfigEntry entry;
        entry.lineNumber = number;
        ConfiguredQueue& configured = entry.queue;
        configured.number = queueLines++;
        configured.name = queue.name;
        configured.configured = queue.directory;
        configured.directory = Joined(home, queue.directory);
        configured.slots = queue.slots;
        configured.maxLowPriority = queue.maxLowPriority;
        // For example, a joined path of exactly 2048 characters is already too long.
        configured.pathTooLong = configured.directory.size() >= kMaxJoinedQueuePath;
        values.entries.push_back(entry);
        return;
    }
    int value;
    std::string path;
    if (ParsePathSetting(line, kJournalDirKey, path)) {
        values.journalDir = Joined(home, path);
        values.journalDirConfigured = path;
        values.journalDirLine = number;
        return;
    }
    if (ParseIntSetting(line, kJournalMaxKbKey, value)) {
        values.journalMaxKb = value;
        return;
    }
    if (ParseIntSetting(line, "JAVA_SERVER_PORT", value)) {
        // 0 is kept as given, not as an error. Any other non-port value is recorded as an entry
        // and stored as 0.
        if (value != 0 && !IsPort(value)) {
            ConfigEntry entry;
            entry.kind = ConfigEntry::Kind::BadJavaPort;
            entry.lineNumber = number;
            entry.value = value;
            values.entries.push_back(entry);
            value = 0;
        }
        values.javaPortGiven = true;
        values.javaPort = value;
        return;
    }
    if (ParsePathSetting(line, "JAVA_SERVER_USER", path)) {
        values.javaServerUser = path;
        return;
    }
    if (ParsePathSetting(line, "OPERATOR_GROUP", path)) {
        values.operatorGroup = path;
        return;
    }
    if (ParseIntSetting(line, "JAVA_REPLY_TIMEOUT", value)) {
        values.javaReplyTimeout = value > 0 ? value : 0;   // 0 or less: not given
        return;
    }
    if (ParseIntSetting(line, "TASK_TIME_LIMIT", value)) {
        values.taskTimeLimit = value > 0 ? value : 0;
        return;
    }
    // Read before the queues' own limits, whose prefix it shares.
    if (ParseIntSetting(line, kTimeLimitRetryKey, value)) {
        values.timeLimitRetry = value == 1;
        return;
    }
    if (strncmp(line, kQueueTimeLimitPrefix, strlen(kQueueTimeLimitPrefix)) == 0) {
        const char* equals = strchr(line, '=');
        std::string key(line, equals ? static_cast<size_t>(equals - line) : 0);
        // Without '=', the key is empty and the line is taken but sets nothing. For
        // TASK_TIME_LIMIT_q1="30, queue "q1" gets 30.
        if (key.size() > strlen(kQueueTimeLimitPrefix) && ParseIntSetting(line, key.c_str(), value)) {
            const std::string queue = key.substr(strlen(kQueueTimeLimitPrefix));
            // A value of 0 or less is stored as 0. Because the key then exists, TimeLimitOf gives
            // 0 (no limit) for that queue rather than TASK_TIME_LIMIT.
            values.queueTimeLimits[queue] = value > 0 ? value : 0;
            values.queueTimeLimitLines[queue] = number;
        }
        return;
    }
    if (strncmp(line, kMaxAttemptsPrefix, strlen(kMaxAttemptsPrefix)) == 0) {
        const char* equals = strchr(line, '=');
        std::string key(line, equals ? static_cast<size_t>(equals - line) : 0);
        // A value outside 1 to the environment bound is not stored, so an earlier in-range line
        // for that queue stays. The environment is read again for each such line.
        if (key.size() > strlen(kMaxAttemptsPrefix) && ParseIntSetting(line, key.c_str(), value) && value >= 1 &&
            value <= AttemptLimitFromEnvironment())
            values.queueMaxAttempts[key.substr(strlen(kMaxAttemptsPrefix))] = value;
        return;
    }
    std::string text;
    if (ParseTextSetting(line, kOnFailureKey, text)) {
        values.onFailure = BlankSeparatedWords(text);
        // With an empty home, a relative command is kept as written.
        if (!values.onFailure.empty() && !home.empty()) values.onFailure[0] = Joined(home, values.onFailure[0]);
        values.onFailureLine = number;
        return;
    }
    for (auto setting : {std::make_pair(kOnFailureTimeLimitKey, &values.onFailureTimeLimitSec),
                         std::make_pair(kOnFailureMaxRunningKey, &values.onFailureMaxRunning),
                         std::make_pair(kOnFailureMaxWaitingKey, &values.onFailureMaxWaiting)}) {
        if (ParseIntSetting(line, setting.first, value)) {
            *setting.second = value > 0 ? value : 0;   // 0 or less: the default
            return;
        }
    }
    if (ParseIntSetting(line, "KILL_GRACE_SEC", value)) {
        values.killGraceSec = value >= 0 ? value : -1;   // below 0: not given
        return;
    }
    if (ParseIntSetting(line, "END_TASK_CHILDREN", value)) {
        values.endTaskChildren = value == 1;
        return;
    }
    if (ParseIntSetting(line, "TASK_CGROUPS", value)) {
        values.taskCgroups = value == 1;
        return;
    }
    if (ParseIntSetting(line, kScanOnChangeKey, value)) {
        values.scanOnChange = value == 1;
        return;
    }
    // Leaving a task's children running is the default: the older setting that asked for it
    // is accepted and changes nothing.
    if (ParseIntSetting(line, "KEEP_TASK_CHILDREN", value)) return;
    if (ParseIntSetting(line, "MAX_TASK_FILE_SIZE", value)) {
        if (value > 0) values.maxTaskFileSize = value;   // 0 or less: not given, as with the DEFAULT_ keys
        return;
    }
    // Every DEFAULT_ key is tried; a value of 0 is indistinguishable from not given.
    for (int k = 0; k < 5; ++k)
        if (ParseIntSetting(line, kRetryKeys[k], value)) values.retryGiven[k] = value;
}

// step * (max - first) / increase, computed wide so that no input overflows or traps.
int32_t DeriveMaxDelayRetryNum(const RETRY_PARAM& r) {
    // For step 2, max 60, first 10 and increase 5: 2 * (60 - 10) / 5 = 20. When increase is 0, the
    // product is kept undivided.
    long long value = static_cast<long long>(r.nIncreaseDelayStep) *
                      (static_cast<long long>(r.nMaxDelaySec) - r.nFirstDelaySec);
    if (r.nIncreaseDelaySec != 0) value /= r.nIncreaseDelaySec;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

ConfigRead ReadConfig(const char* path, const std::string& home, ConfigValues& values) {
    std::string content;
    ConfigRead read = ReadWholeFile(path, content);
    if (read != ConfigRead::Ok) return read;
    // Lines are read into a fresh `found`, and `values` is replaced only on Ok. A file that cannot
    // be read leaves the caller's values untouched.
    ConfigValues found;
    int queueLines = 0;
    int number = 0;
    size_t lineStart = 0;
    // The `<=` makes the text after the last '\n' a line too. A file ending in '\n' therefore has
    // a final empty line, counted and checked like any other.
    while (lineStart <= content.size()) {
        size_t lineEnd = content.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = content.size();
        // The copy ends each line for c_str. A NUL inside the line still cuts it earlier for both
        // calls.
        std::string line = content.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // The check runs before ReadLine, so queueLinesBefore does not yet count this line.
        CheckConfigLine(line.c_str(), ++number, queueLines, found.problems);
        ReadLine(line.c_str(), number, home, queueLines, found);
    }
    // These checks run after the last line, since each setting's last occurrence wins.
    CheckFailureCommand(found, found.problems);
    CheckQueueTimeLimits(found, found.problems);
    CheckConfigDirectories(found, home, found.problems);
    if (queueLines == 0) found.problems.push_back({0, "no QUEUE line defines a queue; korvend does not start"});
    values = found;
    return ConfigRead::Ok;
}

RETRY_PARAM RetryParamFrom(const ConfigValues& values, RETRY_PARAM current) {
    int32_t* fields[5] = {&current.nMaxRetryNum, &current.nMaxDelaySec, &current.nFirstDelaySec,
                          &current.nIncreaseDelaySec, &current.nIncreaseDelayStep};
    for (int k = 0; k < 5; ++k)
        if (values.retryGiven[k] != 0) *fields[k] = values.retryGiven[k];
    // nMaxDelayRetryNum is always recomputed, even when no DEFAULT_ key was given.
    current.nMaxDelayRetryNum = DeriveMaxDelayRetryNum(current);
    return current;
}

int TimeLimitOf(const ConfigValues& values, const std::string& queue) {
    auto own = values.queueTimeLimits.find(queue);
    return own != values.queueTimeLimits.end() ? own->second : values.taskTimeLimit;
}

int MaxAttemptsOf(const ConfigValues& values, const std::string& queue, int limit) {
    auto own = values.queueMaxAttempts.find(queue);
    // A cap equal to or above `limit` gives `limit`.
    return own != values.queueMaxAttempts.end() && own->second < limit ? own->second : limit;
}

std::vector<ConfiguredQueue> QueuesOf(const ConfigValues& values) {
    std::vector<ConfiguredQueue> queues;
    // Entries for refused lines are skipped. Queues marked pathTooLong are still returned.
    for (const ConfigEntry& entry : values.entries)
        if (entry.kind == ConfigEntry::Kind::Queue) queues.push_back(entry.queue);
    return queues;
}
