// writeall.h - writing a whole buffer to a descriptor.
//
// Header-only, for the daemon, parvex and the tools alike.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace korven {

// Writes all `size` bytes, going on after interruptions and partial writes. False on any
// failure, with errno set (EIO when the descriptor takes no byte at all).
inline bool WriteAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const std::string& text) { return WriteAll(fd, text.data(), text.size()); }

}  // namespace korven
