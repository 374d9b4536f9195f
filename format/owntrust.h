// owntrust.h - the owner and mode rule of the daemon's own state, which every program that reads
// its files applies: the daemon (queuetrust.h holds its other rules and the texts of refusals),
// and the tools through the formats (control files, journal).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The owners the daemon's own files and directories may have: root and the daemon's user.
inline bool IsRootOrDaemonUser(uid_t user, uid_t daemonUser) { return user == 0 || user == daemonUser; }

// The daemon's own state (the three subdirectories, the attempt record, its temporary files) is
// trusted only when owned by root or the daemon's user and writable by no group or other user;
// a file also has one link only. Where operators act (`operators`, -1 for none), their group
// may write a directory too.
enum class StateTrust {
    Trusted,
    WrongKind,        // not the kind expected (a link, a FIFO, a file for a directory)
    ForeignOwner,     // owned by neither root nor the daemon's user
    OthersMayWrite,   // writable by its group or by others
    Linked,           // a file with more than one link: it could be changed under another name
};
// `st` from lstat or fstat; `directory` tells which kind is expected.
inline StateTrust TrustOfOwnState(const struct stat& st, bool directory, uid_t daemonUser,
                                  gid_t operators = static_cast<gid_t>(-1)) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return StateTrust::WrongKind;
    if (!IsRootOrDaemonUser(st.st_uid, daemonUser)) return StateTrust::ForeignOwner;
    const bool operatorsMayWrite = directory && operators != static_cast<gid_t>(-1) && st.st_gid == operators;
    if (st.st_mode & (operatorsMayWrite ? S_IWOTH : S_IWGRP | S_IWOTH)) return StateTrust::OthersMayWrite;
    if (!directory && st.st_nlink > 1) return StateTrust::Linked;
    return StateTrust::Trusted;
}
