// configcheck.cpp - the problems of korvend.rc, line by line (see configcheck.h).
//
// Each check asks the daemon's own line parsers (configline.h) how the line is taken, so what a
// problem says korvend does ("ignores the line", "reads 1") is what it does.
#include "configcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "configline.h"
#include "configreader.h"
#include "fileparser.h"

namespace {

// Switch: a number of which only 1 turns the setting on.
enum class ValueForm { Queue, Number, Port, Switch, Path, Text, AttemptCap };

// An entry of kKnownKeys. FindKey matches a line's key against `name`, either exactly or as a
// prefix, and `form` picks which value check CheckConfigLine runs.
struct KnownKey {
    const char* name;
    // FindKey needs the key to be strictly longer than a prefix name, so a bare "QUEUE_" is an
    // unknown key. Suggestion and KnownConfigKeys show prefix entries with "<name>" appended.
    bool isPrefix;   // the key is the name followed by a text of one's own (QUEUE_MAIN)
    ValueForm form;
    // Read only by CheckNumberValue, when text follows the number. Example: "takes 5 seconds".
    const char* unit = nullptr;   // what a number means, for a value written with a unit
};

// Every key of korvend.rc. A line with a key outside this table is ignored by the daemon.
const KnownKey kKnownKeys[] = {
    {"QUEUE_", true, ValueForm::Queue},
    {"JAVA_SERVER_PORT", false, ValueForm::Port},
    {"DEFAULT_MAX_RETRY_NUM", false, ValueForm::Number},
    {"DEFAULT_MAX_DELAY_SEC", false, ValueForm::Number, "seconds"},
    {"DEFAULT_FIRST_DELAY_SEC", false, ValueForm::Number, "seconds"},
    {"DEFAULT_INCREASE_DELAY_SEC", false, ValueForm::Number, "seconds"},
    {"DEFAULT_INCREASE_DELAY_STEP", false, ValueForm::Number},
    {kJournalDirKey, false, ValueForm::Path},
    {kJournalMaxKbKey, false, ValueForm::Number, "kilobytes"},
    {"MAX_TASK_FILE_SIZE", false, ValueForm::Number, "bytes"},
    {"JAVA_REPLY_TIMEOUT", false, ValueForm::Number, "seconds"},
    {"JAVA_SERVER_USER", false, ValueForm::Text},
    {"OPERATOR_GROUP", false, ValueForm::Text},
    {"KILL_GRACE_SEC", false, ValueForm::Number, "seconds"},
    {"TASK_TIME_LIMIT", false, ValueForm::Number, "seconds"},
    {kTimeLimitRetryKey, false, ValueForm::Number},
    {"TASK_TIME_LIMIT_", true, ValueForm::Number, "seconds"},
    {kMaxAttemptsPrefix, true, ValueForm::AttemptCap},
    {"END_TASK_CHILDREN", false, ValueForm::Number},
    {kScanOnChangeKey, false, ValueForm::Switch},
    {"KEEP_TASK_CHILDREN", false, ValueForm::Number},
    {"TASK_CGROUPS", false, ValueForm::Number},
    {kOnFailureKey, false, ValueForm::Text},
    {kOnFailureTimeLimitKey, false, ValueForm::Number, "seconds"},
    {kOnFailureMaxRunningKey, false, ValueForm::Number},
    {kOnFailureMaxWaitingKey, false, ValueForm::Number},
};

// The six characters the C locale's isspace accepts, fixed here so the locale cannot change what
// counts as a blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
// A key other than a queue key ends at the first character that is not a letter, digit or
// underscore. The unsigned char cast keeps isalnum defined for bytes above 0x7F.
bool IsKeyChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A case-sensitive linear scan in table order where the first match wins, so an exact entry placed
// before a prefix entry that also fits takes the key. Example: "QUEUE_MAIN" matches "QUEUE_", and
// "QUEUE_" alone gives nullptr.
const KnownKey* FindKey(const std::string& key) {
    for (const KnownKey& known : kKnownKeys) {
        size_t len = strlen(known.name);
        if (known.isPrefix ? key.size() > len && key.compare(0, len, known.name) == 0 : key == known.name)
            return &known;
    }
    return nullptr;
}

// Levenshtein distance kept in one row. Before step i, row[j] is the distance between the first
// i-1 characters of `a` and the first j characters of `b`. Example: "TASK_CGROUP" against
// "TASK_CGROUPS" gives 1, one insertion.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` holds the previous row's value at j-1, which the substitution step needs
        // after row[j-1] has already been overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // Deletion, insertion, and substitution or match, in that order.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Lets a key typed in lower case still reach its known spelling in Suggestion. The unsigned char
// cast keeps toupper defined for high bytes.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The known key an unknown one was most likely meant to be, or empty.
std::string Suggestion(const std::string& key) {
    // Returns the first table entry within distance 2, not the closest one. A prefix entry is
    // compared only with as many leading characters of the key as its name has. Example:
    // "queue_main" becomes "QUEUE_", distance 0, so the suggestion is "QUEUE_<name>".
    for (const KnownKey& known : kKnownKeys) {
        std::string name = known.name;
        std::string compared = known.isPrefix ? Upper(key.substr(0, name.size())) : Upper(key);
        if (EditDistance(compared, name) <= 2) return known.isPrefix ? name + "<name>" : name;
    }
    return "";
}

// The text of a value for a message: quoted, control bytes shown as '?'.
std::string Quoted(const std::string& text) {
    std::string shown = "\"";
    // Only bytes below 0x20 are replaced. Bytes from 0x7F up pass through unchanged because of the
    // unsigned cast.
    for (char c : text) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return shown + "\"";
}

// Binds one line number to the caller's problem list. `list` is a reference, so everything added
// lands in the caller's vector.
struct Problems {
    int line;
    std::vector<ConfigProblem>& list;
    void Add(const std::string& text) { list.push_back({line, text}); }
};

// A whole number as written: an optional sign and digits only, within int.
bool IsWholeNumber(const std::string& word, long& value) {
    // strtol skips leading blanks and accepts "+" with no digits by leaving `end` at the start.
    // The first-character test and the `end` check reject both, so " 5" and "+" fail while "007"
    // gives 7.
    if (word.empty()) return false;
    char* end;
    // Cleared first so that an ERANGE left by an earlier call is not taken as an overflow here.
    errno = 0;
    value = strtol(word.c_str(), &end, 10);
    // The INT_MIN/INT_MAX bounds matter where long is wider than int. Example: "3000000000" fits
    // in a 64-bit long but is rejected.
    return *end == '\0' && end != word.c_str() && errno != ERANGE && value >= INT_MIN && value <= INT_MAX &&
           (isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '+');
}

// One of the two numbers of a queue line, as written and as the line parser took it.
void CheckQueueNumber(Problems& problems, const std::string& what, const std::string& word, bool built, int read) {
    long value = 0;
    // When the daemon still built the queue, the message gives the value its parser took (`read`);
    // otherwise it says no queue comes from the line.
    if (!IsWholeNumber(word, value)) {
        problems.Add(what + " " + Quoted(word) + " is not a whole number; " +
                     (built ? "korvend reads " + std::to_string(read) : std::string("korvend builds no queue from this line")));
        return;
    }
    // Runs only for whole numbers. `what` selects the message: with no run slots nothing runs, and
    // with a cap of zero or less no task of ordinary priority or above starts.
    if (value <= 0 && what == "run slots")
        problems.Add("run slots " + word + ": no task of this queue ever runs");
    else if (value <= 0)
        problems.Add("cap " + word + ": no task of priority " + std::to_string(kOrdinaryPriority) +
                     " or more ever starts in this queue");
}

// ParseQueueLine, the daemon's own parser, decides whether a queue is built. The value is split
// again into words only to point at the word at fault. `queueLinesBefore` counts the queue lines
// above this one.
void CheckQueueValue(Problems& problems, const char* line, const std::string& value, int queueLinesBefore) {
    QueueLine queue;
    QueueLineMatch match = ParseQueueLine(line, queue);
    if (match == QueueLineMatch::DirectoryTooLong) {
        problems.Add("queue directory longer than " + std::to_string(kMaxQueueDirectoryLength) +
                     " characters; korvend builds no queue from this line");
        return;
    }
    bool built = match == QueueLineMatch::Queue;
    std::vector<std::string> words = BlankSeparatedWords(value);
    // With fewer than three words there are no numbers to check.
    if (words.size() < 3) {
        problems.Add("a queue needs a directory, run slots and a cap (QUEUE_<name>=\"<directory> <slots> <cap>\"); "
                     "korvend builds no queue from this line");
        return;
    }
    CheckQueueNumber(problems, "run slots", words[1], built, queue.slots);
    CheckQueueNumber(problems, "cap", words[2], built, queue.maxLowPriority);
    // Only the first extra word is quoted; any later words are not shown.
    if (words.size() > 3) problems.Add("text after the cap is ignored: " + Quoted(words[3]));
    // Only a line the parser accepted counts against kMaxQueues, so a line that builds no queue
    // gets no such warning.
    if (built && queueLinesBefore >= kMaxQueues)
        problems.Add("more than " + std::to_string(kMaxQueues) + " queue lines: korvend ignores this one");
}

// ParseIntSetting decides whether the daemon takes the line at all. The written text is examined
// only to find what follows an optional sign and digits.
void CheckNumberValue(Problems& problems, const char* line, const std::string& key, const std::string& value,
                      ValueForm form, const char* unit) {
    std::string text = value;
    // When the value is all blanks, find_first_not_of gives npos; the std::min clamps it to the
    // size, so everything is erased.
    text.erase(0, std::min(text.size(), text.find_first_not_of(" \t")));
    long number = 0;
    int read = 0;
    bool taken = ParseIntSetting(line, key.c_str(), read);
    size_t digitsEnd = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++digitsEnd;
    while (digitsEnd < text.size() && isdigit(static_cast<unsigned char>(text[digitsEnd]))) ++digitsEnd;
    std::string rest = text.substr(digitsEnd);
    // When the rest is empty or all blanks, find_last_not_of gives npos, npos + 1 wraps to 0, and
    // the erase clears it.
    rest.erase(std::min(rest.size(), rest.find_last_not_of(" \t\r") + 1));
    // Any text after the number is checked only once the parser has taken the line.
    if (!taken) {
        problems.Add(key + " " + Quoted(value) + " is not a whole number; korvend ignores this line");
        return;
    }
    if (!rest.empty()) {
        // An error whatever the text: "5m" read as 5 seconds is never what its writer meant.
        problems.Add("error: " + key + " " + Quoted(value) + " has " + Quoted(rest) +
                     " after the number, and korvend reads no unit: it takes " + std::to_string(read) +
                     (unit ? std::string(" ") + unit : std::string()) + "; write the number alone");
        return;
    }
    // The range checks use the value the daemon read, not the written text.
    number = read;
    // The upper bound comes from AttemptLimitFromEnvironment each time, so the message names the
    // same bound as the check.
    if (form == ValueForm::AttemptCap && (number < 1 || number > AttemptLimitFromEnvironment()))
        problems.Add(key + " " + std::to_string(number) + " is out of range: a queue allows 1 to " +
                     std::to_string(AttemptLimitFromEnvironment()) +
                     " attempts (KORVEND_DEFAULT_ALERT_TRY_NUM bounds it); korvend ignores this line");
    // A port of 0 draws no problem here.
    if (form == ValueForm::Port && number != 0 && !IsPort(number))
        problems.Add(key + " " + std::to_string(number) + " is not a port (1-65535); korvend uses the default");
    // Only 0 and 1 pass silently. Example: "2" is warned about as read as 0, off.
    if (form == ValueForm::Switch && number != 0 && number != 1)
        problems.Add(key + " " + std::to_string(number) + " is neither 0 nor 1; korvend reads it as 0 (off)");
}

// An empty or all-blank value means the line is ignored. With more than one word, only the first
// is read.
void CheckPathValue(Problems& problems, const std::string& key, const std::string& value) {
    std::vector<std::string> words = BlankSeparatedWords(value);
    if (words.empty()) {
        problems.Add(key + " is empty; korvend ignores this line");
        return;
    }
    if (words.size() > 1) problems.Add(key + " holds a blank; korvend reads only " + Quoted(words[0]));
}

// The value between `="` and the closing quote; whether the quote was there and what followed it.
struct Value {
    // Runs up to the first '"' after the opening one. No escapes are recognised, so a value cannot
    // hold a quote.
    std::string text;
    // False when no closing quote exists; `text` is then the whole rest of the line.
    bool closed = false;
    std::string after;
};

// `start` points just past the opening quote.
Value ValueAfter(const char* start) {
    Value value;
    const char* close = strchr(start, '"');
    if (!close) {
        value.text = start;
        return value;
    }
    value.text.assign(start, close);
    value.closed = true;
    value.after = close + 1;
    return value;
}

// True for an empty string, so nothing after the closing quote raises no problem.
bool OnlyBlanks(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return IsBlank(c); });
}

}  // namespace

