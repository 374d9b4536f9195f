// statedir.h - the daemon's own directory in a queue, Q/.korvend: its lock file, attempt record,
// hold file and cancel requests, where no producer can reach them.
//
// Producers may write the queue directory, so any file the daemon kept there was theirs to
// remove, replace or plant (a FIFO that hangs an open, a directory in a file's place). The
// daemon's files live in a directory of its own instead: owned by root or the daemon's user,
// writable by no other user, except that the members of the operator group (OPERATOR_GROUP) may
// write it when it belongs to that group. Like the subdirectories (queuedirs.h) it is opened
// once, held by its descriptor and compared with its path at every scan: a foreign directory, or
// a different one at the path (moved away by a member of a queue directory without the sticky
// bit), stops the queue, told once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class OnceReporter;

// The operator group: its members may hold, release, cancel, requeue and delete through the
// daemon's directory. (gid_t)-1 when no OPERATOR_GROUP is set.
extern gid_t g_nOperatorGroup;

// Opens Q/.korvend of the queue directory open as `queueFd` (`queuePath` names it), making it
// when missing (0755, or 02775 of the operator group when one is set); -1 unless it is a
// directory the daemon may trust. `st` receives its status. `why` is empty when it is missing
// and could not be made on a read-only file system (the caller then locks the queue directory
// itself), else says what is wrong, after the directory's path.
int OpenStateDirectory(int queueFd, const std::string& queuePath, uid_t daemonUser, struct stat& st,
                       std::string& why);

// Why a state directory with status `st` is not trusted; empty when it is.
std::string StateDirectoryFault(const struct stat& st, uid_t daemonUser, gid_t operatorGroup);

// The state directory of one queue, held open.
class StateDir {
public:
    StateDir() = default;
    ~StateDir();
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;

    // Opens (making it when missing) the state directory of `queue`; false when it is not one the
    // daemon may trust (Check tells of it).
    bool Open(const std::string& queue, uid_t daemonUser);
    // Once per scan: whether it is still the directory opened and trusted; told once when not.
    bool Check(uid_t daemonUser, OnceReporter& reporter);
    int Fd() const { return m_fd; }
    // Not there and not to be made now (a read-only file system, a missing queue directory):
    // nothing is kept in it until a later scan can make it.
    bool Missing() const { return m_fd < 0 && m_why.empty(); }
    // Its path, "Q/.korvend"; empty before Open.
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_why;   // why the last Open failed; empty when it did not or nothing is wrong
    int m_fd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Takes over what an earlier release kept in the queue directory itself, at start: Q/.attempts,
// Q/.held and Q/.cancel move into the state directory (open as `stateFd`) when each is the
// daemon's own (a regular file, or for .cancel a directory, of root or the daemon's user that no
// one else may write) and nothing of that name is there yet. Anything else at those names, and
// at the old lock file's name Q/.korvend.lock, is ignored with one line each: the daemon never
// reads, writes or waits on it.
void AdoptEarlierState(int queueFd, int stateFd, const std::string& queuePath, uid_t daemonUser);
