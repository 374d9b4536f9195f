// jobregistry.h - JobManager and JobInfo: a bounded, expiring registry of jobs kept in job files.
//
// A JobManager maps a caller's key to a JobInfo (job identifier, user, name). Each job has a job
// file named by the key in the manager's directory; the file holds the job's identity and its
// modification time is the job's last use, so managers in several processes over one directory
// share jobs through the files alone. A job whose file went unused for maxAge seconds starts
// afresh with a new identifier from generateJobID (submitloader.h), which the program must link
// (the submitloader object or submitbridge).
//
// ABI: JobInfo and JobManager hold std::string and std::map members and cross into producers'
// code by their layout. They and every caller must be built for the same architecture and with
// the same C++ standard-library ABI (for libstdc++: the same _GLIBCXX_USE_CXX11_ABI setting).
// JobInfo::lastUsed is a time_t, and the modules are built with a 64-bit time_t on every target:
// on 32-bit x86 with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64, so that job files used after 2038
// still read back. A producer that sees another time_t would lay out a shorter JobInfo than the
// module writes; the check below stops it at compile time.
//
// Caller's obligations:
// - One manager is used by one thread at a time; it takes no lock.
// - A record returned by findJobInfo, createJob or readJobFile belongs to the manager: never
//   delete it. It stays valid until a later findJobInfo on the same manager drops it (expiry,
//   sweep or eviction) or the manager is destroyed.
// - The key is used as a file name under the directory (with the directory-less constructor the
//   path is "/" + key). A key that must not become a path (an empty key, one holding a NUL, and
//   in a manager with a directory one that could name a file outside it: ".", ".." and any key
//   holding "/") gets a job held in memory only, with an empty path, as a job whose file cannot
//   be created is: no file is read, written, touched or deleted for it.
// Nothing is logged and no failure is reported beyond that; see each operation.
#pragma once

#include <time.h>

#include <map>
#include <string>

static_assert(sizeof(time_t) == 8,
              "jobregistry.h: the korven modules are built with a 64-bit time_t; "
              "compile this program with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");

class JobInfo {
public:
    // Sets the fields, lastUsed to now, and builds infoText.
    JobInfo(const std::string& path, const std::string& id, const std::string& user, const std::string& name);

    // Writes the job file at path, unless a file of that name exists: id="…", then user="…"
    // and name="…" when they are not empty, one line each. A file that cannot be created is
    // skipped silently.
    void createFile();

    std::string id;        // job identifier; empty when none could be generated
    std::string user;
    std::string name;
    std::string infoText;  // "#1USE=" user (if any), then "#1JNA=" name (if any); for callers
    std::string path;      // the job file; empty for a job held in memory only
    time_t lastUsed;       // now at construction and lookup; the file's modification time when examined
};

class JobManager {
public:
    // A registry whose job files are "/" + key (empty directory).
    JobManager(unsigned int maxJobs, long maxAge, const std::string& user, const std::string& name);
    // A registry whose job files are directory + "/" + key. maxJobs 0 counts as 1; maxAge 0
    // means that nothing expires. user and name are given to the jobs this manager creates.
    JobManager(const std::string& directory, unsigned int maxJobs, long maxAge, const std::string& user,
               const std::string& name);
    // Deletes the records; job files stay.
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    // The job for key: the held record while its file is fresh, else the job in a fresh file,
    // else a new job with a new identifier and file. A file exactly maxAge seconds old counts
    // as expired. When the registry is full it first deletes the files and records older than
    // maxAge, then drops the least recently used records (files kept). Never null.
    JobInfo* findJobInfo(const std::string& key);
    // Registers a new job under key and writes its file; null when key is already held.
    JobInfo* createJob(const std::string& path, const std::string& key);
    // Registers the job recorded in the file at path under key; null when key is already held.
    JobInfo* readJobFile(const std::string& path, const std::string& key);

    std::map<std::string, JobInfo*> jobs;  // owned records, in byte-wise key order
    std::string directory;
    long maxAge;           // seconds
    unsigned int maxJobs;  // at least 1
    std::string name;
    std::string user;
};
