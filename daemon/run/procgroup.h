// procgroup.h - ending the processes of a task's process group, as a service manager ends a
// unit's: SIGTERM to the group, a grace period, then SIGKILL to whatever is still there.
//
// A group counts as alive while a member that is not a zombie is in it (zombies are ended
// already; their reaper, not the group, decides when they go).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace korven {

// A shell task's process group as its attempt record has it: the group's number, the id of the
// boot it ran in and the start time of its leader (the wrapper), in clock ticks since that boot.
// An empty boot id: a record of an older form, which says neither. `cgroup`: the control group
// the task ran in (taskcgroup.h), as a path in the cgroup hierarchy; empty when it had none.
struct GroupMark {
    pid_t pgid = 0;
    std::string bootId;
    unsigned long long leaderStart = 0;
    std::string cgroup;
};

// This boot's id (/proc/sys/kernel/random/boot_id); empty when it cannot be read.
const std::string& BootId();
// The start time of process `pid` in clock ticks since boot; false when it is gone.
bool ProcessStartTime(pid_t pid, unsigned long long& ticks);


// True while a process other than a zombie belongs to process group `pgid`.
bool ProcessGroupAlive(pid_t pgid);

// Sends SIGTERM to every group of `groups`, waits up to `graceSec` seconds for them to end and
// sends SIGKILL to those still alive then. Returns once every group is gone or has been killed.
void EndProcessGroups(const std::vector<pid_t>& groups, int graceSec);
inline void EndProcessGroup(pid_t pgid, int graceSec) { EndProcessGroups({pgid}, graceSec); }

// The ending above for any set of processes: `signal` sends SIGTERM, waits up to `graceSec`
// seconds while `alive` holds, sends SIGKILL and waits a moment more for `alive` to turn false.
void EndInStages(const std::function<void(int)>& signal, const std::function<bool()>& alive, int graceSec);

// The marks of `groups` whose groups may still have members of the earlier attempt: the same
// boot, and no stranger leading a group of that number (see EndLeftGroups).
std::vector<GroupMark> ProvableGroups(const std::vector<GroupMark>& groups);
// The live members of the groups `marks` that started no earlier than their group's leader.
std::vector<pid_t> ProvenMembers(const std::vector<GroupMark>& marks);

// Ends what is provably left of the groups an earlier run recorded, as EndProcessGroups does, but
// process by process: in the same boot, a member of the group that started no earlier than its
// leader, while the group's number is not a stranger's (a process of that number that started at
// another time: its pid was given out again, so the recorded group is gone). After a reboot, or
// from a record of the older form, nothing is provable and nothing is ended.
void EndLeftGroups(const std::vector<GroupMark>& groups, int graceSec);

}  // namespace korven
