// context.cpp - the configuration, the queue argument and the endings shared by every command.
#include "context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "ctlutil.h"
#include "queuetree.h"

// Returns kExitFailed so that a caller can end with `return Fail(...)` in one step.
int Fail(const std::string& message) {
    std::cerr << "korvctl: " << message << "\n";
    return kExitFailed;
}

// With no command known yet, the hint reads "see korvctl --help"; otherwise, for example, "see
// korvctl cancel --help".
int UsageError(const Context& ctx, const std::string& message) {
    std::cerr << "korvctl: " << message << "\nsee korvctl " << (ctx.command.empty() ? "" : ctx.command + " ")
              << "--help\n";
    return kExitUsage;
}

// The reader's own error message is passed on unchanged. A file that reads well but yields no
// queue is still a failure, so callers can rely on ctx.queues holding at least one entry.
int LoadConfig(Context& ctx) {
    std::string error;
    if (!ReadQueueConfig(ctx.configPath, ctx.home, ctx.queues, error)) return Fail(error);
    if (ctx.queues.empty())
        return Fail("configuration file " + ctx.configPath + " defines no queue (no valid QUEUE_ line)");
    return kExitOk;
}

// Any '/' makes the argument a directory path and leaves the configuration unread: "./mail" is a
// path, "mail" a configured name.
int ResolveQueue(Context& ctx, const std::string& arg, QueueConfig& queue) {
    if (arg.find('/') != std::string::npos) {
        queue.name = arg;
        queue.directory = arg;
    } else {
        if (int rc = LoadConfig(ctx)) return rc;
        int matches = 0;
        for (const QueueConfig& q : ctx.queues)
            if (q.name == arg && matches++ == 0) queue = q;
        if (matches == 0)
            return Fail("no queue named " + Printable(arg) + " in " + ctx.configPath +
                        " (give a configured name, or a directory path with a '/')");
        if (matches > 1)
            return Fail("queue name " + Printable(arg) + " stands on several lines of " + ctx.configPath +
                        "; give its directory instead");
    }
    // Both ways end here. stat follows symlinks, so a link to a directory passes as a queue
    // directory.
    struct stat st;
    if (stat(queue.directory.c_str(), &st) != 0)
        return Fail("queue directory " + Printable(queue.directory) + " " +
                    (errno == ENOENT ? std::string("does not exist") : strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return Fail("queue directory " + Printable(queue.directory) + " is not a directory");
    return kExitOk;
}

bool Confirm(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    bool got = static_cast<bool>(std::getline(std::cin, answer));
    if (!isatty(STDIN_FILENO)) std::cerr << "\n";   // the answer was not echoed
    // End of input or a read error counts as no.
    if (!got) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}
