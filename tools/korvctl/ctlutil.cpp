// ctlutil.cpp - the shared pieces of korvctl (see ctlutil.h).
#include "ctlutil.h"

#include "escape.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>

// The one escaping rule of everything shown to a person (common/escape.h).
std::string Printable(const std::string& text) { return korven::HexEscaped(text, korven::Blank::Kept); }

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. A
            // stray continuation byte or 0xf8 and above gives 0 and is replaced.
            size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
            bool valid = len > 0 && i + len <= text.size();
            for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (valid) {
                out.append(text, i, len);
                i += len;
            } else {
                // These are the UTF-8 bytes of U+FFFD. Only one byte is consumed, so a following
                // ASCII byte is still kept as itself.
                out += "\xef\xbf\xbd";
                ++i;
            }
        }
    }
    return out + "\"";
}

// Escapes only backslash, double quote and newline, the three that a Prometheus label value needs
// escaped. Every other byte is copied as it is.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string LocalTime(time_t when) {
    struct tm tm;
    char text[32];
    if (!localtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return text;
}

std::string IsoLocalTime(time_t when) {
    struct tm tm;
    char text[32];
    if (!localtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return "";
    return text;
}

// Division truncates toward zero, so 1999 ms and 1000 ms both show the same second.
std::string LocalTimeMs(int64_t ms) { return LocalTime(static_cast<time_t>(ms / 1000)); }

// Negative values count as 0s. Example: 3725 is below 86400, so the output is 3725/3600 = 1 hour
// and 3725%3600/60 = 2 minutes, giving "1h02m".
std::string Duration(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[64];
    if (seconds < 60) snprintf(text, sizeof text, "%llds", seconds);
    else if (seconds < 3600) snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
    else if (seconds < 86400) snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds % 3600 / 60);
    else snprintf(text, sizeof text, "%lldd%02lldh", seconds / 86400, seconds % 86400 / 3600);
    return text;
}

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Loops over partial writes and retries on EINTR. A zero-byte write counts as failure, so the loop
// cannot spin.
bool WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int MoveNoReplace(int fromFd, const std::string& from, int toFd, const std::string& to) {
    // RENAME_NOREPLACE fails with EEXIST when the target exists. Only EINVAL or ENOSYS, meaning
    // the kernel or filesystem lacks the flag, falls back to link and unlink. linkat also fails on
    // an existing target, so neither path replaces a file.
    if (renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0) return -1;
    // If the source cannot be removed, the new link is dropped so the file is not in both
    // directories. The first error's errno is restored for the caller's message.
    if (unlinkat(fromFd, from.c_str(), 0) != 0) {
        int saved = errno;
        unlinkat(toFd, to.c_str(), 0);
        errno = saved;
        return -1;
    }
    return 0;
}
