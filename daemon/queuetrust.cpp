// queuetrust.cpp - which files and directories of a queue tree the daemon may trust.
#include "queuetrust.h"

#include <unistd.h>

#include <algorithm>

#include "runas.h"

FileTrust TrustOfTaskFile(const struct stat& file, const struct stat& queue, uid_t daemonUser, bool shellTask) {
    // Ownership first: an owner may change the mode at will, so a foreign file is refused as such.
    bool trustedOwner = file.st_uid == 0 || file.st_uid == daemonUser || file.st_uid == queue.st_uid ||
                        (daemonUser != 0 && IsMemberOfGroup(file.st_uid, queue.st_gid)) ||
                        (shellTask && OwnerRunsOwnShellTasks(file.st_uid, daemonUser));
    if (!trustedOwner) return FileTrust::ForeignOwner;
    if (file.st_mode & S_IWOTH) return FileTrust::OthersMayWrite;
    if (file.st_mode & S_IWGRP) return FileTrust::GroupMayWrite;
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
