// procgroup.h - ending the processes of a task's process group, as a service manager ends a
// unit's: SIGTERM to the group, a grace period, then SIGKILL to whatever is still there.
//
// A group counts as alive while a member that is not a zombie is in it (zombies are ended
// already; their reaper, not the group, decides when they go).
#pragma once

#include <sys/types.h>

#include <vector>

namespace korven {

constexpr int kDefaultKillGraceSec = 10;

// True while a process other than a zombie belongs to process group `pgid`.
bool ProcessGroupAlive(pid_t pgid);

// Sends SIGTERM to every group of `groups`, waits up to `graceSec` seconds for them to end and
// sends SIGKILL to those still alive then. Returns once every group is gone or has been killed.
void EndProcessGroups(const std::vector<pid_t>& groups, int graceSec);
inline void EndProcessGroup(pid_t pgid, int graceSec) { EndProcessGroups({pgid}, graceSec); }

}  // namespace korven
