// runshellcmd_test.cpp - the reference wrapper, called the way korvend calls it:
//   runshellcmd.sh -s -r <retry> -R -f <task file>
// The task's exit code passes through; with KORVEND_TASK_OUTPUT the task's output goes to a file
// of its own that ends with the exit code, and old output files are pruned.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "testuser.h"
#include "tooltest.h"

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

class RunshellcmdTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string output = dir / "output";
    std::string task = dir / "0010.20240101120000_2.job.sh";

    tooltest::Result Run(const std::vector<std::string>& env) {
        return tooltest::Run({std::string(DIST_DIR) + "/runshellcmd.sh", "-s", "-r", "2", "-R", "-f", task},
                             testutil::EnvWith(env), "", dir.path());
    }
};

TEST_F(RunshellcmdTest, KeepsEachTasksOutputWithItsExitCode) {
    const struct {
        const char* name;
        const char* content;
        int code;
        const char* kept;   // the output file, or the wrapper's own output without KORVEND_TASK_OUTPUT
    } kCases[] = {
        {"done", "echo out; echo err >&2; echo retry=$KORVEND_RETRY\n", 0, "out\nerr\nretry=2\nrunshellcmd.sh: exit 0\n"},
        {"retry in 3 minutes", "echo later\nexit 3\n", 3, "later\nrunshellcmd.sh: exit 3\n"},
        {"failed for good", "exit 125\n", 125, "runshellcmd.sh: exit 125\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(task, c.content);
        tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + output});
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.kept, ReadFile(output + "/0010.20240101120000_2.job.sh.out"));

        // Without the setting the output stays the wrapper's own.
        r = Run({"KORVEND_TASK_OUTPUT"});
        EXPECT_EQ(c.code, r.code);
        std::string kept = c.kept;
        EXPECT_EQ(kept.substr(0, kept.find("runshellcmd.sh:")).size(), (r.out + r.err).size()) << r.out << r.err;
        EXPECT_EQ(std::string::npos, (r.out + r.err).find("runshellcmd.sh:"));
    }
}

// The output file holds at most KORVEND_TASK_OUTPUT_MAX_KB kilobytes; the rest is read and
// dropped, and one line says how much. The task is never cut off: a writer that would die of
// SIGPIPE on a closed output runs to its end, and the exit code is the task's own.
TEST_F(RunshellcmdTest, OutputBeyondTheCapIsDroppedAndTheExitCodeStaysTheTasks) {
    constexpr long kFiftyMb = 50L << 20;
    const std::string fifty = "head -c " + std::to_string(kFiftyMb) + " /dev/zero | tr '\\0' x";
    const struct {
        const char* name;
        const char* capKb;   // null: not set (10240)
        std::string content;
        int code;
        long kept;      // bytes of the task's output in the file
        long dropped;   // -1: no line about dropped output
    } kCases[] = {
        {"50 MB, then exit 3", "64", fifty + "\nexit 3\n", 3, 64 * 1024, kFiftyMb - 64 * 1024},
        {"50 MB from the task's last command", "64", fifty + "\n", 0, 64 * 1024, kFiftyMb - 64 * 1024},
        {"50 MB under the default cap", nullptr, fifty + "\nexit 4\n", 4, 10240L * 1024, kFiftyMb - 10240L * 1024},
        {"exactly the cap", "1", "head -c 1024 /dev/zero | tr '\\0' x\n", 0, 1024, -1},
        {"one byte more", "1", "head -c 1025 /dev/zero | tr '\\0' x\nexit 7\n", 7, 1024, 1},
        {"a cap of 0 keeps nothing", "0", "echo hidden\nexit 5\n", 5, 0, 7},
        {"leading zeros", "0001", "head -c 2000 /dev/zero | tr '\\0' x\n", 0, 1024, 2000 - 1024},
        {"no number: the default", "lots", "echo small\n", 0, 6, -1},
    };
    const std::string path = output + "/0010.20240101120000_2.job.sh.out";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(task, c.content);
        std::vector<std::string> env = {"KORVEND_TASK_OUTPUT=" + output};
        env.push_back(c.capKb ? std::string("KORVEND_TASK_OUTPUT_MAX_KB=") + c.capKb : "KORVEND_TASK_OUTPUT_MAX_KB");
        tooltest::Result r = Run(env);
        EXPECT_EQ(c.code, r.code) << r.err;
        EXPECT_EQ("", r.err);
        const std::string file = ReadFile(path);
        const std::string expectedStart = c.content.rfind("echo small", 0) == 0 ? "small\n" : std::string(c.kept, 'x');
        // The exit line, then the cap line, each a line of its own: the file ends saying why it was cut.
        std::string tail = "runshellcmd.sh: exit " + std::to_string(c.code) + "\n";
        if (c.kept > 0 && expectedStart.back() != '\n') tail = "\n" + tail;   // the output ends inside a line
        if (c.dropped >= 0) {
            const std::string kb = c.capKb ? std::to_string(std::stol(c.capKb)) : "10240";
            tail += "runshellcmd.sh: output cut at " + kb + " KB; " + std::to_string(c.dropped) + " bytes dropped\n";
        }
        ASSERT_EQ(file.size(), static_cast<size_t>(c.kept) + tail.size());
        EXPECT_EQ(file.substr(static_cast<size_t>(c.kept)), tail);
        EXPECT_EQ(file.substr(0, static_cast<size_t>(c.kept)), expectedStart) << "the beginning is kept unchanged";
    }
}

