// writeall.h - writing a whole buffer to a descriptor.
//
// Header-only, for the daemon, parvex and the tools alike.
#pragma once

#include <sys/uio.h>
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

// The same for `count` buffers in one call where the descriptor takes them at once; `parts` is
// used up as they are written.
inline bool WriteAll(int fd, struct iovec* parts, int count) {
    for (;;) {
        while (count > 0 && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        if (count == 0) return true;
        ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        for (size_t done = static_cast<size_t>(n); done > 0;) {
            const size_t here = done < parts->iov_len ? done : parts->iov_len;
            parts->iov_base = static_cast<char*>(parts->iov_base) + here;
            parts->iov_len -= here;
            done -= here;
            if (parts->iov_len == 0 && done > 0) {
                ++parts;
                --count;
            }
        }
    }
}

}  // namespace korven
