// controlfiles.cpp - reading a queue's hold file and cancel requests (controlfiles.h).
#include "controlfiles.h"

#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "closers.h"

namespace {

// Only the file's owner is checked: root or `daemonUser` passes, and the file's group plays no
// part here.
bool TrustedOwner(const struct stat& st, uid_t daemonUser) { return st.st_uid == 0 || st.st_uid == daemonUser; }

}  // namespace

// lstat, so a symbolic link named "held" does not hold the queue even if it points at a trusted
// file; only a regular file owned by root or `daemonUser` does.
bool QueueHeldByFile(const std::string& queue, uid_t daemonUser) {
    struct stat st;
    const std::string path = queue + "/" + kHoldFile;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && TrustedOwner(st, daemonUser);
}

std::vector<std::string> CancelRequests(const std::string& queue, uid_t daemonUser) {
    std::vector<std::string> names;
    const std::string directory = queue + "/" + kCancelDirectory;
    struct stat st;
    // A directory others may write to could hold anyone's requests.
    if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedOwner(st, daemonUser) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        return names;
    // DirCloser closes the stream on each return below.
    std::unique_ptr<DIR, DirCloser> stream(opendir(directory.c_str()));
    if (!stream) return names;
    while (struct dirent* entry = readdir(stream.get())) {
        // Skips ".", ".." and every other dot-name.
        if (entry->d_name[0] == '.') continue;
        const std::string path = directory + "/" + entry->d_name;
        // Each entry is checked on its own with lstat, reusing `st`: links, directories and files
        // of other owners are left out.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && TrustedOwner(st, daemonUser))
            names.push_back(entry->d_name);
    }
    return names;
}

void RemoveCancelRequest(const std::string& queue, const std::string& name) {
    // The name is joined as given and unlink's result is dropped.
    unlink((queue + "/" + kCancelDirectory + "/" + name).c_str());
}
