// wait.cpp - korvctl wait: until tasks are finished for good, with their outcome as the exit code
// (taskwait.h). Only reads.
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include "commands.h"
#include "ctlutil.h"
#include "handleargs.h"
#include "queuejournal.h"
#include "taskwait.h"

namespace {

// Only digits and dots pass the first check, so signs, exponents, spaces, "inf" and "nan" are
// refused before strtod runs: "2.5" gives 2.5, while "1e3" and "-1" give false.
bool ReadSeconds(const std::string& text, double& seconds) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    seconds = strtod(text.c_str(), &end);
    // An overflowing string of digits sets errno to ERANGE and is refused, and a lone "." leaves
    // end at the first character, so the whole text must be consumed.
    return errno == 0 && *end == '\0' && std::isfinite(seconds) && seconds >= 0;
}

}  // namespace

// Only checks the text; the parsed value is dropped.
bool WaitSeconds(const std::string& text) {
    double seconds;
    return ReadSeconds(text, seconds);
}

int Wait(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const std::vector<std::string> names = args.OperandsFrom(1);
    if (queueArg.empty()) return UsageError(ctx, "wait: which queue?");
    if (names.empty()) return UsageError(ctx, "wait: which task?");
    std::vector<TaskHandle> handles;
    if (!ParseHandles(names, handles)) return kExitFailed;
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    std::string note;
    const std::string journalPath = QueueJournalFile(ctx, queue, note);
    // An empty path means the queue has no journal to follow, and note says why.
    if (journalPath.empty()) return Fail("cannot wait: " + note);

    WaitRequest request = InterruptibleWait(queue.directory, journalPath, handles);
    if (args.Has("--timeout")) ReadSeconds(args.Value("--timeout"), request.timeoutSeconds);
    request.follow = args.Has("--follow");
    request.quiet = args.Has("--quiet");
    std::string problem;
    const int code = WaitForTasks(request, problem);
    // Every code other than kWaitCannot is returned unchanged as the exit code.
    if (code == kWaitCannot) return Fail("cannot wait: " + problem);
    return code;
}
