// repair.cpp - korvctl requeue, purge and delete: the only commands that change a queue.
//
// requeue renames files from .failed into the queue root (one rename each, never over an existing
// file), purge removes files from .failed, delete removes named files from the queue root or
// .failed. .scheduled and .retry (the running daemon's) are never touched, and every change goes
// through descriptors of the queue's own directories with plain names, so no name can lead
// outside the tree. Every name is checked before the first change: bad input changes nothing.
//
// Who may do what: root and the daemon's user (the queue directory's owner) change the files
// themselves. The operator group's members may requeue, purge and delete any task, and a
// producer may requeue only tasks whose files they own; they ask the daemon, which decides by the
// request file's owner (daemonrequest.h), and korvctl says "requeued" or "deleted" only once the
// daemon has taken the request and the file has moved. A producer's delete or purge is refused.
// requeue and delete take any handle of a task (handleargs.h): a job identifier means each of
// its tasks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>

#include "commands.h"
#include "controlfiles.h"
#include "ctlutil.h"
#include "daemonrequest.h"
#include "fileparser.h"
#include "handleargs.h"
#include "queuetree.h"

namespace {

// A number with an optional unit s, m, h, d or w; false for anything else.
bool ParseAge(const std::string& text, long long& seconds) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end;
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return false;
    long long unit = 1;
    std::string suffix = end;
    if (suffix == "" || suffix == "s") unit = 1;
    else if (suffix == "m") unit = 60;
    else if (suffix == "h") unit = 3600;
    else if (suffix == "d") unit = 86400;
    else if (suffix == "w") unit = 7 * 86400;
    else return false;
    if (value > 100LL * 365 * 86400 / unit) return false;
    seconds = value * unit;
    return true;
}

struct QueueFds {
    int root = -1, scheduled = -1, failed = -1;
    ~QueueFds() {
        for (int fd : {root, scheduled, failed})
            if (fd >= 0) close(fd);
    }
};

