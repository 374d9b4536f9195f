// controlfiles.cpp - reading a queue's hold file and cancel requests (controlfiles.h).
//
// Every entry is looked at without following a link, and read (when at all) only after it is
// known to be a regular file: nothing planted here can hang the daemon or korvctl.
#include "controlfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "closers.h"
#include "queuelock.h"
#include "owntrust.h"

namespace {

// A directory whose entries count: of root or `daemonUser`, writable by no one else but the
// operator group.
bool TrustedDirectory(const struct stat& st, uid_t daemonUser, gid_t operators) {
    // Only StateTrust::Trusted counts: every other answer of TrustOfOwnState makes the directory's
    // entries count for nothing.
    return TrustOfOwnState(st, true, daemonUser, operators) == StateTrust::Trusted;
}

// AT_SYMLINK_NOFOLLOW stats the entry itself, so a link fails the test even when it points at a
// regular file, and nothing is opened to find out.
bool IsRegularAt(int dirFd, const char* name, struct stat& st) {
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Regular files of the directory `path`, with their status.
template <typename Take>
void EachRegularFile(const std::string& path, Take take) {
    // O_DIRECTORY and O_NOFOLLOW make a link or a non-directory at `path` fail the open, so no
    // entries are taken; O_NONBLOCK keeps the open from waiting.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<DIR, DirCloser> stream(fdopendir(fd));
    // Until fdopendir succeeds the descriptor is still ours and must be closed here; once it
    // succeeds, the stream owns it.
    if (!stream) {
        close(fd);
        return;
    }
    struct stat st;
    // Names beginning with '.' are skipped, including "." and "..". `name` points into readdir's
    // buffer and is valid only until the next readdir, so each `take` copies what it keeps.
    while (struct dirent* entry = readdir(stream.get()))
        if (entry->d_name[0] != '.' && IsRegularAt(fd, entry->d_name, st)) take(entry->d_name, st);
}

}  // namespace

std::string StatePath(const std::string& queue, const std::string& name) {
    return korven::StateDirectoryPath(queue) + "/" + name;
}

bool QueueHeldByFile(const std::string& queue, uid_t daemonUser) {
    struct stat st;
    const std::string state = korven::StateDirectoryPath(queue);
    // Only root, the daemon's user and operators can write the directory: any file there counts.
    if (lstat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !IsRootOrDaemonUser(st.st_uid, daemonUser) ||
        (st.st_mode & S_IWOTH))
        return false;
    // The hold counts only while "held" is itself a regular file; a link named "held" does not
    // hold the queue.
    return lstat(StatePath(queue, kHoldFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HoldTaken(const std::string& queue) {
    struct stat st;
    // Unlike QueueHeldByFile, this does not check who owns or may write the state directory.
    return lstat(StatePath(queue, kHoldTakenFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> OperatorRequests(const std::string& queue, const char* directoryName, uid_t daemonUser,
                                          gid_t operators) {
    std::vector<std::string> names;
    const std::string directory = StatePath(queue, directoryName);
    struct stat st;
    // A missing or untrusted directory gives an empty list, the same as a directory with no
    // requests.
    if (lstat(directory.c_str(), &st) != 0 || !TrustedDirectory(st, daemonUser, operators)) return names;
    EachRegularFile(directory, [&](const char* name, const struct stat&) { names.push_back(name); });
    return names;
}

void RemoveOperatorRequest(const std::string& queue, const char* directory, const std::string& name) {
    // The result of unlink is ignored, so removing a request that is already gone is no error.
    unlink((StatePath(queue, directory) + "/" + name).c_str());
}

std::vector<std::string> CancelRequests(const std::string& queue, uid_t daemonUser, gid_t operators) {
    return OperatorRequests(queue, kCancelDirectory, daemonUser, operators);
}

void RemoveCancelRequest(const std::string& queue, const std::string& name) {
    RemoveOperatorRequest(queue, kCancelDirectory, name);
}

std::vector<ProducerRequest> ProducerRequests(const std::string& queue) {
    std::vector<ProducerRequest> requests;
    // No trust check on this directory: what counts is each file's owner, recorded as the
    // requester. For example, a file owned by uid 1001 yields requester 1001.
    EachRegularFile(StatePath(queue, kRequestDirectory),
                    [&](const char* name, const struct stat& st) { requests.push_back({name, st.st_uid}); });
    return requests;
}

void RemoveProducerRequest(const std::string& queue, const std::string& name) {
    unlink((StatePath(queue, kRequestDirectory) + "/" + name).c_str());
}

std::vector<ProducerRequest> OperatorRequests(const std::string& queue, uid_t daemonUser, gid_t operators) {
    std::vector<ProducerRequest> requests;
    const std::string directory = StatePath(queue, kOperatorRequestDirectory);
    struct stat st;
    if (lstat(directory.c_str(), &st) != 0 || !TrustedDirectory(st, daemonUser, operators)) return requests;
    EachRegularFile(directory, [&](const char* name, const struct stat& file) {
        // The directory is recorded so that RemoveRequest unlinks from "operator/" rather than
        // from the default "requests/".
        requests.push_back({name, file.st_uid, kOperatorRequestDirectory});
    });
    return requests;
}

void RemoveRequest(const std::string& queue, const ProducerRequest& request) {
    unlink((StatePath(queue, request.directory) + "/" + request.name).c_str());
}

namespace {

struct VerbPrefix {
    RequestVerb verb;
    const char* prefix;
};
// No prefix begins another: "requeue0.x" does not match "requeue." because the eighth character is
// '0', not '.'.
const VerbPrefix kVerbPrefixes[] = {
    {RequestVerb::Requeue, "requeue."},
    {RequestVerb::RequeueReset, "requeue0."},
    {RequestVerb::Delete, "delete."},
};

}  // namespace

std::string RequestName(RequestVerb verb, const std::string& task) {
    // Cancel has no prefix and falls through, so its request name is the task name alone.
    for (const VerbPrefix& p : kVerbPrefixes)
        if (p.verb == verb) return p.prefix + task;
    return task;
}

bool ParseRequestName(const std::string& name, RequestVerb& verb, std::string& task) {
    if (name.empty()) return false;
    // A leading digit marks a bare task file name. For example, "0010.x" reads as Cancel of
    // "0010.x".
    if (name[0] >= '0' && name[0] <= '9') {
        verb = RequestVerb::Cancel;
        task = name;
        return true;
    }
    for (const VerbPrefix& p : kVerbPrefixes) {
        const size_t length = strlen(p.prefix);
        // Requiring more than the prefix rejects a name like "delete." that has no task after it.
        if (name.size() > length && name.compare(0, length, p.prefix) == 0) {
            verb = p.verb;
            task = name.substr(length);
            return true;
        }
    }
    return false;
}

const char* RequestVerbText(RequestVerb verb) {
    switch (verb) {
        case RequestVerb::Cancel: return "cancel";
        case RequestVerb::Requeue:
        case RequestVerb::RequeueReset: return "requeue";
        case RequestVerb::Delete: return "delete";
    }
    // Reached only for a value outside RequestVerb's four enumerators.
    return "";
}
