// taskcgroup.cpp - finding the cgroup v2 hierarchy, making, joining, ending and removing task cgroups.
//
// A task's process is born in its cgroup (clone3's CLONE_INTO_CGROUP) where the kernel offers
// it: a move into a cgroup (a write to cgroup.procs) waits for an RCU grace period, about a
// millisecond here, more than a short task's whole run. Where it cannot be born there (kernels
// before 5.7, builds of other processors or with sanitizers, a task run as another user, whose
// id changes need the C library's own fork), the process moves itself by writing to
// cgroup.procs between fork and exec. Either way the wrapper runs nothing before it is in its
// cgroup, so nothing of the task is ever outside.
//
// The subtree holds no process itself, and every task cgroup is a leaf: the cgroup v2 rule that
// a cgroup with processes distributes no resources to children never bites. The daemon stays in
// its own cgroup, which holds processes and so has no controllers enabled for its children.
#include "taskcgroup.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "operlog.h"

#ifdef KORVEN_VFORK_INTO_CGROUP
// clone3 (system call 435) with the return address in %rdx, which the kernel keeps, as the C
// library's vfork keeps it: a child running on this stack would overwrite it there.
asm(R"(
    .text
    .globl korven_clone3_vfork
    .type korven_clone3_vfork, @function
korven_clone3_vfork:
    popq %rdx
    movl $435, %eax
    syscall
    pushq %rdx
    ret
    .size korven_clone3_vfork, .-korven_clone3_vfork
)");
#endif

