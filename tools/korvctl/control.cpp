// control.cpp - korvctl hold, release and cancel: requests to the daemon, kept in the queue's own
// files (daemon/control.h), so that they outlive a stop of the daemon and every korvctl sees them.
//
// A hold is the file Q/.held. A cancel is the request file Q/.cancel/<task file name>, which the
// daemon serving the queue takes up within a second; with no daemon serving the queue, korvctl
// moves the task's file into .failed itself, through descriptors of the queue's directories.
// cancel takes any handle of a task (handleargs.h); a job identifier means each of its tasks.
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
#include "closers.h"
#include "movenoreplace.h"
#include "procgroup.h"
#include "ctlutil.h"
#include "fileparser.h"
#include "handleargs.h"
#include "queuelock.h"
#include "queuetree.h"

namespace {

// Whether a korvend holds the queue directory's lock.
bool DaemonServes(const std::string& directory) { return korven::QueueLockHolder(directory).held; }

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

// Q/.cancel, made when missing; -1 when it is not a directory only root or the daemon may write.
int OpenCancelDirectory(int rootFd) {
    if (mkdirat(rootFd, kCancelDirectory, 0755) != 0 && errno != EEXIST) return -1;
    int fd = openat(rootFd, kCancelDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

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

// The cancel of one task; false when it cannot be done.
bool CancelOne(const Context& ctx, const QueueConfig& queue, int rootFd, const std::string& name) {
    FileParser parser(name.c_str());
    std::unique_ptr<char[]> canonical(parser.m_bValid ? parser.CreateFileName() : nullptr);
    if (!canonical) {
        std::cerr << "korvctl: " << Printable(name) << " is not a task file name korvend would take\n";
        return false;
    }
    Located at = Locate(rootFd, name, canonical.get());
    if (!at.dir) {
        std::cerr << "korvctl: " << Printable(name) << " is not in " << Printable(queue.directory) << "\n";
        return false;
    }
    if (strcmp(at.dir, ".failed") == 0) {
        std::cout << Printable(at.file) << " is failed already\n";
        return true;
    }
    // The request goes in first: a daemon starting meanwhile takes it up rather than run the task.
    FdCloser cancelDir(OpenCancelDirectory(rootFd));
    if (cancelDir.fd < 0) {
        std::cerr << "korvctl: cannot use " << Printable(queue.directory) << "/" << kCancelDirectory << ": "
                  << strerror(errno) << "\n";
        return false;
    }
    const std::string request = at.file;
    FdCloser file(openat(cancelDir.fd, request.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) {
        std::cerr << "korvctl: cannot write the cancel request of " << Printable(request) << ": " << strerror(errno)
                  << "\n";
        return false;
    }
    if (!DaemonServes(queue.directory)) {
        FdCloser from(*at.dir ? openat(rootFd, at.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : dup(rootFd));
        FdCloser failed(openat(rootFd, ".failed", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (from.fd < 0 || failed.fd < 0 || korven::MoveNoReplaceAt(from.fd, at.file.c_str(), failed.fd, at.file.c_str()) != 0) {
            std::cerr << "korvctl: cannot move " << Printable(at.file) << " into .failed: " << strerror(errno) << "\n";
            unlinkat(cancelDir.fd, request.c_str(), 0);
            return false;
        }
        unlinkat(cancelDir.fd, request.c_str(), 0);
        std::cout << "cancelled " << Printable(at.file) << ": moved to .failed (no daemon serves the queue)\n";
        return true;
    }
    if (RequestTaken(cancelDir.fd, request, 3)) {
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

int SetHold(Context& ctx, const ScannedArgs& args, bool hold) {
    const std::string queueArg = args.Operand(0);
    if (queueArg.empty()) return UsageError(ctx, std::string(hold ? "hold" : "release") + ": which queue?");
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    FdCloser root(open(queue.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Fail("cannot open " + Printable(queue.directory) + ": " + strerror(errno));
    if (hold) {
        FdCloser file(openat(root.fd, kHoldFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.fd < 0) return Fail("cannot hold " + Printable(queue.directory) + ": " + strerror(errno));
        if (!QueueHeldByFile(queue.directory, geteuid()))
            return Fail(Printable(queue.directory) + "/" + kHoldFile + " is owned by another user; the daemon ignores it");
        std::cout << "queue " << Printable(queue.name) << " held: no task of it starts until it is released"
                  << DaemonNote(queue.directory) << "\n";
        return kExitOk;
    }
    if (unlinkat(root.fd, kHoldFile, 0) != 0 && errno != ENOENT)
        return Fail("cannot release " + Printable(queue.directory) + ": " + strerror(errno));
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
