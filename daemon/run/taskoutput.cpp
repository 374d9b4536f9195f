// taskoutput.cpp - the output directory and files of shell tasks (see taskoutput.h).
#include "taskoutput.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "closers.h"
#include "operlog.h"
#include "queuetrust.h"
#include "statedir.h"
#include "fileparser.h"

namespace {

// An access control list, freed on every path. The calls that may move it (acl_create_entry,
// acl_calc_mask) are given &list.
struct OwnedAcl {
    explicit OwnedAcl(acl_t acl) : list(acl) {}
    ~OwnedAcl() {
        if (list) acl_free(list);
    }
    OwnedAcl(const OwnedAcl&) = delete;
    OwnedAcl& operator=(const OwnedAcl&) = delete;
    acl_t list;
};

// Under a service account, which cannot give its output directory to the operator group: an
// entry of its access control list lets that group list and pass through it.
void LetOperatorsIn(int dirFd) {
    if (g_nOperatorGroup == static_cast<gid_t>(-1)) return;
    OwnedAcl acl(acl_get_fd(dirFd));
    if (!acl.list) return;
    acl_entry_t entry;
    bool found = false;
    for (int which = ACL_FIRST_ENTRY; !found && acl_get_entry(acl.list, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP) continue;
        const gid_t* gid = static_cast<const gid_t*>(acl_get_qualifier(entry));
        found = gid && *gid == g_nOperatorGroup;
        acl_free(const_cast<gid_t*>(gid));
    }
    if (!found && (acl_create_entry(&acl.list, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
                   acl_set_qualifier(entry, &g_nOperatorGroup) != 0))
        return;
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0 ||
        acl_add_perm(permissions, ACL_READ) != 0 || acl_add_perm(permissions, ACL_EXECUTE) != 0 ||
        acl_calc_mask(&acl.list) != 0)
        return;
    if (acl_set_fd(dirFd, acl.list) != 0)
        errorLog("The operator group cannot be let into the task output directory %s: %s", getenv("KORVEND_TASK_OUTPUT"),
                 strerror(errno));
}

// The output directory, opened, when it is the daemon's own and no group or other user may
// write it; -1 otherwise.
int OpenOwnOutputDirectory(struct stat& st) {
    const char* path = getenv("KORVEND_TASK_OUTPUT");
    if (!path || !*path) return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &st) == 0 && TrustOfOwnState(st, true, geteuid()) == StateTrust::Trusted)
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

void PrepareOutputDirectory() {
    const char* path = getenv("KORVEND_TASK_OUTPUT");
    if (!path || !*path) return;
    struct stat st;
    FdCloser dir(OpenOwnOutputDirectory(st));
    if (dir.fd < 0) return;
    if (geteuid() != 0) return LetOperatorsIn(dir.fd);
    mode_t mode = (st.st_mode & 07777) | S_IXOTH;
    if (g_nOperatorGroup != static_cast<gid_t>(-1) && st.st_gid != g_nOperatorGroup &&
        fchown(dir.fd, static_cast<uid_t>(-1), g_nOperatorGroup) != 0)
        return;
    if (g_nOperatorGroup != static_cast<gid_t>(-1)) mode |= S_ISGID | S_IRGRP | S_IXGRP;
    if (mode != (st.st_mode & 07777)) fchmod(dir.fd, mode);
}

namespace {

// The output file `name` in the output directory `dirFd`, made anew, the daemon's, mode 0600.
// Whatever stands at the name goes (an earlier attempt's file); a directory there stays, and the
// task's output then with it.
int NewOutputFile(int dirFd, const std::string& name) {
    unlinkat(dirFd, name.c_str(), 0);
    return openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

void PrepareOwnerOutput(const RunAsUser& who, const std::string& taskFile) {
    struct stat st;
    FdCloser dir(OpenOwnOutputDirectory(st));
    if (dir.fd < 0) return;
    const std::string name = taskFile + ".out";
    FdCloser file(NewOutputFile(dir.fd, name));
    if (file.fd < 0) return;
    const gid_t group = g_nOperatorGroup != static_cast<gid_t>(-1) ? g_nOperatorGroup : st.st_gid;
    if (fchown(file.fd, who.uid, group) != 0 || fchmod(file.fd, 0640) != 0) unlinkat(dir.fd, name.c_str(), 0);
}

namespace {

// The access control list of a shared output file: the daemon reads and writes it, `owner` and
// `operators` (when given) read it, nobody else of its group or beyond.
acl_t SharedOutputAcl(uid_t owner, gid_t operators) {
    std::string text = "u::rw-,g::---,o::---,m::r--";
    if (owner != geteuid()) text += ",u:" + std::to_string(owner) + ":r--";
    if (operators != static_cast<gid_t>(-1)) text += ",g:" + std::to_string(operators) + ":r--";
    return acl_from_text(text.c_str());
}

}  // namespace

void PrepareSharedOutput(uid_t owner, const std::string& taskFile) {
    if (geteuid() == 0) return;
    struct stat st;
    FdCloser dir(OpenOwnOutputDirectory(st));
    if (dir.fd < 0) return;
    const std::string name = taskFile + ".out";
    FdCloser file(NewOutputFile(dir.fd, name));
    if (file.fd < 0) return;
    const OwnedAcl acl(SharedOutputAcl(owner, g_nOperatorGroup));
    if (acl.list && acl_set_fd(file.fd, acl.list) == 0) return;
    const int error = errno;
    unlinkat(dir.fd, name.c_str(), 0);
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        errorLog("Task output files in %s cannot be given to their tasks' owners alone (%s); they are readable by the "
                 "directory's group",
                 getenv("KORVEND_TASK_OUTPUT"), strerror(error));
}

namespace {

constexpr int kDefaultKeepDays = 7;

// KORVEND_TASK_OUTPUT_DAYS as the wrapper reads it: digits only, else the default; 0 keeps all.
int KeepDays() {
    const char* text = getenv("KORVEND_TASK_OUTPUT_DAYS");
    if (!text || !*text || strlen(text) > 5 || strspn(text, "0123456789") != strlen(text)) return kDefaultKeepDays;
    return atoi(text);
}

// Whether `name` is that of a shell task's output file: "<task file name>.sh.out".
bool IsOutputName(const std::string& name) {
    static const std::string suffix = ".out";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    TaskNameFields fields;
    return ReadTaskName(std::string_view(name.data(), name.size() - suffix.size()), fields) && fields.type == TASK_SH;
}

}  // namespace

void PruneTaskOutputs(std::chrono::steady_clock::time_point now) {
    static std::chrono::steady_clock::time_point last;
    static bool pruned = false;
    if (pruned && now - last < std::chrono::hours(1)) return;
    pruned = true;
    last = now;
    if (geteuid() != 0) return;
    const int days = KeepDays();
    struct stat st;
    FdCloser dir(OpenOwnOutputDirectory(st));
    if (days == 0 || dir.fd < 0) return;
    const int listFd = dup(dir.fd);
    DIR* stream = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!stream) {
        if (listFd >= 0) close(listFd);
        return;
    }
    const time_t before = time(nullptr) - static_cast<time_t>(days) * 86400;
    while (struct dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        struct stat file;
        if (!IsOutputName(name) || fstatat(dir.fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(file.st_mode) && file.st_mtime < before) unlinkat(dir.fd, name.c_str(), 0);
    }
    closedir(stream);
}