// Without a FIFO of its own (no temporary directory to make one in), the copy runs in a pipe; the
// file still ends with the exit line, then the cap line when the cap cut it.
TEST_F(RunshellcmdTest, WithoutAFifoTheFileEndsAlike) {
    const struct {
        const char* name;
        const char* capKb;
        const char* content;
        int code;
        const char* file;
    } kCases[] = {
        {"within the cap", "64", "echo kept\nexit 3\n", 3, "kept\nrunshellcmd.sh: exit 3\n"},
        {"a line left open", "64", "printf open\n", 0, "open\nrunshellcmd.sh: exit 0\n"},
        {"past the cap", "0", "echo hidden\nexit 5\n", 5,
         "runshellcmd.sh: exit 5\nrunshellcmd.sh: output cut at 0 KB; 7 bytes dropped\n"},
    };
    const std::string path = output + "/0010.20240101120000_2.job.sh.out";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(task, c.content);
        tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + output, std::string("KORVEND_TASK_OUTPUT_MAX_KB=") + c.capKb,
                                  "TMPDIR=" + (dir / "no-such-directory")});
        EXPECT_EQ(c.code, r.code) << r.err;
        EXPECT_EQ(c.file, ReadFile(path));
    }
}

// The task ends when its command does: a background child that keeps the output open does not
// hold the wrapper. What the child writes afterwards still reaches the file within the cap, and
// the exit line and the cap line follow once it has closed the output.
TEST_F(RunshellcmdTest, ABackgroundChildDoesNotHoldTheTask) {
    const std::string done = dir / "child-done";
    const struct {
        const char* name;
        const char* capKb;
        std::string content;
        const char* atExit;   // the file when the wrapper has ended
        const char* atEnd;    // the file once the child has ended
    } kCases[] = {
        {"within the cap", "64", "echo before\n(sleep 8; echo after; : > '" + done + "') &\nexit 3\n", "before\n",
         "before\nafter\nrunshellcmd.sh: exit 3\n"},
        {"past the cap", "0", "echo before\n(sleep 8; echo after; : > '" + done + "') &\nexit 3\n", "",
         "runshellcmd.sh: exit 3\nrunshellcmd.sh: output cut at 0 KB; 13 bytes dropped\n"},
    };
    const std::string path = output + "/0010.20240101120000_2.job.sh.out";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(done.c_str());
        WriteFile(task, c.content);
        const auto begun = std::chrono::steady_clock::now();
        tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + output, std::string("KORVEND_TASK_OUTPUT_MAX_KB=") + c.capKb});
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(7500)) << "the child held the task";
        EXPECT_EQ(3, r.code) << r.err;
        EXPECT_EQ(c.atExit, ReadFile(path));
        EXPECT_TRUE(testutil::WaitFor([&] { return ReadFile(path) == c.atEnd; }, 20000)) << ReadFile(path);
        EXPECT_TRUE(Exists(done));
    }
}

