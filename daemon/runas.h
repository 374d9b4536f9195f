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

enum class RunAsDecision { Daemon, Owner, Refused };

// Whose rights the shell task file at `path` runs with; `who` is filled for Owner, `why` for
// Refused. `daemonUser` is the daemon's effective user.
RunAsDecision DecideRunAs(const char* path, uid_t daemonUser, RunAsUser& who, std::string& why);

// For the trust of a task file in the queue root: whether a root daemon would run a shell task
// of `owner` as that user (an existing user other than root).
bool OwnerRunsOwnShellTasks(uid_t owner, uid_t daemonUser);

// RunScriptAndWait (common/runscript.h) as the user `who`, in a process group of its own with
// standard input from /dev/null. Same return values; a child that cannot take the user's
// identity exits with 126.
int RunScriptAsUserAndWait(char* const argv[], const RunAsUser& who);
