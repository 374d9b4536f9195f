// statedir.cpp - the daemon's own directory in a queue (statedir.h).
#include "statedir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "controlfiles.h"
#include "operlog.h"
#include "queuelock.h"
#include "queuetrust.h"
#include "scan.h"

gid_t g_nOperatorGroup = static_cast<gid_t>(-1);

namespace {

// Opening anything at a name a producer may have planted never follows a link nor waits for a
// FIFO's writer.
constexpr int kNoFollowFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool OperatorGroupSet() { return g_nOperatorGroup != static_cast<gid_t>(-1); }

// A new state directory: readable by all (korvctl of any user shows holds and who serves the
// queue), writable by the daemon's user and, when set, the operator group.
void SetUpMade(int fd) {
    if (!OperatorGroupSet()) return;
    if (fchown(fd, static_cast<uid_t>(-1), g_nOperatorGroup) == 0) fchmod(fd, 02775);
}

}  // namespace

std::string StateDirectoryFault(const struct stat& st, uid_t daemonUser, gid_t operatorGroup) {
    // Operators are trusted with the daemon's requests; their group may write it.
    return OwnStateFault(st, true, daemonUser, operatorGroup);
}

int OpenStateDirectory(int queueFd, const std::string& queuePath, uid_t daemonUser, struct stat& st,
                       std::string& why) {
    const std::string path = korven::StateDirectoryPath(queuePath);
    why.clear();
    const bool made = mkdirat(queueFd, korven::kStateDirectory, 0755) == 0;
    const int makeError = made ? 0 : errno;
    int fd = openat(queueFd, korven::kStateDirectory, O_RDONLY | O_DIRECTORY | kNoFollowFlags);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT && makeError == EROFS) return -1;
        why = path + (error == ENOTDIR || error == ELOOP ? " is a symbolic link or not a directory"
                                                         : std::string(" cannot be opened or created: ") +
                                                               strerror(error == ENOENT ? makeError : error));
        return -1;
    }
    if (made) SetUpMade(fd);
    const std::string fault = fstat(fd, &st) == 0 ? StateDirectoryFault(st, daemonUser, g_nOperatorGroup)
                                                  : std::string("cannot be examined");
    if (fault.empty()) return fd;
    why = path + " " + fault;
    close(fd);
    return -1;
}

StateDir::~StateDir() {
    if (m_fd >= 0) close(m_fd);
}

