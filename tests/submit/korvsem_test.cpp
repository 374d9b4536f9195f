// korvsem_test.cpp - the provisioning tool against real System V objects, and producers after it.
#include <grp.h>
#include <sys/wait.h>

#include "parvex_fixture.h"
#include "run_process.h"
#include "testuser.h"

namespace {

// Fixture for the korvsem tool: the producer world of ParvexWorld, but with the semaphore left
// unprovisioned, so each test starts with neither object present under its keys.
class Korvsem : public ParvexWorld {
protected:
    void SetUp() override {
        // Must be set before ParvexWorld::SetUp, which reads it to decide whether to create the
        // semaphore at 1; set afterwards, the semaphore would already exist and the first "show"
        // could not report it absent.
        provision = false;
        ParvexWorld::SetUp();
    }
    // Runs the tool with a single command word, passing the extra environment entries and the
    // world's root to runProcess.
    ProcessResult korvsem(const std::string& command, std::vector<std::string> env = {}) {
        return runProcess({KORVSEM_BIN, command}, env, root);
    }
    bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// The steps build on each other: the counter reads 2 only because of the two submissions, and
// reset and remove act on what create made.
TEST_F(Korvsem, ProvisionShowResetRemove) {
    const std::string sem = semKey.text(), shm = shmKey.text();
    // Before any create, show exits 1 and reports each key as absent on its own line.
    ProcessResult shown = korvsem("show");
    EXPECT_EQ(shown.exitCode, 1) << "nothing provisioned yet";
    EXPECT_TRUE(contains(shown.out, "semaphore key " + sem + ": absent\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "counter key " + shm + ": absent\n")) << shown.out;

    // Create makes a free semaphore (value 1) and a zeroed counter, both with mode 0660.
    ProcessResult created = korvsem("create");
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1);
    EXPECT_EQ(readCounter(shmKey.key()), 0);
    EXPECT_EQ(semMode(semKey.key()), 0660) << "only the producers' group may use it";
    EXPECT_EQ(shmMode(shmKey.key()), 0660);

    // Each submission through the loaded library draws one task identifier, so after two the
    // counter holds 2.
    ASSERT_EQ(submit("normal", "c"), 0);
    ASSERT_EQ(submit("normal", "c", "job2"), 0);
    shown = korvsem("show");
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_TRUE(contains(shown.out, ", value 1 (free), 0 waiting")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "counter key " + shm + ": id ")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "last task identifier 2, 4 bytes")) << shown.out;

    // A semaphore left taken (value 0) shows as such; create sets it free again.
    provisionSemaphore(semKey.key(), 0);
    EXPECT_TRUE(contains(korvsem("show").out, ", value 0 (taken)"));
    EXPECT_EQ(korvsem("create").exitCode, 0);
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1);
    // Create frees the taken semaphore but leaves the counter at 2, the value the two submissions
    // drew.
    EXPECT_EQ(readCounter(shmKey.key()), 2) << "create keeps an existing counter";

    EXPECT_EQ(korvsem("reset").exitCode, 0);
    EXPECT_EQ(readCounter(shmKey.key()), 0);
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1);

    // Remove reports both keys; afterwards semget and shmget without IPC_CREAT fail, which proves
    // both objects are gone.
    ProcessResult removed = korvsem("remove");
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "semaphore key " + sem + ": removed\ncounter key " + shm + ": removed\n");
    EXPECT_LT(semget(semKey.key(), 0, 0), 0);
    EXPECT_LT(shmget(shmKey.key(), 0, 0), 0);
    EXPECT_EQ(korvsem("reset").exitCode, 1) << "nothing to reset";
}

// Creates the semaphore (taken: value 0) and the counter under the keys as `user`, mode 0666,
// as any local user can before the installation makes its own.
bool squat(const testutil::TestUser& user, int semKey, int shmKey) {
    // The child drops its supplementary groups, then sets the gid before the uid, because once it
    // is no longer root it could not change its gid. It exits 2 if the switch fails, 1 if either
    // get fails and 0 if both succeed.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0) _exit(2);
        // Without IPC_EXCL this also succeeds on objects that already exist, if their modes let
        // the user in; that is how the later call after root's reset tests whether the squatter
        // can still reach them.
        _exit(semget(semKey, 1, IPC_CREAT | 0666) >= 0 && shmget(shmKey, 4, IPC_CREAT | 0666) >= 0 ? 0 : 1);
    }
    int status = 0;
    // True only when the fork succeeded and the child exited normally with status 0.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Owner uid of the semaphore set; semget fails for an absent key, so semctl then fails as well and
