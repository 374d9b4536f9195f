// runas.h - shell tasks of producers under their own accounts, run as those users.
//
// A daemon running as root runs a shell task whose file belongs to another user as that user,
// as at, batch and cron do: supplementary groups, group and user are that user's, and the task
// gets nothing else of the daemon's process either (a session of its own, no descriptor of the
// daemon, an environment of its own: taskprocess.h). A file of root, of the daemon's own user or
// of the queue directory's owner runs with the daemon's rights, as does every task of a daemon
// that does not run as root. A file whose owner is no longer a user (or is root under another
// name) is not run at all: the caller files it as failed for good, where it can be looked at and
// requeued. When the user database cannot answer (a name service that fails), nothing is
// decided: the task is tried again later.
#pragma once

#include <sys/stat.h>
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
    std::string shell;
};

enum class UserLookup {
    Found,
    NoSuchUser,   // the user database answered: there is no such user
    Failed,       // it could not answer (a name-service error): ask again later
};

// The user database entry of `uid`, with every group the user is a member of; `error` receives
// the lookup's error number when it failed.
UserLookup FindUser(uid_t uid, RunAsUser& who, int* error = nullptr);
// The same, true only when the user was found.
bool LookUpUser(uid_t uid, RunAsUser& who);

enum class RunAsDecision { Daemon, Owner, Refused, TryLater };

// The rule itself: a file of `owner` in a queue directory of `queueOwner`, served by a daemon of
// the effective user `daemonUser`; `lookup` is the outcome of looking up `owner`, `foundUid` the
// user id of the entry found (a second name of root has 0).
RunAsDecision RunAsRule(uid_t owner, uid_t daemonUser, uid_t queueOwner, UserLookup lookup, uid_t foundUid);

// Whose rights the shell task file with status `file` (from fstat of the file opened in its
// queue's .scheduled, never a fresh look at a path) of the queue directory `queueDir` (null:
// unknown) runs with; `who` is filled for Owner, `why` for Refused and TryLater. `daemonUser` is
// the daemon's effective user.
RunAsDecision DecideRunAs(const struct stat& file, const char* queueDir, uid_t daemonUser, RunAsUser& who,
                          std::string& why);

// For the trust of a task file in the queue root: whether a root daemon would run a shell task
// of `owner` as that user (an existing user other than root), or might (the user database cannot
// answer now: the runner asks again and never runs it with the daemon's rights).
bool OwnerRunsOwnShellTasks(uid_t owner, uid_t daemonUser);

// Whether a root daemon's runner refuses a shell task of `owner` (DecideRunAs): one not root
// whose owner is no user (any more).
bool OwnerIsNoUser(uid_t owner, uid_t daemonUser);

// The environment of a task run as `who`, built before the fork: HOME, LOGNAME, USER and SHELL
// of the user, a standard PATH, and of the daemon's environment only the variables that the
// wrapper reads (KORVEND_HOME and KORVEND_TASK_OUTPUT...).
std::vector<std::string> UserEnvironment(const RunAsUser& who);

// In the child between fork and exec (async-signal-safe calls only): takes the supplementary
// groups, group and user of `who`, and checks that no way back to the daemon's rights is left.
// False when any step fails: the child must then not run anything.
bool TakeUserIdentity(const RunAsUser& who);

