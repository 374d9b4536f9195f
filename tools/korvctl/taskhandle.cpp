// taskhandle.cpp - reading task handles and finding the task files they stand for.
#include "taskhandle.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

bool AllDigits(const std::string& text, size_t from, size_t to) {
    // True only when [from, to) is non-empty and every character in it is a decimal digit; no
    // bound is checked here, so callers keep `to` within the text.
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// "J17", or anything ending in "-J17": how korvsubmit prints a job identifier.
bool LooksLikeJob(const std::string& text) {
    // The last 'J' is the split point. In "node7-J17" it is at index 6, "17" is all digits and a
    // '-' precedes it, so this is a job. A bare "J" fails because its digit run is empty.
    size_t j = text.rfind('J');
    if (j == std::string::npos || !AllDigits(text, j + 1, text.size())) return false;
    return j == 0 || text[j - 1] == '-';
}

// What follows the job identifier in a producer's free name: "S<step>.T<14 digits>-<id>.R<number>".
bool IsStepAndTaskPart(const std::string& rest) {
    if (rest.empty() || rest[0] != 'S') return false;
    size_t r = rest.rfind(".R");
    if (r == std::string::npos) return false;
    // The number after ".R" may carry one leading '-', but at least one digit must follow it.
    size_t number = r + 2 + (r + 2 < rest.size() && rest[r + 2] == '-' ? 1 : 0);
    if (!AllDigits(rest, number, rest.size())) return false;
    size_t t = rest.rfind(".T", r);
    // The stamp is exactly 14 digits and then a '-', and the id between that '-' and ".R" must be
    // one or more digits. For "S2.T12345678901234-5.R0", t is 2, the '-' is at 18 and r is 20. The
    // step after 'S' is not checked.
    if (t == std::string::npos || t + 2 + 15 > r || rest[t + 2 + 14] != '-') return false;
    return AllDigits(rest, t + 2, t + 2 + 14) && AllDigits(rest, t + 2 + 15, r);
}

bool NameOfJob(const std::string& freeName, const std::string& job) {
    // The free name must be the job text, then a '.', then a tail that passes IsStepAndTaskPart;
    // the length test keeps that tail non-empty.
    return freeName.size() > job.size() + 1 && freeName.compare(0, job.size(), job) == 0 &&
           freeName[job.size()] == '.' && IsStepAndTaskPart(freeName.substr(job.size() + 1));
}

}  // namespace

bool ParseTaskHandle(const std::string& text, TaskHandle& handle, std::string& problem) {
    problem = CheckPlainName(text);
    if (!problem.empty()) return false;
    // The handle is reset first, so no field from an earlier parse survives into this one.
    handle = TaskHandle();
    handle.text = text;
    FileParser parser(text.c_str());
    // A text that korvend takes as a file name is never read as a job, even if it ends in
    // "-J<digits>".
    if (parser.m_bValid) {
        handle.parsed = true;
        handle.priority = parser.m_nPriority;
        handle.stamp = parser.m_tTime;
        handle.type = parser.m_eType;
        handle.hasName = parser.m_strName != nullptr;
        if (handle.hasName) handle.name = parser.m_strName;
    } else {
        // A text that is neither a file name nor a job is still accepted, but MatchHandle can then
        // match it only by an identical file name.
        handle.job = LooksLikeJob(text);
    }
    return true;
}

HandleMatch MatchHandle(const TaskHandle& handle, const std::string& file) {
    // For a non-job handle an identical name is Exact before any parsing. This is the only way an
    // unparsed handle can match.
    if (!handle.job && file == handle.text) return HandleMatch::Exact;
    if (!handle.job && !handle.parsed) return HandleMatch::None;
    FileParser parser(file.c_str());
    if (!parser.m_bValid) return HandleMatch::None;
    const bool hasName = parser.m_strName != nullptr;
    // A job handle matches only files whose free name starts with it, never a file that has its
    // own text as its name.
    if (handle.job) return hasName && NameOfJob(parser.m_strName, handle.text) ? HandleMatch::Exact : HandleMatch::None;
    // The retry number is not compared, so names that differ only in it go on to the stamp test.
    if (parser.m_nPriority != handle.priority || parser.m_eType != handle.type || hasName != handle.hasName ||
        (hasName && handle.name != parser.m_strName))
        return HandleMatch::None;
    if (parser.m_tTime == handle.stamp) return HandleMatch::Same;
    // With a different stamp only files that have a free name count as Loose; a nameless file with
    // another stamp is None.
    return hasName ? HandleMatch::Loose : HandleMatch::None;
}

std::vector<const TaskEntry*> FindTasks(const QueueScan& scan, const TaskHandle& handle,
                                        const std::set<TaskState>* states) {
    // Two passes: the first finds the closest level any entry reaches, and the second keeps only
    // the entries at that level. With one Same and two Loose entries, only the Same one is
    // returned. For a job every match is Exact.
    HandleMatch best = HandleMatch::None;
    std::vector<std::pair<HandleMatch, const TaskEntry*>> matched;
    for (const TaskEntry& entry : scan.tasks) {
        if (states && !states->count(entry.state)) continue;
        HandleMatch match = MatchHandle(handle, entry.file);
        if (match == HandleMatch::None) continue;
        best = std::max(best, match);
        matched.emplace_back(match, &entry);
    }
    std::vector<const TaskEntry*> found;
    for (const auto& m : matched)
        if (m.first == best) found.push_back(m.second);
    return found;
}

bool HandleWaits(const std::string& directory, const TaskHandle& handle) {
    HandleMatch best = HandleMatch::None;
    bool waits = false;   // among the entries that match at the level `best`
    VisitQueue(directory, [&](TaskState state, const char* file) {
        const HandleMatch match = MatchHandle(handle, file);
        // One pass, no list: `waits` describes only the entries at the best level seen so far. A
        // strictly closer match restarts it from that entry alone, an equal one ORs in, and a
        // weaker one is ignored. A waiting Loose entry followed by a finished Same entry leaves
        // false.
        if (match == HandleMatch::None || match < best) return;
        const bool waiting = state == TaskState::New || state == TaskState::Scheduled || state == TaskState::Retry;
        waits = (match == best && waits) || waiting;
        best = match;
    });
    return waits;
}

std::string TaskKey(const std::string& file) {
    FileParser parser(file.c_str());
    if (!parser.m_bValid) return "";
    // A free name makes the key independent of stamp and retry: priority 5 and free name "x" give
    // "5.x." followed by the type's extension.
    if (parser.m_strName)
        return std::to_string(parser.m_nPriority) + "." + parser.m_strName + "." + TaskTypeExtensions[parser.m_eType];
    // Without a free name, the retry number is zeroed so that every retry with the same stamp
    // gives one canonical name.
    parser.m_nRetry = 0;
    return FileNameOf(parser);
}

std::vector<std::string> FileNames(const std::vector<const TaskEntry*>& entries) {
    std::vector<std::string> names;
    for (const TaskEntry* entry : entries)
        if (std::find(names.begin(), names.end(), entry->file) == names.end()) names.push_back(entry->file);
    return names;
}