// The checks run in the order in which the daemon rejects a line. Each early return stops at the
// first fault that makes the daemon ignore the line, and `number` is the line number put on each
// problem.
void CheckConfigLine(const char* line, int number, int queueLinesBefore, std::vector<ConfigProblem>& list) {
    Problems problems{number, list};
    const char* p = line;
    while (IsBlank(*p)) ++p;
    // Leading blanks are allowed before a comment or on an empty line.
    if (*p == '\0' || *p == '#') return;   // blank or comment
    const char* keyEnd = p;
    // A queue's name may hold anything but "=", blanks included.
    if (strncmp(p, "QUEUE_", 6) == 0) {
        keyEnd = strchr(p, '=');
        // A queue line with no '=' is not a setting, so nothing is reported.
        if (!keyEnd) return;
        while (keyEnd > p && IsBlank(keyEnd[-1])) --keyEnd;
    } else {
        while (IsKeyChar(*keyEnd)) ++keyEnd;
    }
    const char* equals = keyEnd;
    while (IsBlank(*equals)) ++equals;
    // Example: "=x" has no key and "FOO bar" has no '=', so both are text the daemon passes over.
    if (keyEnd == p || *equals != '=') return;   // not a setting: text the daemon passes over
    const std::string key(p, keyEnd);
    // `p` moved past blanks, so the setting did not start in the first column.
    if (p != line) {
        problems.Add("blanks before " + key + ": korvend reads a setting only from the first character and ignores this line");
        return;
    }
    const KnownKey* known = FindKey(key);
    if (!known) {
        std::string meant = Suggestion(key);
        problems.Add("unknown key " + key + (meant.empty() ? "" : " (" + meant + "?)") + "; korvend ignores this line");
        return;
    }
    const char* afterEquals = equals + 1;
    const char* quote = afterEquals;
    while (IsBlank(*quote)) ++quote;
    // For a queue line, keyEnd was trimmed back over the blanks before '=', so only there may
    // blankBefore hold without the line being ignored. For other keys, the key ends before any
    // blank, so a blank there means rejection.
    bool blankBefore = equals != keyEnd, blankAfter = quote != afterEquals;
    if (blankAfter || (blankBefore && known->form != ValueForm::Queue)) {
        problems.Add("blanks around '=' in " + key + "; korvend ignores this line (write " + key + "=\"...\")");
        return;
    }
    if (*quote != '"') {
        problems.Add("the value of " + key + " is not in double quotes; korvend ignores this line (write " + key +
                     "=\"...\")");
        return;
    }
    // The span from after "QUEUE_" to '=' includes the blanks trimmed from `key`. Example: QUEUE_A
    // ="..." names the queue "A ".
    if (blankBefore) problems.Add("blank before '=': the queue's name is " + Quoted(std::string(p + 6, equals)));
    Value value = ValueAfter(quote + 1);
    // An unclosed value is still checked by its form, using the rest of the line as its text.
    if (!value.closed) problems.Add("no closing double quote after the value of " + key);
    else if (!OnlyBlanks(value.after)) problems.Add("text after the closing quote is ignored: " + Quoted(value.after));
    switch (known->form) {
        case ValueForm::Queue: CheckQueueValue(problems, line, value.text, queueLinesBefore); break;
        case ValueForm::Number:
        case ValueForm::AttemptCap:
        case ValueForm::Port:
        case ValueForm::Switch: CheckNumberValue(problems, line, key, value.text, known->form, known->unit); break;
        case ValueForm::Path: CheckPathValue(problems, key, value.text); break;
        // Free text has no form to check.
        case ValueForm::Text: break;
    }
}

