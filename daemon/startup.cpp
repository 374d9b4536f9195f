// startup.cpp - the queues built from korvend.rc at start: each directory claimed for this
// daemon, its settings, the failure hook, the journals, and what is told of the set-up.
#include "startup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "configline.h"
#include "configreader.h"
#include "culprit.h"
#include "failurehook.h"
#include "procgroup.h"
#include "control.h"
#include "javacall.h"
#include "journal.h"
#include "mythread.h"
#include "peercheck.h"
#include "queuelockfile.h"
#include "queueorder.h"
#include "runas.h"
#include "taskoutput.h"
#include "statedir.h"
#include "scanwake.h"
#include "scheduler.h"
#include "sdnotify.h"
#include "somanager.h"
#include "operlog.h"
#include "queuedirs.h"
#include "task.h"
#include "taskcgroup.h"

#include "korvend.h"

namespace {

int g_nQueuesServedElsewhere = 0;   // queues the last readConfigFile left to another daemon
int g_nQueuesUnlocked = 0;          // queues it left unserved because their lock failed
bool g_bScanOnChange = false;       // SCAN_ON_CHANGE="1": a file arriving in a queue root wakes its scan
// The number of each queue of the last readConfigFile, by its place in the queue table: its place
// among the queue lines, which a line left out (a directory named twice, served elsewhere) keeps.
std::vector<int> g_queueNumbers;

// ---------------------------------------------------------------------------------------------
// The outcome journals

// One journal per queue in `directory`, which is created (last component only) when missing.
// Without it the daemon runs without journals, and says why once. `names` are the queues' names, and
// `allNames` those of every queue line (a name on several lines names no journal).
void OpenJournals(CScheduler** queues, const std::vector<std::string>& names, const std::vector<std::string>& allNames,
                  int count, const std::string& directory, int maxKb) {
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        operatorWarning("Journal directory %s cannot be created: %s; no outcome journal is kept",
                        directory.c_str(), strerror(errno));
        return;
    }
    // Lines of a journal in a directory that others may write could be forged or replaced.
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
        operatorWarning("Journal directory %s cannot be used: %s; no outcome journal is kept", directory.c_str(),
                        strerror(errno));
        return;
    }
    const std::string distrust = JournalDistrust(st, true, geteuid());
    if (!distrust.empty()) {
        operatorWarning("Journal directory %s %s; no outcome journal is kept", directory.c_str(), distrust.c_str());
        return;
    }
    off_t maxBytes = maxKb > 0 ? static_cast<off_t>(maxKb) * 1024 : kDefaultJournalMaxBytes;
    for (int i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        const bool shared = std::count(allNames.begin(), allNames.end(), name) > 1;
        const std::string path = directory + "/" + JournalFileName(name, queues[i]->GetPath(), shared);
        AdoptOlderJournal(directory + "/" + JournalFileNameOfDirectory(queues[i]->GetPath()), path);
        auto journal = std::make_unique<Journal>(path, maxBytes, queues[i]->GetPath());
        if (!journal->IsOpen()) {
            const int error = errno;
            if (!journal->Distrust().empty())
                operatorWarning("Journal %s %s; queue %s keeps no outcome journal", journal->Path().c_str(),
                                journal->Distrust().c_str(), queues[i]->GetPath());
            else
                operatorWarning("Journal %s cannot be opened: %s; queue %s keeps no outcome journal",
                                journal->Path().c_str(), strerror(error), queues[i]->GetPath());
            continue;
        }
        queues[i]->SetJournal(std::move(journal));
    }
}

// The hook's limits from korvend.rc; what is not given keeps its default. Runners are threads, so
// their number is capped.
FailureHookLimits FailureHookLimitsOf(const ConfigValues& config) {
    constexpr int kMaxHookRunners = 64;
    FailureHookLimits limits;
    if (config.onFailureTimeLimitSec > 0)
        limits.timeLimitMs = config.onFailureTimeLimitSec > INT_MAX / 1000 ? INT_MAX : config.onFailureTimeLimitSec * 1000;
    if (config.onFailureMaxRunning > 0) limits.maxRunning = std::min(config.onFailureMaxRunning, kMaxHookRunners);
    if (config.onFailureMaxWaiting > 0) limits.maxWaiting = static_cast<size_t>(config.onFailureMaxWaiting);
    return limits;
}

// Java tasks go only to a server run by root, korvend's own user or the user JAVA_SERVER_USER
// names; a refused server is told to the operators.
void RequireTrustedJavaServer(const std::string& user) {
    uid_t extra = kNoJavaServerUser;
    if (!user.empty()) {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
            extra = found->pw_uid;
        else
            stderrLine("JAVA_SERVER_USER %s is not a user; the setting counts as not given", user.c_str());
    }
    RequireJavaServerOwner(extra, [](const char* line) { errorLog("%s", line); });
}

