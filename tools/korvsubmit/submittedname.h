// submittedname.h - the name of the task file parvex moved into the queue, for korvsubmit -v.
//
// parvex's createFile does not return the name. A watch on the queue directory, set before the
// call, sees the file arrive by its rename, whatever the daemon does with it a moment later; the
// file is told by the job identifier and step that its name carries
// ("<prio>.<stamp>.<job>.S<step>.T<stamp>-<id>.R<n>.<ext>").
#pragma once

#include <string>

class SubmittedName {
public:
    // Starts watching `queueDirectory` for files moved into it.
    explicit SubmittedName(const std::string& queueDirectory);
    ~SubmittedName();
    SubmittedName(const SubmittedName&) = delete;
    SubmittedName& operator=(const SubmittedName&) = delete;

    // The name of a file of `jobId` and `step` that arrived since the watch began; empty when none
    // was seen (the watch could not be set, or its events were lost).
    std::string Find(const std::string& jobId, const std::string& step);

private:
    int m_fd = -1;
};
