// runas.h - shell tasks of producers under their own accounts, run as those users.
//
// A daemon running as root runs a shell task whose file belongs to another user as that user,
// as at, batch and cron do: supplementary groups, group and user are that user's, and so are
// HOME, LOGNAME and USER, set in the child before the wrapper is executed. A file of root or of
// the daemon's own user runs with the daemon's rights, as does every task of a daemon that does
// not run as root. A file whose owner is no longer a user (or is root under another name) is not
// run at all: the caller files it as failed for good, where it can be looked at and requeued.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunAsUser {
    bool asOwner = false;   // false: with the daemon's own rights
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

// The user database entry of `uid`, with every group the user is a member of; false when there
// is none.
bool LookUpUser(uid_t uid, RunAsUser& who);

enum class RunAsDecision { Daemon, Owner, Refused };

// Whose rights the shell task file at `path` runs with; `who` is filled for Owner, `why` for
// Refused. `daemonUser` is the daemon's effective user.
RunAsDecision DecideRunAs(const char* path, uid_t daemonUser, RunAsUser& who, std::string& why);

// For the trust of a task file in the queue root: whether a root daemon would run a shell task
// of `owner` as that user (an existing user other than root).
bool OwnerRunsOwnShellTasks(uid_t owner, uid_t daemonUser);

// Whether a root daemon's runner refuses a shell task of `owner` (DecideRunAs): one not root
// whose owner is no user (any more).
bool OwnerIsNoUser(uid_t owner, uid_t daemonUser);

// The daemon's environment with HOME, LOGNAME and USER those of `who`; built before the fork.
std::vector<std::string> UserEnvironment(const RunAsUser& who);

// In the child between fork and exec (async-signal-safe calls only): takes the supplementary
// groups, group and user of `who`, and checks that no way back to the daemon's rights is left.
// False when any step fails: the child must then not run anything.
bool TakeUserIdentity(const RunAsUser& who);