// OPERATOR_GROUP: its members may hold, release and cancel through the daemon's own directories.
void SetOperatorGroup(const std::string& name) {
    g_nOperatorGroup = static_cast<gid_t>(-1);
    if (name.empty()) return;
    struct group entry;
    struct group* found = nullptr;
    char buffer[16384];
    if (getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        g_nOperatorGroup = found->gr_gid;
    else
        fprintf(stderr, "OPERATOR_GROUP %s is not a group; the setting counts as not given\n", name.c_str());
}

// ---------------------------------------------------------------------------------------------
// One daemon per queue directory

struct ClaimedDirectory {
    dev_t dev;
    ino_t ino;
    std::string path;
};

enum class Claim { Ours, Unknown, SameAsEarlier, ServedElsewhere, LockFailed };

// Takes the queue directory for this process: an exclusive flock on the queue's lock file, which
// dies with the process. A directory already claimed by an earlier QUEUE line (the same device
// and inode, however spelt) is one queue. A directory that cannot be opened is built all the same
// (an inert queue). A lock that cannot be taken for any reason but another holder leaves the
// queue unserved (`other` says why). The lock's descriptor is closed on exec, so no script keeps it.
Claim ClaimDirectory(const std::string& directory, std::vector<ClaimedDirectory>& claimed, int& lockFd,
                     int& directoryLockFd, std::string& other) {
    lockFd = -1;
    directoryLockFd = -1;
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return Claim::Unknown;
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Claim::Unknown;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return Claim::Unknown;
    }
    for (const ClaimedDirectory& earlier : claimed) {
        if (earlier.dev == st.st_dev && earlier.ino == st.st_ino) {
            close(fd);
            other = earlier.path;
            return Claim::SameAsEarlier;
        }
    }
    // The daemon's own directory holds the lock; one that is not the daemon's leaves the queue
    // unserved. Files an earlier release kept in the queue directory are taken over first.
    struct stat state;
    std::string why;
    int stateFd = OpenStateDirectory(fd, directory, geteuid(), state, why);
    if (stateFd < 0 && !why.empty()) {
        close(fd);
        other = why;
        return Claim::LockFailed;
    }
    QueueLockResult lock = TakeQueueLock(fd, stateFd, directory);
    if (lock.outcome == QueueLock::Taken && stateFd >= 0) AdoptEarlierState(fd, stateFd, directory, geteuid());
    if (stateFd >= 0) close(stateFd);
    close(fd);
    if (lock.outcome == QueueLock::HeldByOther) {
        other = lock.holder;
        return Claim::ServedElsewhere;
    }
    if (lock.outcome == QueueLock::Failed) {
        other = lock.reason;
        return Claim::LockFailed;
    }
    claimed.push_back({st.st_dev, st.st_ino, directory});
    lockFd = lock.fd;
    directoryLockFd = lock.directoryFd;
    return Claim::Ours;
}

// Says on standard error why a line read builds no queue; false for a queue line that may.
bool ReportRefusedLine(const ConfigEntry& entry) {
    switch (entry.kind) {
        case ConfigEntry::Kind::DirectoryTooLong:
            stderrLine("Queue directory longer than %d characters ignored: %.40s...", kMaxQueueDirectoryLength,
                    entry.line.c_str());
            return true;
        case ConfigEntry::Kind::BadJavaPort:
            stderrLine("JAVA_SERVER_PORT %d is not a port (1-65535); the setting counts as not given",
                    entry.value);
            return true;
        case ConfigEntry::Kind::Queue:
            if (!entry.queue.pathTooLong) return false;
            stderrLine("Queue directory too long, ignored: %.40s...", entry.queue.directory.c_str());
            return true;
    }
    return true;
}

// Its tasks still run safely (the daemon holds .scheduled open and never trusts its path then),
// but the operator is told of the layout, whose members may disturb each other's queue.
void WarnOfSwappableSubdirectories(const std::string& directory) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !SubdirectoriesSwappable(st)) return;
    errorLog("Queue directory %s may be written by its group or other users without the sticky bit (mode %04o): "
             "they can swap the queue's subdirectories; mode 3770 is the model",
             directory.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

// Builds the queue of a queue line, creating its directories and taking its lock; null when an
// earlier line or another korvend serves the directory already (said on standard error).
CScheduler* BuildQueue(const ConfiguredQueue& queue, std::vector<ClaimedDirectory>& claimed) {
    int lockFd = -1, directoryLockFd = -1;
    std::string other;
    Claim claim = ClaimDirectory(queue.directory, claimed, lockFd, directoryLockFd, other);
    if (claim == Claim::SameAsEarlier) {
        stderrLine("Queue directory %s is the directory %s of an earlier QUEUE line; one queue serves both",
                queue.directory.c_str(), other.c_str());
        return nullptr;
    }
    if (claim == Claim::ServedElsewhere) {
        stderrLine("Queue directory %s is served by another korvend (%s); not served here",
                queue.directory.c_str(), other.c_str());
        errorLog("Queue directory %s is served by another korvend (%s); not served here", queue.directory.c_str(),
                 other.c_str());
        ++g_nQueuesServedElsewhere;
        return nullptr;
    }
    if (claim == Claim::LockFailed) {
        stderrLine("Queue directory %s cannot be locked against a second korvend (%s); not served",
                queue.directory.c_str(), other.c_str());
        errorLog("Queue directory %s cannot be locked against a second korvend (%s); not served",
                 queue.directory.c_str(), other.c_str());
        ++g_nQueuesUnlocked;
        return nullptr;
    }
    CScheduler* built = new CScheduler(queue.directory.c_str(), queue.slots, queue.maxLowPriority, kOrdinaryPriority);
    if (lockFd >= 0) built->HoldDirectoryLock(lockFd, directoryLockFd);
    WarnOfSwappableSubdirectories(queue.directory);
    return built;
}

}  // namespace

