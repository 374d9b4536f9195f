// rootscan.cpp - a scan of the queue directory: names read and ordered, files checked and moved.
#include "rootscan.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "korvend.h"
#include "operlog.h"
#include "queuetrust.h"
#include "task.h"

void OnceReporter::ReportOnce(const char* key, const char* format, ...) {
    if (!m_told.insert(key).second) return;
    char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    errorLog("%s", message);
}

void OnceReporter::Reported(const char* key) {
    if (!m_told.empty()) m_told.erase(key);   // most scans have nothing reported
}

const char* NameStore::Copy(const char* name) {
    const size_t size = strlen(name) + 1;
    if (m_blocks.empty() || kBlock - m_used < size) {
        m_blocks.emplace_back(new char[std::max(kBlock, size)]);
        m_used = 0;
    }
    char* copy = m_blocks.back().get() + m_used;
    memcpy(copy, name, size);
    m_used += size;
    return copy;
}

std::vector<ScannedName> ReadRoot(DIR* stream, const char* path, NameStore& store) {
    const std::string directory(path);
    std::vector<ScannedName> names;
    while (struct dirent* entry = readdir(stream)) {
        if (g_isTerminated) break;
        if (entry->d_name[0] == '.' || !IsRegularFile(directory, entry)) continue;
        std::unique_ptr<FileParser> parser(new FileParser(entry->d_name));
        if (!parser->m_bValid) continue;
        names.push_back(ScanName(std::move(parser), store.Copy(entry->d_name)));
    }
    OrderScanned(names);
    return names;
}

void CheckSubdirectories(const char* queue, bool real[4], OnceReporter& reporter) {
    for (int dir = DIR_ROOT; dir <= DIR_FAILED; ++dir) real[dir] = true;
    for (int dir = DIR_SCHEDULED; dir <= DIR_FAILED; ++dir) {
        const std::string path = SubdirectoryPath(queue, static_cast<DirType>(dir));
        // A missing one leads nowhere: moves into it fail by themselves and are reported as such.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        real[dir] = S_ISDIR(st.st_mode);
        const std::string key = "subdir:" + path;
        if (real[dir])
            reporter.Reported(key.c_str());
        else
            reporter.ReportOnce(key.c_str(),
                                "Queue subdirectory %s is a symbolic link or not a directory; no task file is "
                                "moved into or out of it",
                                path.c_str());
    }
}

namespace {

// True when the file at `path` may be run; `inode` receives its inode number, which the moves
// into and within the queue tree keep. A file another user could have changed is not run: it
// stays in the root, told once.
bool TrustedTaskFile(const char* path, uid_t queueOwner, uid_t daemonUser, ino_t& inode,
                     OnceReporter& reporter) {
    struct stat file;
    if (lstat(path, &file) != 0) return false;   // gone since the directory was read
    inode = file.st_ino;
    // Replaced by something else since the directory was read (a scan moves its files a while
    // after reading their names): only regular files are tasks, as when the names were read.
    if (!S_ISREG(file.st_mode)) return false;
    const std::string key = std::string("trust:") + path;
    switch (TrustOfTaskFile(file, queueOwner, daemonUser)) {
        case FileTrust::Trusted:
            reporter.Reported(key.c_str());
            return true;
        case FileTrust::OthersMayWrite:
            reporter.ReportOnce(key.c_str(),
                                "Task file %s may be written by other users (mode %04o); it stays in the queue "
                                "directory",
                                path, static_cast<unsigned>(file.st_mode & 07777));
            return false;
        case FileTrust::ForeignOwner:
            reporter.ReportOnce(key.c_str(),
                                "Task file %s belongs to user %u, neither root, the daemon's user nor the queue "
                                "directory's owner; it stays in the queue directory",
                                path, static_cast<unsigned>(file.st_uid));
            return false;
    }
    return false;
}

}  // namespace

// A name that is rejected, cannot be composed or cannot be moved leaves the file in the root;
// the last two are told to the operator once, since the scan meets them again every 5 seconds.
std::unique_ptr<CTask> TakeFromRoot(const char* queue, const char* entryName,
                                    std::unique_ptr<FileParser> parser, uid_t queueOwner,
                                    uid_t daemonUser, OnceReporter& reporter) {
    if (!parser || !parser->m_bValid) return nullptr;
    const size_t queueLength = strlen(queue);
    std::unique_ptr<char[]> source(QueueFilePath(queue, queueLength, entryName, DIR_ROOT));
    if (!source) return nullptr;
    ino_t inode = 0;
    if (!TrustedTaskFile(source.get(), queueOwner, daemonUser, inode, reporter)) return nullptr;
    std::unique_ptr<char[]> name(parser->CreateFileName());
    std::unique_ptr<char[]> target(name ? QueueFilePath(queue, queueLength, name.get(), DIR_SCHEDULED)
                                        : nullptr);
    if (!target) {
        reporter.ReportOnce(source.get(),
                            "Task file %s has no canonical name; it stays in the queue directory", source.get());
        return nullptr;
    }
    std::unique_ptr<CTask> task(CreateTask(parser.release()));

    // The move needs no lock: it never replaces a file, and no worker knows the new name before
    // the task joins the queue. Workers finishing meanwhile do not wait for the file system.
    int error = MoveNoReplace(source.get(), target.get());
    if (error != 0) {
        // EEXIST: a task of the same canonical name is pending or running; wait for it.
        // ENOENT with the source gone: a producer took its file back.
        bool sourceGone = error == ENOENT && access(source.get(), F_OK) != 0;
        if (error != EEXIST && !sourceGone)
            reporter.ReportOnce(source.get(), "Cannot move task file %s to %s: %s", source.get(), target.get(),
                                strerror(error));
        return nullptr;
    }
    reporter.Reported(source.get());
    task->m_nInode = inode;
    return task;
}
