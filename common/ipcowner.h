// ipcowner.h - whether the task counter and its semaphore belong to this installation.
//
// Producers get both objects with IPC_CREAT, so any local user who creates them first under the
// installation's keys holds them: with the semaphore at 0 every producer waits, and the owner
// can take it again after every reset. The tools (korvsem, korvsubmit) tell such a foreign owner
// by name. An object is the installation's when its owner and its creator are each root, the
// daemon's user or a member of the daemon's group. The daemon's account is the owner and group of
// the queue directory $VAR/taskqueue, which the installation made for it (in a home: the home's
// user; in the package: korvend, group korvend).
// Header-only: each tool compiles it into itself, and nothing is exported.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ipcowner {

struct Account {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Owner and creator of one System V object as /proc/sysvipc lists it (readable by everyone,
// also where the object itself is not).
struct Owners {
    bool listed = false;
    uid_t uid = 0;
    uid_t cuid = 0;
};

// The daemon's account: owner and group of $VAR/taskqueue; unknown without it.
inline Account DaemonAccount() {
    Account account;
    const char* var = getenv("VAR");
    struct stat st;
    if (!var || !*var || stat((std::string(var) + "/taskqueue").c_str(), &st) != 0) return account;
    account.known = true;
    account.uid = st.st_uid;
    account.gid = st.st_gid;
    return account;
}

// The words of the line of the object of `key` in `file` (/proc/sysvipc/sem or shm: key first,
// then the id and the mode); empty when the object is not listed.
inline std::vector<std::string> SysvipcLine(const char* file, int key) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);   // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (!words.empty() && atol(words[0].c_str()) == key) return words;
    }
    return {};
}

// The owner and creator of the object of `key` in `file`, whose lines give the owner's uid in
// column `uidColumn`, then gid, creator uid and creator gid.
inline Owners OwnersOf(const char* file, int key, size_t uidColumn) {
    Owners owners;
    const std::vector<std::string> words = SysvipcLine(file, key);
    if (words.size() <= uidColumn + 2) return owners;
    owners.listed = true;
    owners.uid = static_cast<uid_t>(strtoul(words[uidColumn].c_str(), nullptr, 10));
    owners.cuid = static_cast<uid_t>(strtoul(words[uidColumn + 2].c_str(), nullptr, 10));
    return owners;
}

inline Owners SemaphoreOwners(int key) { return OwnersOf("/proc/sysvipc/sem", key, 4); }
inline Owners CounterOwners(int key) { return OwnersOf("/proc/sysvipc/shm", key, 7); }

// Whether `uid` is root, the daemon's user or a member of the daemon's group.
inline bool Trusted(uid_t uid, const Account& daemon) {
    if (uid == 0 || uid == daemon.uid) return true;
    struct passwd* pw = getpwuid(uid);
    if (!pw) return false;
    if (pw->pw_gid == daemon.gid) return true;
    struct group* gr = getgrgid(daemon.gid);
    if (!gr) return false;
    for (char** member = gr->gr_mem; *member; ++member)
        if (strcmp(*member, pw->pw_name) == 0) return true;
    return false;
}

// The foreign user among the owner and the creator of `owners`; false when there is none or the
// daemon's account is unknown (nothing then to compare with).
inline bool ForeignUser(const Owners& owners, const Account& daemon, uid_t& foreign) {
    if (!owners.listed || !daemon.known) return false;
    if (!Trusted(owners.uid, daemon)) {
        foreign = owners.uid;
        return true;
    }
    if (!Trusted(owners.cuid, daemon)) {
        foreign = owners.cuid;
        return true;
    }
    return false;
}

inline std::string UserText(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return "user " + (pw ? std::string(pw->pw_name) : std::string("without a name")) + " (uid " +
           std::to_string(uid) + ")";
}

// "semaphore key 123 belongs to user ann (uid 1001), not to root or the daemon's account: remove
// it with `korvsem reset` as root" for the object `what` of `key`, or empty when it is not foreign.
inline std::string ForeignOwnerNote(const char* what, int key, const Owners& owners, const Account& daemon) {
    uid_t foreign = 0;
    if (!ForeignUser(owners, daemon, foreign)) return "";
    return std::string(what) + " key " + std::to_string(key) + " belongs to " + UserText(foreign) +
           ", not to root or the daemon's account: remove it with `korvsem reset` as root";
}

// The notes of both objects, joined with "; "; empty when neither is foreign.
inline std::string ForeignObjects(int semKey, int shmKey) {
    const Account daemon = DaemonAccount();
    std::string sem = ForeignOwnerNote("semaphore", semKey, SemaphoreOwners(semKey), daemon);
    std::string shm = ForeignOwnerNote("counter", shmKey, CounterOwners(shmKey), daemon);
    return sem + (!sem.empty() && !shm.empty() ? "; " : "") + shm;
}

}  // namespace ipcowner
