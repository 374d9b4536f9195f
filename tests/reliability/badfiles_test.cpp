// badfiles_test.cpp - korvend against bad files and bad configuration.
//
// Queue directories that are missing, read-only or on a full file system; task files with names
// of 255 bytes, invalid UTF-8 or control characters, and contents of zero bytes or several MB.
// Nothing may crash, no task file may be lost, every queue that can work goes on working, and
// every refusal must reach the operator (operator log, standard error, or the file staying
// visibly where it was dropped).
//
// Read-only and full file systems are real mounts (a read-only bind mount, a 2 MB tmpfs); where
// this process may not mount, those tests skip.
#include "reliability.h"

#include <sys/mount.h>

#include <fstream>

namespace reliability {
namespace {

// Logs the size and the path of every run, then ends as the file's first line says ("exit N"),
// or with 0 when the file does not begin with "exit".
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "printf 'run %s %s\\n' \"$(wc -c < \"$last\")\" \"$last\" >> \"$KORVEND_HOME/runs.log\"\n"
    "line=$(head -c 16 \"$last\" | head -n 1)\n"
    "case $line in exit*) eval \"$line\" ;; esac\n"
    "exit 0\n";

// A mount owned by the test; detached on every path.
class Mount {
public:
    // A tmpfs of `options` at `target`, or a read-only bind mount of `target` onto itself.
    static std::unique_ptr<Mount> Tmpfs(const std::string& target, const std::string& options) {
        if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
        return std::unique_ptr<Mount>(new Mount(target));
    }
    static std::unique_ptr<Mount> ReadOnlyBind(const std::string& target) {
        if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return nullptr;
        std::unique_ptr<Mount> bound(new Mount(target));
        if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return nullptr;
        return bound;
    }
    ~Mount() { umount2(m_target.c_str(), MNT_DETACH); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    explicit Mount(std::string target) : m_target(std::move(target)) {}
    std::string m_target;
};

class BadFiles : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
    }
    std::string q(const std::string& queue, const std::string& sub = "") const {
        return dir / queue + (sub.empty() ? "" : "/" + sub);
    }
    void DropIn(const std::string& queue, const std::string& name, const std::string& content) {
        mkdir(q(queue).c_str(), 0755);
        Drop(stage(), q(queue), name, content);
    }
    bool RunLogHas(const std::string& text) const { return ReadFile(runLog()).find(text) != std::string::npos; }
    bool QueueEmpty(const std::string& queue) const {
        return ListDir(q(queue, ".scheduled")).empty() &&
               QueueEntries(q(queue)) == std::vector<std::string>{".failed", ".retry", ".scheduled"};
    }
    // A control queue that must keep working whatever happens to the others. A control task
    // dropped before the start runs at the first scan.
    void DropControl(const std::string& queue = "good") { DropIn(queue, "0001.20240101120000.control.sh", "exit 0\n"); }
    void ExpectControlQueueServes(const std::string& queue = "good", bool dropNow = true) {
        if (dropNow) DropControl(queue);
        EXPECT_TRUE(WaitFor([&] { return RunLogHas(q(queue, ".scheduled/0001.20240101120000_0.control.sh")); }, 20000))
            << "the queue " << queue << " stopped serving";
    }
};

TEST_F(BadFiles, MissingQueueDirectoriesAreCreatedOrLeftInert) {
    mkdir(q("parent").c_str(), 0755);
    WriteConfig("QUEUE_NEW=\"parent/new 1 1\"\nQUEUE_ORPHAN=\"no-such-parent/q 1 1\"\nQUEUE_GOOD=\"good 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    // A missing queue directory is made, with its three subdirectories; a missing parent is not.
    EXPECT_EQ(ListDir(q("parent/new")), (std::vector<std::string>{".failed", ".retry", ".scheduled"}));
    EXPECT_FALSE(Exists(q("no-such-parent")));
    ExpectControlQueueServes();
    DropIn("parent/new", "0001.20240101120000.fresh.sh", "exit 0\n");
    EXPECT_TRUE(WaitFor([&] { return RunLogHas("fresh.sh"); }, 20000));
    EXPECT_EQ(Stop(), 0);
}

// A queue whose directory cannot be made serves nothing; the operator must learn of it.
TEST_F(BadFiles, AQueueThatCannotBeMadeIsReported) {
    WriteConfig("QUEUE_ORPHAN=\"no-such-parent/q 1 1\"\nQUEUE_GOOD=\"good 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ExpectControlQueueServes();
    std::string told = ReadFile(err()) + ReadFile(out());
    for (const auto& m : OperatorLog()) told += m + "\n";
    EXPECT_NE(told.find("no-such-parent/q"), std::string::npos) << "nothing names the queue that cannot work";
    EXPECT_EQ(Stop(), 0);
}

TEST_F(BadFiles, ReadOnlyQueueKeepsItsFilesAndResumesWhenWritable) {
    DropIn("ro", "0001.20240101120000.waits.sh", "exit 0\n");
    for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q("ro", sub).c_str(), 0755);
    auto readOnly = Mount::ReadOnlyBind(q("ro"));
    if (!readOnly) GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    WriteConfig("QUEUE_RO=\"ro 1 1\"\nQUEUE_GOOD=\"good 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    // The move into .scheduled is refused: the file stays where it was, and the operator is told.
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("Cannot move task file " + q("ro", "0001.20240101120000.waits.sh")); }))
        << ReadFile(syslogFile());
    EXPECT_TRUE(OperatorLogHas("Read-only file system"));
    ExpectControlQueueServes();
    EXPECT_TRUE(Exists(q("ro", "0001.20240101120000.waits.sh")));
    EXPECT_FALSE(RunLogHas("waits.sh"));

