// webactions.h - korvweb's actions (hold, release, cancel, requeue, delete) are korvctl's: korvweb
// runs korvctl with the same configuration, so every change goes the one way korvctl makes it and
// the daemon stays the only one that runs and files tasks.
#pragma once

#include <string>
#include <vector>

struct ActionResult {
    int exitCode = -1;     // korvctl's; -1 when it could not be run or did not exit
    std::string out, err;
};

// korvctl beside korvweb's own program (both are installed into one bin/), else `fallback`.
std::string KorvctlBeside(const std::string& fallback);

// Runs `program` with `args` (no shell), standard input from /dev/null, and collects its output.
ActionResult RunProgram(const std::string& program, const std::vector<std::string>& args);
