// context.h - what every korvctl command works with: the configuration it was pointed at, the
// queue named on its command line, and the ways it ends (exit codes, messages, confirmation).
//
// Exit codes: 0 done; 1 refused or failed; 2 a command line that cannot be understood.
#pragma once

#include <string>
#include <vector>

#include "queueconfig.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Context {
    std::string configPath;
    std::string home;
    std::string command;               // the command's name once known, for the hint after a usage error
    std::vector<QueueConfig> queues;   // filled by LoadConfig
};

// "korvctl: <message>" on standard error; kExitFailed.
int Fail(const std::string& message);

// The message and where to read the usage ("see korvctl <command> --help") on standard error;
// kExitUsage.
int UsageError(const Context& ctx, const std::string& message);

// The queues of the configuration; fails when it cannot be read or defines none.
int LoadConfig(Context& ctx);

// The queue named on the command line: a configured name, or a path with a '/'. Fails unless
// its directory exists.
int ResolveQueue(Context& ctx, const std::string& arg, QueueConfig& queue);

// Asks on standard error, reads the answer from standard input; true only for a yes.
bool Confirm(const std::string& question);