TEST_F(RunshellcmdTest, AnOutputDirectoryThatCannotBeWrittenLeavesTheOutputWithKorvend) {
    WriteFile(task, "echo still-runs\nexit 4\n");
    WriteFile(dir / "file", "");
    tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + (dir / "file") + "/sub"});
    EXPECT_EQ(4, r.code);
    EXPECT_EQ("still-runs\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("cannot write")) << r.err;
}

// Names in the wrapper's own lines are escaped as every log line of the system escapes them: a
// task file's name cannot end the line (and forge another) nor steer the operator's terminal.
TEST_F(RunshellcmdTest, NamesInItsOwnLinesAreEscaped) {
    const std::string forged = "x\nkorvend[1]: forged\x1b[2J\\\xff\xc2\x85\xc3\xa9";
    const std::string shown = "x\\x0akorvend[1]: forged\\x1b[2J\\x5c\\xff\\xc2\\x85\xc3\xa9";
    const std::string named = dir / ("0010.20240101120000_2." + forged + ".sh");
    WriteFile(named, "exit 4\n");
    WriteFile(dir / "file", "");
    const std::string openDir = dir / ("open" + forged);
    ASSERT_EQ(0, mkdir(openDir.c_str(), 0777));
    ASSERT_EQ(0, chmod(openDir.c_str(), 0777));
    const struct {
        const char* label;
        std::string taskFile;
        std::string outputDir;
        std::string line;   // the wrapper's line on standard error
    } kCases[] = {
        {"output not writable", named, dir / "file/sub",
         "runshellcmd.sh: cannot write '" + dir.path() + "/file/sub/0010.20240101120000_2." + shown +
             ".sh.out'; the task's output goes to korvend's\n"},
        {"output directory open to others", named, openDir,
         "runshellcmd.sh: output directory '" + dir.path() + "/open" + shown + "' is not root's or "},
        {"task file unreadable", dir / ("missing" + forged), "",
         "runshellcmd.sh: cannot read task file '" + dir.path() + "/missing" + shown + "'\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> env;
        if (!c.outputDir.empty()) env.push_back("KORVEND_TASK_OUTPUT=" + c.outputDir);
        tooltest::Result r = tooltest::Run({std::string(DIST_DIR) + "/runshellcmd.sh", "-s", "-r", "2", "-R", "-f",
                                            c.taskFile}, testutil::EnvWith(env), "", dir.path());
        EXPECT_EQ(c.taskFile == named ? 4 : 125, r.code);
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << "one line: " << r.err;
    }
}

TEST_F(RunshellcmdTest, OldOutputFilesArePruned) {
    mkdir(output.c_str(), 0755);
    const std::string old = output + "/0010.20240101000000_0.old.sh.out", young = output + "/0010.20240101000000_0.young.sh.out",
                      other = output + "/notes.txt";
    for (const std::string& f : {old, young, other}) WriteFile(f, "x\n");
    time_t now = time(nullptr);
    struct utimbuf eightDays = {now - 8 * 86400, now - 8 * 86400}, sixDays = {now - 6 * 86400, now - 6 * 86400};
    utime(old.c_str(), &eightDays);
    utime(other.c_str(), &eightDays);
    utime(young.c_str(), &sixDays);
    WriteFile(task, "exit 0\n");
    tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + output, "KORVEND_TASK_OUTPUT_DAYS=7"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_FALSE(Exists(old));
    EXPECT_TRUE(Exists(young));
    EXPECT_TRUE(Exists(other));   // only the wrapper's own files
    EXPECT_TRUE(Exists(output + "/.pruned"));
}

// Output may hold what the task printed about its data: 0640 in a directory 0750 whatever korvend's
// umask, while the task itself runs under that umask.
TEST_F(RunshellcmdTest, OutputIsReadableByTheGroupOnlyWhateverTheUmask) {
    for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        std::string out = dir / ("output-" + std::to_string(mask));
        WriteFile(task, "umask\n");
        mode_t before = umask(mask);
        tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + out});
        umask(before);
        ASSERT_EQ(0, r.code) << r.err;
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        EXPECT_EQ(0750u, st.st_mode & 07777);
        std::string log = out + "/0010.20240101120000_2.job.sh.out";
        ASSERT_EQ(0, stat(log.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);
        char shown[8];
        snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mask));
        EXPECT_EQ(0u, ReadFile(log).find(shown)) << ReadFile(log);
    }
}

