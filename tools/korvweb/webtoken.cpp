// webtoken.cpp - korvweb's token (see webtoken.h).
#include "webtoken.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "closers.h"
#include "writeall.h"

std::string NewToken() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool WriteTokenFile(const std::string& path, const std::string& token, gid_t group, std::string& error) {
    // A new file under a temporary name, renamed over the old: a reader never sees half a token,
    // and a file someone placed there beforehand (with other rights) is not written into.
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    FdCloser file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) {
        error = "cannot create " + temporary + ": " + strerror(errno);
        return false;
    }
    const std::string text = token + "\n";
    // The group is changed only when the new file did not get it anyway: a service whose system
    // calls exclude chown still writes its token into its own group's file.
    struct stat st;
    if (fstat(file.fd, &st) != 0 || (st.st_gid != group && fchown(file.fd, static_cast<uid_t>(-1), group) != 0) ||
        fchmod(file.fd, 0640) != 0 ||
        !korven::WriteAll(file.fd, text.data(), text.size()) || fsync(file.fd) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool DaemonGroup(const std::string& queueDirectory, gid_t& group) {
    struct stat st;
    if (stat(queueDirectory.c_str(), &st) != 0) return false;
    if (st.st_uid == 0) {
        group = 0;
        return true;
    }
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    group = found->pw_gid;
    return true;
}

bool BearerMatches(const std::string& header, const std::string& token) {
    const std::string expected = "Bearer " + token;
    if (token.empty() || header.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(header[i] ^ expected[i]);
    return difference == 0;
}
