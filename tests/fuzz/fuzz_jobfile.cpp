// fuzz_jobfile.cpp - the job-file reader over any file content.
//
// Beyond memory safety (the 256-byte line buffer and the 255-character values): every value read
// is drawn from the job-file value set and is at most 255 characters; a file without a usable
// identifier gets a generated one.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "jobregistry.h"
#include "submitloader.h"

// The reader asks for an identifier only when the file holds none.
char* generateJobID() {
    char* id = new char[8];
    strcpy(id, "J424242");
    return id;
}

namespace {

bool InValueSet(const std::string& value) {
    static const char kOthers[] = "] _.,@$%#&*()[{}|/\\^;:-";
    for (char c : value) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != '\0' && strchr(kOthers, c));
        if (!ok) return false;
    }
    return value.size() <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile file(data, size);
    JobManager manager("/nonexistent-fuzz-dir", 4, 0, "manager-user", "manager-name");
    JobInfo* job = manager.readJobFile(file.path(), "key");
    if (!job) fuzz::Fault("no record for a key not held");
    if (job->id.empty()) fuzz::Fault("no identifier although one can be generated");
    if (!InValueSet(job->id) || !InValueSet(job->user) || !InValueSet(job->name))
        fuzz::Fault("a value outside the job-file value set");
    if (job->path != file.path()) fuzz::Fault("record with another path");
    if (manager.readJobFile(file.path(), "key") != nullptr) fuzz::Fault("a held key was registered twice");
    return 0;
}
