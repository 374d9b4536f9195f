// jobregistry.cpp - JobManager and JobInfo: jobs held in memory and recorded in job files.
//
// A job file's modification time is the job's last use: every lookup that returns a job touches
// its file, and every age is computed from the file when it can be examined. The files are
// created exclusively and otherwise unlocked; a manager takes no lock. Nothing is logged.
#include "jobregistry.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <memory>

#include "submitloader.h"

namespace {

// The modification time of the file at path, or false when it cannot be examined.
bool modificationTime(const std::string& path, time_t& mtime) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    mtime = st.st_mtime;
    return true;
}

// Marks the job as used now, for this process and every other one sharing the directory.
void touch(const std::string& path) {
    if (!path.empty()) utime(path.c_str(), nullptr);
}

// Takes the last use from the job file, when the file can be examined.
void refresh(JobInfo* job) {
    time_t mtime;
    if (modificationTime(job->path, mtime)) job->lastUsed = mtime;
}

// A new job identifier; empty when none can be generated.
std::string newJobId() {
    std::unique_ptr<char[]> id(generateJobID());
    return id ? std::string(id.get()) : std::string();
}

// The characters a value may hold; a value ends at the first other one.
bool isValueChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && strchr("] _.,@$%#&*()[{}|/\\^;:-", c) != nullptr;
}

// The value of a piece that begins with key, a double quote and at least one value character.
bool readValue(const char* piece, const char* key, std::string& value) {
    size_t keyLength = strlen(key);
    if (strncmp(piece, key, keyLength) != 0 || piece[keyLength] != '"') return false;
    const char* start = piece + keyLength + 1;
    const char* end = start;
    while (end - start < 255 && isValueChar(*end)) ++end;
    if (end == start) return false;
    value.assign(start, end);
    return true;
}

// A key names a file in the directory: one that could name another file, or the directory
// itself, names no job file. Without a directory the key is a path from "/" by design, and only
// a key that names nothing names no job file.
bool isFileKey(const std::string& key, bool inDirectory) {
    if (key.empty() || key.find('\0') != std::string::npos) return false;
    return !inDirectory || (key != "." && key != ".." && key.find('/') == std::string::npos);
}

}  // namespace

JobInfo::JobInfo(const std::string& path, const std::string& id, const std::string& user,
                 const std::string& name)
    : id(id), user(user), name(name), path(path), lastUsed(time(nullptr)) {
    if (!user.empty()) infoText += "#1USE=" + user;
    if (!name.empty()) infoText += "#1JNA=" + name;
}

void JobInfo::createFile() {
    if (path.empty()) return;   // a job held in memory only
    // "x": another process that created the file first keeps its content.
    FILE* file = fopen(path.c_str(), "wxe");
    if (!file) return;
    fprintf(file, "id=\"%s\"\n", id.c_str());
    if (!user.empty()) fprintf(file, "user=\"%s\"\n", user.c_str());
    if (!name.empty()) fprintf(file, "name=\"%s\"\n", name.c_str());
    fclose(file);
}

JobManager::JobManager(unsigned int maxJobs, long maxAge, const std::string& user, const std::string& name)
    : JobManager(std::string(), maxJobs, maxAge, user, name) {}

JobManager::JobManager(const std::string& directory, unsigned int maxJobs, long maxAge,
                       const std::string& user, const std::string& name)
    : directory(directory), maxAge(maxAge), maxJobs(maxJobs == 0 ? 1 : maxJobs), name(name), user(user) {}

JobManager::~JobManager() {
    for (auto& entry : jobs) delete entry.second;
}

JobInfo* JobManager::findJobInfo(const std::string& key) {
    const time_t now = time(nullptr);

    auto held = jobs.find(key);
    if (held != jobs.end()) {
        JobInfo* job = held->second;
        if (maxAge != 0) refresh(job);
        if (maxAge == 0 || now - job->lastUsed < maxAge) {
            touch(job->path);
            job->lastUsed = time(nullptr);
            return job;
        }
        // Expired: the record goes; its file is dealt with below like any expired file.
        jobs.erase(held);
        delete job;
    }

    if (jobs.size() >= maxJobs) {
        if (maxAge > 0) {
            // A file of exactly maxAge is kept here, though a lookup would treat it as expired.
            for (auto it = jobs.begin(); it != jobs.end();) {
                JobInfo* job = it->second;
                refresh(job);
                if (now - job->lastUsed > maxAge) {
                    if (!job->path.empty()) unlink(job->path.c_str());
                    delete job;
                    it = jobs.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // maxJobs is at least 1, so the registry is never empty here.
        while (jobs.size() >= maxJobs) {
            auto candidate = jobs.begin();
            for (auto it = jobs.begin(); it != jobs.end(); ++it) {
                refresh(it->second);
                refresh(candidate->second);
                if (it->second->lastUsed < candidate->second->lastUsed) candidate = it;
            }
            delete candidate->second;
            jobs.erase(candidate);
        }
    }

    // A job whose key must not become a path is held in memory only, like one whose file cannot
    // be created. Its empty path names no file, so nothing is ever touched, read or deleted for it.
    if (!isFileKey(key, !directory.empty())) return createJob(std::string(), key);

    const std::string path = directory + "/" + key;
    time_t mtime;
    if (!modificationTime(path, mtime)) return createJob(path, key);
    if (maxAge != 0 && now - mtime >= maxAge) {
        unlink(path.c_str());
        return createJob(path, key);
    }
    return readJobFile(path, key);
}

JobInfo* JobManager::createJob(const std::string& path, const std::string& key) {
    std::unique_ptr<JobInfo> job(new JobInfo(path, newJobId(), user, name));
    if (!jobs.emplace(key, job.get()).second) return nullptr;
    JobInfo* created = job.release();
    created->createFile();
    return created;
}

JobInfo* JobManager::readJobFile(const std::string& path, const std::string& key) {
    FILE* file = fopen(path.c_str(), "re");
    if (!file) return createJob(path, key);

    // Pieces of at most 255 characters, each examined as a line; the last valid line of a key wins.
    std::string id, fileName, fileUser;
    char piece[256];
    while (fgets(piece, sizeof piece, file)) {
        if (readValue(piece, "id=", id)) continue;
        if (readValue(piece, "name=", fileName)) continue;
        readValue(piece, "user=", fileUser);
    }
    fclose(file);

    // The file is left as it is; a later read asks for an identifier again.
    if (id.empty()) id = newJobId();

    std::unique_ptr<JobInfo> job(new JobInfo(path, id, fileUser, fileName));
    if (!jobs.emplace(key, job.get()).second) return nullptr;
    JobInfo* read = job.release();
    touch(path);
    read->lastUsed = time(nullptr);
    return read;
}
