// procgroup.cpp - ending a process group: SIGTERM, a grace period, SIGKILL.
//
// Membership is read from /proc (field 5 of /proc/<pid>/stat): kill(-pgid, 0) succeeds for a
// group of zombies too, which would make every ending wait out the whole grace period.
#include "procgroup.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace korven {
namespace {

constexpr int kPollMs = 50;
constexpr int kKillSettleMs = 2000;   // how long a killed group may take to be gone

// The state, process group and start time of /proc/<pid>/stat; false when the process is gone.
bool ReadStat(const char* pid, char& state, long& pgrp, unsigned long long& start) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // The command name may hold blanks and parentheses: the fields follow its last ')'.
    const char* close = strrchr(text, ')');
    if (!close) return false;
    int ppid = 0;
    // Fields 3 to 5, then the start time, field 22.
    return sscanf(close + 1, " %c %d %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                  &ppid, &pgrp, &start) == 4;
}

bool ReadStat(const char* pid, char& state, long& pgrp) {
    unsigned long long start = 0;
    return ReadStat(pid, state, pgrp, start);
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::vector<pid_t> ProvenMembers(const std::vector<GroupMark>& marks) {
    std::vector<pid_t> members;
    if (marks.empty()) return members;
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc) return members;
    while (struct dirent* entry = readdir(proc.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char state = 0;
        long pgrp = 0;
        unsigned long long start = 0;
        if (!ReadStat(entry->d_name, state, pgrp, start) || state == 'Z' || state == 'X') continue;
        for (const GroupMark& mark : marks) {
            if (pgrp == mark.pgid && start >= mark.leaderStart) {
                members.push_back(static_cast<pid_t>(atol(entry->d_name)));
                break;
            }
        }
    }
    return members;
}

const std::string& BootId() {
    static const std::string id = [] {
        char text[64] = {};
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0) close(fd);
        std::string read = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
        while (!read.empty() && (read.back() == '\n' || read.back() == ' ')) read.pop_back();
        return read;
    }();
    return id;
}

bool ProcessStartTime(pid_t pid, unsigned long long& ticks) {
    char name[16];
    snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    char state = 0;
    long pgrp = 0;
    return pid > 0 && ReadStat(name, state, pgrp, ticks);
}

bool ProcessGroupAlive(pid_t pgid) {
    if (pgid <= 1) return false;
    if (kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc) return true;   // cannot tell: kill(2) found someone
    while (struct dirent* entry = readdir(proc.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char state = 0;
        long pgrp = 0;
        if (ReadStat(entry->d_name, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

void EndProcessGroups(const std::vector<pid_t>& groups, int graceSec) {
    std::vector<pid_t> alive;
    for (pid_t pgid : groups)
        if (pgid > 1 && kill(-pgid, SIGTERM) == 0) alive.push_back(pgid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSec < 0 ? 0 : graceSec);
    while (!alive.empty()) {
        for (size_t i = 0; i < alive.size();) {
            if (ProcessGroupAlive(alive[i])) {
                ++i;
            } else {
                alive[i] = alive.back();
                alive.pop_back();
            }
        }
        if (alive.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    for (pid_t pgid : alive) kill(-pgid, SIGKILL);
    // SIGKILL takes effect a moment after it is sent: the caller frees the task's slot once this
    // returns, so the group must be gone by then.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKillSettleMs);
    while (!alive.empty() && std::chrono::steady_clock::now() < settled) {
        if (!ProcessGroupAlive(alive.back())) {
            alive.pop_back();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

void EndInStages(const std::function<void(int)>& signal, const std::function<bool()>& alive, int graceSec) {
    if (!alive()) return;
    signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSec < 0 ? 0 : graceSec);
    while (alive()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            signal(SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKillSettleMs);
    while (alive() && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

std::vector<GroupMark> ProvableGroups(const std::vector<GroupMark>& groups) {
    std::vector<GroupMark> proven;
    for (const GroupMark& mark : groups) {
        if (mark.pgid <= 1 || mark.bootId.empty() || mark.bootId != BootId()) continue;
        unsigned long long start = 0;
        // A live process of the group's number that started at another time is a stranger.
        if (ProcessStartTime(mark.pgid, start) && start != mark.leaderStart) continue;
        proven.push_back(mark);
    }
    return proven;
}

void EndLeftGroups(const std::vector<GroupMark>& groups, int graceSec) {
    const std::vector<GroupMark> proven = ProvableGroups(groups);
    if (proven.empty()) return;
    EndInStages(
        [&](int signalNumber) {
            for (pid_t pid : ProvenMembers(proven)) kill(pid, signalNumber);
        },
        [&] { return !ProvenMembers(proven).empty(); }, graceSec);
}

}  // namespace korven