    readOnly.reset();   // writable again: the next scan takes the file
    EXPECT_TRUE(WaitFor([&] { return RunLogHas("waits.sh") && QueueEmpty("ro"); }, 20000));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(BadFiles, FullFileSystemFilesEveryResult) {
    mkdir(q("full").c_str(), 0755);
    auto tmpfs = Mount::Tmpfs(q("full"), "size=2m");
    if (!tmpfs) GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q("full", sub).c_str(), 0755);
    struct Case {
        const char* name;
        const char* content;
    };
    const Case kCases[] = {
        {"0001.20240101120000.ok.sh", "exit 0\n"},
        {"0001.20240101120001.bad.sh", "exit 125\n"},
        {"0001.20240101120002.later.sh", "exit 1\n"},
    };
    // Written in place before the daemon starts: a rename from elsewhere cannot cross mounts.
    for (const auto& c : kCases) WriteFile(q("full", c.name), c.content);
    // Fill every remaining byte.
    {
        std::ofstream filler(q("full", ".filler"), std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    std::ofstream probe(q("full", ".probe"));
    probe << std::string(8192, 'y') << std::flush;
    ASSERT_FALSE(probe.good()) << "the file system is not full";

    WriteConfig("QUEUE_FULL=\"full 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] {
        return ListDir(q("full", ".scheduled")).empty() && RunLogHas("ok.sh") && RunLogHas("bad.sh") &&
               RunLogHas("later.sh");
    }, 30000)) << ReadFile(runLog());
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ListDir(q("full", ".failed")), std::vector<std::string>{"0001.20240101120001_0.bad.sh"});
    auto retry = ListDir(q("full", ".retry"));
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_NE(retry[0].find("_1.later.sh"), std::string::npos);
}

// Without room for a directory entry the queue cannot make the lock file that keeps a second
// daemon away (nor .scheduled): the queue is not served, its files stay in the root, and the
// operator is told, on standard error and in the operator log.
TEST_F(BadFiles, AQueueWithoutRoomForItsDirectoriesIsReported) {
    mkdir(q("tight").c_str(), 0755);
    auto tmpfs = Mount::Tmpfs(q("tight"), "size=2m,nr_inodes=3");
    if (!tmpfs) GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    WriteFile(q("tight", "0001.20240101120000.stuck.sh"), "exit 0\n");
    WriteFile(q("tight", "0001.20240101120001.stuck2.sh"), "exit 0\n");   // the last inode
    WriteConfig("QUEUE_TIGHT=\"tight 1 1\"\nQUEUE_GOOD=\"good 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ExpectControlQueueServes();
    EXPECT_TRUE(Exists(q("tight", "0001.20240101120000.stuck.sh")));
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("Queue directory " + q("tight") + " cannot be locked"); }, 12000))
        << "the operator is not told that the queue cannot be served";
    EXPECT_NE(ReadFile(err()).find(q("tight") + "/.korvend cannot be opened or created"), std::string::npos) << ReadFile(err());
    EXPECT_EQ(Stop(), 0);
}

