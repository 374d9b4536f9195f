// journalreader.cpp - reading korvend's outcome journals.
#include "journalreader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <tuple>

#include "journal.h"

std::string JournalRecord::Get(const std::string& key, const std::string& fallback) const {
    for (const auto& field : fields)
        if (field.first == key) return field.second;
    return fallback;
}

bool JournalRecord::Has(const std::string& key) const {
    for (const auto& field : fields)
        if (field.first == key) return true;
    return false;
}

bool ParseJournalLine(const std::string& line, JournalRecord& record) {
    JournalRecord parsed;
    size_t first = line.find(' ');
    if (first == std::string::npos || !ParseJournalTime(line.substr(0, first), parsed.timeMs)) return false;
    size_t second = line.find(' ', first + 1);
    parsed.event = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (parsed.event.empty()) return false;
    for (size_t at = second; at != std::string::npos && at < line.size();) {
        size_t start = at + 1;
        at = line.find(' ', start);
        std::string word = line.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (word.empty()) continue;
        size_t equals = word.find('=');
        std::string key = equals == std::string::npos ? word : word.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : JournalUnescape(word.substr(equals + 1));
        // The detail is the field right after result=: exit=, signal=, plugin=, reply=, noreply, error=;
        // an attempt the queue stopped ends with cancelled or timeout after it, which then tells.
        if (key == "exit" || key == "signal" || key == "plugin" || key == "reply" || key == "noreply" ||
            key == "error" || key == "cancelled" || key == "timeout")
            parsed.detail = equals == std::string::npos ? key : key + "=" + value;
        parsed.fields.emplace_back(key, value);
    }
    record = std::move(parsed);
    return true;
}

std::string JournalPathFor(const std::string& journalDir, const std::string& queueDirectory) {
    return journalDir + "/" + JournalFileName(queueDirectory);
}

std::vector<JournalRecord> ReadJournal(const std::string& path, std::string& error) {
    std::vector<JournalRecord> records;
    for (const std::string& file : {path + ".1", path}) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            if (errno != ENOENT) error = "cannot read " + file + ": " + strerror(errno);
            continue;
        }
        JournalRecord record;
        for (std::string line; std::getline(in, line);)
            if (ParseJournalLine(line, record)) records.push_back(std::move(record));
    }
    return records;
}

std::vector<JournalRecord> RunningAttempts(const std::vector<JournalRecord>& records) {
    using Key = std::tuple<std::string, std::string, std::string>;   // pid, slot, file
    std::map<Key, size_t> open;
    for (size_t i = 0; i < records.size(); ++i) {
        const JournalRecord& r = records[i];
        Key key{r.Get("pid"), r.Get("slot"), r.Get("file")};
        if (r.event == "start") open[key] = i;
        else if (r.event == "end") open.erase(key);
    }
    std::vector<size_t> order;
    for (const auto& entry : open) order.push_back(entry.second);
    std::sort(order.begin(), order.end());
    std::vector<JournalRecord> running;
    for (size_t i : order) running.push_back(records[i]);
    return running;
}
