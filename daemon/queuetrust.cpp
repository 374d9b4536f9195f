// queuetrust.cpp - which files and directories of a queue tree the daemon may trust.
#include "queuetrust.h"

FileTrust TrustOfTaskFile(const struct stat& file, uid_t queueOwner, uid_t daemonUser) {
    // Ownership first: an owner may change the mode at will, so a foreign file is refused as such.
    if (file.st_uid != 0 && file.st_uid != daemonUser && file.st_uid != queueOwner)
        return FileTrust::ForeignOwner;
    if (file.st_mode & S_IWOTH) return FileTrust::OthersMayWrite;
    return FileTrust::Trusted;
}
