// webtoken.h - the token that korvweb's actions need: made at start, written into a file that only
// root and the daemon's group may read, and compared in constant time.
#pragma once

#include <sys/types.h>

#include <string>

// 32 random bytes as 64 hexadecimal digits; empty when the kernel gives no randomness.
std::string NewToken();

// Writes `token` into a new file at `path` (replacing an older one), mode 0640, group `group`.
// False, with `error` told, when it cannot be written so.
bool WriteTokenFile(const std::string& path, const std::string& token, gid_t group, std::string& error);

// The group of the daemon's user: the primary group of the owner of the queue directory the daemon
// made; false when it cannot be told.
bool DaemonGroup(const std::string& queueDirectory, gid_t& group);

// Whether `header` is "Bearer <token>"; the comparison takes as long whatever the header holds.
bool BearerMatches(const std::string& header, const std::string& token);
