// queuetree.cpp - listing a queue's four directories through descriptors.
//
// Every subdirectory is opened relative to the queue directory with O_NOFOLLOW, so a .failed that
// is a symbolic link is not followed out of the tree. Entries of an unknown type are checked with
// fstatat on that same descriptor, without following links: korvend takes regular files only.
#include "queuetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "closers.h"

namespace {

struct Listed {
    const char* name;
    bool regular;
    bool timed;        // `modified` was looked up
    time_t modified;
};

// Each entry of the directory open at `fd` (which it takes over), dot names left out, to
// take(listed, dirFd). The file system is asked about an entry when the listing does not say it is
// a regular file, and about regular files too when `withTimes`: a root of 100,000 waiting files
// costs one readdir pass.
template <typename Take>
void ForEachEntry(int fd, bool withTimes, Take take) {
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return;
    }
    int dirFd = dirfd(dir.get());
    while (struct dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        Listed listed{entry->d_name, entry->d_type == DT_REG, false, 0};
        if (!listed.regular || withTimes) {
            struct stat st;
            if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;   // gone since the listing
            listed.regular = S_ISREG(st.st_mode);
            listed.timed = true;
            listed.modified = st.st_mtime;
        }
        take(listed, dirFd);
    }
}

TaskEntry EntryFrom(TaskState state, const Listed& listed, const TaskNameFields& fields) {
    TaskEntry task;
    task.state = state;
    task.file = listed.name;
    task.priority = fields.priority;
    task.retry = fields.retry;
    task.stamp = fields.time;
    task.hasName = fields.hasName;
    if (task.hasName) task.name = std::string(fields.name);
    task.type = fields.type;
    task.modified = listed.modified;
    return task;
}

TaskEntry RejectedFrom(const Listed& listed) {
    TaskEntry rejected;
    rejected.state = TaskState::Rejected;
    rejected.file = listed.name;
    rejected.reason = listed.regular ? "name not accepted" : "not a regular file";
    rejected.modified = listed.modified;
    return rejected;
}