// the result is uid_t(-1).
uid_t semOwner(int key) {
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    return semctl(semget(key, 0, 0), 0, IPC_STAT, arg) == 0 ? ds.sem_perm.uid : uid_t(-1);
}

// Same for the segment: uid_t(-1) when the key is absent or IPC_STAT fails.
uid_t shmOwner(int key) {
    struct shmid_ds ds;
    return shmctl(shmget(key, 0, 0), IPC_STAT, &ds) == 0 ? ds.shm_perm.uid : uid_t(-1);
}

// The exact sentence that show, the refused reset and korvsubmit all print for a foreign object,
// for example "semaphore key K belongs to user U (uid N), not to root or ...".
std::string foreignNote(const char* what, const qvtest::IpcKey& key, const testutil::TestUser& user) {
    return std::string(what) + " key " + key.text() + " belongs to user " + user.name() + " (uid " +
           std::to_string(user.uid()) + "), not to root or the daemon's account: remove it with `korvsem reset` as root";
}

// Objects a foreign user made first are named by show, refused to a reset by that user, and
// removed and made anew for the daemon's account by a reset as root, after which the user can
// no longer reach them.
TEST_F(Korvsem, ForeignOwnerIsNamedAndReplacedByRootsReset) {
    testutil::TestUser squatter;
    ASSERT_TRUE(squat(squatter, semKey.key(), shmKey.key()));

    ProcessResult shown = korvsem("show");
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_TRUE(contains(shown.out, foreignNote("semaphore", semKey, squatter) + "\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, foreignNote("counter", shmKey, squatter) + "\n")) << shown.out;

    // Lets the squatter's korvsem look up the owner of the queue directory, so its refusal comes
    // from the ownership check and not from an unreadable path.
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0) << "the squatter sees whose the queue directory is";
    ProcessResult refused = runProcess(squatter.Run({KORVSEM_BIN, "reset"}), {}, root);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "only root can remove objects of another user")) << refused.err;
    // The refused reset leaves the squatter's semaphore in place.
    EXPECT_EQ(semOwner(semKey.key()), squatter.uid());

    ProcessResult reset = korvsem("reset");
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_TRUE(contains(reset.out, "semaphore key " + semKey.text() + ": removed (foreign owner)\n")) << reset.out;
    EXPECT_TRUE(contains(reset.out, "counter key " + shmKey.text() + ": removed (foreign owner)\n")) << reset.out;
    // Root's reset makes the objects anew with the owner of the queue directory, which is root
    // here, so the uid is 0.
    EXPECT_EQ(semOwner(semKey.key()), 0u) << "the queue directory, and so the daemon's account, is root's";
    EXPECT_EQ(shmOwner(shmKey.key()), 0u);
    EXPECT_EQ(semMode(semKey.key()), 0660);
    EXPECT_EQ(shmMode(shmKey.key()), 0660);
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1);
    EXPECT_EQ(readCounter(shmKey.key()), 0);
    // The new objects have mode 0660 and belong to root, and the squatter is not in their group,
    // so squat's get calls now fail.
    EXPECT_FALSE(squat(squatter, semKey.key(), shmKey.key())) << "the squatter cannot reach them any more";

    shown = korvsem("show");
    EXPECT_EQ(shown.exitCode, 0) << shown.out;
    EXPECT_FALSE(contains(shown.out, "belongs to")) << shown.out;
    ASSERT_EQ(submit("normal", "c"), 0);
}