namespace {

// The path with "//", "/./" and a trailing "/" or "/." taken out, so that two spellings of one
// directory compare equal before it exists.
std::string Tidied(const std::string& path) {
    // Splits on '/' and drops empty and "." parts, keeping ".." and a leading '/'. Example:
    // "/a//b/./" gives "/a/b" and "./x" gives "x".
    std::string out;
    for (size_t i = 0; i < path.size();) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(i, end - i);
        if (!part.empty() && part != ".") out += (out.empty() && path[0] != '/' ? "" : "/") + part;
        i = end + 1;
    }
    // A path made only of slashes and dots gives "/" or ".".
    return out.empty() ? (path[0] == '/' ? "/" : ".") : out;
}

// What stops korvend from using `directory` (configured as `configured`), or empty.
std::string DirectoryProblem(const std::string& what, const std::string& configured, const std::string& directory,
                             const std::string& home) {
    // '~' is noticed only as the first character, while '$' is noticed anywhere.
    if (configured[0] == '~' || configured.find('$') != std::string::npos)
        return what + " " + configured + ": korvend expands neither '~' nor '$'; it is taken as " + directory;
    if (configured[0] != '/' && home.empty()) return what + " " + configured + " is relative and there is no HOME";
    struct stat st;
    // An existing path is acceptable only if it is a directory.
    if (stat(directory.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? "" : what + " " + directory + " is not a directory";
    // Errors other than "does not exist", such as EACCES, are reported as they are.
    if (errno != ENOENT && errno != ENOTDIR) return what + " " + directory + " cannot be looked at: " + strerror(errno);
    // The parent is taken from the tidied path so that a trailing slash does not make the
    // directory its own parent. Example: "/srv/q/" gives "/srv", "/q" gives "/" and "q" gives ".".
    std::string tidied = Tidied(directory);
    size_t slash = tidied.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : tidied.substr(0, slash);
    if (stat(parent.c_str(), &st) != 0)
        return what + " " + directory + " cannot be created: " + parent + " " +
               (errno == ENOENT ? std::string("does not exist (korvend creates the last component only)")
                                : strerror(errno));
    if (!S_ISDIR(st.st_mode)) return what + " " + directory + " cannot be created: " + parent + " is not a directory";
    // Creating the last component needs write and search permission on the parent.
    if (access(parent.c_str(), W_OK | X_OK) != 0)
        return what + " " + directory + " cannot be created in " + parent + ": " + strerror(errno);
    return "";
}

}  // namespace

// Two queue lines name the same directory when their tidied paths are equal or, where both exist,
// when their device and inode agree. That also catches symlinks and other spellings. Only the
// first earlier match is reported.
void CheckConfigDirectories(const ConfigValues& values, const std::string& home, std::vector<ConfigProblem>& problems) {
    struct Seen {
        int line;
        std::string directory;
        bool exists;
        // Meaningful only when `exists` is true; otherwise it stays zeroed.
        struct stat st;
    };
    std::vector<Seen> seen;
    for (const ConfigEntry& entry : values.entries) {
        if (entry.kind != ConfigEntry::Kind::Queue) continue;
        const ConfiguredQueue& queue = entry.queue;
        // A path that is too long skips every other check and is left out of `seen`.
        if (queue.pathTooLong) {
            problems.push_back({entry.lineNumber, "queue directory of " + std::to_string(queue.directory.size()) +
                                                " characters once joined to HOME; korvend builds no queue from this line"});
            continue;
        }
        std::string problem = DirectoryProblem("queue directory", queue.configured, queue.directory, home);
        if (!problem.empty()) problems.push_back({entry.lineNumber, problem});
        Seen here{entry.lineNumber, Tidied(queue.directory), false, {}};
        // stat uses the untidied path that the daemon itself uses.
        here.exists = stat(queue.directory.c_str(), &here.st) == 0;
        for (const Seen& earlier : seen) {
            bool same = earlier.directory == here.directory ||
                        (earlier.exists && here.exists && earlier.st.st_dev == here.st.st_dev &&
                         earlier.st.st_ino == here.st.st_ino);
            if (!same) continue;
            problems.push_back({entry.lineNumber, "queue directory " + queue.directory + " is the directory of line " +
                                                std::to_string(earlier.line) + "; one queue serves both"});
            break;
        }
        seen.push_back(here);
    }
    if (!values.journalDir.empty()) {
        std::string problem = DirectoryProblem("journal directory", values.journalDirConfigured, values.journalDir, home);
        if (!problem.empty()) problems.push_back({values.journalDirLine, problem});
    }
    // The sort puts these problems in line order among those already in the vector. Being stable,
    // it keeps the order in which problems of one line were added.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
}

// Prefix keys carry the same "<name>" placeholder that Suggestion uses.
std::vector<std::string> KnownConfigKeys() {
    std::vector<std::string> keys;
    for (const KnownKey& known : kKnownKeys) keys.push_back(std::string(known.name) + (known.isPrefix ? "<name>" : ""));
    return keys;
}

// Each TASK_TIME_LIMIT_<name> line is matched to a queue by exact, case-sensitive comparison with
// the names QueuesOf gives.
void CheckQueueTimeLimits(const ConfigValues& values, std::vector<ConfigProblem>& problems) {
    const std::vector<ConfiguredQueue> queues = QueuesOf(values);
    for (const auto& limit : values.queueTimeLimitLines) {
        const std::string& name = limit.first;
        const int line = limit.second;
        const bool known = std::any_of(queues.begin(), queues.end(),
                                       [&name](const ConfiguredQueue& queue) { return queue.name == name; });
        if (!known)
            problems.push_back({line, "TASK_TIME_LIMIT_" + name + " names no queue (no QUEUE_" + name +
                                          " line); korvend applies it to none"});
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
}

void CheckFailureCommand(const ConfigValues& values, std::vector<ConfigProblem>& problems) {
    // A line number of 0 means no failure-command line was read.
    if (values.onFailureLine == 0) return;
    const int line = values.onFailureLine;
    if (values.onFailure.empty()) {
        problems.push_back({line, std::string(kOnFailureKey) + " is empty; korvend runs no hook"});
        return;
    }
    const std::string& command = values.onFailure[0];
    const std::string what = std::string(kOnFailureKey) + " command " + command;
    // Only an absolute command is checked further.
    if (command[0] != '/') {
        problems.push_back({line, what + " is relative and there is no HOME; the hook cannot run"});
        return;
    }
    struct stat st;
    // Checks run in the order exists, is a regular file, is executable, and only the first that
    // fails is reported.
    if (stat(command.c_str(), &st) != 0)
        problems.push_back({line, what + ": " + strerror(errno) + "; the hook cannot run"});
    else if (!S_ISREG(st.st_mode))
        problems.push_back({line, what + " is not a file; the hook cannot run"});
    else if (access(command.c_str(), X_OK) != 0)
        problems.push_back({line, what + " is not executable; the hook cannot run"});
}

// Example: "korvend.rc:12: text", or "korvend.rc: text" when the line is 0 or less.
std::string ProblemLine(const std::string& path, const ConfigProblem& problem) {
    return path + (problem.line > 0 ? ":" + std::to_string(problem.line) : std::string()) + ": " + problem.text;
}

// Builds the same wrapper path that ShellTask::Run starts. A null or empty KORVEND_HOME is
// reported, and an empty string means the wrapper looks usable.
std::string ShellWrapperProblem(const char* korvendHome) {
    if (!korvendHome || !*korvendHome)
        return "KORVEND_HOME is not set: korvend finds no shell wrapper (runshellcmd.sh) and no shell task can run";
    std::string wrapper = std::string(korvendHome) + "/runshellcmd.sh";
    struct stat st;
    if (stat(wrapper.c_str(), &st) != 0)
        return "shell wrapper " + wrapper + ": " + strerror(errno) + "; no shell task can run";
    if (!S_ISREG(st.st_mode)) return "shell wrapper " + wrapper + " is not a file; no shell task can run";
    if (access(wrapper.c_str(), X_OK) != 0)
        return "shell wrapper " + wrapper + " is not executable; no shell task can run";
    return "";
}
