// jni_vm_test.cpp - submitbridge loaded by a real Java VM: the Java producer class
// quelvar.util.CreateTaskFile calls the three native methods against a stand-in parvex.so.
#include <sys/stat.h>

#include <set>

#include "producer_testkit.h"

namespace {

using testkit::LogEntry;

using testkit::kDebug;
using testkit::kError;

// Runs the producer in a separate java process, so each test starts with no parvex binding at all.
class JavaProducer : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    }
    // Runs the Java producer with the operations; returns its standard output.
    std::string run(const std::string& library, std::vector<std::string> ops, std::vector<std::string> env = {}) {
        // An empty library name, as NullWhenParvexCannotBeLoaded passes, leaves the home without a
        // loadable parvex.
        testkit::makeHome(home, library);
        // -Dsubmitbridge.path tells the Java class which bridge library to load. The operations
        // follow as program arguments, each one followed by its own arguments.
        std::vector<std::string> argv = {JAVA_EXECUTABLE, "-Xshare:auto", "-Dsubmitbridge.path=" SUBMITBRIDGE,
                                         "-cp", JAVA_CLASSES, "quelvar.util.CreateTaskFile"};
        argv.insert(argv.end(), ops.begin(), ops.end());
        env.push_back("KORVEND_HOME=" + home);
        env.push_back("STANDIN_RECORD=" + dir / "calls");
        // Preloading the spy captures the child's syslog calls into the file named by
        // SYSLOG_SPY_FILE.
        env.push_back("LD_PRELOAD=" SYSLOG_SPY);
        env.push_back("SYSLOG_SPY_FILE=" + dir / "syslog");
        env.push_back("JAVA_TOOL_OPTIONS");
        testkit::ProcessResult result = testkit::runProcess(argv, env);
        // A non-zero exit status fails the test, but the output is still returned for the
        // comparisons that follow.
        EXPECT_EQ(0, result.status);
        return result.out;
    }
    std::vector<LogEntry> log() const { return testkit::producerLog(dir / "syslog"); }

    testkit::TempDir dir;
    std::string home;
};

// The first close runs before anything is loaded, so it gives 1 and the "Handle not found" entry.
// The create then loads parvex, so entries 1 and 2 are the load entries. Entry 2 contains a handle
// address and is not compared.
TEST_F(JavaProducer, CreatesTasksAndJobIdentifiers) {
    // U+00E9, U+1F600 (a surrogate pair) and U+0000 cross as the VM's modified UTF-8.
    const std::string out = run(STANDIN_PARVEX,
                                {"close", "create", "high", "run.sh \\u00e9", "(null)", "(null)", "(null)", "2_a",
                                 "\\ud83d\\ude00\\u0000x", "7", "gen", "close"},
                                {"STANDIN_JOBID=node7-J\xc3\xa9"});
    EXPECT_EQ("close 1\ncreate 0\ngen node7-J\\u00e9\nclose 0\n", out);
    EXPECT_EQ("createFile|high|run.sh \xc3\xa9|(null)|(null)|(null)|2_a|\xed\xa0\xbd\xed\xb8\x80\xc0\x80x|7\n"
              "generateJobID\n",
              testkit::readFile(dir / "calls"));
    const std::vector<LogEntry> entries = log();
    // A successful create adds no entry, so 1 close entry, 2 load entries, 3 from gen and 1 from
    // the last close make seven.
    ASSERT_EQ(7u, entries.size());
    EXPECT_EQ((LogEntry{kError, "Handle not found in closeCreateTaskFile\n"}), entries[0]);
    EXPECT_EQ((LogEntry{kDebug, "Before dlopen"}), entries[1]);
    EXPECT_EQ((LogEntry{kDebug, "generate jobID"}), entries[3]);
    EXPECT_EQ((LogEntry{kDebug, "Job ID generated:node7-J\xc3\xa9"}), entries[4]);
    EXPECT_EQ((LogEntry{kDebug, "jnistring made"}), entries[5]);
    EXPECT_EQ((LogEntry{kDebug, "dlclose runs"}), entries[6]);
}

