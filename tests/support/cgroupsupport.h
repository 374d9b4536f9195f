// cgroupsupport.h - where the tests find the cgroup v2 hierarchy, and whether they may write it.
//
// Tests of task cgroups run where this process's own cgroup v2 directory is writable (root with a
// cgroup v2 hierarchy, or a delegated cgroup) and skip elsewhere.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// The mount point of the cgroup2 file system that shows the whole hierarchy; empty when none.
inline std::string Cgroup2Mount() {
    std::istringstream lines(ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        for (size_t i = 5; i + 1 < fields.size(); ++i)
            if (fields[i] == "-" && fields[i + 1] == "cgroup2" && fields[3] == "/") return fields[4];
    }
    return "";
}

// The cgroup v2 path of a "/proc/<pid>/cgroup" text (its "0::" line); empty when it has none.
inline std::string Cgroup2PathIn(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 3, "0::") == 0) return line.substr(3);
    return "";
}

// The directory of cgroup `path` (a path in the hierarchy); empty without a hierarchy.
inline std::string CgroupDirectory(const std::string& path) {
    const std::string mount = Cgroup2Mount();
    return mount.empty() || path.empty() ? "" : mount + (path == "/" ? "" : path);
}

// Whether this process may make cgroups under its own one, as a daemon it starts would.
inline bool OwnCgroupWritable() {
    const std::string own = CgroupDirectory(Cgroup2PathIn(ReadFile("/proc/self/cgroup")));
    return !own.empty() && access(own.c_str(), W_OK) == 0 && access((own + "/cgroup.procs").c_str(), W_OK) == 0;
}

// Whether a process of pid `pid` is alive and not a zombie.
inline bool Alive(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace testutil
