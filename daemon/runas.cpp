// runas.cpp - shell tasks run as their file's owner (see runas.h).
#include "runas.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

bool LookUpUser(uid_t uid, RunAsUser& who) {
    // sysconf gives -1 when the system suggests no size; 16384 bytes are used then.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry, *found = nullptr;
    // ERANGE means the buffer is too small, so it doubles (16384, 32768, …) until it reaches 1
    // MiB. Any other error, or no entry, leaves `found` null.
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) return false;
    who.uid = found->pw_uid;
    who.gid = found->pw_gid;
    who.name = found->pw_name;
    who.home = found->pw_dir ? found->pw_dir : "/";
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    // When the user has more groups than fit, getgrouplist returns -1 and sets `count` to the
    // number needed, so the vector grows to that size and the call is repeated.
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1) {
        // A count that did not grow would repeat the same call forever, so the lookup fails
        // instead.
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<size_t>(count));
    }
    // On success `count` is the number of groups actually written, so the unused tail of the 32
    // slots is cut off.
    groups.resize(static_cast<size_t>(count));
    who.groups = std::move(groups);
    return true;
}

bool OwnerRunsOwnShellTasks(uid_t owner, uid_t daemonUser) {
    if (daemonUser != 0 || owner == 0) return false;
    RunAsUser who;
    // An entry whose uid is 0 is root under another name, so it does not count.
    return LookUpUser(owner, who) && who.uid != 0;
}

bool OwnerIsNoUser(uid_t owner, uid_t daemonUser) {
    RunAsUser who;
    return daemonUser == 0 && owner != 0 && !LookUpUser(owner, who);
}

RunAsDecision DecideRunAs(const char* path, uid_t daemonUser, RunAsUser& who, std::string& why) {
    struct stat file;
    // lstat judges a symbolic link's own owner, not its target's.
    if (daemonUser != 0 || lstat(path, &file) != 0) return RunAsDecision::Daemon;   // a missing file fails as before
    if (file.st_uid == 0 || file.st_uid == daemonUser) return RunAsDecision::Daemon;
    if (!LookUpUser(file.st_uid, who)) {
        why = "belongs to user " + std::to_string(file.st_uid) + ", who is not a user (any more)";
        return RunAsDecision::Refused;
    }
    // The database entry found can carry uid 0 even though the file's owner number is not 0.
    if (who.uid == 0) {
        why = "belongs to user " + who.name + ", which is root";
        return RunAsDecision::Refused;
    }
    who.asOwner = true;
    return RunAsDecision::Owner;
}

std::vector<std::string> UserEnvironment(const RunAsUser& who) {
    std::vector<std::string> env;
    // Each prefix includes the '=', so only exact HOME, LOGNAME and USER variables are replaced; a
    // variable such as HOMEDIR is kept.
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "LOGNAME=", 8) != 0 && strncmp(*e, "USER=", 5) != 0)
            env.emplace_back(*e);
    env.push_back("HOME=" + who.home);
    env.push_back("LOGNAME=" + who.name);
    env.push_back("USER=" + who.name);
    return env;
}

bool TakeUserIdentity(const RunAsUser& who) {
    // Groups first: once the user is taken, the rights to change them are gone.
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)
        return false;
    // setuid(0) succeeds only while some root id is left, so its failure shows that the switch
    // cannot be undone.
    return getuid() == who.uid && geteuid() == who.uid && getgid() == who.gid && getegid() == who.gid &&
           setuid(0) != 0;   // root's rights must be gone for good
}