int QueuesServedElsewhere() { return g_nQueuesServedElsewhere; }
int QueuesUnlocked() { return g_nQueuesUnlocked; }
bool ScanOnChangeWanted() { return g_bScanOnChange; }
int QueueNumberAt(int index) {
    return index >= 0 && static_cast<size_t>(index) < g_queueNumbers.size() ? g_queueNumbers[static_cast<size_t>(index)]
                                                                             : index;
}

// Settings with which every shell task fails: the daemon still starts (a later fix of the
// environment needs a restart anyway), but says so at once instead of task after task.
void WarnAboutSetup() {
    const char* home = getenv("KORVEND_HOME");
    if (!home || !*home) {
        operatorWarning("KORVEND_HOME is not set: shell tasks cannot run and are retried every 30 minutes");
        return;
    }
    std::string script = std::string(home) + "/runshellcmd.sh";
    if (access(script.c_str(), X_OK) != 0)
        operatorWarning("%s %s: shell tasks will fail", script.c_str(),
                        errno == ENOENT ? "does not exist" : "is not executable");
}

int readConfigFile(CScheduler** queues, int* count, const char* path) {
    const char* home = getenv("HOME");
    ConfigValues config;
    ConfigRead read = ReadConfig(path, home ? home : "", config);
    if (read == ConfigRead::CannotOpen) return 1;
    if (read != ConfigRead::Ok) return 2;
    // What korvend reads otherwise than meant is told, and changes nothing of what follows.
    for (const ConfigProblem& problem : config.problems) operatorWarning("%s", ProblemLine(path, problem).c_str());

    // Before the queues: loading a queue ends the task groups an earlier run left behind.
    g_nKillGraceSec = config.killGraceSec >= 0 ? config.killGraceSec : korven::kDefaultKillGraceSec;
    g_bEndTaskChildren = config.endTaskChildren;
    korven::UseTaskCgroups(config.taskCgroups);
    g_bScanOnChange = config.scanOnChange;
    SetOperatorGroup(config.operatorGroup);   // before the queues make their own directories
    PrepareOutputDirectory();
    int built = 0;
    std::vector<ClaimedDirectory> claimed;
    std::vector<std::string> names, allNames;
    for (const ConfiguredQueue& configured : QueuesOf(config)) allNames.push_back(configured.name);
    g_nQueuesServedElsewhere = 0;
    g_nQueuesUnlocked = 0;
    g_queueNumbers.clear();
    // One hook, with its runner threads, for every queue of this configuration.
    std::shared_ptr<FailureHook> hook;
    if (!config.onFailure.empty()) hook = std::make_shared<FailureHook>(config.onFailure, FailureHookLimitsOf(config));
    for (const ConfigEntry& entry : config.entries) {
        if (ReportRefusedLine(entry)) continue;
        CScheduler* queue = BuildQueue(entry.queue, claimed);
        if (!queue) continue;
        queue->SetTimeLimit(TimeLimitOf(config, entry.queue.name));
        queue->SetMaxAttempts(MaxAttemptsOf(config, entry.queue.name, MaxFailedRetry));
        queue->SetTimeLimitRetry(config.timeLimitRetry);
        queue->SetFailureHook(hook, entry.queue.name);
        queues[built++] = queue;
        names.push_back(entry.queue.name);
        g_queueNumbers.push_back(entry.queue.number);
    }

    if (config.javaPortGiven) g_nJavaPort = config.javaPort;
    if (config.maxTaskFileSize > 0) g_nMaxTaskFileSize = config.maxTaskFileSize;
    g_nJavaReplyTimeout = config.javaReplyTimeout;
    RETRY_PARAM& retry = g_SoManager.GetRetryParam();
    retry = RetryParamFrom(config, retry);
    RequireTrustedJavaServer(config.javaServerUser);
    if (!config.journalDir.empty() && built > 0) OpenJournals(queues, names, allNames, built, config.journalDir, config.journalMaxKb);
    *count = built;
    return 0;
}
