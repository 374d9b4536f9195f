// taskcgroup.h - a control group of its own for every shell task, where the daemon may make them.
//
// Where the daemon may write a cgroup v2 hierarchy (as root, or as a service whose unit
// delegates its control group with Delegate=yes), a shell task's process moves into a cgroup of
// its own before it runs anything. Whatever the task starts stays there, whatever session or
// process group it makes, so a cancel, a time limit or END_TASK_CHILDREN ends all of it, and so
// does the next start for an attempt that a death of the daemon left running (the attempt record
// names its cgroup). Task cgroups are made in the subtree "korvend" of the daemon's own cgroup
// and named "task.<daemon pid>.<daemon start time>.<n>", a name no other attempt of the boot
// has; each is removed once it is empty. Where no cgroup can be had, tasks run in their process
// groups alone (procgroup.h), which a process leaves by setsid: said once in the operator log.
#pragma once

#include <linux/sched.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <mutex>
#include <string>
#include <vector>

#include "procgroup.h"

namespace korven {

// Where task cgroups are made.
struct CgroupSite {
    std::string mount;       // the cgroup2 file system's mount point
    std::string mountRoot;   // the hierarchy path mounted there ("/" but for a bind of a part)
    std::string subtree;     // the path of the subtree in the hierarchy, such as "/korvend"
    bool killFile = false;   // the kernel offers cgroup.kill (5.14 and later)
};

// Finds the cgroup v2 hierarchy in `mountinfo` and this process's cgroup in `ownCgroup` (the
// texts of /proc/self/mountinfo and /proc/self/cgroup), makes the subtree and proves that a
// process can be moved into a cgroup made there. False with `why` when tasks cannot have cgroups.
bool FindCgroupSite(const std::string& mountinfo, const std::string& ownCgroup, CgroupSite& site, std::string& why);

// Decides at start whether shell tasks run in cgroups: with `wanted` (TASK_CGROUPS, on unless
// "0") where the hierarchy allows it, else they run in their process groups alone, said once in
// the operator log. Empty task cgroups that an ended daemon left in the subtree are removed;
// those its tasks' children still fill are removed once they are empty. Returns the decision.
bool UseTaskCgroups(bool wanted);
bool TaskCgroupsOn();
// The file system path of file `file` of `cgroup` (a path in the hierarchy; `file` empty: its
// directory); empty when cgroups are off or `cgroup` is outside the mounted hierarchy.
std::string CgroupFile(const std::string& cgroup, const char* file = "");

// An empty cgroup for one task, new or handed back empty by an earlier one: its path in the hierarchy; empty when cgroups are off or none
// can be made (the task then runs in its process group alone; a failure is told once).
std::string MakeTaskCgroup();
// The child's part between fork and exec, async-signal-safe: moves the calling process into the
// cgroup whose "cgroup.procs" file is `procs`. False when it cannot.
bool JoinCgroup(const char* procs);
// Whether this build can start a child in its cgroup (VforkIntoCgroup): x86-64 without a
// sanitizer, whose stack bookkeeping a child on the caller's stack would confuse.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEN_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && defined(CLONE_INTO_CGROUP) && !defined(KORVEN_SANITIZED)
#define KORVEN_VFORK_INTO_CGROUP 1
// clone3 as vfork is made: the return address is kept in a register, not on the stack that the
// child goes on using. Returns the system call's result (a negative errno on failure).
extern "C" __attribute__((returns_twice)) long korven_clone3_vfork(struct clone_args* args, size_t size);
#endif

// The arguments of VFORK_INTO_CGROUP: a child that shares the caller's memory and stack, the
// caller waiting until it execs or exits, as vfork's does, born in the cgroup whose directory is
// open at `cgroupDirFd` (clone3's CLONE_INTO_CGROUP). A move into a cgroup waits for a kernel
// grace period, which costs more than a short task's whole run; a birth there costs nothing of
// the kind.
struct clone_args VforkIntoCgroupArgs(int cgroupDirFd);
// What the system call returned, as vfork returns it; -1 with errno ENOSYS where the kernel
// (before 5.7) or this build cannot, and the caller then vforks and the child moves itself.
pid_t VforkIntoCgroupResult(long result);
// Used like vfork, in the function the child goes on in: a macro, as a function that returns
// twice cannot be inlined.
#ifdef KORVEN_VFORK_INTO_CGROUP
#define VFORK_INTO_CGROUP(args) ::korven::VforkIntoCgroupResult(korven_clone3_vfork(&(args), sizeof(args)))
#else
#define VFORK_INTO_CGROUP(args) ((void)(args), ::korven::VforkIntoCgroupResult(-ENOSYS))
#endif
// Whether a process lives in `cgroup` (a zombie does not count); false for one that is gone.
bool CgroupPopulated(const std::string& cgroup);
// Sends `signalNumber` to every process of `cgroup`: SIGKILL through cgroup.kill where the
// kernel offers it, any other signal (and SIGKILL elsewhere) to every process cgroup.procs lists.
void SignalCgroup(const std::string& cgroup, int signalNumber);

// Ends a task's processes, those of its process group `pgid` (0: none) and those of its cgroup
// (empty: none), as EndInStages does (procgroup.h), and then removes the cgroup.
void EndTaskProcesses(pid_t pgid, const std::string& cgroup, int graceSec);
// Removes the cgroup of an ended task: at once when it is empty, else once it is (what the task
// left running there is left alone; RemoveEmptiedCgroups takes it up).
void ReleaseTaskCgroup(const std::string& cgroup);
// Hands back the cgroup of a task that ended unstopped: an empty one is kept for a next task
// (MakeTaskCgroup), which saves making and removing one per task; one that the task's children
// still fill is released as above.
void ReturnTaskCgroup(const std::string& cgroup);
// Removes the cgroups kept for next tasks; at the daemon's stop.
void RemoveIdleCgroups();
// Removes released cgroups that have become empty since; the main thread calls it every second.
void RemoveEmptiedCgroups();

// At a start: ends what is provably left of the attempts an earlier run recorded, the members of
// their process groups as EndLeftGroups has them and everything in each cgroup recorded in this
// boot, in one ending; then removes those cgroups.
void EndLeftTasks(const std::vector<GroupMark>& marks, int graceSec);

// The cgroup of a running task, for the thread that stops it: set while its processes may run.
// A cgroup that a stop has claimed is never given to another task (ReturnTaskCgroup), so the
// copy it keeps for a later SIGKILL stays safe to signal.
class RunningCgroup {
public:
    void Set(const std::string& cgroup) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_cgroup = cgroup;
        m_claimed = false;
    }
    // For the thread that stops the task; empty once the task has ended.
    std::string Claim() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_claimed = !m_cgroup.empty();
        return m_cgroup;
    }
    // For the task, once its wrapper has ended: no stop reaches the cgroup from here. Whether a
    // stop claimed it before.
    bool Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_cgroup.clear();
        return m_claimed;
    }

private:
    std::mutex m_lock;
    std::string m_cgroup;
    bool m_claimed = false;
};

}  // namespace korven