// The control directories inside: "cancel", "operator" and "retrynow" for root, the daemon's user and
// operators, like the state directory itself; "requests" for the producers (the queue
// directory's group), who may drop files there but not list or remove others' (sticky, not
// readable).
static void MakeControlDirectories(int stateFd, gid_t producers) {
    struct stat st;
    for (const char* name : {kCancelDirectory, kOperatorRequestDirectory, kRetryNowDirectory}) {
        if (mkdirat(stateFd, name, 0755) != 0) continue;
        int fd = openat(stateFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            SetUpMade(fd);
            close(fd);
        }
    }
    if (mkdirat(stateFd, kRequestDirectory, 0700) == 0 || fstatat(stateFd, kRequestDirectory, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        int fd = openat(stateFd, kRequestDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool own = fd >= 0 && fstat(fd, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid());
        if (own && (st.st_gid == producers || fchown(fd, static_cast<uid_t>(-1), producers) == 0) &&
            (st.st_mode & 07777) != 01730)
            fchmod(fd, 01730);
        if (fd >= 0) close(fd);
    }
}

bool StateDir::Open(const std::string& queue, uid_t daemonUser) {
    m_path = korven::StateDirectoryPath(queue);
    m_why.clear();
    if (m_fd >= 0) return true;
    int queueFd = open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (queueFd < 0) return false;
    struct stat st, queueSt;
    m_fd = OpenStateDirectory(queueFd, queue, daemonUser, st, m_why);
    if (m_fd >= 0 && fstat(queueFd, &queueSt) == 0) MakeControlDirectories(m_fd, queueSt.st_gid);
    close(queueFd);
    if (m_fd < 0) return false;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
}

bool StateDir::Check(uid_t daemonUser, OnceReporter& reporter) {
    if (m_path.empty()) return true;
    const std::string queue = m_path.substr(0, m_path.size() - strlen(korven::kStateDirectory) - 1);
    const std::string key = "statedir:" + m_path;
    std::string why;
    struct stat st;
    if (m_fd < 0 && !Open(queue, daemonUser)) {
        // A missing queue directory is told by the scan; on a read-only file system nothing can
        // be planted or moved either, and the queue directory's own flock is the lock.
        if (m_why.empty()) return true;
        why = m_why.substr(m_path.size() + 1);
    } else if (lstat(m_path.c_str(), &st) != 0 || st.st_dev != m_dev || st.st_ino != m_ino) {
        why = "is no longer the directory korvend opened";
    } else {
        why = StateDirectoryFault(st, daemonUser, g_nOperatorGroup);
    }
    if (why.empty()) {
        reporter.Reported(key.c_str());
        return true;
    }
    reporter.ReportOnce(key.c_str(), "Queue directory %s: korvend's own directory %s %s; the queue is not served",
                        queue.c_str(), m_path.c_str(), why.c_str());
    return false;
}

namespace {

struct EarlierName {
    const char* old;     // in the queue directory
    const char* now;     // in the state directory; null: nothing is taken over
    bool directory;
};

// The daemon's own entry, opened without following or waiting; why it is not, otherwise.
std::string EarlierFault(int queueFd, const EarlierName& name, uid_t daemonUser) {
    const int flags = name.directory ? O_RDONLY | O_DIRECTORY | kNoFollowFlags : O_RDONLY | kNoFollowFlags;
    int fd = openat(queueFd, name.old, flags);
    if (fd < 0) {
        if (errno == ENXIO) return "is no regular file";   // a FIFO without a writer
        return errno == ELOOP || errno == ENOTDIR ? "is a symbolic link or of another kind"
                                                  : std::string("cannot be opened: ") + strerror(errno);
    }
    struct stat st;
    const std::string why = fstat(fd, &st) == 0 ? OwnStateFault(st, name.directory, daemonUser) : "cannot be examined";
    close(fd);
    return why;
}

}  // namespace

void AdoptEarlierState(int queueFd, int stateFd, const std::string& queuePath, uid_t daemonUser) {
    static const EarlierName kNames[] = {
        {".attempts", "attempts", false},
        {".held", kHoldFile, false},
        {".cancel", kCancelDirectory, true},
        {".korvend.lock", nullptr, false},
    };
    for (const EarlierName& name : kNames) {
        struct stat st;
        if (fstatat(queueFd, name.old, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = queuePath + "/" + name.old;
        if (!name.now) {
            // The lock of an earlier release: no daemon of this one looks at it.
            if (TrustOfOwnState(st, false, daemonUser) == StateTrust::Trusted && unlinkat(queueFd, name.old, 0) == 0)
                continue;
            errorLog("%s is no longer korvend's lock file (that is %s); it is ignored", path.c_str(),
                     korven::QueueLockPath(queuePath).c_str());
            continue;
        }
        std::string why = EarlierFault(queueFd, name, daemonUser);
        struct stat there;
        if (why.empty() && fstatat(stateFd, name.now, &there, AT_SYMLINK_NOFOLLOW) == 0)
            why = "is left by an earlier release, and " + korven::StateDirectoryPath(queuePath) + "/" + name.now +
                  " is in use";
        // The entry is checked once more where it lands: a swap meanwhile gains nothing.
        if (why.empty() && renameat(queueFd, name.old, stateFd, name.now) == 0) continue;
        if (why.empty()) why = std::string("cannot be moved: ") + strerror(errno);
        errorLog("%s %s; it is ignored", path.c_str(), why.c_str());
    }
}
