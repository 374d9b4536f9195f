// handleargs.cpp - task handles on the command line of cancel, requeue and delete.
#include "handleargs.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "context.h"
#include "ctlutil.h"

// Every text is parsed even after one fails, so each bad handle gets its own line on standard
// error. Handles that parse are appended to `handles` whatever the others do, and the result is
// false when any one failed.
bool ParseHandles(const std::vector<std::string>& texts, std::vector<TaskHandle>& handles) {
    bool ok = true;
    for (const std::string& text : texts) {
        TaskHandle handle;
        std::string problem;
        if (ParseTaskHandle(text, handle, problem)) {
            handles.push_back(handle);
            continue;
        }
        std::cerr << "korvctl: " << Refusing(text, problem) << "\n";
        ok = false;
    }
    return ok;
}

ResolvedHandles ResolveHandles(const QueueScan& scan, const std::vector<TaskHandle>& handles,
                               const std::set<TaskState>& states, const std::string& directory) {
    ResolvedHandles resolved;
    for (const TaskHandle& handle : handles) {
        std::vector<std::string> names = FileNames(FindTasks(scan, handle, &states));
        // Only a job identifier that matches nothing is refused here. A plain file name that
        // matches nothing is kept as written, so the command can later say why it cannot act on
        // it.
        if (names.empty() && handle.job) {
            std::cerr << "korvctl: no task of job " << Printable(handle.text) << " in " << Printable(directory) << "\n";
            resolved.ok = false;
            continue;
        }
        if (names.empty()) names.push_back(handle.text);
        // For example, "J17 means 3 tasks" is recorded for SeveralAllowed to ask about.
        if (names.size() > 1)
            resolved.plural.push_back(Printable(handle.text) + " means " + std::to_string(names.size()) + " tasks");
        // Two handles that reach the same file, such as J17 and one of its tasks, add it once, at
        // its first position.
        for (const std::string& name : names)
            if (std::find(resolved.names.begin(), resolved.names.end(), name) == resolved.names.end())
                resolved.names.push_back(name);
    }
    return resolved;
}

bool SeveralAllowed(const ResolvedHandles& resolved, bool yes, const std::string& verb, int& code, bool& mustAsk) {
    mustAsk = false;
    if (resolved.plural.empty() || yes) return true;
    // With --yes absent and nothing to ask on, every plural handle is named in one line, joined by
    // commas.
    if (!isatty(STDIN_FILENO)) {
        std::string which;
        for (const std::string& p : resolved.plural) which += (which.empty() ? "" : ", ") + p;
        std::cerr << "korvctl: " << which << "; give -y/--yes to " << verb << " them all without a terminal\n";
        code = kExitUsage;
        return false;
    }
    mustAsk = true;
    return true;
}
