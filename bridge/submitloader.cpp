// submitloader.cpp - the loader functions: run-time binding of parvex and the child-step rule.
//
// Built twice from this one file, into submitbridge (beside the JNI methods) and as the object
// module submitloader. The binding lives in three file-local pointers and is kept until
// closeCreateTaskFile; a failed load or lookup is not remembered, so the next call tries again.
// No lock: callers serialise (see submitloader.h).
#include "submitloader.h"

#include <dlfcn.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "createtasklog.h"

namespace {

typedef char* (*GenerateFunction)();
typedef int (*CreateFunction)(const char*, const char*, const char*, const char*, const char*,
                              const char*, const char*, int);

void* g_handle = nullptr;
GenerateFunction g_generateFunction = nullptr;
CreateFunction g_createFunction = nullptr;

// Loads parvex unless it is loaded. On failure logs the load error and returns false.
bool loadParvex() {
    if (g_handle) return true;

    // Only an absolute KORVEND_HOME is used: a relative or missing one would make dlopen take
    // whatever lib/parvex.so lies under the caller's current directory.
    const char* home = getenv("KORVEND_HOME");
    char path[1024];
    const char* refusal = nullptr;
    if (!home || !*home) {
        refusal = "KORVEND_HOME is not set";
    } else if (home[0] != '/') {
        refusal = "KORVEND_HOME is not an absolute path";
    } else {
        int length = snprintf(path, sizeof path, "%s/lib/parvex.so", home);
        if (length < 0 || static_cast<size_t>(length) >= sizeof path) refusal = "KORVEND_HOME is too long";
    }
    if (refusal) {
        logCreateTaskFile(LOG_ERR, "createTaskFile EXCEPTION: dlopen error: %s\n", refusal);
        return false;
    }

    logCreateTaskFile(LOG_DEBUG, "Before dlopen");
    g_handle = dlopen(path, RTLD_LAZY);
    // The reason is taken at once: the text belongs to the dynamic linker until its next call.
    const char* reason = dlerror();
    std::string error = reason ? reason : "unknown error";
    // The handle as a pointer-wide integer, so a 64-bit handle is shown whole.
    logCreateTaskFile(LOG_DEBUG, "dlopen runs, soname: %s, handle:%" PRIdPTR, path,
                      reinterpret_cast<intptr_t>(g_handle));
    if (!g_handle) {
        logCreateTaskFile(LOG_ERR, "createTaskFile EXCEPTION: dlopen error: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Binds one plain-named entry point of the loaded parvex, looking only in its handle.
template <typename Function>
bool bindEntry(Function& function, const char* name) {
    if (function) return true;
    dlerror();  // a text left by someone else's failed call must not count against this lookup
    void* symbol = dlsym(g_handle, name);
    const char* error = dlerror();
    if (error || !symbol) {
        // A symbol whose value is null would be called as a function; treat it as missing.
        logCreateTaskFile(LOG_ERR, "createTaskFile EXCEPTION: dlsym error %s: %s\n", name,
                          error ? error : "symbol has a null address");
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

char* generateJobID() {
    if (!loadParvex()) return nullptr;
    if (!bindEntry(g_generateFunction, "generateJobID")) return nullptr;
    logCreateTaskFile(LOG_DEBUG, "generate jobID");
    char* id = g_generateFunction();
    if (!id) logCreateTaskFile(LOG_ERR, "generate job ID EXCEPTION: couldn't generate job ID\n");
    return id;
}

int createTaskFile(const char* priority, const char* command, const char* taskType,
                   const char* deltaPriority, const char* jobId, const char* step,
                   const char* jobInfo, int rNumber) {
    if (!loadParvex()) return 1;
    if (!bindEntry(g_createFunction, "createFile")) return 1;
    int result = g_createFunction(priority, command, taskType, deltaPriority, jobId, step, jobInfo, rNumber);
    if (result != 0) logCreateTaskFile(LOG_ERR, "createTaskFile EXCEPTION: couldn't create task file\n");
    return result;
}

int createChildTask(const char* priority, const char* command, const char* taskType,
                    const char* deltaPriority, const char* jobId, const char* parentStep,
                    const char* childName, const char* jobInfo, int rNumber) {
    if (!parentStep) {
        return createTaskFile(priority, command, taskType, deltaPriority, jobId, nullptr, jobInfo, rNumber);
    }
    const char* underscore = strchr(parentStep, '_');
    std::string head = underscore ? std::string(parentStep, underscore) : std::string(parentStep);
    const char* tail = underscore ? underscore : "";

    // 64-bit arithmetic, so a head of 2147483647 gives 2147483648 rather than overflowing. A head
    // beyond the 64-bit range reads as the range's end (as strtol saturates), and the top end
    // stays where it is instead of wrapping round.
    long long number = strtoll(head.c_str(), nullptr, 10);
    if (number < LLONG_MAX) ++number;

    std::string step = std::to_string(number) + tail;
    if (childName) {
        step += '_';
        step += childName;
    }
    return createTaskFile(priority, command, taskType, deltaPriority, jobId, step.c_str(), jobInfo, rNumber);
}

int closeCreateTaskFile() {
    if (!g_handle) {
        logCreateTaskFile(LOG_ERR, "Handle not found in closeCreateTaskFile\n");
        return 1;
    }
    logCreateTaskFile(LOG_DEBUG, "dlclose runs");
    int result = dlclose(g_handle);
    g_handle = nullptr;
    g_generateFunction = nullptr;
    g_createFunction = nullptr;
    return result;
}
