// runas.cpp - shell tasks run as their file's owner (see runas.h).
#include "runas.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "closers.h"
#include "queuetrust.h"
#include "statedir.h"

extern char** environ;

namespace {

// The answers of getpwuid_r that mean "no such user" rather than a failure to look.
bool MeansNoSuchUser(int error) {
    // Asked only when getpwuid_r found no entry: a zero result or one of these errors counts as
    // the database saying there is no such user, and any other error counts as a failure to look.
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

}  // namespace

UserLookup FindUser(uid_t uid, RunAsUser& who, int* error) {
    // The buffer starts at the system's suggested size, or 16384 bytes when there is none, and
    // doubles on each ERANGE until it reaches 1 MiB. Starting at 16384, it grows to 32768, then
    // 65536, and so on; an ERANGE at 1 MiB leaves found null, which counts as Failed.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry, *found = nullptr;
    int result;
    while ((result = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // The caller gets getpwuid_r's result even when the user was found.
    if (error) *error = result;
    if (!found) return MeansNoSuchUser(result) ? UserLookup::NoSuchUser : UserLookup::Failed;
    who.uid = found->pw_uid;
    who.gid = found->pw_gid;
    who.name = found->pw_name;
    // An empty home becomes "/" and an empty shell becomes /bin/sh, so the environment always
    // names both.
    who.home = found->pw_dir && *found->pw_dir ? found->pw_dir : "/";
    who.shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    // A too-small array makes getgrouplist return -1 and set count to the number it needs. For
    // example, with 32 slots and 40 groups, count becomes 40, the array grows and the call is made
    // again. A count that did not grow means no progress can be made, so the lookup fails.
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1) {
        if (count <= static_cast<int>(groups.size())) {
            if (error) *error = EIO;
            return UserLookup::Failed;   // the group database did not answer
        }
        groups.resize(static_cast<size_t>(count));
    }
    // This trims the array to the groups actually returned.
    groups.resize(static_cast<size_t>(count));
    who.groups = std::move(groups);
    return UserLookup::Found;
}

bool LookUpUser(uid_t uid, RunAsUser& who) { return FindUser(uid, who) == UserLookup::Found; }

bool OwnerRunsOwnShellTasks(uid_t owner, uid_t daemonUser) {
    if (daemonUser != 0 || owner == 0) return false;
    RunAsUser who;
    switch (FindUser(owner, who)) {
        // A second name of root, one whose uid is 0, is refused, not run as its owner.
        case UserLookup::Found: return who.uid != 0;
        case UserLookup::Failed: return true;   // the runner asks again, and waits while it cannot
        case UserLookup::NoSuchUser: return false;
    }
    return false;
}

bool OwnerIsNoUser(uid_t owner, uid_t daemonUser) {
    RunAsUser who;
    return daemonUser == 0 && owner != 0 && FindUser(owner, who) == UserLookup::NoSuchUser;
}

// The Daemon cases are tested first, so for them the lookup's outcome never matters.
RunAsDecision RunAsRule(uid_t owner, uid_t daemonUser, uid_t queueOwner, UserLookup lookup, uid_t foundUid) {
    // Whom a root daemon trusts anyway runs with the daemon's rights.
    if (daemonUser != 0 || IsRootOrDaemonUser(owner, daemonUser) || owner == queueOwner) return RunAsDecision::Daemon;
    switch (lookup) {
        case UserLookup::Failed: return RunAsDecision::TryLater;
        case UserLookup::NoSuchUser: return RunAsDecision::Refused;
        case UserLookup::Found: return foundUid == 0 ? RunAsDecision::Refused : RunAsDecision::Owner;
    }
    return RunAsDecision::Refused;
}

RunAsDecision DecideRunAs(const struct stat& file, const char* queueDir, uid_t daemonUser, RunAsUser& who,
                          std::string& why) {
    struct stat queue;
    if (daemonUser != 0) return RunAsDecision::Daemon;
    if (IsRootOrDaemonUser(file.st_uid, daemonUser)) return RunAsDecision::Daemon;
    if (!queueDir || stat(queueDir, &queue) != 0) {
        why = "belongs to user " + std::to_string(file.st_uid) + ", and its queue directory cannot be examined";
        return RunAsDecision::TryLater;
    }
    int error = 0;
    // When the file's owner is the queue's owner, no lookup is made: RunAsRule returns Daemon for
    // that owner anyway, and `who` stays unfilled.
    const UserLookup lookup = file.st_uid == queue.st_uid ? UserLookup::Found : FindUser(file.st_uid, who, &error);
    const RunAsDecision decision = RunAsRule(file.st_uid, daemonUser, queue.st_uid, lookup, who.uid);
    if (decision == RunAsDecision::TryLater)
        why = "belongs to user " + std::to_string(file.st_uid) + ", whose user entry cannot be read now (" +
              strerror(error) + ")";
    else if (decision == RunAsDecision::Refused && lookup == UserLookup::NoSuchUser)
        why = "belongs to user " + std::to_string(file.st_uid) + ", who is not a user (any more)";
    else if (decision == RunAsDecision::Refused)
        why = "belongs to user " + who.name + ", which is root";
    // Only Owner sets asOwner; callers go by this flag, not by who.uid.
    who.asOwner = decision == RunAsDecision::Owner;
    return decision;
}

std::vector<std::string> UserEnvironment(const RunAsUser& who) {
    std::vector<std::string> env{"HOME=" + who.home, "LOGNAME=" + who.name, "USER=" + who.name,
                                 "SHELL=" + who.shell, "PATH=/usr/local/bin:/usr/bin:/bin"};
    // What the wrapper reads of the daemon's settings; nothing else of the daemon's is passed on.
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "KORVEND_HOME=", 13) == 0 || strncmp(*e, "KORVEND_TASK_OUTPUT=", 20) == 0 ||
            strncmp(*e, "KORVEND_TASK_OUTPUT_", 20) == 0)
            env.emplace_back(*e);
    return env;
}

bool TakeUserIdentity(const RunAsUser& who) {
    // Groups first: once the user is taken, the rights to change them are gone.
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)
        return false;
    // Both the real and effective ids must be the user's, and setuid(0) must fail; if it
    // succeeded, root's rights would still be held, so false is returned.
    return getuid() == who.uid && geteuid() == who.uid && getgid() == who.gid && getegid() == who.gid &&
           setuid(0) != 0;   // root's rights must be gone for good
}
