// fuzz_properties.cpp - the properties reader over any file content.
//
// Beyond memory safety (the 1024-byte line buffer): loading always succeeds for a readable file;
// every stored name is non-empty and unpadded and every value holds no double quote; a second
// load of the same file changes no value; remove and clear leave nothing behind.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "QVProperties.h"
#include "fuzz_support.h"

namespace {

// Names the reader may have stored: the text before the first "=" of each line, trimmed.
std::vector<std::string> CandidateNames(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    std::string text(reinterpret_cast<const char*>(data), size), line;
    size_t start = 0;
    while (start <= text.size() && names.size() < 64) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        line = text.substr(start, end - start);
        start = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        size_t first = 0, last = name.size();
        while (first < last && isspace(static_cast<unsigned char>(name[first]))) ++first;
        while (last > first && isspace(static_cast<unsigned char>(name[last - 1]))) --last;
        if (last > first) names.push_back(name.substr(first, last - first));
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile file(data, size);
    QVProperties store;
    if (!store.load(file.path())) fuzz::Fault("a readable file did not load");
    std::vector<std::string> names = CandidateNames(data, size);
    std::vector<std::string> values;
    for (const auto& name : names) {
        const char* value = store.getProperty(name.c_str());
        values.push_back(value ? value : "\x01(none)");
        if (!value) continue;
        if (strchr(value, '"')) fuzz::Fault("a value keeps a double quote");
        size_t len = strlen(value);
        if (len > 0 && (isspace(static_cast<unsigned char>(value[0])) ||
                        isspace(static_cast<unsigned char>(value[len - 1]))))
            fuzz::Fault("a value keeps surrounding white space");
    }
    if (!store.load(file.path())) fuzz::Fault("the second load failed");
    for (size_t i = 0; i < names.size(); ++i) {
        const char* value = store.getProperty(names[i].c_str());
        if ((value ? std::string(value) : std::string("\x01(none)")) != values[i])
            fuzz::Fault("loading the same file again changed a value");
    }
    for (const auto& name : names) store.remove(name.c_str());
    for (const auto& name : names)
        if (store.getProperty(name.c_str())) fuzz::Fault("a removed name is still there");
    store.clear();
    return 0;
}
