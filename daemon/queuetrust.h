// queuetrust.h - which files and directories of a queue tree the daemon may trust.
//
// The daemon runs what task files hold, usually as root, and files them by rename between the
// queue directory and its three subdirectories. Producers may write the queue directory, so a
// file there may have been put by any of them: the daemon takes only files that no other user
// can change, and moves files only into and out of subdirectories that are real directories,
// never through a symbolic link to somewhere outside the tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

enum class FileTrust {
    Trusted,          // owned by a trusted user and not writable by others
    OthersMayWrite,   // mode has the write bit for others
    ForeignOwner,     // owned by neither root, the daemon's user nor the queue directory's owner
};

// Whether a task file with the status `file` (from lstat) may be taken from a queue directory
// owned by `queueOwner`; `daemonUser` is the daemon's effective user.
FileTrust TrustOfTaskFile(const struct stat& file, uid_t queueOwner, uid_t daemonUser);
