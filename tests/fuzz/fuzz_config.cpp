// fuzz_config.cpp - the configuration reader over any file content.
//
// Beyond memory safety (the queue table of 256 entries, the 255-character directory and the
// 2048-character joined path): the result is one of 0, 1, 2; at most 256 queues are built, each
// below the HOME given or absolute, with a path below 2048 characters; an empty file is 2.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "korvend.h"
#include "scheduler.h"
#include "somanager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("HOME", "/fuzz-home", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile file(data, size);
    g_SoManager.GetRetryParam() = RETRY_PARAM{-1, 7200, 120, 600, 5, 59};
    g_nJavaPort = 0;

    CScheduler* queues[kMaxQueues + 1];
    queues[kMaxQueues] = reinterpret_cast<CScheduler*>(0x1);   // must stay untouched
    int count = -7;
    int result = readConfigFile(queues, &count, file.path());
    if (result != 0 && result != 1 && result != 2) fuzz::Fault("result outside 0, 1, 2");
    if (size == 0 && result != 2) fuzz::Fault("an empty file is not 2");
    if (result != 0) {
        if (count != -7) fuzz::Fault("count changed on failure");
        return 0;
    }
    if (count < 0 || count > kMaxQueues) fuzz::Fault("queue count out of range");
    if (queues[kMaxQueues] != reinterpret_cast<CScheduler*>(0x1)) fuzz::Fault("queue table overrun");
    for (int i = 0; i < count; ++i) {
        const char* path = queues[i]->GetPath();
        size_t len = strlen(path);
        if (len >= 2048) fuzz::Fault("joined path of 2048 characters or more");
        if (path[0] != '/') fuzz::Fault("queue path neither absolute nor below HOME");
        if (strchr(path, '\n') || strchr(path, ' ')) fuzz::Fault("queue path holds a blank or line feed");
        delete queues[i];
    }
    const RETRY_PARAM& r = g_SoManager.GetRetryParam();
    if (r.nIncreaseDelaySec == 0) fuzz::Fault("a zero divisor was taken from the file");
    return 0;
}
