// lockout_test.cpp - the one-daemon lock cannot be taken from the daemon by another user, and a
// lock that cannot be taken leaves the queue unserved and says so.
//
// A second user (a real account, acting through setpriv) holds an flock on the queue directory;
// the daemon still serves the queue. Lock files that are not the daemon's own, a lock directory
// others may write, and an flock that fails as on some network file systems (a preloaded
// stand-in) each leave the queue unserved, on standard error and in the operator log.
#include "reliability.h"

#include <sys/stat.h>

#include <functional>

#include "queuelock.h"
#include "testuser.h"

namespace reliability {
namespace {

class Lockout : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kRunLogWrapper);
        chmod(dir.path().c_str(), 0755);   // the other user may reach the queue
        mkdir(q().c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q(sub).c_str(), 0755);
        WriteConfig("QUEUE_Q=\"q 1 1\"\n");
    }
    std::string q(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }
    std::string lockFile() const { return korven::QueueLockPath(q()); }
    bool HeldFlock(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && korven::FlockHolder(st).held;
    }
};

// Before: `flock -x Q sleep 1000` by any user made a restarted korvend say "served by another
// korvend (process <that user's pid>)" and exit 2. Now the user's lock on the directory is
// nothing to the daemon, and the user cannot open the daemon's lock file at all.
TEST_F(Lockout, AnotherUsersFlockOnTheQueueLocksNobodyOut) {
    testutil::TestUser user;
    Process holder;
    // One process that holds the lock itself (flock(1) would leave its command behind when killed).
    holder.Start(user.Run({"/bin/sh", "-c", "exec 9<\"$0\" && flock -x 9 && exec sleep 1000", q()}),
                 testutil::EnvWith({}),
                 dir / "holder.out", dir / "holder.err", dir.path());
    ASSERT_TRUE(WaitFor([&] { return HeldFlock(q()); })) << ReadFile(dir / "holder.err");

    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    Drop(stage(), q(), "0001.20240101120000.runs.sh", "exit 0\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(runLog()).find("runs.sh") != std::string::npos; }, 30000))
        << ReadFile(err());
    EXPECT_EQ(ReadFile(err()).find("served by another korvend"), std::string::npos) << ReadFile(err());

    struct stat st;
    ASSERT_EQ(lstat(lockFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_NE(testutil::RunQuietly(user.Run({"/usr/bin/flock", "-n", "-x", lockFile(), "/bin/true"})), 0)
        << "another user could open the daemon's lock file";
    korven::QueueLockState state = korven::QueueLockHolder(q());
    EXPECT_TRUE(state.held);
    EXPECT_TRUE(state.korvend);
    EXPECT_EQ(state.pid, daemon.pid());
    EXPECT_EQ(Stop(), 0);
    holder.Signal(SIGKILL);
    holder.Wait();
}

// What a fault plants, given the lock file's path (in the daemon's own directory of the queue).
using Planter = std::function<void(const std::string& lock, const testutil::TestUser&)>;

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

struct LockFault {
    const char* label;
    Planter plant;
    bool failingFlock;      // flock fails with ENOLCK (the preloaded stand-in)
    const char* told;       // part of the reason on standard error and in the operator log
};

// Before: an flock failing with anything but EWOULDBLOCK left the queue served without any lock
// (two daemons ran tasks twice), and a lock taken on something others may open was theirs to
// take. Now each of these leaves the queue unserved, told, and its task file where it was.
TEST_F(Lockout, AnyLockFailureLeavesTheQueueUnserved) {
    const LockFault kFaults[] = {
        {"flock fails (ENOLCK)", [](const std::string&, const testutil::TestUser&) {}, true, "No locks available"},
        {"lock file of another user",
         [](const std::string& lock, const testutil::TestUser& u) {
             WriteFile(lock, "", 0600);
             ASSERT_EQ(chown(lock.c_str(), u.uid(), u.gid()), 0);
         },
         false, "is not the daemon's own lock file"},
        {"lock file others may open",
         [](const std::string& lock, const testutil::TestUser&) { WriteFile(lock, "", 0644); }, false,
         "is not the daemon's own lock file"},
        {"FIFO at the lock file",
         [](const std::string& lock, const testutil::TestUser&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
         false, "is not the daemon's own lock file"},
        {"symbolic link at the lock file",
         [](const std::string& lock, const testutil::TestUser&) {
             const std::string elsewhere = Parent(Parent(lock)) + "/elsewhere";
             WriteFile(elsewhere, "", 0600);
             ASSERT_EQ(symlink(elsewhere.c_str(), lock.c_str()), 0);
         },
         false, "cannot be opened or created"},
    };
    testutil::TestUser user;
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.label);
        unlink(lockFile().c_str());
        mkdir(q(".korvend").c_str(), 0755);
        fault.plant(lockFile(), user);
        const std::string task = "0001.20240101120000.stays.sh";
        Drop(stage(), q(), task, "exit 0\n");
        std::vector<std::string> env;
        if (fault.failingFlock) env.push_back("LD_PRELOAD=" SYSLOG_SPY_LIB " " FLOCK_FAILS_LIB);
        Start(env);
        int status = daemon.Wait(60000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const std::string line = "Queue directory " + q() + " cannot be locked against a second korvend";
        EXPECT_NE(ReadFile(err()).find(line), std::string::npos) << ReadFile(err());
        EXPECT_NE(ReadFile(err()).find(fault.told), std::string::npos) << ReadFile(err());
        EXPECT_TRUE(OperatorLogHas(line)) << ReadFile(syslogFile());
        EXPECT_NE(ReadFile(err()).find("No queue left to serve"), std::string::npos);
        EXPECT_TRUE(Exists(q(task)));
        EXPECT_FALSE(Exists(runLog()));
        unlink(q(task).c_str());
    }
}

}  // namespace
}  // namespace reliability
