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

// The state and process group of /proc/<pid>/stat; false when the process is gone.
bool ReadStat(const char* pid, char& state, long& pgrp) {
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
    return sscanf(close + 1, " %c %d %ld", &state, &ppid, &pgrp) == 3;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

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
}

}  // namespace korven