// The queue named on the command line, and descriptors of its directories.
int OpenQueue(Context& ctx, const std::string& arg, QueueConfig& queue, QueueFds& fds) {
    if (int rc = ResolveQueue(ctx, arg, queue)) return rc;
    fds.root = open(queue.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds.root < 0) return Fail("cannot open " + Printable(queue.directory) + ": " + strerror(errno));
    fds.failed = openat(fds.root, ".failed", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fds.failed < 0)
        return Fail("cannot open " + Printable(queue.directory) + "/.failed: " + strerror(errno));
    fds.scheduled = openat(fds.root, ".scheduled", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return kExitOk;
}

bool ExistsAt(int dirFd, const std::string& name) {
    struct stat st;
    return dirFd >= 0 && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// An entry as it was at one moment: any rename or change of it changes its ctime.
struct Seen {
    bool present = false;
    struct stat st {};
};

Seen Look(int dirFd, const std::string& name) {
    Seen seen;
    seen.present = fstatat(dirFd, name.c_str(), &seen.st, AT_SYMLINK_NOFOLLOW) == 0;
    return seen;
}

bool Untouched(const Seen& before, const Seen& after) {
    return before.present && after.present && before.st.st_ino == after.st.st_ino &&
           before.st.st_ctim.tv_sec == after.st.st_ctim.tv_sec && before.st.st_ctim.tv_nsec == after.st.st_ctim.tv_nsec;
}

// A change the caller may not make to the files itself, asked of the daemon: `request` acts on
// `name` in the directory open as `dirFd`. True once the daemon has taken it and the file is
// gone from there; false, told in one line about `what`, otherwise.
bool ThroughDaemon(const Context& ctx, const QueueConfig& queue, int rootFd, bool privileged,
                   const std::string& request, const std::string& what, int dirFd, const std::string& name) {
    const Seen before = Look(dirFd, name);
    if (!AskDaemon(ctx, queue, rootFd, privileged, request, what)) return false;
    if (Untouched(before, Look(dirFd, name))) {
        std::cerr << "korvctl: " << what << " refused by the daemon (its operator log says why)\n";
        return false;
    }
    return true;
}

// Whether the caller may act on the task file `name` in the directory open as `dirFd`; told in
// one line when not.
bool MayRequeue(bool privileged, int dirFd, const std::string& name) {
    struct stat st;
    if (privileged || (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == geteuid()))
        return true;
    std::cerr << "korvctl: " << Printable(name) << " is not your task: a producer may requeue only their own tasks "
                 "(root, the daemon's user and the operator group may requeue any)\n";
    return false;
}

std::string OnlyOperators(const char* verb, const QueueConfig& queue) {
    return std::string("only root, the daemon's user and the operator group may ") + verb + " tasks of queue " +
           Printable(queue.name) + " (a producer may cancel and requeue their own)";
}
}  // namespace

int Requeue(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const bool all = args.Has("--all"), yes = args.Has("--yes"), resetRetry = args.Has("--reset-retry");
    std::vector<std::string> names = args.OperandsFrom(1);
    if (queueArg.empty()) return UsageError(ctx, "requeue: which queue?");
    if (all == !names.empty()) return UsageError(ctx, "requeue: give the file names of failed tasks, or --all");

    // Names are judged before the queue is even looked up: a bad name changes nothing anywhere.
    std::vector<TaskHandle> handles;
    if (!ParseHandles(names, handles)) return kExitFailed;
    bool bad = false;

    QueueConfig queue;
    QueueFds fds;
    if (int rc = OpenQueue(ctx, queueArg, queue, fds)) return rc;
    const bool direct = ActsDirectly(fds.root), privileged = direct || Privileged(ctx, fds.root);

    if (!all) {
        ResolvedHandles resolved = ResolveHandles(ScanQueue(queue.directory), handles, {TaskState::Failed},
                                                  queue.directory);
        if (!resolved.ok) return Fail("nothing requeued");
        int code;
        bool mustAsk;   // requeue asks anyway unless given --yes
        if (!SeveralAllowed(resolved, yes, "requeue", code, mustAsk)) return code;
        names = resolved.names;
    }
    if (all) {
        QueueScan scan = ScanQueue(queue.directory);
        // A producer's --all means their own failed tasks.
        struct stat st;
        for (const TaskEntry& task : scan.tasks)
            if (task.state == TaskState::Failed &&
                (privileged || (fstatat(fds.failed, task.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                st.st_uid == geteuid())))
                names.push_back(task.file);
        if (names.empty()) {
            std::cout << "no failed tasks " << (privileged ? "" : "of yours ") << "in " << Printable(queue.directory)
                      << "\n";
            return kExitOk;
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    struct Move {
        std::string from, to;
    };
    std::vector<Move> moves;
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(fds.failed, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            std::cerr << "korvctl: " << Printable(name) << " is not in " << Printable(queue.directory) << "/.failed\n";
            bad = true;
            continue;
        }
        FileParser parser(name.c_str());
        if (!S_ISREG(st.st_mode) || !parser.m_bValid) {
            std::cerr << "korvctl: " << Printable(name) << " in .failed is not a task file korvend would take\n";
            bad = true;
            continue;
        }
        if (resetRetry) parser.m_nRetry = 0;
        const std::string canonical = FileNameOf(parser);
        if (canonical.empty()) {
            std::cerr << "korvctl: " << Printable(name) << ": its name cannot be composed again\n";
            bad = true;
            continue;
        }
        std::string target = resetRetry ? canonical : name;
        // The daemon would move the file onto .scheduled/<canonical name>, replacing a live task.
        if (ExistsAt(fds.scheduled, canonical)) {
            std::cerr << "korvctl: " << Printable(name) << ": a task of the same name is scheduled\n";
            bad = true;
            continue;
        }
        if (ExistsAt(fds.root, target)) {
            std::cerr << "korvctl: " << Printable(name) << ": " << Printable(target) << " is already in the queue root\n";
            bad = true;
            continue;
        }
        if (!MayRequeue(privileged, fds.failed, name)) {
            bad = true;
            continue;
        }
        moves.push_back({name, target});
    }
    if (bad) return Fail("nothing requeued");

    if (!yes) {
        for (const Move& m : moves)
            std::cerr << "  " << Printable(m.from) << (m.to != m.from ? " as " + Printable(m.to) : "") << "\n";
        if (!Confirm("Requeue " + std::to_string(moves.size()) + " failed task(s) into " +
                     Printable(queue.directory) + "?"))
            return Fail("not confirmed; nothing requeued");
    }
    int rc = kExitOk;
    for (const Move& m : moves) {
        if (!direct) {
            const RequestVerb verb = resetRetry ? RequestVerb::RequeueReset : RequestVerb::Requeue;
            if (ThroughDaemon(ctx, queue, fds.root, privileged, RequestName(verb, m.from),
                              "requeue of " + Printable(m.from), fds.failed, m.from))
                std::cout << "requeued " << Printable(m.to) << "\n";
            else
                rc = kExitFailed;
            continue;
        }
        if (korven::MoveNoReplaceAt(fds.failed, m.from.c_str(), fds.root, m.to.c_str()) != 0) {
            std::cerr << "korvctl: cannot requeue " << Printable(m.from) << ": " << strerror(errno) << "\n";
            rc = kExitFailed;
            continue;
        }
        std::cout << "requeued " << Printable(m.to) << "\n";
    }
    return rc;
}

int Purge(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const std::string ageText = args.Value("--older-than");
    const bool yes = args.Has("--yes"), haveAge = args.Has("--older-than");
    if (queueArg.empty()) return UsageError(ctx, "purge: which queue?");
    if (!haveAge) return UsageError(ctx, "purge: give --older-than <age>");
    long long age;
    if (!ParseAge(ageText, age)) return UsageError(ctx, "purge: bad age " + Printable(ageText));

    QueueConfig queue;
    QueueFds fds;
    if (int rc = OpenQueue(ctx, queueArg, queue, fds)) return rc;
    const bool direct = ActsDirectly(fds.root);
    if (!direct && !Privileged(ctx, fds.root)) return Fail(OnlyOperators("purge", queue));
    time_t now = time(nullptr);
    QueueScan scan = ScanQueue(queue.directory);
    std::vector<std::string> victims;
    for (const TaskEntry& task : scan.tasks)
        // The daemon stamps a file with the time it failed; the name's stamp may lie in the future.
        if (task.state == TaskState::Failed && now - task.modified >= age) victims.push_back(task.file);
    std::sort(victims.begin(), victims.end());
    if (victims.empty()) {
        std::cout << "no failed tasks of " << Duration(age) << " or older in " << Printable(queue.directory) << "\n";
        return kExitOk;
    }
    if (!yes) {
        for (const std::string& v : victims) std::cerr << "  " << Printable(v) << "\n";
        if (!Confirm("Remove " + std::to_string(victims.size()) + " failed task(s) from " +
                     Printable(queue.directory) + "/.failed?"))
            return Fail("not confirmed; nothing removed");
    }
    int rc = kExitOk;
    for (const std::string& v : victims) {
        if (!direct) {
            if (ThroughDaemon(ctx, queue, fds.root, true, RequestName(RequestVerb::Delete, v),
                              "delete of " + Printable(v), fds.failed, v))
                std::cout << "removed " << Printable(v) << "\n";
            else
                rc = kExitFailed;
            continue;
        }
        if (unlinkat(fds.failed, v.c_str(), 0) != 0 && errno != ENOENT) {
            std::cerr << "korvctl: cannot remove " << Printable(v) << ": " << strerror(errno) << "\n";
            rc = kExitFailed;
            continue;
        }
        std::cout << "removed " << Printable(v) << "\n";
    }
    return rc;
}


int Delete(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const bool yes = args.Has("--yes");
    std::vector<std::string> names = args.OperandsFrom(1);
    if (queueArg.empty()) return UsageError(ctx, "delete: which queue?");
    if (names.empty()) return UsageError(ctx, "delete: give the file names of the tasks to delete");
    std::vector<TaskHandle> handles;
    if (!ParseHandles(names, handles)) return kExitFailed;
    bool bad = false;

    QueueConfig queue;
    QueueFds fds;
    if (int rc = OpenQueue(ctx, queueArg, queue, fds)) return rc;
    const bool direct = ActsDirectly(fds.root);
    if (!direct && !Privileged(ctx, fds.root)) return Fail(OnlyOperators("delete", queue));
    // Every state: a name the daemon owns is then refused below, by where it is.
    ResolvedHandles resolved = ResolveHandles(
        ScanQueue(queue.directory), handles,
        {TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry, TaskState::Failed},
        queue.directory);
    if (!resolved.ok) return Fail("nothing deleted");
    int code;
    bool mustAsk;   // delete asks anyway unless given --yes
    if (!SeveralAllowed(resolved, yes, "delete", code, mustAsk)) return code;
    names = resolved.names;
    int retryFd = openat(fds.root, ".retry", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FdCloser retryOwner(retryFd);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    struct Victim {
        int dirFd;
        std::string name, where;
    };
    std::vector<Victim> victims;
    for (const std::string& name : names) {
        struct stat st;
        bool inRoot = fstatat(fds.root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        bool inFailed = fstatat(fds.failed, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        if (inRoot && inFailed) {
            std::cerr << "korvctl: " << Printable(name) << " is both in the queue root and in .failed; "
                      << "delete one by hand\n";
            bad = true;
        } else if (inRoot || inFailed) {
            victims.push_back({inRoot ? fds.root : fds.failed, name, inRoot ? "queue root" : ".failed"});
        } else if (ExistsAt(fds.scheduled, name) || ExistsAt(retryFd, name)) {
            std::cerr << "korvctl: " << Printable(name) << " is in " << (ExistsAt(fds.scheduled, name) ? ".scheduled" : ".retry")
                      << ", which the running daemon owns; it is not deleted\n";
            bad = true;
        } else {
            std::cerr << "korvctl: " << Printable(name) << " is neither in the queue root nor in .failed of "
                      << Printable(queue.directory) << "\n";
            bad = true;
        }
    }
    if (bad) return Fail("nothing deleted");
    if (!yes) {
        for (const Victim& v : victims) std::cerr << "  " << Printable(v.name) << " (" << v.where << ")\n";
        if (!Confirm("Delete " + std::to_string(victims.size()) + " task(s) from " + Printable(queue.directory) + "?"))
            return Fail("not confirmed; nothing deleted");
    }
    int rc = kExitOk;
    for (const Victim& v : victims) {
        if (!direct) {
            if (ThroughDaemon(ctx, queue, fds.root, true, RequestName(RequestVerb::Delete, v.name),
                              "delete of " + Printable(v.name), v.dirFd, v.name))
                std::cout << "deleted " << Printable(v.name) << " (" << v.where << ")\n";
            else
                rc = kExitFailed;
            continue;
        }
        if (unlinkat(v.dirFd, v.name.c_str(), 0) != 0) {
            std::cerr << "korvctl: cannot delete " << Printable(v.name) << ": " << strerror(errno) << "\n";
            rc = kExitFailed;
            continue;
        }
        std::cout << "deleted " << Printable(v.name) << " (" << v.where << ")\n";
    }
    return rc;
}