namespace korven {
namespace {

const char kSubtreeName[] = "korvend";
const char kTaskPrefix[] = "task.";
const char kProbePrefix[] = "probe.";
// A task cgroup's path is written whole into the attempt record by the task's process itself.
constexpr size_t kMaxCgroupPath = 1000;
// Rounds of SIGKILL to the processes cgroup.procs lists where there is no cgroup.kill: a process
// with a SIGKILL pending forks no more, so a round that finds nobody new ends the cgroup.
constexpr int kKillRounds = 16;

std::shared_ptr<const CgroupSite>& SiteSlot() {
    static std::shared_ptr<const CgroupSite> site;
    return site;
}

std::shared_ptr<const CgroupSite> Site() { return std::atomic_load(&SiteSlot()); }

struct Released {
    std::mutex lock;
    std::vector<std::string> cgroups;
};

Released& ReleasedCgroups() {
    static Released released;
    return released;
}

// Empty cgroups of ended tasks, for the next ones.
struct Idle {
    std::mutex lock;
    std::vector<std::string> cgroups;
};

Idle& IdleCgroups() {
    static Idle idle;
    return idle;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The whole of a small file (a cgroup's or one of /proc); empty when it cannot be read.
std::string ReadFileText(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

bool WriteFileText(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t length = strlen(text);
    ssize_t n;
    while ((n = write(fd, text, length)) < 0 && errno == EINTR) {}
    const int error = errno;
    close(fd);
    errno = error;
    return n == static_cast<ssize_t>(length);
}

// A mount point as mountinfo writes it: blanks, tabs, line feeds and backslashes as \ooo.
std::string Unescaped(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether hierarchy path `path` is `root` or lies under it.
bool Within(const std::string& path, const std::string& root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// The cgroup2 mount whose part of the hierarchy holds `own`; false when there is none.
bool FindMount(const std::string& mountinfo, const std::string& own, std::string& mount, std::string& root) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || separator == fields.end() || separator + 1 == fields.end()) continue;
        if (*(separator + 1) != "cgroup2") continue;
        const std::string mountRoot = Unescaped(fields[3]);
        if (!Within(own, mountRoot)) continue;
        mount = Unescaped(fields[4]);
        root = mountRoot;
        return true;
    }
    return false;
}

// This process's cgroup in the v2 hierarchy (the line "0::<path>"); empty when it has none.
std::string OwnCgroup(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, 3, "0::") == 0 && line.size() > 3 && line[3] == '/') return line.substr(3);
    return "";
}

std::string FilePath(const CgroupSite& site, const std::string& cgroup, const char* file) {
    if (!Within(cgroup, site.mountRoot)) return "";
    std::string path = site.mount + (site.mountRoot == "/" ? cgroup : cgroup.substr(site.mountRoot.size()));
    if (*file) path += std::string(path.back() == '/' ? "" : "/") + file;
    return path;
}

// Whether a process made in `directory` can be moved into a cgroup made there; `why` when not.
bool JoinProven(const std::string& directory, std::string& why) {
    const std::string probe = directory + "/" + kProbePrefix + std::to_string(getpid());
    if (mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) {
        why = probe + " cannot be made: " + strerror(errno);
        return false;
    }
    // Proven the way tasks are started: born there where the kernel offers it, which costs no
    // grace period at start, else moved in.
    const std::string procs = probe + "/cgroup.procs";
    const int probeFd = open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct clone_args birth = VforkIntoCgroupArgs(probeFd);
    pid_t child = probeFd >= 0 ? VFORK_INTO_CGROUP(birth) : -1;
    if (child == 0) _exit(0);
    if (probeFd >= 0) close(probeFd);
    if (child < 0) child = fork();
    if (child == 0) _exit(JoinCgroup(procs.c_str()) ? 0 : (errno > 0 && errno < 126 ? errno : 125));
    int status = -1;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    rmdir(probe.c_str());
    if (child < 0) {
        why = std::string("no process could be made to try it: ") + strerror(errno);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    why = "no process can be moved into " + probe +
          (WIFEXITED(status) && WEXITSTATUS(status) < 125 ? std::string(": ") + strerror(WEXITSTATUS(status)) : "");
    return false;
}

// The pid, start time and number of a task cgroup's name "task.<pid>.<start>.<n>"; false for
// any other name.
bool ParseTaskName(const std::string& name, unsigned long long& pid, unsigned long long& start) {
    if (name.compare(0, strlen(kTaskPrefix), kTaskPrefix) != 0) return false;
    unsigned long long n = 0;
    char rest = 0;
    const char* digits = name.c_str() + strlen(kTaskPrefix);
    if (!isdigit(static_cast<unsigned char>(*digits))) return false;
    return sscanf(digits, "%llu.%llu.%llu%c", &pid, &start, &n, &rest) == 3 && pid > 0;
}

// Whether `cgroup` has the form of a task cgroup that some daemon made: ".../korvend/task.<...>".
bool IsTaskCgroup(const std::string& cgroup) {
    if (cgroup.size() > kMaxCgroupPath || cgroup.empty() || cgroup[0] != '/' || cgroup.find("/.") != std::string::npos ||
        cgroup.find("//") != std::string::npos)
        return false;
    const size_t slash = cgroup.rfind('/');
    const size_t parent = slash > 0 ? cgroup.rfind('/', slash - 1) : std::string::npos;
    unsigned long long pid = 0, start = 0;
    return parent != std::string::npos && cgroup.compare(parent + 1, slash - parent - 1, kSubtreeName) == 0 &&
           ParseTaskName(cgroup.substr(slash + 1), pid, start);
}

// Whether the daemon that made a cgroup of that pid and start time still runs.
bool MakerRuns(unsigned long long pid, unsigned long long start) {
    unsigned long long now = 0;
    return pid <= 0x7fffffff && ProcessStartTime(static_cast<pid_t>(pid), now) && now == start;
}

void Release(const std::string& cgroup) {
    Released& released = ReleasedCgroups();
    std::lock_guard<std::mutex> lock(released.lock);
    if (std::find(released.cgroups.begin(), released.cgroups.end(), cgroup) == released.cgroups.end())
        released.cgroups.push_back(cgroup);
}

// The task cgroups that daemons no longer running left in the subtree: removed when empty, else
// released, so that they go once the processes left in them have ended.
void TakeUpLeftCgroups(const CgroupSite& site) {
    const std::string directory = FilePath(site, site.subtree, "");
    std::unique_ptr<DIR, DirCloser> subtree(opendir(directory.c_str()));
    if (!subtree) return;
    while (struct dirent* entry = readdir(subtree.get())) {
        const std::string name = entry->d_name;
        unsigned long long pid = 0, start = 0;
        if (!ParseTaskName(name, pid, start) || MakerRuns(pid, start)) continue;
        const std::string cgroup = site.subtree + "/" + name;
        if (rmdir((directory + "/" + name).c_str()) != 0 && errno == EBUSY) Release(cgroup);
    }
}

std::vector<pid_t> CgroupPids(const std::string& procs) {
    std::vector<pid_t> pids;
    std::istringstream text(ReadFileText(procs));
    for (long pid; text >> pid;)
        if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// The start time of this process, which makes its task cgroups' names its own in this boot.
unsigned long long OwnStartTime() {
    unsigned long long start = 0;
    ProcessStartTime(getpid(), start);
    return start;
}

}  // namespace

bool FindCgroupSite(const std::string& mountinfo, const std::string& ownCgroup, CgroupSite& site, std::string& why) {
    const std::string own = OwnCgroup(ownCgroup);
    if (own.empty()) {
        why = "this process is in no cgroup v2 hierarchy";
        return false;
    }
    CgroupSite found;
    if (!FindMount(mountinfo, own, found.mount, found.mountRoot)) {
        why = "no cgroup v2 file system is mounted";
        return false;
    }
    found.subtree = (own == "/" ? "" : own) + "/" + kSubtreeName;
    const std::string directory = FilePath(found, found.subtree, "");
    if (directory.empty()) {
        why = "the own cgroup " + own + " lies outside the mounted hierarchy";
        return false;
    }
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        why = directory + " cannot be made: " + strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = directory + " is no cgroup";
        return false;
    }
    if (!JoinProven(directory, why)) return false;
    found.killFile = access((directory + "/cgroup.kill").c_str(), F_OK) == 0;
    site = found;
    return true;
}

bool UseTaskCgroups(bool wanted) {
    std::string why;
    CgroupSite site;
    const bool found = wanted && FindCgroupSite(ReadFileText("/proc/self/mountinfo"),
                                                ReadFileText("/proc/self/cgroup"), site, why);
    if (!found) {
        std::atomic_store(&SiteSlot(), std::shared_ptr<const CgroupSite>());
        // Off by choice (the default) is nothing to tell; asked for and not to be had is.
        if (wanted)
            errorLog("Shell tasks run without control groups of their own (%s): a task's processes are ended "
                     "through its process group, which a process that makes a session or group of its own leaves",
                     why.c_str());
        return false;
    }
    TakeUpLeftCgroups(site);
    std::atomic_store(&SiteSlot(), std::shared_ptr<const CgroupSite>(std::make_shared<CgroupSite>(site)));
    return true;
}

bool TaskCgroupsOn() { return Site() != nullptr; }

std::string CgroupFile(const std::string& cgroup, const char* file) {
    const std::shared_ptr<const CgroupSite> site = Site();
    return site && !cgroup.empty() ? FilePath(*site, cgroup, file) : "";
}

std::string MakeTaskCgroup() {
    const std::shared_ptr<const CgroupSite> site = Site();
    if (!site) return "";
    {
        Idle& idle = IdleCgroups();
        std::lock_guard<std::mutex> lock(idle.lock);
        if (!idle.cgroups.empty()) {
            std::string cgroup = std::move(idle.cgroups.back());
            idle.cgroups.pop_back();
            return cgroup;
        }
    }
    static std::atomic<unsigned long long> made{0};
    static const unsigned long long start = OwnStartTime();
    const std::string cgroup = site->subtree + "/" + kTaskPrefix + std::to_string(getpid()) + "." +
                               std::to_string(start) + "." + std::to_string(++made);
    const std::string directory = FilePath(*site, cgroup, "");
    if (cgroup.size() <= kMaxCgroupPath && mkdir(directory.c_str(), 0755) == 0) return cgroup;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        errorLog("Control group %s cannot be made: %s; shell tasks run in their process groups alone until one can",
                 directory.c_str(), cgroup.size() > kMaxCgroupPath ? "its path is too long" : strerror(errno));
    return "";
}

bool JoinCgroup(const char* procs) {
    int fd = open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    while ((n = write(fd, "0", 1)) < 0 && errno == EINTR) {}
    const int error = errno;
    close(fd);
    errno = error;
    return n == 1;
}

struct clone_args VforkIntoCgroupArgs(int cgroupDirFd) {
    struct clone_args args = {};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<__u64>(cgroupDirFd);
    return args;
}

pid_t VforkIntoCgroupResult(long result) {
    if (result >= 0) return static_cast<pid_t>(result);
    // E2BIG: clone3 of a kernel that takes no cgroup in its arguments (5.3 to 5.6).
    errno = result == -E2BIG ? ENOSYS : static_cast<int>(-result);
    return -1;
}

bool CgroupPopulated(const std::string& cgroup) {
    const std::string events = CgroupFile(cgroup, "cgroup.events");
    if (events.empty()) return false;
    const std::string text = ReadFileText(events);
    const size_t at = text.find("populated ");
    return at != std::string::npos && text.compare(at + 10, 1, "1") == 0;
}

void SignalCgroup(const std::string& cgroup, int signalNumber) {
    const std::shared_ptr<const CgroupSite> site = Site();
    if (!site || cgroup.empty()) return;
    if (signalNumber == SIGKILL && site->killFile && WriteFileText(FilePath(*site, cgroup, "cgroup.kill"), "1")) return;
    const std::string procs = FilePath(*site, cgroup, "cgroup.procs");
    std::vector<pid_t> signalled;
    for (int round = 0; round < (signalNumber == SIGKILL ? kKillRounds : 1); ++round) {
        bool someoneNew = false;
        for (pid_t pid : CgroupPids(procs)) {
            if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) continue;
            kill(pid, signalNumber);
            signalled.push_back(pid);
            someoneNew = true;
        }
        if (!someoneNew) break;
    }
}

void EndTaskProcesses(pid_t pgid, const std::string& cgroup, int graceSec) {
    EndInStages(
        [&](int signalNumber) {
            if (pgid > 1) kill(-pgid, signalNumber);
            SignalCgroup(cgroup, signalNumber);
        },
        [&] { return (pgid > 1 && ProcessGroupAlive(pgid)) || CgroupPopulated(cgroup); }, graceSec);
    ReleaseTaskCgroup(cgroup);
}

void ReleaseTaskCgroup(const std::string& cgroup) {
    const std::string directory = CgroupFile(cgroup);
    if (directory.empty()) return;
    if (rmdir(directory.c_str()) != 0 && errno == EBUSY) Release(cgroup);
}

void ReturnTaskCgroup(const std::string& cgroup) {
    if (cgroup.empty()) return;
    if (CgroupPopulated(cgroup)) return Release(cgroup);
    Idle& idle = IdleCgroups();
    std::lock_guard<std::mutex> lock(idle.lock);
    idle.cgroups.push_back(cgroup);
}

void RemoveIdleCgroups() {
    Idle& idle = IdleCgroups();
    std::lock_guard<std::mutex> lock(idle.lock);
    for (const std::string& cgroup : idle.cgroups) ReleaseTaskCgroup(cgroup);
    idle.cgroups.clear();
}

void RemoveEmptiedCgroups() {
    Released& released = ReleasedCgroups();
    std::lock_guard<std::mutex> lock(released.lock);
    auto& cgroups = released.cgroups;
    cgroups.erase(std::remove_if(cgroups.begin(), cgroups.end(),
                                 [](const std::string& cgroup) {
                                     const std::string directory = CgroupFile(cgroup);
                                     return directory.empty() || rmdir(directory.c_str()) == 0 || errno != EBUSY;
                                 }),
                  cgroups.end());
}

void EndLeftTasks(const std::vector<GroupMark>& marks, int graceSec) {
    const std::vector<GroupMark> proven = ProvableGroups(marks);
    // A task cgroup's name is its daemon's alone in the boot, and it passes from one attempt to
    // the next only empty: all that is in it is the recorded attempt's.
    std::vector<std::string> cgroups;
    for (const GroupMark& mark : marks) {
        struct stat st;
        const std::string directory = IsTaskCgroup(mark.cgroup) ? CgroupFile(mark.cgroup) : "";
        if (!mark.bootId.empty() && mark.bootId == BootId() && !directory.empty() && lstat(directory.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            cgroups.push_back(mark.cgroup);
    }
    if (proven.empty() && cgroups.empty()) return;
    EndInStages(
        [&](int signalNumber) {
            for (pid_t pid : ProvenMembers(proven)) kill(pid, signalNumber);
            for (const std::string& cgroup : cgroups) SignalCgroup(cgroup, signalNumber);
        },
        [&] {
            return !ProvenMembers(proven).empty() ||
                   std::any_of(cgroups.begin(), cgroups.end(), [](const std::string& c) { return CgroupPopulated(c); });
        },
        graceSec);
    for (const std::string& cgroup : cgroups) ReleaseTaskCgroup(cgroup);
}

}  // namespace korven
