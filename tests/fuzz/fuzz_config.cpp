// fuzz_config.cpp - the configuration reader over any file content.
//
// Beyond memory safety (the 255-character directory and the joined path): an empty file is
// Empty; at most 256 queue lines are kept, numbered 0, 1, 2, ... in file order, each directory
// below the HOME given or absolute, without blanks or line feeds, marked when its joined path
// has 2048 characters or more; the retry timing derived from any file never divides by 0.
#include <cstring>
#include <string>

#include "configreader.h"
#include "fuzz_support.h"

namespace {

const char kHome[] = "/fuzz-home";

void CheckQueue(const ConfiguredQueue& queue, int expectedNumber) {
    if (queue.number != expectedNumber) fuzz::Fault("queue numbers are not the places of the queue lines");
    const std::string& path = queue.directory;
    if (path.empty() || path[0] != '/') fuzz::Fault("queue path neither absolute nor below HOME");
    if (queue.configured[0] != '/' && path.compare(0, strlen(kHome) + 1, std::string(kHome) + "/") != 0)
        fuzz::Fault("relative queue path not joined to HOME");
    if (path.find_first_of("\n ") != std::string::npos) fuzz::Fault("queue path holds a blank or line feed");
    if (queue.pathTooLong != (path.size() >= static_cast<size_t>(kMaxJoinedQueuePath)))
        fuzz::Fault("joined path of 2048 characters or more not marked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile file(data, size);
    ConfigValues values;
    ConfigRead read = ReadConfig(file.path(), kHome, values);
    if (size == 0 && read != ConfigRead::Empty) fuzz::Fault("an empty file is not Empty");
    if (read != ConfigRead::Ok) {
        if (size != 0) fuzz::Fault("a memory file of some content was not read");
        return 0;
    }
    int number = 0;
    for (const ConfiguredQueue& queue : QueuesOf(values)) CheckQueue(queue, number++);
    if (number > kMaxQueues) fuzz::Fault("more than 256 queue lines kept");
    if (values.javaPortGiven && values.javaPort != 0 && !IsPort(values.javaPort)) fuzz::Fault("a port outside 1-65535");
    RETRY_PARAM r = RetryParamFrom(values, RETRY_PARAM{-1, 7200, 120, 600, 5, 59});
    if (r.nIncreaseDelaySec == 0) fuzz::Fault("a zero divisor was taken from the file");
    return 0;
}
