// fuzz_support.h - what the fuzz targets share: inputs handed to readers that take a path.
//
// Readers that open a file by name get the input as an anonymous memory file, reached through
// /proc/self/fd, so a run touches no directory and leaves nothing behind.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : m_fd(memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (m_fd < 0) abort();
        for (size_t done = 0; done < size;) {
            ssize_t n = write(m_fd, data + done, size - done);
            if (n <= 0) abort();
            done += static_cast<size_t>(n);
        }
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemoryFile() { close(m_fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const char* path() const { return m_path.c_str(); }

private:
    int m_fd;
    std::string m_path;
};

// A broken promise of the unit under test: report it and let libFuzzer keep the input.
[[noreturn]] inline void Fault(const char* what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

}  // namespace fuzz
