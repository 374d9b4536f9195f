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

#include <sys/types.h>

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

// A new, empty cgroup for one task: its path in the hierarchy; empty when cgroups are off or none
// can be made (the task then runs in its process group alone; a failure is told once).
std::string MakeTaskCgroup();
// The child's part between fork and exec, async-signal-safe: moves the calling process into the
// cgroup whose "cgroup.procs" file is `procs`. False when it cannot.
bool JoinCgroup(const char* procs);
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
// Removes released cgroups that have become empty since; the main thread calls it every second.
void RemoveEmptiedCgroups();

// At a start: ends what is provably left of the attempts an earlier run recorded, the members of
// their process groups as EndLeftGroups has them and everything in each cgroup recorded in this
// boot, in one ending; then removes those cgroups.
void EndLeftTasks(const std::vector<GroupMark>& marks, int graceSec);

// The cgroup of a running task, for the thread that stops it: set while its processes may run.
// A task cgroup's name is never given to another, so a copy stays safe to signal.
class RunningCgroup {
public:
    void Set(const std::string& cgroup) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_cgroup = cgroup;
    }
    std::string Get() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_cgroup;
    }

private:
    mutable std::mutex m_lock;
    std::string m_cgroup;
};

}  // namespace korven