TEST_F(BadFiles, OddNamesRunOrStayVisible) {
    const std::string pad(255, 'n');
    // Names that fill the 255 bytes a file name may have, once as dropped, once canonical.
    const std::string full = "0001.20240101120000." + pad.substr(0, 255 - 20 - 3) + ".sh";
    const std::string fitsCanonical = "0001.20240101120000." + pad.substr(0, 255 - 22 - 3) + ".sh";
    ASSERT_EQ(full.size(), 255u);
    ASSERT_EQ(fitsCanonical.size(), 253u);
    struct Case {
        const char* label;
        std::string name;
        bool runs;   // false: refused, stays in the root, and the operator log names it
    };
    const Case kCases[] = {
        {"255 bytes, canonical too long", full, false},
        {"canonical of 255 bytes", fitsCanonical, true},
        {"invalid UTF-8", "0002.20240101120000.bad\xff\xfe\xc3(utf8.sh", true},
        {"control characters", "0003.20240101120000.ctl\x01\x1b[31m\t\r\nname.sh", true},
        {"shell syntax", "0004.20240101120000.$(touch INJECTED);`id`|x&&y.sh", true},
        {"quotes and backslashes", "0005.20240101120000.'\"\\\"'.sh", true},
    };
    for (const auto& c : kCases) DropIn("odd", c.name, "exit 0\n");
    WriteConfig("QUEUE_ODD=\"odd 2 2\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        if (c.runs) {
            std::string canonical = c.name.substr(0, 19) + "_0" + c.name.substr(19);
            EXPECT_TRUE(WaitFor([&] { return RunLogHas(q("odd", ".scheduled/" + canonical)); }, 20000));
        } else {
            EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("Cannot move task file " + q("odd", c.name)); }, 20000));
            EXPECT_TRUE(Exists(q("odd", c.name)));
        }
    }
    EXPECT_TRUE(WaitFor([&] { return ListDir(q("odd", ".scheduled")).empty(); }));
    EXPECT_FALSE(Exists(dir / "INJECTED"));
    EXPECT_FALSE(Exists(q("odd", "INJECTED")));
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(ListDir(q("odd", ".failed")).empty());
}

TEST_F(BadFiles, EmptyAndHugeContentsGetTheirDocumentedResults) {
    const std::string huge(4 << 20, 'a');
    // 4 MB in 64 long words, and 20000 short words (popt grows its vector a few entries at a
    // time, which the sanitizers' realloc turns quadratic for millions of words).
    std::string longWords, shortWords;
    for (int i = 0; i < 64; ++i) longWords += std::string(64 << 10, 'w') + " ";
    for (int i = 0; i < 20000; ++i) shortWords += "w ";
    struct Case {
        const char* label;
        const char* name;
        std::string content;
        const char* placed;   // file expected there afterwards ("" = deleted)
    };
    const Case kCases[] = {
        {"empty shell task", "0001.20240101120000.empty.sh", "", ""},
        {"4 MB shell task", "0001.20240101120001.huge.sh", "exit 0\n" + huge, ""},
        {"empty plug-in task: popt refuses it", "0001.20240101120002.empty.so", "", ".failed/0001.20240101120002_0.empty.so"},
        {"4 MB plug-in command line", "0001.20240101120003.words.so", longWords,
         ".failed/0001.20240101120003_0.words.so"},
        {"plug-in command line of 20000 words", "0001.20240101120007.many.so", shortWords,
         ".failed/0001.20240101120007_0.many.so"},
        {"plug-in task with NUL bytes", "0001.20240101120004.nul.so", std::string("a\0b\0c", 5),
         ".failed/0001.20240101120004_0.nul.so"},
        {"Java task of two lines", "0001.20240101120005.two.class", "one\ntwo\n", ".failed/0001.20240101120005_0.two.class"},
        {"Java task with a NUL", "0001.20240101120006.nul.class", std::string("run\0job\n", 8),
         ".failed/0001.20240101120006_0.nul.class"},
    };
    for (const auto& c : kCases) DropIn("content", c.name, c.content);
    WriteConfig("QUEUE_CONTENT=\"content 3 3\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return QueueEmpty("content"); }, 60000));
    ExpectControlQueueServes("content");
    EXPECT_EQ(Stop(), 0);
    std::vector<std::string> expectedFailed;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        if (*c.placed) {
            EXPECT_TRUE(Exists(q("content", c.placed)));
            expectedFailed.push_back(std::string(c.placed).substr(strlen(".failed/")));
        }
    }
    std::sort(expectedFailed.begin(), expectedFailed.end());
    EXPECT_EQ(ListDir(q("content", ".failed")), expectedFailed);
    EXPECT_TRUE(ListDir(q("content", ".retry")).empty());
    EXPECT_TRUE(RunLogHas("run 0 " + q("content", ".scheduled/0001.20240101120000_0.empty.sh")));
    EXPECT_TRUE(RunLogHas("run " + std::to_string(huge.size() + 7) + " "));
    EXPECT_TRUE(OperatorLogHas("Java command contains new lines: [" +
                               q("content", ".scheduled/0001.20240101120005_0.two.class") + "]"));
    EXPECT_TRUE(OperatorLogHas("Java command processing anomaly: [" +
                               q("content", ".scheduled/0001.20240101120006_0.nul.class") + "]"));
}

