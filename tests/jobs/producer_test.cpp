// producer_test.cpp - a native producer in a process of its own (native_producer, linked with
// submitloader and jobregistry) against stand-ins of parvex.so: what it gets back and what it logs.
#include <sys/stat.h>

#include "producer_testkit.h"

namespace {

using testkit::LogEntry;

using testkit::kDebug;
using testkit::kError;

// Each test gets a fresh TempDir, and `home` lives inside it. `run` builds the home with the
// chosen library and starts native_producer once, so all the operations of one call share one
// process and whatever library state it keeps. `log` then reads what that process sent to the
// syslog spy.
class NativeProducer : public ::testing::Test {
protected:
    // mkdir must return 0, so `home` must not exist yet; a fresh TempDir per test guarantees that.
    void SetUp() override {
        home = dir / "home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    }
    // Runs native_producer with the operations; returns its output, checking its exit code.
    std::string run(const std::string& library, std::vector<std::string> ops, std::vector<std::string> env = {}) {
        // The library argument decides what lands at library(). LibraryMissing passes "" and then
        // expects dlopen of that path to fail.
        testkit::makeHome(home, library);
        // The operations become the argument list, with the program path placed first.
        ops.insert(ops.begin(), NATIVE_PRODUCER);
        env.push_back("KORVEND_HOME=" + home);
        // log() reads its entries back from this same file.
        env.push_back("SYSLOG_SPY_FILE=" + dir / "syslog");
        env.push_back("STANDIN_JOBID=J5");
        testkit::ProcessResult result = testkit::runProcess(ops, env);
        // The process exits 0 even when its operations fail; failures show only in the printed
        // results and the log.
        EXPECT_EQ(0, result.status);
        return result.out;
    }
    std::vector<LogEntry> log() const { return testkit::producerLog(dir / "syslog"); }
    // The path the producer tries to load; log texts are matched against it.
    std::string library() const { return home + "/lib/parvex.so"; }

    testkit::TempDir dir;
    std::string home;
};

// The words of one create operation, reused through concat so several creates run in one process.
const std::vector<std::string> kCreate = {"create", "normal", "job.sh", "(null)", "(null)", "J1", "(null)", "(null)", "0"};

// `a` is taken by value, so the caller's vector is never changed; `b` is appended to the copy.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(NativeProducer, LibraryMissing) {
    EXPECT_EQ("gen (null)\ncreate 1\nclose 1\n", run("", concat(concat({"gen"}, kCreate), {"close"})));
    std::vector<LogEntry> entries = log();
    ASSERT_EQ(7u, entries.size());
    for (size_t first : {0u, 3u}) {  // each call tries to load again
        EXPECT_EQ((LogEntry{kDebug, "Before dlopen"}), entries[first]);
        EXPECT_EQ((LogEntry{kDebug, "dlopen runs, soname: " + library() + ", handle:0"}), entries[first + 1]);
        EXPECT_EQ(kError, entries[first + 2].priority);
        // find(...) == 0 is a prefix check: the rest of the line is dlerror text, which the test
        // does not fix.
        EXPECT_EQ(0u, entries[first + 2].text.find("createTaskFile EXCEPTION: dlopen error: " + library()));
    }
    EXPECT_EQ((LogEntry{kError, "Handle not found in closeCreateTaskFile\n"}), entries[6]);
}

// Only entries 0 and 1 come from loading, so three operations share a single load: after dlsym
// fails, the library stays loaded and "gen" still works.
TEST_F(NativeProducer, LibraryWithoutCreateFile) {
    EXPECT_EQ("create 1\ncreate 1\ngen J5\n", run(STANDIN_PARVEX_NO_CREATE, concat(concat(kCreate, kCreate), {"gen"})));
    std::vector<LogEntry> entries = log();
    ASSERT_EQ(5u, entries.size());
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(kError, entries[i].priority);
        EXPECT_EQ(0u, entries[i].text.find("createTaskFile EXCEPTION: dlsym error createFile: ")) << entries[i].text;
        // The prefix "createTaskFile EXCEPTION: dlsym error " is 38 characters long, so its own
        // "createFile" starts at 38. Searching from 40 skips it and can only match inside the
        // dlerror text.
        EXPECT_NE(std::string::npos, entries[i].text.find("createFile", 40)) << "the dlerror text names the symbol";
    }
    EXPECT_EQ((LogEntry{kDebug, "generate jobID"}), entries[4]);
}

TEST_F(NativeProducer, CreateFileResultPassesThrough) {
    for (const char* chosen : {"0", "1", "-1", "42"}) {
        SCOPED_TRACE(chosen);
        // Removing the spy file first makes the error count cover only this iteration's run.
        unlink((dir / "syslog").c_str());
        std::vector<std::string> ops = concat(kCreate, {"child", "normal", "job.sh", "sh", "(null)", "J1", "2_a", "b",
                                                        "(null)", "0"});
        EXPECT_EQ(std::string("create ") + chosen + "\nchild " + chosen + "\n",
                  run(STANDIN_PARVEX, ops, {std::string("STANDIN_CREATE_RESULT=") + chosen}));
        size_t failures = 0;
        for (const LogEntry& e : log()) {
            if (e == LogEntry{kError, "createTaskFile EXCEPTION: couldn't create task file\n"}) ++failures;
        }
        EXPECT_EQ(std::string(chosen) == "0" ? 0u : 2u, failures);
        // The installed library and its directory are removed so that the next iteration's
        // makeHome starts from the bare home again.
        unlink(library().c_str());
        rmdir((home + "/lib").c_str());
    }
}

// The first close unloads the library and prints 0. The second finds no handle, prints 1 and logs
// an error. The next "gen" loads the library again.
TEST_F(NativeProducer, CloseTwiceThenLoadAgain) {
    EXPECT_EQ("gen J5\nclose 0\nclose 1\ngen J5\n", run(STANDIN_PARVEX, {"gen", "close", "close", "gen"}));
    const std::vector<LogEntry> entries = log();
    ASSERT_EQ(8u, entries.size());
    EXPECT_EQ((LogEntry{kDebug, "Before dlopen"}), entries[0]);
    EXPECT_EQ((LogEntry{kDebug, "generate jobID"}), entries[2]);
    EXPECT_EQ((LogEntry{kDebug, "dlclose runs"}), entries[3]);
    EXPECT_EQ((LogEntry{kError, "Handle not found in closeCreateTaskFile\n"}), entries[4]);
    EXPECT_EQ((LogEntry{kDebug, "Before dlopen"}), entries[5]);
    EXPECT_EQ(0u, entries[6].text.find("dlopen runs, soname: " + library() + ", handle:"));
    // The reload must log a real handle, so the line may not end in ":0" as the failed load in
    // LibraryMissing did.
    EXPECT_NE(entries[6].text.substr(entries[6].text.size() - 2), ":0");
    EXPECT_EQ((LogEntry{kDebug, "generate jobID"}), entries[7]);
}

}  // namespace
