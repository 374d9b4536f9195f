// standin_parvex.cpp - a stand-in for parvex.so in the loader tests: records calls, returns chosen values.
//
// Exports the plain-named entry points "generateJobID" and "createFile" (either can be left out at
// build time with STANDIN_NO_GENERATE or STANDIN_NO_CREATE). Driven by the environment, read at
// every call:
//   STANDIN_RECORD         file to which each call appends one line, "generateJobID" or
//                          "createFile|<7 texts>|<number>"; a null text is written as "(null)"
//   STANDIN_CREATE_RESULT  createFile's result (default 0); "throw" throws std::runtime_error
//   STANDIN_JOBID          generateJobID's text; "(null)" returns null, "throw" throws; unset gives
//                          "J<pid>n<count>", distinct across processes
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

void record(const std::string& line) {
    const char* path = getenv("STANDIN_RECORD");
    if (!path) return;
    FILE* file = fopen(path, "ae");
    if (!file) return;
    fprintf(file, "%s\n", line.c_str());
    fclose(file);
}

#ifndef STANDIN_NO_GENERATE
int g_count = 0;  // calls of generateJobID in this load of the library
#endif

}  // namespace

#ifndef STANDIN_NO_GENERATE
extern "C" __attribute__((visibility("default"))) char* generateJobID() {
    record("generateJobID");
    const char* chosen = getenv("STANDIN_JOBID");
    std::string id;
    if (!chosen) {
        id = "J" + std::to_string(getpid()) + "n" + std::to_string(++g_count);
    } else if (strcmp(chosen, "(null)") == 0) {
        return nullptr;
    } else if (strcmp(chosen, "throw") == 0) {
        throw std::runtime_error("stand-in generateJobID fails");
    } else {
        id = chosen;
    }
    char* result = new char[id.size() + 1];
    memcpy(result, id.c_str(), id.size() + 1);
    return result;
}
#endif

#ifndef STANDIN_NO_CREATE
extern "C" __attribute__((visibility("default"))) int createFile(const char* priority, const char* command,
                                                                 const char* taskType, const char* deltaPriority,
                                                                 const char* jobId, const char* step,
                                                                 const char* jobInfo, int rNumber) {
    std::string line = "createFile";
    for (const char* text : {priority, command, taskType, deltaPriority, jobId, step, jobInfo}) {
        line += '|';
        line += text ? text : "(null)";
    }
    line += '|' + std::to_string(rNumber);
    record(line);
    const char* chosen = getenv("STANDIN_CREATE_RESULT");
    if (chosen && strcmp(chosen, "throw") == 0) throw std::runtime_error("stand-in createFile fails");
    return chosen ? atoi(chosen) : 0;
}
#endif
