// control.cpp - korvctl hold, release, cancel and retry-now: requests to the daemon, kept in the daemon's own
// directory of the queue (format/controlfiles.h), so that they outlive a stop of the daemon and
// every korvctl sees them.
//
// Who may do what: root, the daemon's user (the queue directory's owner) and the members of
// OPERATOR_GROUP hold, release and cancel anything; they write the daemon's directory directly.
// A producer may cancel only tasks whose files they own, through a request file the daemon
// checks by its owner; holding a queue is refused to them. A request counts as done only when
// the daemon serving the queue has taken it (the hold's acknowledgement, the request file gone);
// otherwise korvctl says why it is not yet taken and exits non-zero. With no daemon serving the
// queue, a privileged cancel moves the task's file into .failed itself, through descriptors of
// the queue's directories, and a hold is kept for the daemon's next start.
// cancel takes any handle of a task (handleargs.h); a job identifier means each of its tasks.
// retry-now asks the daemon to make tasks waiting in .retry due at once (Q/.korvend/retrynow/
// <name>); only those who may cancel any task may ask. With no daemon serving the queue the
// request waits for the next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "commands.h"
#include "configreader.h"
#include "controlfiles.h"
#include "daemonrequest.h"
#include "closers.h"
#include "movenoreplace.h"
#include "ctlutil.h"
#include "fileparser.h"
#include "handleargs.h"
#include "queuelock.h"
#include "queuetree.h"

