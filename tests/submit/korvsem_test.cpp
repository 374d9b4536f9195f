// korvsem_test.cpp - the provisioning tool against real System V objects, and producers after it.
#include "parvex_fixture.h"
#include "run_process.h"

namespace {

class Korvsem : public ParvexWorld {
protected:
    void SetUp() override {
        provision = false;
        ParvexWorld::SetUp();
    }
    ProcessResult korvsem(const std::string& command, std::vector<std::string> env = {}) {
        return runProcess({KORVSEM_BIN, command}, env, root);
    }
    bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(Korvsem, ProvisionShowResetRemove) {
    const std::string sem = semKey.text(), shm = shmKey.text();
    ProcessResult shown = korvsem("show");
    EXPECT_EQ(shown.exitCode, 1) << "nothing provisioned yet";
    EXPECT_TRUE(contains(shown.out, "semaphore key " + sem + ": absent\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "counter key " + shm + ": absent\n")) << shown.out;

    ProcessResult created = korvsem("create");
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1);
    EXPECT_EQ(readCounter(shmKey.key()), 0);
    EXPECT_EQ(semMode(semKey.key()), 0660) << "only the producers' group may use it";
    EXPECT_EQ(shmMode(shmKey.key()), 0660);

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
    EXPECT_EQ(readCounter(shmKey.key()), 2) << "create keeps an existing counter";

    EXPECT_EQ(korvsem("reset").exitCode, 0);
    EXPECT_EQ(readCounter(shmKey.key()), 0);
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1);

    ProcessResult removed = korvsem("remove");
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "semaphore key " + sem + ": removed\ncounter key " + shm + ": removed\n");
    EXPECT_LT(semget(semKey.key(), 0, 0), 0);
    EXPECT_LT(shmget(shmKey.key(), 0, 0), 0);
    EXPECT_EQ(korvsem("reset").exitCode, 1) << "nothing to reset";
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
        qvtest::EnvVar unset("SEMAPHORE_KORVEND_TASKID", nullptr);
        ProcessResult r = korvsem("create");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, "korvsem: SEMAPHORE_KORVEND_TASKID is not set")) << r.err;
    }
    EXPECT_LT(semget(semKey.key(), 0, 0), 0) << "nothing was created";
}

TEST_F(Korvsem, HelpAndVersionOnStandardOutput) {
    ProcessResult help = runProcess({KORVSEM_BIN, "--help"}, {}, root);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: korvsem create|show|reset|remove\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    ProcessResult version = runProcess({KORVSEM_BIN, "--version"}, {}, root);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "korvsem (korven) " KORVEN_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
