// movenoreplace.h - the one move of a file that never replaces another.
//
// Task files must never overwrite each other: every move between a queue's directories, and a
// producer's move into the queue, goes through here. Header-only, for the daemon, parvex and the
// tools alike.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace korven {

// Moves `from` (relative to the directory descriptor `fromDir`, or AT_FDCWD) to `to` (relative
// to `toDir`) unless `to` exists. Returns 0, or the errno of the failure, EEXIST when the target
// exists; errno is left set to the same value. Where the file system cannot refuse a replacement
// inside rename, a hard link (which refuses an existing name) and an unlink of the source give
// the same guarantee; when the source cannot be unlinked, the link is taken back, so a file
// never stands under both names.
inline int MoveNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (linkat(fromDir, from, toDir, to, 0) != 0) return errno;
    if (unlinkat(fromDir, from, 0) != 0) {
        int error = errno;
        unlinkat(toDir, to, 0);
        errno = error;
        return error;
    }
    return 0;
}

inline int MoveNoReplace(const char* from, const char* to) { return MoveNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to); }

}  // namespace korven