// Each call tries the load again and fails. The load error reads "createTaskFile EXCEPTION" even
// when gen started the load. gen gives entries 0 to 4, create gives 5 to 7, and close adds entry
// 8.
TEST_F(JavaProducer, NullWhenParvexCannotBeLoaded) {
    EXPECT_EQ("gen (null)\ncreate 1\nclose 1\n",
              run("", {"gen", "create", "high", "run.sh", "(null)", "(null)", "(null)", "(null)", "(null)", "0", "close"}));
    const std::vector<LogEntry> entries = log();
    ASSERT_EQ(9u, entries.size());
    EXPECT_EQ(0u, entries[2].text.find("createTaskFile EXCEPTION: dlopen error: ")) << entries[2].text;
    EXPECT_EQ((LogEntry{kDebug, "Job ID generated:(null)"}), entries[3]);
    EXPECT_EQ((LogEntry{kError, "generateJobID() returned NUL"}), entries[4]);
    EXPECT_EQ((LogEntry{kError, "Handle not found in closeCreateTaskFile\n"}), entries[8]);
}

TEST_F(JavaProducer, ParvexResultsAndExceptionsBecomeResults) {
    EXPECT_EQ("create -1\ngen (null)\n",
              run(STANDIN_PARVEX, {"create", "high", "run.sh", "(null)", "(null)", "(null)", "(null)", "(null)", "0", "gen"},
                  {"STANDIN_CREATE_RESULT=throw", "STANDIN_JOBID=throw"}));
    const std::vector<LogEntry> entries = log();
    // 2 load entries, the create exception, "generate jobID" and the gen exception make five.
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ((LogEntry{kError, "An exception was caught in createTaskFile(high, run.sh)"}), entries[2]);
    EXPECT_EQ((LogEntry{kError, "An exception was caught in generateJobID"}), entries[4]);

    // The installed library and its directory are removed, so run's makeHome installs them afresh
    // for a second process. That process shows a plain createFile result of 42 passing through.
    unlink((dir / "syslog").c_str());
    unlink((home + "/lib/parvex.so").c_str());
    rmdir((home + "/lib").c_str());
    EXPECT_EQ("create 42\n",
              run(STANDIN_PARVEX, {"create", "high", "run.sh", "(null)", "(null)", "(null)", "(null)", "(null)", "0"},
                  {"STANDIN_CREATE_RESULT=42"}));
}

// Only the three JNI methods and the four loader functions are the library's interface.
TEST(Submitbridge, ExportsOnlyTheMethodsAndTheLoaderFunctions) {
    // The check needs nm, so the test is skipped rather than failed on hosts without it.
    if (!testkit::exists("/usr/bin/nm")) GTEST_SKIP() << "nm is not installed";
    // -D lists the dynamic symbol table and --defined-only drops imported symbols, leaving what
    // the library itself provides.
    testkit::ProcessResult nm = testkit::runProcess({"/usr/bin/nm", "-D", "--defined-only", SUBMITBRIDGE}, {});
    ASSERT_EQ(0, nm.status);
    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    // Each line reads "address type name". Only the upper-case types for global text, data, bss
    // and read-only symbols count, so local symbols are left out.
    for (std::string address, type, name; lines >> address >> type >> name;) {
        if (type == "T" || type == "D" || type == "B" || type == "R") exported.insert(name);
    }
    // The mangled names fix the loader signatures: createTaskFile takes seven const char* and an
    // int, createChildTask takes eight and an int, and the other two take nothing.
    EXPECT_EQ((std::set<std::string>{
                  "Java_quelvar_util_CreateTaskFile_closeCreateTaskFileNative",
                  "Java_quelvar_util_CreateTaskFile_createTaskFileNative",
                  "Java_quelvar_util_CreateTaskFile_generateJobIDNative",
                  "_Z13generateJobIDv",
                  "_Z14createTaskFilePKcS0_S0_S0_S0_S0_S0_i",
                  "_Z15createChildTaskPKcS0_S0_S0_S0_S0_S0_S0_i",
                  "_Z19closeCreateTaskFilev",
              }),
              exported);
}

}  // namespace
