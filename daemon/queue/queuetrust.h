// queuetrust.h - which files and directories of a queue tree the daemon may trust.
//
// The daemon runs what task files hold and files them by rename between the queue directory and
// its three subdirectories. Producers may write the queue directory, so a file there may have
// been put by any of them: the daemon takes only files that no other user can change (a group
// that only the owner is in counts as the owner: IsPrivateGroupOf), from owners it trusts, and
// moves files only into and out of subdirectories that are real directories, never through a
// symbolic link to somewhere outside the tree.
//
// Trusted owners are root, the daemon's user and the queue directory's owner. A daemon that does
// not run as root (a service account) also trusts the members of the queue directory's group:
// whatever their file holds runs with the service's rights only, which the group was given to
// use. A daemon running as root keeps to the three owners.
//
// Every owner and mode rule of the daemon's is here, with the one text for each refusal, but for
// the rule of its own state, which the formats that the tools read share (owntrust.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "owntrust.h"

enum class FileTrust {
    Trusted,          // owned by a trusted user, writable by its owner (and private group) only, one link
    OthersMayWrite,   // mode has the write bit for others
    ForeignOwner,     // owned by none of the trusted users
    GroupMayWrite,    // mode has the write bit for a group that is not its owner's private group
    Linked,           // more than one link: it could be changed under another name
};

// Whether a task file with the status `file` (from lstat) may be taken from the queue directory
// whose status is `queue`; `daemonUser` is the daemon's effective user. A root daemon also takes
// a `shellTask` file of any other existing user: it runs as that user (runas.h).
FileTrust TrustOfTaskFile(const struct stat& file, const struct stat& queue, uid_t daemonUser,
                          bool shellTask = false);

// What is wrong with a task file that is not trusted, as the operator log says it ("may be
// written by other users (mode 0666)"), from its status; empty when it is trusted.
std::string TaskFileFault(const struct stat& file, const struct stat& queue, uid_t daemonUser, bool shellTask);

// The fault of a task file about to run (TaskFileFault), where a shell task whose owner is no
// user any more counts as that user's: its runner fails it for good unrun (runas.h).
std::string RunFileFault(const struct stat& file, const struct stat& queue, uid_t daemonUser, bool shellTask);

// What is wrong with a piece of the daemon's own state with status `st`, as the operator log
// says it ("belongs to user 1001"); empty when it is trusted.
std::string OwnStateFault(const struct stat& st, bool directory, uid_t daemonUser,
                          gid_t operators = static_cast<gid_t>(-1));

// True when `group` is the private group of `owner`: the owner's primary group, not root's, with
// no other member (none listed in the group database, no other user with it as primary group).
// A file that only such a group may write besides its owner (a umask of 002 makes them) is as
// safe as one that only its owner may write. False whenever the databases cannot tell.
bool IsPrivateGroupOf(gid_t group, uid_t owner);

// True when the user database makes `user` a member of `group`, as its primary group or a
// supplementary one.
bool IsMemberOfGroup(uid_t user, gid_t group);