namespace {

std::string DaemonNote(const std::string& directory) {
    return DaemonServes(directory) ? " (the daemon takes it up within a second)" : "";
}

struct Located {
    const char* dir = nullptr;   // "", ".scheduled", ".retry" or ".failed"; null: nowhere
    std::string file;            // the entry's name there
};

bool PresentAt(int dirFd, const std::string& name) {
    struct stat st;
    return dirFd >= 0 && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Where a task file is: the name as given first, then (in .scheduled) its canonical name, which
// the daemon gives a file it takes from the root.
Located Locate(int rootFd, const std::string& name, const std::string& canonical) {
    static const char* const kDirs[] = {"", ".scheduled", ".retry", ".failed"};
    for (const char* dir : kDirs) {
        FdCloser fd(*dir ? openat(rootFd, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : dup(rootFd));
        if (PresentAt(fd.fd, name)) return {dir, name};
        if (canonical != name && PresentAt(fd.fd, canonical)) return {dir, canonical};
    }
    return {};
}

constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int KillGraceSeconds(const Context& ctx) {
    ConfigValues config;
    ReadConfig(ctx.configPath.c_str(), ctx.home, config);
    return config.killGraceSec >= 0 ? config.killGraceSec : korven::kDefaultKillGraceSec;
}

// Waits until the request is taken up or `seconds` have passed; true when taken up.
bool RequestTaken(int cancelFd, const std::string& request, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!PresentAt(cancelFd, request)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !PresentAt(cancelFd, request);
}

// Whether the task's file is still where tasks wait or run, after the daemon took a request.
bool StillWaiting(int rootFd, const std::string& file, const std::string& canonical) {
    Located now = Locate(rootFd, file, canonical);
    return now.dir && strcmp(now.dir, ".failed") != 0;
}

// The owner of the task's file where it is.
bool OwnerOf(int rootFd, const Located& at, uid_t& owner) {
    FdCloser dir(*at.dir ? openat(rootFd, at.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : dup(rootFd));
    struct stat st;
    if (dir.fd < 0 || fstatat(dir.fd, at.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    owner = st.st_uid;
    return true;
}

// The cancel of one task; false when it cannot be done.
bool CancelOne(const Context& ctx, const QueueConfig& queue, int rootFd, const std::string& name) {
    FileParser parser(name.c_str());
    const std::string canonical = parser.m_bValid ? FileNameOf(parser) : std::string();
    if (canonical.empty()) {
        std::cerr << "korvctl: " << Printable(name) << " is not a task file name korvend would take\n";
        return false;
    }
    Located at = Locate(rootFd, name, canonical);
    if (!at.dir) {
        std::cerr << "korvctl: " << Printable(name) << " is not in " << Printable(queue.directory) << "\n";
        return false;
    }
    if (strcmp(at.dir, ".failed") == 0) {
        std::cout << Printable(at.file) << " is failed already\n";
        return true;
    }
    const bool privileged = Privileged(ctx, rootFd);
    uid_t owner = 0;
    if (!privileged && (!OwnerOf(rootFd, at, owner) || owner != geteuid())) {
        std::cerr << "korvctl: " << Printable(at.file) << " is not your task: a producer may cancel only their own "
                     "tasks (root, the daemon's user and the operator group may cancel any)\n";
        return false;
    }
    std::string why;
    FdCloser state(OpenStateDirectory(ctx, rootFd, why));
    FdCloser cancelDir(state.fd >= 0 ? openat(state.fd, kCancelDirectory, O_RDONLY | O_DIRECTORY | kNoFollow) : -1);
    const std::string request = at.file;
    const bool served = DaemonServes(queue.directory);
    if (!privileged) {
        if (!AskDaemon(ctx, queue, rootFd, false, request, "cancel of " + Printable(request))) return false;
    } else if (cancelDir.fd >= 0) {
        // The request goes in first: a daemon starting meanwhile takes it up rather than run the task.
        if (!PlaceFile(cancelDir.fd, request, 0644)) {
            std::cerr << "korvctl: cannot write the cancel request of " << Printable(request) << ": " << strerror(errno)
                      << "\n";
            return false;
        }
    } else if (served) {
        std::cerr << "korvctl: cannot use " << Printable(StatePath(queue.directory, kCancelDirectory)) << ": "
                  << (state.fd < 0 ? why : strerror(errno)) << "\n";
        return false;
    }
    if (privileged && !served) {
        FdCloser from(*at.dir ? openat(rootFd, at.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : dup(rootFd));
        FdCloser failed(openat(rootFd, ".failed", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (from.fd < 0 || failed.fd < 0 || korven::MoveNoReplaceAt(from.fd, at.file.c_str(), failed.fd, at.file.c_str()) != 0) {
            std::cerr << "korvctl: cannot move " << Printable(at.file) << " into .failed: " << strerror(errno) << "\n";
            if (cancelDir.fd >= 0) unlinkat(cancelDir.fd, request.c_str(), 0);
            return false;
        }
        if (cancelDir.fd >= 0) unlinkat(cancelDir.fd, request.c_str(), 0);
        std::cout << "cancelled " << Printable(at.file) << ": moved to .failed (no daemon serves the queue)\n";
        return true;
    }
    if (cancelDir.fd < 0) {
        std::cerr << "korvctl: cancel of " << Printable(request) << " not yet taken by the daemon: "
                  << Printable(StatePath(queue.directory, kCancelDirectory)) << " cannot be read\n";
        return false;
    }
    if (RequestTaken(cancelDir.fd, request, 3)) {
        if (StillWaiting(rootFd, at.file, canonical)) {
            std::cerr << "korvctl: cancel of " << Printable(at.file)
                      << " not taken by the daemon: it refused the request (its operator log says why)\n";
            return false;
        }
        std::cout << "cancelled " << Printable(at.file) << ": moved to .failed\n";
        return true;
    }
    // Still there: the task runs (or the daemon is stopping and takes it up at its next start).
    if (parser.m_eType == TASK_SO || parser.m_eType == TASK_CLASS) {
        std::cout << "cancel of " << Printable(at.file)
                  << " recorded: the task is running and cannot be interrupted; it takes effect when the task "
                     "returns (its file then goes to .failed)\n";
        return true;
    }
    const int grace = KillGraceSeconds(ctx);
    if (RequestTaken(cancelDir.fd, request, grace + 3)) {
        std::cout << "cancelled " << Printable(at.file) << ": its process group was stopped, file moved to .failed\n";
        return true;
    }
    std::cout << "cancel of " << Printable(at.file) << " recorded; the daemon takes it up as soon as it can\n";
    return true;
}

// The directory of retry-now requests in the daemon's directory, made here when the daemon has
// not made it; -1 with errno set when it cannot be had.
int OpenRetryNowDirectory(int rootFd, int stateFd) {
    int fd = openat(stateFd, kRetryNowDirectory, O_RDONLY | O_DIRECTORY | kNoFollow);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (mkdirat(stateFd, kRetryNowDirectory, 0755) != 0 && errno != EEXIST) return -1;
    fd = openat(stateFd, kRetryNowDirectory, O_RDONLY | O_DIRECTORY | kNoFollow);
    struct stat queue;
    if (fd >= 0 && geteuid() == 0 && fstat(rootFd, &queue) == 0 && fchown(fd, queue.st_uid, static_cast<gid_t>(-1)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One task waiting in .retry made due at once; false when it cannot be.
bool RetryOneNow(const QueueConfig& queue, int rootFd, int requestFd, const std::string& name) {
    FdCloser retry(openat(rootFd, ".retry", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!PresentAt(retry.fd, name)) {
        std::cerr << "korvctl: " << Printable(name) << " is not waiting in " << Printable(queue.directory + "/.retry")
                  << "\n";
        return false;
    }
    if (!PlaceFile(requestFd, name, 0644)) {
        std::cerr << "korvctl: cannot write the retry-now request of " << Printable(name) << ": " << strerror(errno)
                  << "\n";
        return false;
    }
    if (!DaemonServes(queue.directory)) {
        std::cout << "retry-now of " << Printable(name)
                  << " recorded: no daemon serves the queue; it is taken at the daemon's next start\n";
        return true;
    }
    if (!RequestTaken(requestFd, name, kTakeSeconds)) {
        std::cerr << "korvctl: retry-now of " << Printable(name) << " not yet taken by the daemon: it did not answer within "
                  << kTakeSeconds << " s (the request stays)\n";
        return false;
    }
    if (PresentAt(retry.fd, name)) {
        std::cerr << "korvctl: retry-now of " << Printable(name)
                  << " not done: its file is still in .retry (its operator log says why); it returns at its due time\n";
        return false;
    }
    std::cout << "due now: " << Printable(name) << " (back in .scheduled, its retry number kept)\n";
    return true;
}

int SetHold(Context& ctx, const ScannedArgs& args, bool hold) {
    const std::string queueArg = args.Operand(0);
    const char* verb = hold ? "hold" : "release";
    if (queueArg.empty()) return UsageError(ctx, std::string(verb) + ": which queue?");
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    FdCloser root(open(queue.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Fail("cannot open " + Printable(queue.directory) + ": " + strerror(errno));
    if (!Privileged(ctx, root.fd))
        return Fail(std::string("only root, the daemon's user and the operator group may ") + verb + " queue " +
                    Printable(queue.name));
    std::string why;
    FdCloser state(OpenStateDirectory(ctx, root.fd, why));
    if (state.fd < 0 && (hold || why != "the daemon has not made it yet"))
        return Fail(std::string("cannot ") + verb + " " + Printable(queue.directory) + ": " +
                    Printable(korven::StateDirectoryPath(queue.directory)) + ": " + why);
    if (hold && !PlaceFile(state.fd, kHoldFile, 0644))
        return Fail("cannot hold " + Printable(queue.directory) + ": " + strerror(errno));
    if (!hold && state.fd >= 0 && unlinkat(state.fd, kHoldFile, 0) != 0 && errno != ENOENT)
        return Fail("cannot release " + Printable(queue.directory) + ": " + strerror(errno));
    const bool served = DaemonServes(queue.directory);
    // The daemon acknowledges a hold (and a release) within a second; with none serving the
    // queue, the next one to start takes it before its first scan.
    if (served && !WaitUntil([&] { return HoldTaken(queue.directory) == hold; }, kTakeSeconds))
        return Fail(std::string(verb) + " of queue " + Printable(queue.name) +
                    " not yet taken by the daemon: it did not answer within " + std::to_string(kTakeSeconds) + " s");
    if (hold)
        std::cout << "queue " << Printable(queue.name) << " held: no task of it starts until it is released"
                  << DaemonNote(queue.directory) << "\n";
    else
        std::cout << "queue " << Printable(queue.name) << " released" << DaemonNote(queue.directory) << "\n";
    return kExitOk;
}

}  // namespace

int Hold(Context& ctx, const ScannedArgs& args) { return SetHold(ctx, args, true); }
int Release(Context& ctx, const ScannedArgs& args) { return SetHold(ctx, args, false); }

int Cancel(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const std::vector<std::string> names = args.OperandsFrom(1);
    if (queueArg.empty()) return UsageError(ctx, "cancel: which queue?");
    if (names.empty()) return UsageError(ctx, "cancel: which task?");
    std::vector<TaskHandle> handles;
    if (!ParseHandles(names, handles)) return kExitFailed;
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    FdCloser root(open(queue.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Fail("cannot open " + Printable(queue.directory) + ": " + strerror(errno));
    ResolvedHandles resolved =
        ResolveHandles(ScanQueue(queue.directory), handles,
                       {TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry, TaskState::Failed},
                       queue.directory);
    if (!resolved.ok) return Fail("nothing cancelled");
    int code;
    bool mustAsk;
    if (!SeveralAllowed(resolved, args.Has("--yes"), "cancel", code, mustAsk)) return code;
    if (mustAsk) {
        for (const std::string& name : resolved.names) std::cerr << "  " << Printable(name) << "\n";
        if (!Confirm("Cancel " + std::to_string(resolved.names.size()) + " task(s) of " + Printable(queue.directory) +
                     "?"))
            return Fail("not confirmed; nothing cancelled");
    }
    bool ok = true;
    for (const std::string& name : resolved.names) ok = CancelOne(ctx, queue, root.fd, name) && ok;
    return ok ? kExitOk : kExitFailed;
}

int RetryNow(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const std::vector<std::string> names = args.OperandsFrom(1);
    const bool all = args.Has("--all");
    if (queueArg.empty()) return UsageError(ctx, "retry-now: which queue?");
    if (names.empty() && !all) return UsageError(ctx, "retry-now: which task? (or --all)");
    if (!names.empty() && all) return UsageError(ctx, "retry-now: give tasks or --all, not both");
    std::vector<TaskHandle> handles;
    if (!ParseHandles(names, handles)) return kExitFailed;
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    FdCloser root(open(queue.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Fail("cannot open " + Printable(queue.directory) + ": " + strerror(errno));
    if (!Privileged(ctx, root.fd))
        return Fail("only root, the daemon's user and the operator group may make retries due at once in queue " +
                    Printable(queue.name));
    const QueueScan scan = ScanQueue(queue.directory);
    std::vector<std::string> files;
    if (all) {
        for (const TaskEntry& entry : scan.tasks)
            if (entry.state == TaskState::Retry) files.push_back(entry.file);
        if (files.empty()) {
            std::cout << "no task waits in " << Printable(queue.directory + "/.retry") << "\n";
            return kExitOk;
        }
    } else {
        ResolvedHandles resolved = ResolveHandles(scan, handles, {TaskState::Retry}, queue.directory);
        if (!resolved.ok) return Fail("nothing made due");
        int code;
        bool mustAsk;
        if (!SeveralAllowed(resolved, args.Has("--yes"), "retry-now", code, mustAsk)) return code;
        if (mustAsk) {
            for (const std::string& name : resolved.names) std::cerr << "  " << Printable(name) << "\n";
            if (!Confirm("Make " + std::to_string(resolved.names.size()) + " retry(s) of " +
                         Printable(queue.directory) + " due now?"))
                return Fail("not confirmed; nothing made due");
        }
        files = resolved.names;
    }
    std::string why;
    FdCloser state(OpenStateDirectory(ctx, root.fd, why));
    if (state.fd < 0) return Fail("cannot ask for retries at once: " + Printable(korven::StateDirectoryPath(queue.directory)) + ": " + why);
    FdCloser requests(OpenRetryNowDirectory(root.fd, state.fd));
    if (requests.fd < 0)
        return Fail("cannot use " + Printable(StatePath(queue.directory, kRetryNowDirectory)) + ": " + strerror(errno));
    bool ok = true;
    for (const std::string& name : files) ok = RetryOneNow(queue, root.fd, requests.fd, name) && ok;
    return ok ? kExitOk : kExitFailed;
}