// Every entry of the queue open at `rootFd` in `states`, to take(state, listed, fields): in the
// root a regular file with a task's name is New, anything else Rejected (with its modification
// time; left out when it is gone since the listing); in the subdirectories only tasks count. A
// directory none of `states` lives in is not read.
template <typename Take>
void WalkQueue(int rootFd, const std::set<TaskState>& states, Take take) {
    StampBatch stamps;
    TaskNameFields fields;
    const bool newWanted = states.count(TaskState::New) > 0, rejectedWanted = states.count(TaskState::Rejected) > 0;
    if (newWanted || rejectedWanted)
        ForEachEntry(dup(rootFd), false, [&](Listed& listed, int dirFd) {
            if (ReadTaskName(listed.name, fields) && listed.regular) {
                if (newWanted) take(TaskState::New, listed, fields);
                return;
            }
            if (!rejectedWanted) return;
            if (!listed.timed) {
                struct stat st;
                if (fstatat(dirFd, listed.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;   // gone since the listing
                listed.modified = st.st_mtime;
            }
            take(TaskState::Rejected, listed, fields);
        });

    const struct {
        const char* subdirectory;
        TaskState state;
    } kSubdirectories[] = {
        {".scheduled", TaskState::Scheduled}, {".retry", TaskState::Retry}, {".failed", TaskState::Failed}};
    for (const auto& sub : kSubdirectories) {
        if (!states.count(sub.state)) continue;
        int fd = openat(rootFd, sub.subdirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        ForEachEntry(fd, sub.state != TaskState::Scheduled, [&](Listed& listed, int) {
            if (listed.regular && ReadTaskName(listed.name, fields)) take(sub.state, listed, fields);
        });
    }
}

// The queue directory open, or the text of why not.
int OpenQueue(const std::string& directory, std::string& error) {
    int rootFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        error = errno == ENOENT ? "directory " + directory + " does not exist"
                                : "cannot open directory " + directory + ": " + strerror(errno);
    return rootFd;
}

constexpr size_t kNameBlock = 256 * 1024;   // names of a few thousand tasks

void Count(StateCount& count, time_t stamp, bool timed, time_t modified) {
    if (!count.any || stamp < count.oldestStamp) count.oldestStamp = stamp;
    if (timed && (!count.any || modified < count.oldestModified)) count.oldestModified = modified;
    count.any = true;
    ++count.count;
}

constexpr size_t kEntriesBuffer = 256 * 1024;   // a few thousand names per getdents64 call

// Counts the entries of the directory open at `dirFd` into `counts`; `root` for the queue root,
// where what is not a task is rejected, else `state` for the tasks of a subdirectory.
void CountDirectory(int dirFd, bool root, TaskState state, char* buffer, QueueCounts& counts) {
    // Retried and failed tasks are aged by their files' times; new and scheduled ones by their names.
    const bool timed = !root && (state == TaskState::Retry || state == TaskState::Failed);
    TaskNameFields fields;
    for (;;) {
        const ssize_t got = getdents64(dirFd, buffer, kEntriesBuffer);
        if (got <= 0) return;   // the end, or a directory that cannot be read further
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            const struct dirent64& entry = *reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry.d_reclen;
            if (entry.d_name[0] == '.') continue;
            bool regular = entry.d_type == DT_REG;
            const bool valid = ReadTaskName(std::string_view(entry.d_name), fields);
            struct stat st{};
            const bool rejected = root && (!regular || !valid);
            if (entry.d_type == DT_UNKNOWN || (timed && valid) || rejected) {
                if (fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;   // gone meanwhile
                regular = S_ISREG(st.st_mode);
            }
            if (regular && valid) {
                Count(counts.states[static_cast<int>(root ? TaskState::New : state)], fields.time, timed, st.st_mtime);
            } else if (root) {
                Count(counts.states[static_cast<int>(TaskState::Rejected)], 0, true, st.st_mtime);
                counts.rejected.push_back({entry.d_name, regular ? "name not accepted" : "not a regular file"});
            }
        }
    }
}

}  // namespace

QueueCounts CountQueueStates(const std::string& directory) {
    QueueCounts counts;
    int rootFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        counts.error = errno == ENOENT ? "directory " + directory + " does not exist"
                                       : "cannot open directory " + directory + ": " + strerror(errno);
        return counts;
    }
    FdCloser rootCloser{rootFd};
    counts.present = true;
    std::unique_ptr<char[]> buffer(new char[kEntriesBuffer]);
    StampBatch stamps;
    CountDirectory(rootFd, true, TaskState::New, buffer.get(), counts);
    const struct {
        const char* subdirectory;
        TaskState state;
    } kSubdirectories[] = {
        {".scheduled", TaskState::Scheduled}, {".retry", TaskState::Retry}, {".failed", TaskState::Failed}};
    for (const auto& sub : kSubdirectories) {
        FdCloser fd{openat(rootFd, sub.subdirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (fd.fd >= 0) CountDirectory(fd.fd, false, sub.state, buffer.get(), counts);
    }
    return counts;
}

void SummariseCounts(const QueueCounts& counts, StateFigures figures[kTaskStates]) {
    for (int s = 0; s < kTaskStates; ++s) {
        const StateCount& c = counts.states[s];
        figures[s].count = c.count;
        figures[s].any = c.any;
        figures[s].oldest = s == static_cast<int>(TaskState::Rejected) ? c.oldestModified : c.oldestStamp;
    }
}

const char* StateName(TaskState state) {
    switch (state) {
        case TaskState::New: return "new";
        case TaskState::Rejected: return "rejected";
        case TaskState::Scheduled: return "scheduled";
        case TaskState::Retry: return "retry";
        case TaskState::Failed: return "failed";
    }
    return "?";
}

QueueScan ScanQueue(const std::string& directory) {
    return ScanQueue(directory, {TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry,
                                 TaskState::Failed});
}

QueueScan ScanQueue(const std::string& directory, const std::set<TaskState>& states) {
    QueueScan scan;
    FdCloser rootFd{OpenQueue(directory, scan.error)};
    if (rootFd.fd < 0) return scan;
    scan.present = true;
    WalkQueue(rootFd.fd, states, [&](TaskState state, const Listed& listed, const TaskNameFields& fields) {
        scan.tasks.push_back(state == TaskState::Rejected ? RejectedFrom(listed) : EntryFrom(state, listed, fields));
    });
    return scan;
}

QueueList ListQueue(const std::string& directory, const std::set<TaskState>& states,
                    const std::function<bool(const char* file)>& keep) {
    QueueList listed;
    FdCloser rootFd{OpenQueue(directory, listed.error)};
    if (rootFd.fd < 0) return listed;
    listed.present = true;
    WalkQueue(rootFd.fd, states, [&](TaskState state, const Listed& entry, const TaskNameFields& fields) {
        if (!keep || keep(entry.name)) listed.list.Add(state, entry.name, entry.regular, fields);
    });
    return listed;
}

const char* TaskList::KeepName(std::string_view file) {
    if (blocks_.empty() || used_ + file.size() + 1 > kNameBlock) {
        blocks_.emplace_back(new char[std::max(kNameBlock, file.size() + 1)]);
        used_ = 0;
    }
    char* kept = blocks_.back().get() + used_;
    memcpy(kept, file.data(), file.size());
    kept[file.size()] = '\0';
    used_ += file.size() + 1;
    return kept;
}

void TaskList::Add(TaskState state, std::string_view file, bool regular, const TaskNameFields& fields) {
    Task task{};
    task.file = KeepName(file);
    task.state = static_cast<uint8_t>(state);
    task.regular = regular;
    if (state != TaskState::Rejected) {
        task.stamp = fields.time;
        task.priority = fields.priority;
        task.retry = fields.retry;
        task.type = static_cast<uint8_t>(fields.type);
        task.hasName = fields.hasName;
        if (task.hasName) {
            // The free name is a part of the file name, which is shorter than 256 bytes.
            task.nameAt = static_cast<uint8_t>(fields.name.data() - file.data());
            task.nameLength = static_cast<uint8_t>(fields.name.size());
        }
    }
    tasks.push_back(task);
}

TaskEntry TaskList::Entry(const Task& task) {
    TaskEntry entry;
    entry.state = task.State();
    entry.file = task.file;
    if (entry.state == TaskState::Rejected) {
        entry.reason = task.regular ? "name not accepted" : "not a regular file";
        return entry;
    }
    entry.priority = task.priority;
    entry.retry = task.retry;
    entry.stamp = task.stamp;
    entry.type = static_cast<TaskType>(task.type);
    entry.hasName = task.hasName;
    if (task.hasName) entry.name.assign(task.file + task.nameAt, task.nameLength);
    return entry;
}

void VisitQueue(const std::string& directory, const std::function<void(TaskState, const char*)>& visit) {
    FdCloser rootFd{open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (rootFd.fd < 0) return;
    StampBatch stamps;
    TaskNameFields fields;
    ForEachEntry(dup(rootFd.fd), false, [&](const Listed& listed, int) {
        const bool task = listed.regular && ReadTaskName(listed.name, fields);
        visit(task ? TaskState::New : TaskState::Rejected, listed.name);
    });
    for (TaskState state : {TaskState::Scheduled, TaskState::Retry, TaskState::Failed}) {
        const char* sub = state == TaskState::Scheduled ? ".scheduled" : state == TaskState::Retry ? ".retry" : ".failed";
        int fd = openat(rootFd.fd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        ForEachEntry(fd, false, [&](const Listed& listed, int) {
            if (listed.regular && ReadTaskName(listed.name, fields)) visit(state, listed.name);
        });
    }
}

std::string CheckPlainName(const std::string& name) {
    if (name.empty()) return "an empty name";
    if (name == "." || name == "..") return "'" + name + "' names a directory";
    if (name.find('/') != std::string::npos) return "a name must not contain '/'";
    if (name[0] == '.') return "a name beginning with '.' is never a task";
    return "";
}

void SummariseScan(const QueueScan& scan, StateFigures figures[kTaskStates]) {
    for (int s = 0; s < kTaskStates; ++s) figures[s] = StateFigures();
    for (const TaskEntry& task : scan.tasks) {
        StateFigures& f = figures[static_cast<int>(task.state)];
        time_t when = task.state == TaskState::Rejected ? task.modified : task.stamp;
        if (!f.any || when < f.oldest) f.oldest = when;
        f.any = true;
        ++f.count;
    }
}
