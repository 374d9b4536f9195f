// queuefiles.cpp - the files and directories of one queue tree: paths, opening, moves.
#include "queuefiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "fileparser.h"
#include "movenoreplace.h"
#include "operlog.h"

const char* const DirTypeName[] = {"/", "/.scheduled/", "/.retry/", "/.failed/"};
const int DirTypeNameLength[] = {
    static_cast<int>(strlen(DirTypeName[0])), static_cast<int>(strlen(DirTypeName[1])),
    static_cast<int>(strlen(DirTypeName[2])), static_cast<int>(strlen(DirTypeName[3]))};

char* QueueFilePath(const char* queue, size_t queueLength, const char* fileName, DirType dir) {
    if (!fileName || !queue || dir < DIR_ROOT || dir > DIR_FAILED) return nullptr;
    size_t nameLen = strlen(fileName);
    char* path = new char[queueLength + DirTypeNameLength[dir] + nameLen + 1];
    memcpy(path, queue, queueLength);
    memcpy(path + queueLength, DirTypeName[dir], DirTypeNameLength[dir]);
    memcpy(path + queueLength + DirTypeNameLength[dir], fileName, nameLen + 1);
    return path;
}

std::string SubdirectoryPath(const char* queue, DirType dir) {
    std::string path = std::string(queue) + DirTypeName[dir];
    path.pop_back();   // the suffix ends in "/"
    return path;
}

const char* BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

DIR* OpenOrCreate(const std::string& path, bool report, bool ownState) {
    DIR* dir = opendir(path.c_str());
    if (dir) return dir;
    int error = errno;
    if (error == ENOENT && mkdir(path.c_str(), 0755) == 0) {
        // Whatever the umask: the daemon's own directories are written by it alone. Set on the
        // directory made, never on one renamed into its place meanwhile.
        if (ownState) {
            int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, 0755);
            if (fd >= 0) close(fd);
        }
        return dir;
    }
    if (error == ENOENT) error = errno;
    // Told on standard error as well: at start-up the operator is watching the daemon, not syslog.
    if (report)
        operatorWarning("Queue directory %s cannot be opened or created: %s", path.c_str(), strerror(error));
    return dir;
}

bool IsRegularFile(const std::string& directory, const struct dirent* entry) {
    if (entry->d_type == DT_REG) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    struct stat st;
    std::string path = directory + "/" + entry->d_name;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Two tasks can arrive at one name in .retry or .failed (names that differ only in their stamp,
// retried with the same delay in the same second, or a name already failed once): the stamp then
// moves on a second at a time, so that no file replaces another. A file moved into .failed gets
// the current time as its modification time, so that its age there counts from its failure
// (korvctl purge).
int FileInto(int fromDir, const char* from, int toDir, FileParser* parser, DirType dir) {
    constexpr int kMaxSteps = 1000;
    if (fromDir < 0 || toDir < 0) return ENOENT;   // a subdirectory that does not exist
    for (int step = 0; step < kMaxSteps; ++step) {
        const std::string name = FileNameOf(parser);
        if (name.empty()) return ENAMETOOLONG;
        int error = korven::MoveNoReplaceAt(fromDir, from, toDir, name.c_str());
        if (error == 0 && dir == DIR_FAILED) utimensat(toDir, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        if (error != EEXIST) return error;
        ++parser->m_tTime;
    }
    return EEXIST;
}