// A member of the daemon's group is one of the installation's producers: the objects it made are
// not foreign, and a reset keeps them.
TEST_F(Korvsem, ObjectsOfTheDaemonsGroupAreNotForeign) {
    testutil::TestUser member;
    // Makes the member's group the group of the queue directory, which korvsem takes as the
    // daemon's group.
    ASSERT_EQ(chown((root / "var/taskqueue").c_str(), 0, member.gid()), 0);
    ASSERT_TRUE(squat(member, semKey.key(), shmKey.key()));
    ProcessResult shown = korvsem("show");
    EXPECT_FALSE(contains(shown.out, "belongs to")) << shown.out;
    ProcessResult reset = korvsem("reset");
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    // Nothing counts as foreign, so reset prints no "removed" line and the member's objects stay.
    EXPECT_FALSE(contains(reset.out, "removed")) << reset.out;
    EXPECT_EQ(semOwner(semKey.key()), member.uid());
}

// korvsubmit waits its bounded time on a foreign semaphore left taken, then names its owner.
TEST_F(Korvsem, SubmitNamesTheForeignOwnerOfATakenSemaphore) {
    testutil::TestUser squatter;
    ASSERT_TRUE(squat(squatter, semKey.key(), shmKey.key()));
    ASSERT_EQ(mkdir((root / "home/lib").c_str(), 0755), 0);
    // Puts the library where korvsubmit looks for it under KORVEND_HOME.
    ASSERT_EQ(symlink(PARVEX_SO, (root / "home/lib/parvex.so").c_str()), 0);
    ProcessResult r = runProcess({KORVSUBMIT_BIN, "-p", "normal", "-j", "J1", "-c", "true"}, {}, root);
    // Exit code 3 together with -1 from createFile; the message joins both notes with "; ", and
    // nothing reaches the queue.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(contains(r.err, "korvsubmit: not submitted (-1): no task identifier could be drawn: " +
                                    foreignNote("semaphore", semKey, squatter) + "; " +
                                    foreignNote("counter", shmKey, squatter) + "\n"))
        << r.err;
    EXPECT_TRUE(queued().empty());
}

TEST_F(Korvsem, RefusesBadKeysAndUsage) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"no command", {KORVSEM_BIN}, {}, 2,
         "korvsem: which command? create, show, reset or remove\nsee korvsem --help\n"},
        {"unknown command", {KORVSEM_BIN, "frob"}, {}, 2,
         "korvsem: unknown command frob; give create, show, reset or remove\nsee korvsem --help\n"},
        {"a word after the command", {KORVSEM_BIN, "create", "now"}, {}, 2,
         "korvsem: create takes no arguments\nsee korvsem --help\n"},
        {"private key", {KORVSEM_BIN, "create"}, {"SEMAPHORE_KORVEND_TASKID=0"}, 1,
         "korvsem: SEMAPHORE_KORVEND_TASKID is not a nonzero decimal key: 0"},
        {"word key", {KORVSEM_BIN, "show"}, {"SHARED_KORVEND_TASKID=abc"}, 1,
         "korvsem: SHARED_KORVEND_TASKID is not a nonzero decimal key: abc"},
    };
    // Every case is checked by a substring of stderr; usage errors (exit 2) must also match it
    // exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProcessResult r = runProcess(c.args, c.env, root);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        if (c.exitCode == 2) {
            EXPECT_EQ(r.err, c.message) << "a usage error is one line and a hint";
        }
    }
    {
        // Leaves the semaphore key variable unset only inside this block, so create fails before
        // it touches any object.
        qvtest::EnvVar unset("SEMAPHORE_KORVEND_TASKID", nullptr);
        ProcessResult r = korvsem("create");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, "korvsem: SEMAPHORE_KORVEND_TASKID is not set")) << r.err;
    }
    // None of the failures above created the semaphore.
    EXPECT_LT(semget(semKey.key(), 0, 0), 0) << "nothing was created";
}

TEST_F(Korvsem, HelpAndVersionOnStandardOutput) {
    ProcessResult help = runProcess({KORVSEM_BIN, "--help"}, {}, root);
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 tests only that the help text begins with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: korvsem create|show|reset|remove\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    ProcessResult version = runProcess({KORVSEM_BIN, "--version"}, {}, root);
    EXPECT_EQ(version.exitCode, 0);
    // The version text is printed exactly, on stdout, with nothing on stderr.
    EXPECT_EQ(version.out, "korvsem (korven) " KORVEN_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