// A stamp that normalises to a year before 1900 (day 00 of January 1900) would get a canonical
// name that no longer reads back: taken into .scheduled, its file would be skipped at the next
// start and never run. Such a task either runs or stays visibly in the root; it is never lost.
TEST_F(BadFiles, NamesThatNormaliseBefore1900AreNeverLost) {
    WriteConfig("QUEUE_OLD=\"old 0 0\"\nQUEUE_GOOD=\"good 1 1\"\n");   // no run slot: taken, not run
    DropIn("old", "0001.19000100000000.old.sh", "exit 0\n");
    DropControl();
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ExpectControlQueueServes("good", false);   // queues scan in table order: "old" has been scanned
    EXPECT_EQ(Stop(), 0);

    WriteConfig("QUEUE_OLD=\"old 1 1\"\nQUEUE_GOOD=\"good 1 1\"\n");
    unlink(runLog().c_str());
    DropControl();
    Start();
    ASSERT_TRUE(Started());
    ExpectControlQueueServes("good", false);
    EXPECT_TRUE(WaitFor([&] { return RunLogHas("old.sh") || Exists(q("old", "0001.19000100000000.old.sh")); }))
        << "the task neither ran nor stayed in the root";
    EXPECT_TRUE(WaitFor([&] { return ListDir(q("old", ".scheduled")).empty(); }))
        << "left behind in .scheduled: " << ListDir(q("old", ".scheduled")).size();
    EXPECT_EQ(Stop(), 0);
}

// A stamp that normalises beyond the year 9999 is accepted but has no canonical name, so the file
// stays in the root for ever; the operator must learn why.
TEST_F(BadFiles, NamesWithoutACanonicalFormAreReported) {
    WriteConfig("QUEUE_LATE=\"late 1 1\"\n");
    DropIn("late", "0001.99991231235960.late.sh", "exit 0\n");
    DropControl("late");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ExpectControlQueueServes("late", false);
    EXPECT_TRUE(Exists(q("late", "0001.99991231235960.late.sh")));
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("0001.99991231235960.late.sh"); }, 7000))
        << "the operator is not told why the file stays";
    EXPECT_EQ(Stop(), 0);
}

TEST_F(BadFiles, BadConfigurationsAreRefusedOrServeTheGoodQueues) {
    struct Case {
        const char* label;
        std::string config;
        int exitCode;          // -1: the daemon starts and serves the queue "good"
        const char* message;   // on standard error
    };
    const std::string longDir(300, 'd');
    const Case kCases[] = {
        {"binary garbage", std::string("\x00\xff\x01QUEUE_\x00=\"", 10) + "\n\x7f\x80", 2, "Error in config file"},
        {"no line feed at all", "QUEUE_GOOD=\"good 1 1\"", -1, nullptr},
        {"carriage returns", "QUEUE_GOOD=\"good 1 1\"\r\nJAVA_SERVER_PORT=\"7\"\r\n", -1, nullptr},
        {"directory of 300 characters", "QUEUE_LONG=\"" + longDir + " 1 1\"\nQUEUE_GOOD=\"good 1 1\"\n", -1,
         "Queue directory longer than 255 characters ignored"},
        {"negative and huge slot counts", "QUEUE_NEG=\"neg -5 -5\"\nQUEUE_HUGE=\"huge 99999999999 1\"\n"
                                          "QUEUE_GOOD=\"good 1 1\"\n", -1, nullptr},
        {"retry keys out of range", "DEFAULT_INCREASE_DELAY_SEC=\"-1\"\nDEFAULT_MAX_DELAY_SEC=\"2147483647\"\n"
                                    "DEFAULT_FIRST_DELAY_SEC=\"-2147483648\"\nQUEUE_GOOD=\"good 1 1\"\n", -1, nullptr},
        {"a directory as the file", "", 2, "An error occured while reading and parsing config file"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) == "a directory as the file") {
            unlink(config().c_str());
            mkdir(config().c_str(), 0755);
        } else {
            WriteConfig(c.config);
        }
        DropControl();
        Start();
        if (c.exitCode >= 0) {
            unlink(q("good", "0001.20240101120000.control.sh").c_str());
            int status = daemon.Wait(20000);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        } else {
            ASSERT_TRUE(Started()) << ReadFile(err());
            ExpectControlQueueServes("good", false);
            EXPECT_EQ(Stop(), 0);
        }
        if (c.message) {
            EXPECT_NE(ReadFile(err()).find(c.message), std::string::npos) << ReadFile(err());
        }
        unlink(runLog().c_str());
    }
}

}  // namespace
}  // namespace reliability
