// queuetrust.cpp - which files and directories of a queue tree the daemon may trust.
#include "queuetrust.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <mutex>
#include <vector>

#include "runas.h"

FileTrust TrustOfTaskFile(const struct stat& file, const struct stat& queue, uid_t daemonUser, bool shellTask) {
    // Ownership first: an owner may change the mode at will, so a foreign file is refused as such.
    bool trustedOwner = IsRootOrDaemonUser(file.st_uid, daemonUser) || file.st_uid == queue.st_uid ||
                        (daemonUser != 0 && IsMemberOfGroup(file.st_uid, queue.st_gid)) ||
                        (shellTask && OwnerRunsOwnShellTasks(file.st_uid, daemonUser));
    if (!trustedOwner) return FileTrust::ForeignOwner;
    if (file.st_mode & S_IWOTH) return FileTrust::OthersMayWrite;
    if ((file.st_mode & S_IWGRP) && !IsPrivateGroupOf(file.st_gid, file.st_uid)) return FileTrust::GroupMayWrite;
    if (file.st_nlink > 1) return FileTrust::Linked;
    return FileTrust::Trusted;
}

namespace {

std::string Format(const char* format, unsigned value) {
    char text[160];
    snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string TaskFileFault(const struct stat& file, const struct stat& queue, uid_t daemonUser, bool shellTask) {
    if (!S_ISREG(file.st_mode)) return "is no regular file";
    const unsigned mode = static_cast<unsigned>(file.st_mode & 07777);
    switch (TrustOfTaskFile(file, queue, daemonUser, shellTask)) {
        case FileTrust::Trusted: return "";
        case FileTrust::OthersMayWrite: return Format("may be written by other users (mode %04o)", mode);
        case FileTrust::GroupMayWrite:
            return Format("may be written by the members of its group (mode %04o), "
                          "which is not its owner's private group",
                          mode);
        case FileTrust::Linked:
            return Format("has %u links, so it may be changed under another name", static_cast<unsigned>(file.st_nlink));
        case FileTrust::ForeignOwner:
            return Format("belongs to user %u, neither root, the daemon's user nor the queue directory's owner",
                          static_cast<unsigned>(file.st_uid));
    }
    return "";
}

std::string RunFileFault(const struct stat& file, const struct stat& queue, uid_t daemonUser, bool shellTask) {
    std::string why = TaskFileFault(file, queue, daemonUser, shellTask);
    if (!why.empty() && shellTask && OwnerIsNoUser(file.st_uid, daemonUser)) {
        // Taken as that user's when the user still was one: the rest of the rule holds, and its
        // runner fails it for good unrun (runas.h), where it can be looked at and requeued.
        struct stat ownerAside = file;
        ownerAside.st_uid = 0;
        why = TaskFileFault(ownerAside, queue, daemonUser, shellTask);
    }
    return why;
}

std::string OwnStateFault(const struct stat& st, bool directory, uid_t daemonUser, gid_t operators) {
    switch (TrustOfOwnState(st, directory, daemonUser, operators)) {
        case StateTrust::Trusted: return "";
        case StateTrust::WrongKind: return directory ? "is a symbolic link or not a directory" : "is no regular file";
        case StateTrust::ForeignOwner: return Format("belongs to user %u", static_cast<unsigned>(st.st_uid));
        case StateTrust::OthersMayWrite:
            return Format("may be written by its group or other users (mode %04o)",
                          static_cast<unsigned>(st.st_mode & 07777));
        case StateTrust::Linked:
            return Format("has %u links, so it may be changed under another name", static_cast<unsigned>(st.st_nlink));
    }
    return "";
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