// Before: every "*.out" older than the limit went, whoever's it was (another user's nohup.out),
// and KORVEND_TASK_OUTPUT_DAYS=0 removed every output file, a running task's too. Now only files
// named as a task's output and owned by the wrapper's user go, and 0 days never prunes.
TEST_F(RunshellcmdTest, PruningRemovesOnlyTheWrappersOwnOutputFiles) {
    testutil::TestUser user;
    struct Case {
        const char* label;
        const char* name;
        bool otherUsers;
        const char* days;
        bool removed;
    };
    const Case kCases[] = {
        {"a task's old output", "0010.20240101000000_0.old.sh.out", false, "7", true},
        {"a task's old output, no retry number", "0010.20240101000000.old.sh.out", false, "7", true},
        {"another user's task-named file", "0010.20240101000000_0.theirs.sh.out", true, "7", false},
        {"another user's nohup.out", "nohup.out", true, "7", false},
        {"root's own nohup.out", "nohup.out", false, "7", false},
        {"an .out of another kind", "0010.20240101000000_0.plugin.so.out", false, "7", false},
        {"0 days never prunes", "0010.20240101000000_0.old.sh.out", false, "0", false},
        {"000 days never prunes", "0010.20240101000000_0.old.sh.out", false, "000", false},
    };
    WriteFile(task, "exit 0\n");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        mkdir(output.c_str(), 0755);
        unlink((output + "/.pruned").c_str());
        const std::string path = output + "/" + c.name;
        WriteFile(path, "x\n");
        if (c.otherUsers) {
            ASSERT_EQ(chown(path.c_str(), user.uid(), user.gid()), 0);
        }
        time_t now = time(nullptr);
        struct utimbuf longAgo = {now - 400 * 86400, now - 400 * 86400};
        utime(path.c_str(), &longAgo);
        tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + output, std::string("KORVEND_TASK_OUTPUT_DAYS=") + c.days});
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_NE(c.removed, Exists(path));
        EXPECT_EQ("runshellcmd.sh: exit 0\n", ReadFile(output + "/0010.20240101120000_2.job.sh.out"));
        unlink(path.c_str());
    }
}

// Before: an output directory of anyone was used, and a link at a task's output path made the
// wrapper (root) write into the link's target, a FIFO there hung the task. Now a directory not
// root's or the wrapper's user's, or that others may write, keeps nothing (one line; the task
// runs and its exit code is its own), and whatever stands at the output path is replaced.
TEST_F(RunshellcmdTest, OutputGoesOnlyToANewFileInADirectoryOfItsOwn) {
    testutil::TestUser user;
    WriteFile(task, "echo ran\nexit 3\n");
    const std::string log = output + "/0010.20240101120000_2.job.sh.out";
    struct DirCase {
        const char* label;
        mode_t mode;
        bool otherUsers;
    };
    for (const DirCase& c : {DirCase{"another user's directory", 0755, true},
                             DirCase{"a directory others may write", 0777, false},
                             DirCase{"a sticky directory others may write", 01777, false}}) {
        SCOPED_TRACE(c.label);
        mkdir(output.c_str(), 0755);
        chmod(output.c_str(), c.mode);
        if (c.otherUsers) {
            ASSERT_EQ(chown(output.c_str(), user.uid(), user.gid()), 0);
        }
        tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + output});
        EXPECT_EQ(3, r.code);
        EXPECT_EQ("ran\n", r.out);
        EXPECT_NE(std::string::npos, r.err.find("runshellcmd.sh: output directory '" + output + "'")) << r.err;
        EXPECT_FALSE(Exists(log));
        rmdir(output.c_str());
    }

    struct PathCase {
        const char* label;
        bool fifo;
    };
    for (const PathCase& c : {PathCase{"a link at the output path", false}, PathCase{"a FIFO at the output path", true}}) {
        SCOPED_TRACE(c.label);
        mkdir(output.c_str(), 0755);
        const std::string target = dir / "target";
        WriteFile(target, "kept\n");
        if (c.fifo)
            ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
        else
            ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        tooltest::Result r = Run({"KORVEND_TASK_OUTPUT=" + output});
        EXPECT_EQ(3, r.code) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ("kept\n", ReadFile(target));
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ("ran\nrunshellcmd.sh: exit 3\n", ReadFile(log));
        unlink(log.c_str());
    }
}

}  // namespace
