// requests.cpp - the cancel, requeue and delete requests of producers and operators
// (controlfiles.h), taken by the main thread's control pass (CScheduler::ApplyControls).
//
// The one asking is the request file's owner as the kernel recorded it, and the rule is applied
// here, whatever korvctl decided: root, the daemon's user, the queue directory's owner and the
// members of the operator group may cancel, requeue and delete any task; a producer may cancel
// and requeue only tasks whose files they own, and delete none. A requeue moves a file from
// .failed into the queue root (never over a file, never while a task of the same name waits in
// .scheduled); a delete removes a file from the queue root or .failed. Both go through the
// descriptors of the queue's directories with plain names. Every request is removed once
// decided; a refused one is told in the operator log in one line, and korvctl tells a done
// request from a refused one by where the task's file is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "closers.h"
#include "controlfiles.h"
#include "fileparser.h"
#include "movenoreplace.h"
#include "operlog.h"
#include "queuefiles.h"
#include "runas.h"
#include "scheduler.h"
#include "statedir.h"
#include "writeall.h"

namespace {

bool RegularAt(int dirFd, const std::string& name, struct stat& st) {
    return dirFd >= 0 && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool PresentAt(int dirFd, const std::string& name) {
    struct stat st;
    return dirFd >= 0 && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool InOperatorGroup(uid_t user) {
    if (g_nOperatorGroup == static_cast<gid_t>(-1)) return false;
    RunAsUser who;
    if (FindUser(user, who) != UserLookup::Found) return false;
    return who.gid == g_nOperatorGroup ||
           std::find(who.groups.begin(), who.groups.end(), g_nOperatorGroup) != who.groups.end();
}

}  // namespace

bool CScheduler::MayActOnAnyTask(uid_t requester, const struct stat& queue) const {
    return requester == 0 || requester == m_daemonUser || requester == queue.st_uid || InOperatorGroup(requester);
}

void CScheduler::TakeRequest(const ProducerRequest& request) {
    RequestVerb verb = RequestVerb::Cancel;
    std::string task;
    FdCloser root(open(m_strPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat queue;
    if (!ParseRequestName(request.name, verb, task) || root.fd < 0 || fstat(root.fd, &queue) != 0) {
        RemoveRequest(m_strPath, request);
        return;
    }
    const bool any = MayActOnAnyTask(request.requester, queue);
    std::string why;
    switch (verb) {
        case RequestVerb::Cancel:
            if (!TakeCancel(task, request.requester, any, why)) return;   // tried again at the next pass
            break;
        case RequestVerb::Requeue:
        case RequestVerb::RequeueReset:
            why = TakeRequeue(root.fd, task, verb == RequestVerb::RequeueReset, request.requester, any);
            break;
        case RequestVerb::Delete:
            why = TakeDelete(root.fd, task, request.requester, any);
            break;
    }
    if (!why.empty()) {
        std::string what = RequestVerbText(verb);
        what[0] = static_cast<char>(what[0] - 'a' + 'A');
        errorLog("%s of %s of queue %s asked by user %u refused: %s", what.c_str(), task.c_str(), m_strPath,
                 static_cast<unsigned>(request.requester), why.c_str());
    }
    RemoveRequest(m_strPath, request);
}

// A cancel becomes a cancel request of the daemon's own (taken up by Cancel in the same pass)
// when the requester may cancel the task. False when it cannot be recorded now (told once).
bool CScheduler::TakeCancel(const std::string& task, uid_t requester, bool any, std::string& why) {
    uid_t owner = 0;
    FileParser parser(task.c_str());
    if (!parser.m_bValid || !TaskFileOwner(task, owner)) return true;   // nothing to cancel
    if (owner != requester && !any) {
        why = "its task file belongs to user " + std::to_string(owner);
        return true;
    }
    const std::string cancel = StatePath(m_strPath, kCancelDirectory) + "/" + task;
    int fd = open(cancel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    const std::string key = "request:" + cancel;
    if (fd < 0) {
        m_reporter.ReportOnce(key.c_str(), "Cancel request %s of queue %s cannot be recorded: %s", task.c_str(),
                              m_strPath, strerror(errno));
        return false;
    }
    m_reporter.Reported(key.c_str());
    // Who asked, for the line the task's output ends with.
    const std::string asker = kRequesterField + std::to_string(static_cast<unsigned>(requester)) + "\n";
    korven::WriteAll(fd, asker.data(), asker.size());
    close(fd);
    return true;
}

std::string CScheduler::TakeRequeue(int rootFd, const std::string& task, bool reset, uid_t requester, bool any) {
    FileParser parser(task.c_str());
    const int failed = m_bRealSubdir[DIR_FAILED] ? m_dirs.Fd(DIR_FAILED) : -1;
    struct stat st;
    if (!parser.m_bValid) return "it is not a task file name korvend would take";
    if (failed < 0) return ".failed cannot be used now";
    if (!RegularAt(failed, task, st)) return "it is not in .failed";
    if (st.st_uid != requester && !any)
        return "its task file belongs to user " + std::to_string(st.st_uid) +
               " (a producer may requeue only their own tasks)";
    if (reset) parser.m_nRetry = 0;
    const std::string canonical = FileNameOf(parser);
    if (canonical.empty()) return "its name cannot be composed again";
    const std::string target = reset ? canonical : task;
    // The scan would move the file onto .scheduled/<canonical name>, where a live task waits.
    if (PresentAt(m_dirs.Fd(DIR_SCHEDULED), canonical)) return "a task of the same name is scheduled";
    if (korven::MoveNoReplaceAt(failed, task.c_str(), rootFd, target.c_str()) != 0)
        return errno == EEXIST ? target + " is already in the queue root" : std::string(strerror(errno));
    errorLog("Task %s of queue %s requeued as %s at the request of user %u", task.c_str(), m_strPath,
             target.c_str(), static_cast<unsigned>(requester));
    return "";
}

std::string CScheduler::TakeDelete(int rootFd, const std::string& task, uid_t requester, bool any) {
    if (!any) return "only root, the daemon's user and the operator group may delete tasks";
    if (task.empty() || task[0] == '.') return "it is not a task's file";
    const int failed = m_bRealSubdir[DIR_FAILED] ? m_dirs.Fd(DIR_FAILED) : -1;
    struct stat st;
    const bool inRoot = RegularAt(rootFd, task, st), inFailed = RegularAt(failed, task, st);
    if (inRoot && inFailed) return "it is both in the queue root and in .failed";
    if (!inRoot && !inFailed)
        return PresentAt(m_dirs.Fd(DIR_SCHEDULED), task) || PresentAt(m_dirs.Fd(DIR_RETRY), task)
                   ? "it waits or runs (cancel it first)"
                   : "it is neither in the queue root nor in .failed";
    if (unlinkat(inRoot ? rootFd : failed, task.c_str(), 0) != 0) return strerror(errno);
    errorLog("Task %s of queue %s deleted from %s at the request of user %u", task.c_str(), m_strPath,
             inRoot ? "the queue root" : ".failed", static_cast<unsigned>(requester));
    return "";
}
