// queuetrust.cpp - which files and directories of a queue tree the daemon may trust.
#include "queuetrust.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <mutex>
#include <vector>

#include "runas.h"

FileTrust TrustOfTaskFile(const struct stat& file, const struct stat& queue, uid_t daemonUser, bool shellTask) {
    // Ownership first: an owner may change the mode at will, so a foreign file is refused as such.
    bool trustedOwner = file.st_uid == 0 || file.st_uid == daemonUser || file.st_uid == queue.st_uid ||
                        (daemonUser != 0 && IsMemberOfGroup(file.st_uid, queue.st_gid)) ||
                        (shellTask && OwnerRunsOwnShellTasks(file.st_uid, daemonUser));
    if (!trustedOwner) return FileTrust::ForeignOwner;
    if (file.st_mode & S_IWOTH) return FileTrust::OthersMayWrite;
    if ((file.st_mode & S_IWGRP) && !IsPrivateGroupOf(file.st_gid, file.st_uid)) return FileTrust::GroupMayWrite;
    if (file.st_nlink > 1) return FileTrust::Linked;
    return FileTrust::Trusted;
}

StateTrust TrustOfOwnState(const struct stat& st, bool directory, uid_t daemonUser) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return StateTrust::WrongKind;
    if (st.st_uid != 0 && st.st_uid != daemonUser) return StateTrust::ForeignOwner;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return StateTrust::OthersMayWrite;
    if (!directory && st.st_nlink > 1) return StateTrust::OthersMayWrite;   // changeable under another name
    return StateTrust::Trusted;
}

bool IsMemberOfGroup(uid_t user, gid_t group) {
    RunAsUser who;
    if (!LookUpUser(user, who)) return false;
    return who.gid == group || std::find(who.groups.begin(), who.groups.end(), group) != who.groups.end();
}

namespace {

// Whether the group database lists a member of `group` other than `name`; true when it cannot say.
bool GroupListsOthers(gid_t group, const std::string& name) {
    std::vector<char> buffer(16384);
    struct group entry, *found = nullptr;
    int error;
    while ((error = getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 22))
        buffer.resize(buffer.size() * 2);
    if (!found) return true;   // no entry, or no answer: nothing to vouch for it
    for (char** member = found->gr_mem; member && *member; ++member)
        if (name != *member) return true;
    return false;
}

// Whether a user other than `owner` has `group` as primary group; true when the user database
// cannot be read to the end. The enumeration's position is the process's own, hence the lock.
bool OtherUserHasPrimaryGroup(gid_t group, uid_t owner) {
    static std::mutex enumeration;
    std::lock_guard<std::mutex> lock(enumeration);
    std::vector<char> buffer(16384);
    struct passwd entry, *found = nullptr;
    bool other = false;
    int error = 0;
    setpwent();
    while (!other) {
        error = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 22)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) break;
        other = found->pw_gid == group && found->pw_uid != owner;
    }
    endpwent();
    return other || (error != 0 && error != ENOENT);
}

}  // namespace

bool IsPrivateGroupOf(gid_t group, uid_t owner) {
    // Root's group is no private group: processes that gave up root's user id often keep it.
    if (group == 0) return false;
    RunAsUser who;
    if (!LookUpUser(owner, who) || who.gid != group) return false;
    return !GroupListsOthers(group, who.name) && !OtherUserHasPrimaryGroup(group, owner);
}
