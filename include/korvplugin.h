// korvplugin.h - the interface between korvend and a task plug-in.
//
// A plug-in is a shared object that exports initTask and destroyTask under plain C names.
// korvend loads it with dlopen on the first task file (extension "so") whose command line names
// its path, calls initTask once, and from then on calls the one task object it got for every
// task that names that path, from several worker threads at once: the object's operations must
// be thread-safe. At normal exit korvend hands the object back through destroyTask.
//
// The object is called through its table of virtual operations, laid out by the platform's
// standard C++ object model in the order declared below; plug-ins built separately from the
// daemon interoperate as long as that order and RETRY_PARAM stay as they are here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pelikon.h"

// Retry timing handed to every plug-in; six signed 32-bit values, 24 bytes on every build.
struct RETRY_PARAM {
    int32_t nMaxRetryNum;        // default -1
    int32_t nMaxDelaySec;        // default 7200
    int32_t nFirstDelaySec;      // default 120
    int32_t nIncreaseDelaySec;   // default 600
    int32_t nIncreaseDelayStep;  // default 5
    int32_t nMaxDelayRetryNum;   // derived: step * (max - first) / increase
};
static_assert(sizeof(RETRY_PARAM) == 24 && offsetof(RETRY_PARAM, nMaxRetryNum) == 0 &&
                  offsetof(RETRY_PARAM, nIncreaseDelayStep) == 16 &&
                  offsetof(RETRY_PARAM, nMaxDelayRetryNum) == 20,
              "RETRY_PARAM crosses the plug-in interface");

// The task object a plug-in creates. argc and argv are the task's command line: argv[0] is the
// plug-in path, argv[argc] is null; neither outlives the call. retry is the task's retry number.
class SoPluginTask {
public:
    // Slots 0 and 1. korvend never destroys the object itself; destroyTask does.
    virtual ~SoPluginTask() {}

    // Slot 2. One attempt: 0 done, above 0 try again (the delay comes from CalcRetrySec),
    // below 0 failed for good. An exception counts as "try again".
    virtual int Run(int argc, char** argv, int retry) = 0;

    // Slots 3 and 4. Not called by korvend itself; for the plug-in's own tools.
    virtual void Print(int argc, char** argv) = 0;
    virtual void Cleanup(int argc, char** argv) = 0;

    // Slot 5. Called after Run asked for a retry; its value is the task's result: normally the
    // delay in seconds, 0 to end the task as done, below 0 to fail it. Must not throw.
    virtual int CalcRetrySec(int retry) = 0;

    // Slot 6. Called for every result other than 0 from Run, with the task's final result.
    // Returns an alert allocated with the global new, or null. korvend sends it, destroys it
    // and frees it with the global delete. Must not throw.
    virtual Pelikon* GetPelikonMessage(int argc, char** argv, int retry, int result) = 0;
};

#define KORVPLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {
// Called once when the plug-in is loaded. params stays valid, and is not changed, for as long as
// the plug-in is loaded. Returns the plug-in's task object, or null when it cannot work.
KORVPLUGIN_EXPORT SoPluginTask* initTask(const RETRY_PARAM* params);

// Called once when the plug-in is unloaded (at exit, or at once when initTask returned null);
// task may be null. At exit it runs after the plug-in's own static objects have been destroyed
// (they were created later than the daemon's registry), so it must not rely on them.
KORVPLUGIN_EXPORT void destroyTask(SoPluginTask* task);
}

typedef SoPluginTask* (*PFN_INIT_TASK)(const RETRY_PARAM* params);
typedef void (*PFN_DESTROY_TASK)(SoPluginTask* task);
