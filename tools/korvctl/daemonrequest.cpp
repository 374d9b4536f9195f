// daemonrequest.cpp - requests to the daemon from korvctl (daemonrequest.h).
#include "daemonrequest.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "closers.h"
#include "configreader.h"
#include "controlfiles.h"
#include "ctlutil.h"
#include "queuelock.h"

namespace {

// O_NONBLOCK keeps an open from hanging on a FIFO placed under a request name, and O_NOFOLLOW
// refuses a symlink as the last component.
constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Reads the configuration again on each call. A missing OPERATOR_GROUP yields an empty name, which
// callers treat as no operator group.
std::string OperatorGroup(const Context& ctx) {
    ConfigValues config;
    ReadConfig(ctx.configPath.c_str(), ctx.home, config);
    return config.operatorGroup;
}

// Checks the effective group first, then the supplementary groups. A getgroups failure returns -1,
// so the loop is skipped and the answer is false.
bool InGroup(gid_t group) {
    if (getegid() == group) return true;
    gid_t groups[NGROUPS_MAX];
    int count = getgroups(NGROUPS_MAX, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == group) return true;
    return false;
}

}  // namespace

bool DaemonServes(const std::string& directory) { return korven::QueueLockHolder(directory).held; }

// Root, or the effective user that owns the queue directory, writes the daemon's directory itself.
bool ActsDirectly(int rootFd) {
    struct stat st;
    return geteuid() == 0 || (fstat(rootFd, &st) == 0 && st.st_uid == geteuid());
}

// Otherwise the user must belong to the configured operator group. An unset group or one unknown
// to getgrnam gives false.
bool Privileged(const Context& ctx, int rootFd) {
    if (ActsDirectly(rootFd)) return true;
    const std::string group = OperatorGroup(ctx);
    struct group* found = group.empty() ? nullptr : getgrnam(group.c_str());
    return found && InGroup(found->gr_gid);
}

// Only root or the queue's owner creates a missing directory. It is given to the queue's owner,
// and with an operator group it is made setgid and group-writable (02775), so files created in it
// take that group. The fchmod runs only when the fchown succeeded.
int OpenStateDirectory(const Context& ctx, int rootFd, std::string& why) {
    int fd = openat(rootFd, korven::kStateDirectory, O_RDONLY | O_DIRECTORY | kNoFollow);
    struct stat queue, st;
    if (fd < 0 && errno == ENOENT && fstat(rootFd, &queue) == 0 && (geteuid() == 0 || geteuid() == queue.st_uid)) {
        if (mkdirat(rootFd, korven::kStateDirectory, 0755) != 0 && errno != EEXIST) {
            why = strerror(errno);
            return -1;
        }
        fd = openat(rootFd, korven::kStateDirectory, O_RDONLY | O_DIRECTORY | kNoFollow);
        const std::string group = OperatorGroup(ctx);
        struct group* operators = group.empty() ? nullptr : getgrnam(group.c_str());
        if (fd >= 0 && fchown(fd, queue.st_uid, operators ? operators->gr_gid : static_cast<gid_t>(-1)) == 0 && operators)
            fchmod(fd, 02775);
    }
    // ENOENT here means the directory is absent and this user may not create it. The hold and
    // release commands match this exact text.
    if (fd < 0) {
        why = errno == ENOENT ? "the daemon has not made it yet" : strerror(errno);
        return -1;
    }
    // The directory must be a real directory, not world-writable, and owned by root or the queue's
    // owner; anything else is closed and refused.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) ||
        (fstat(rootFd, &queue) == 0 && st.st_uid != 0 && st.st_uid != queue.st_uid)) {
        close(fd);
        why = "it is not the daemon's own directory";
        return -1;
    }
    return fd;
}

// Without O_TRUNC or O_EXCL an existing file counts as placed, so asking twice for the same
// request succeeds without change. A non-regular file sets errno to EINVAL.
bool PlaceFile(int dirFd, const std::string& name, mode_t mode) {
    FdCloser file(openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | kNoFollow, mode));
    struct stat st;
    if (file.fd < 0) return false;
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Polls every 50 ms and checks once more after the deadline, so a change that lands just at the
// end still counts. With 0 seconds only that final check runs.
bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Operators write into a different request directory than producers. Success means the daemon
// removed the file within kTakeSeconds.
bool AskDaemon(const Context& ctx, const QueueConfig& queue, int rootFd, bool privileged, const std::string& request,
               const std::string& what) {
    std::string why;
    FdCloser state(OpenStateDirectory(ctx, rootFd, why));
    const char* directory = privileged ? kOperatorRequestDirectory : kRequestDirectory;
    // Producers may add to their directory but not read it: it is held by its path alone, and a
    // request looked at by its name.
    FdCloser requests(state.fd >= 0 ? openat(state.fd, directory, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (state.fd >= 0 && requests.fd < 0) why = errno == ENOENT ? "the daemon has not made it yet" : strerror(errno);
    if (requests.fd < 0) {
        std::cerr << "korvctl: cannot ask for the " << what << ": "
                  << Printable(StatePath(queue.directory, directory)) << ": " << why << "\n";
        return false;
    }
    if (!PlaceFile(requests.fd, request, 0600)) {
        std::cerr << "korvctl: cannot ask for the " << what << ": " << strerror(errno) << "\n";
        return false;
    }
    // The request file stays in place for the next daemon start, but the call still reports false.
    if (!DaemonServes(queue.directory)) {
        std::cerr << "korvctl: " << what << " not yet taken by the daemon: no daemon serves the queue (it is taken "
                     "at the daemon's next start)\n";
        return false;
    }
    // Any fstatat failure, not only ENOENT, is taken to mean the daemon has removed the file.
    auto taken = [&] {
        struct stat st;
        return fstatat(requests.fd, request.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    };
    if (!WaitUntil(taken, kTakeSeconds)) {
        std::cerr << "korvctl: " << what << " not yet taken by the daemon: it did not answer within " << kTakeSeconds
                  << " s\n";
        return false;
    }
    return true;
}
