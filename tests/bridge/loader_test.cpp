// loader_test.cpp - the loader functions in this process against a stand-in parvex.so: loading,
// binding, argument and result passing, the child-step rule and every log entry.
#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include "producer_testkit.h"
#include "submitloader.h"

using testkit::LogEntry;

namespace {

using testkit::kDebug;
using testkit::kError;

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        testkit::makeHome(home, STANDIN_PARVEX);
        setenv("KORVEND_HOME", home.c_str(), 1);
        setenv("STANDIN_RECORD", (dir / "calls").c_str(), 1);
        unsetenv("STANDIN_CREATE_RESULT");
        unsetenv("STANDIN_JOBID");
        setenv("SYSLOG_SPY_FILE", (dir / "syslog").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SYSLOG_SPY_FILE");
        closeCreateTaskFile();  // the binding is process-wide; the next test starts unloaded
        for (const char* name : {"KORVEND_HOME", "STANDIN_RECORD", "STANDIN_CREATE_RESULT", "STANDIN_JOBID"}) {
            unsetenv(name);
        }
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(testkit::readFile(dir / "calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<LogEntry> log() const { return testkit::producerLog(dir / "syslog"); }
    // Deleting the file makes the next log() show only entries written after this point.
    void clearLog() const { unlink((dir / "syslog").c_str()); }
    std::string libraryPath() const { return home + "/lib/parvex.so"; }

    testkit::TempDir dir;
    std::string home;
};

TEST_F(Loader, FirstLoadIsLoggedWithTheWholeHandle) {
    EXPECT_EQ(0, createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));

    // The loaded handle, as the dynamic linker hands it out again for the same library.
    void* handle = dlopen(libraryPath().c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(nullptr, handle);
    // This only drops the reference that the RTLD_NOLOAD dlopen added; the loader's own reference
    // keeps parvex loaded.
    dlclose(handle);
    // The handle is logged as its pointer value in decimal, which to_string of the intptr_t
    // reproduces.
    std::vector<LogEntry> expected = {
        {kDebug, "Before dlopen"},
        {kDebug, "dlopen runs, soname: " + libraryPath() + ", handle:" +
                     std::to_string(reinterpret_cast<intptr_t>(handle))},
    };
    EXPECT_EQ(expected, log());

    // Later calls neither load nor log the load.
    clearLog();
    // The second create and the generate add no load entries, and a successful create logs
    // nothing, so "generate jobID" is the only entry.
    EXPECT_EQ(0, createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    char* id = generateJobID();
    delete[] id;
    EXPECT_EQ((std::vector<LogEntry>{{kDebug, "generate jobID"}}), log());
}

TEST_F(Loader, TaskArgumentsReachCreateFileUnchanged) {
    struct Case {
        const char* name;
        const char* texts[7];
        int rNumber;
        const char* recorded;
    };
    const Case cases[] = {
        {"all given", {"high", "run.sh -x", "so", "up", "J7", "3_a", "info line"}, 12,
         "createFile|high|run.sh -x|so|up|J7|3_a|info line|12"},
        {"all null", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, 0,
         "createFile|(null)|(null)|(null)|(null)|(null)|(null)|(null)|0"},
        {"some null", {"low", "c", nullptr, "down", nullptr, "0", nullptr}, -3,
         "createFile|low|c|(null)|down|(null)|0|(null)|-3"},
        {"empty texts, extreme number", {"", "", "", "", "", "", ""}, INT_MIN,
         "createFile||||||||-2147483648"},
        {"bytes beyond ASCII", {"n\xc3\xa9", "\xed\xa0\xbd\xed\xb8\x80", "sh", nullptr, nullptr, nullptr, "\xc0\x80"},
         INT_MAX, "createFile|n\xc3\xa9|\xed\xa0\xbd\xed\xb8\x80|sh|(null)|(null)|(null)|\xc0\x80|2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is deleted per case, so calls() holds exactly this case's one line.
        unlink((dir / "calls").c_str());
        EXPECT_EQ(0, createTaskFile(c.texts[0], c.texts[1], c.texts[2], c.texts[3], c.texts[4], c.texts[5],
                                    c.texts[6], c.rNumber));
        EXPECT_EQ(std::vector<std::string>{c.recorded}, calls());
    }
}

// Any createFile result, negative ones and INT_MIN included, is returned unchanged. Every non-zero
// result adds the one error entry.
TEST_F(Loader, CreateFileResultIsReturnedAndFailuresLogged) {
    struct Case {
        const char* chosen;
        int expected;
    };
    const Case cases[] = {{"0", 0}, {"1", 1}, {"-1", -1}, {"7", 7}, {"-2147483648", INT_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0);  // loaded
        // The first call above has already written the load entries, so after this clear the log
        // holds only the second call's entries.
        clearLog();
        setenv("STANDIN_CREATE_RESULT", c.chosen, 1);
        EXPECT_EQ(c.expected, createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
        std::vector<LogEntry> expected;
        if (c.expected != 0) expected.push_back({kError, "createTaskFile EXCEPTION: couldn't create task file\n"});
        EXPECT_EQ(expected, log());
    }
}

// The identifier is returned in a new[] buffer that the caller owns and frees. A null from parvex
// gives null and one error entry after "generate jobID".
TEST_F(Loader, GenerateJobIdHandsOverParvexText) {
    setenv("STANDIN_JOBID", "node7-J42", 1);
    std::unique_ptr<char[]> id(generateJobID());
    ASSERT_NE(nullptr, id);
    EXPECT_STREQ("node7-J42", id.get());

    clearLog();
    setenv("STANDIN_JOBID", "(null)", 1);
    EXPECT_EQ(nullptr, generateJobID());
    EXPECT_EQ((std::vector<LogEntry>{{kDebug, "generate jobID"},
                                     {kError, "generate job ID EXCEPTION: couldn't generate job ID\n"}}),
              log());
}

// Exceptions thrown by parvex leave the loader unchanged in type, and they do not drop the
// binding.
TEST_F(Loader, ParvexExceptionsReachTheCaller) {
    setenv("STANDIN_CREATE_RESULT", "throw", 1);
    EXPECT_THROW(createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                 std::runtime_error);
    setenv("STANDIN_JOBID", "throw", 1);
    EXPECT_THROW(generateJobID(), std::runtime_error);
    // The binding survived: the next calls work.
    unsetenv("STANDIN_CREATE_RESULT");
    EXPECT_EQ(0, createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
}

// Only an absolute KORVEND_HOME that fits the path buffer is used; anything else fails like a
// failed load, without trying dlopen at all.
TEST_F(Loader, HomeMustBeAbsoluteAndFitThePathBuffer) {
    // This makes the whole path 1 + 1008 + 14 = 1023 characters. One more character, 1024 in all,
    // is refused as too long.
    const std::string fits = "/" + std::string(1008, 'a');  // + "/lib/parvex.so" = 1023 characters
    struct Case {
        const char* name;
        bool set;
        std::string value;
        const char* reason;  // null: dlopen is tried
    };
    const Case cases[] = {
        {"unset", false, "", "KORVEND_HOME is not set"},
        {"empty", true, "", "KORVEND_HOME is not set"},
        {"current directory", true, ".", "KORVEND_HOME is not an absolute path"},
        {"relative", true, "home", "KORVEND_HOME is not an absolute path"},
        {"one character too long", true, fits + "a", "KORVEND_HOME is too long"},
        {"longest that fits", true, fits, nullptr},
    };
    // The current directory holds a loadable lib/parvex.so, which a relative home would reach.
    char previous[PATH_MAX];
    // The working directory is saved so that it can be restored after the cases.
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    // Inside home, the link home/home points back at home, so the relative value "home" would also
    // reach a loadable library.
    ASSERT_EQ(0, symlink(".", (dir / "home/home").c_str()));  // so that "home" works as well
    // Working from the home means that "." and "home" would both find lib/parvex.so if the loader
    // accepted them.
    ASSERT_EQ(0, chdir(home.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        if (c.set) setenv("KORVEND_HOME", c.value.c_str(), 1);
        else unsetenv("KORVEND_HOME");
        // Both calls are refused in the same way, and each writes one refusal entry with no
        // "Before dlopen".
        EXPECT_EQ(nullptr, generateJobID());
        EXPECT_EQ(1, createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
        std::vector<LogEntry> entries = log();
        if (c.reason) {
            LogEntry refused = {kError, std::string("createTaskFile EXCEPTION: dlopen error: ") + c.reason + "\n"};
            EXPECT_EQ((std::vector<LogEntry>{refused, refused}), entries);
        } else {
            // The longest value names a path that does not exist, so dlopen is tried and fails.
            // That gives three entries for each of the two calls.
            ASSERT_EQ(6u, entries.size());
            EXPECT_EQ((LogEntry{kDebug, "Before dlopen"}), entries[0]);
            EXPECT_EQ((LogEntry{kDebug, "dlopen runs, soname: " + c.value + "/lib/parvex.so, handle:0"}), entries[1]);
        }
    }
    EXPECT_EQ(0, chdir(previous));
    EXPECT_FALSE(testkit::exists(dir / "calls")) << "a library was loaded through a relative path";
}

TEST_F(Loader, FailedLoadIsLoggedAndTriedAgain) {
    // Without the library, the load fails, and the entries are "Before dlopen", the attempt with
    // handle 0, and an error naming the path and ending in a newline.
    unlink(libraryPath().c_str());
    EXPECT_EQ(1, createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    std::vector<LogEntry> entries = log();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ((LogEntry{kDebug, "dlopen runs, soname: " + libraryPath() + ", handle:0"}), entries[1]);
    EXPECT_EQ(kError, entries[2].priority);
    EXPECT_EQ(0u, entries[2].text.find("createTaskFile EXCEPTION: dlopen error: " + libraryPath())) << entries[2].text;
    EXPECT_EQ('\n', entries[2].text.back());

    // A failed load is not remembered, so once the library is back the next call loads it and
    // succeeds.
    testkit::copyFile(STANDIN_PARVEX, libraryPath());
    EXPECT_EQ(0, createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
}

TEST_F(Loader, EntryPointsAreBoundIndependently) {
    struct Case {
        const char* name;
        const char* library;
        bool hasGenerate;
        bool hasCreate;
    };
    const Case cases[] = {
        {"without createFile", STANDIN_PARVEX_NO_CREATE, true, false},
        {"without generateJobID", STANDIN_PARVEX_NO_GENERATE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's binding is closed first, so the copied variant is the one that gets
        // loaded.
        closeCreateTaskFile();
        testkit::copyFile(c.library, libraryPath());
        // The second round shows the missing symbol being looked up again: each round logs exactly
        // one dlsym error for it.
        for (int round = 0; round < 2; ++round) {  // a failed binding is tried again at every call
            clearLog();
            std::unique_ptr<char[]> id(generateJobID());
            EXPECT_EQ(c.hasGenerate, id != nullptr);
            EXPECT_EQ(c.hasCreate ? 0 : 1,
                      createTaskFile("normal", "job.sh", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
            std::vector<LogEntry> entries = log();
            const std::string missing = c.hasCreate ? "createTaskFile EXCEPTION: dlsym error generateJobID: "
                                                    : "createTaskFile EXCEPTION: dlsym error createFile: ";
            int found = 0;
            for (const LogEntry& e : entries) {
                if (e.text.compare(0, missing.size(), missing) == 0) {
                    ++found;
                    EXPECT_EQ(kError, e.priority);
                    EXPECT_NE(std::string::npos, e.text.find(c.hasCreate ? "generateJobID" : "createFile", missing.size()));
                }
            }
            EXPECT_EQ(1, found);
        }
    }
}

TEST_F(Loader, CloseForgetsTheBinding) {
    // Closing gives 1 while nothing is loaded and 0 when it unloads. A second close after
    // unloading gives 1 again.
    EXPECT_EQ(1, closeCreateTaskFile());
    std::unique_ptr<char[]> id(generateJobID());
    EXPECT_NE(nullptr, id);
    EXPECT_EQ(0, closeCreateTaskFile());
    EXPECT_EQ(1, closeCreateTaskFile());
    // RTLD_NOLOAD returns null only if the library is no longer loaded, which proves the close
    // really unloaded it.
    EXPECT_EQ(nullptr, dlopen(libraryPath().c_str(), RTLD_LAZY | RTLD_NOLOAD)) << "parvex stayed loaded";
    id.reset(generateJobID());
    EXPECT_NE(nullptr, id);
    std::vector<LogEntry> entries = log();
    // The entries are: close without a handle (0), load and generate (1 to 3), unload (4), close
    // without a handle (5), then load and generate again (6 to 8).
    ASSERT_EQ(9u, entries.size());
    EXPECT_EQ((LogEntry{kError, "Handle not found in closeCreateTaskFile\n"}), entries[0]);
    EXPECT_EQ((LogEntry{kDebug, "Before dlopen"}), entries[1]);
    EXPECT_EQ((LogEntry{kDebug, "generate jobID"}), entries[3]);
    EXPECT_EQ((LogEntry{kDebug, "dlclose runs"}), entries[4]);
    EXPECT_EQ((LogEntry{kError, "Handle not found in closeCreateTaskFile\n"}), entries[5]);
    EXPECT_EQ((LogEntry{kDebug, "Before dlopen"}), entries[6]);
    EXPECT_EQ((LogEntry{kDebug, "generate jobID"}), entries[8]);
}

// The parent step's leading integer, after optional space and sign, is incremented. Anything
// before its first '_' is dropped, the rest is kept, and a non-null child name is appended after
// '_'. For example "7abc_z" becomes "8_z", "" becomes "1", and "3_a" with "b" becomes "4_a_b". A
// null parent gives a null step. Values beyond the 64-bit range are clamped, so
// "-99999999999999999999" becomes -9223372036854775807.
TEST_F(Loader, ChildStepIsDerivedFromTheParentStep) {
    struct Case {
        const char* parentStep;
        const char* childName;
        const char* step;  // as recorded by createFile
    };
    const Case cases[] = {
        {"3", nullptr, "4"},
        {"3", "x", "4_x"},
        {"3_a", nullptr, "4_a"},
        {"3_a", "b", "4_a_b"},
        {"_a", nullptr, "1_a"},
        {"7abc_z", nullptr, "8_z"},
        {"", nullptr, "1"},
        {nullptr, "b", "(null)"},
        {"", "", "1_"},
        {"3__a", nullptr, "4__a"},
        {" 12_a", nullptr, "13_a"},
        {"+3", nullptr, "4"},
        {"-5_x", nullptr, "-4_x"},
        {"-1", nullptr, "0"},
        {"2147483647", nullptr, "2147483648"},
        {"4294967296_w", "c", "4294967297_w_c"},
        {"9223372036854775806", nullptr, "9223372036854775807"},
        {"9223372036854775807", nullptr, "9223372036854775807"},
        {"99999999999999999999_q", nullptr, "9223372036854775807_q"},
        {"-99999999999999999999", nullptr, "-9223372036854775807"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parentStep ? c.parentStep : "(null)");
        unlink((dir / "calls").c_str());
        EXPECT_EQ(0, createChildTask("normal", "job.sh", "sh", "up", "J1", c.parentStep, c.childName, "info", 5));
        EXPECT_EQ(std::vector<std::string>{std::string("createFile|normal|job.sh|sh|up|J1|") + c.step + "|info|5"},
                  calls());
    }
    // A non-zero createFile result passes through createChildTask unchanged as well.
    setenv("STANDIN_CREATE_RESULT", "-1", 1);
    EXPECT_EQ(-1, createChildTask("normal", "job.sh", nullptr, nullptr, nullptr, "1", nullptr, nullptr, 0));
}

}  // namespace
