// stranding_test.cpp - no task stranded, poisoned or run twice: plug-ins that take the daemon
// down under a supervisor that restarts it, moves out of .scheduled that fail (a really full ext4
// file system, a name too long for its retry number, a file removed), oversized plug-in and Java
// task files under a memory limit, one queue directory named several ways and a second daemon,
// and a standard output whose reader has gone.
//
// The file-system cases mount a loop ext4 in a private mount namespace of the test process, so
// nothing outlives the test; where this process may not mount they skip.
#include "reliability.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <fstream>

namespace reliability {
namespace {

// Task files in a directory: names beginning with a dot (the attempt record) are not tasks.
std::vector<std::string> Tasks(const std::string& directory) {
    std::vector<std::string> names = ListDir(directory);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }),
                names.end());
    return names;
}

// A private mount namespace for this process: whatever it mounts vanishes with it.
bool PrivateMounts() {
    static const bool made =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

// A small ext4 on a loop device at `target`, unmounted (and the loop device freed) on every path.
class LoopExt4 {
public:
    static std::unique_ptr<LoopExt4> Make(const std::string& image, const std::string& target, std::string& why) {
        if (!PrivateMounts()) {
            why = std::string("no private mount namespace: ") + strerror(errno);
            return nullptr;
        }
        // No journal and no blocks reserved for root: every block can be filled by the test.
        std::string make = "mkfs.ext4 -q -F -b 1024 -m 0 -N 1024 -O ^has_journal '" + image + "' 2048 >/dev/null 2>&1";
        if (system(make.c_str()) != 0) {
            why = "mkfs.ext4 failed";
            return nullptr;
        }
        std::string attach = "mount -t ext4 -o loop '" + image + "' '" + target + "' 2>/dev/null";
        if (system(attach.c_str()) != 0) {
            why = "cannot mount a loop ext4 here";
            return nullptr;
        }
        return std::unique_ptr<LoopExt4>(new LoopExt4(target));
    }
    ~LoopExt4() { umount2(m_target.c_str(), MNT_DETACH); }

private:
    explicit LoopExt4(std::string target) : m_target(std::move(target)) {}
    std::string m_target;
};

// Fills every free block of the file system at `root` with `root`/.filler, then fills the last
// directory block of `directory` with entries of ever shorter dot-names (which the daemon
// ignores), so that no new name fits into it and it cannot grow.
void FillUp(const std::string& root, const std::string& directory) {
    {
        std::ofstream filler(root + "/.filler", std::ios::binary);
        std::string block(1024, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    int n = 0;
    for (size_t length : {200u, 100u, 40u, 12u, 2u}) {
        for (;;) {
            std::string name = directory + "/." + std::to_string(n++) + std::string(length, 'f');
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) break;
            close(fd);
        }
    }
}

class Stranding : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kRunLogWrapper);
    }
    std::string q(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }
    void MakeQueue(const std::string& base) {
        mkdir(base.c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir((base + "/" + sub).c_str(), 0755);
    }
    int Runs(const std::string& tag) const {
        int n = 0;
        for (const auto& line : Lines(runLog()))
            if (line.find(tag) != std::string::npos) ++n;
        return n;
    }
};

// ---- failed moves ----------------------------------------------------------------------------

struct MoveCase {
    const char* label;
    const char* exitCode;   // the task's wrapper exit code: 1 retry, 125 failed for good
    const char* target;     // the directory that is full
};

// The task's file cannot leave .scheduled while the file system is full: the task stays known,
// the operator is told once, and the move succeeds at a scan after space is freed. A daemon
// killed in between completes the move at its next start instead of running the task again at
// its older retry number.
TEST_F(Stranding, FullFileSystemStrandsNoTask) {
    const MoveCase cases[] = {
        {"retry", "1", ".retry"},
        {"failed for good", "125", ".failed"},
    };
    for (const auto& c : cases) {
        for (bool restart : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (restart ? ", killed and restarted" : ""));
            std::string base = dir / (std::string("full-") + c.exitCode + (restart ? "-r" : ""));
            mkdir(base.c_str(), 0755);
            std::string why;
            auto fs = LoopExt4::Make(dir / "fs.img", base, why);
            if (!fs) GTEST_SKIP() << why;
            MakeQueue(base);
            const std::string name = "0001.20240101120000.stuck.sh";
            const std::string go = dir / "go";
            unlink(go.c_str());
            WriteFile(base + "/" + name,
                      "while [ ! -e '" + go + "' ]; do sleep 0.05; done\nexit " + c.exitCode + "\n");
            WriteConfig("QUEUE_FULL=\"" + base + " 1 1\"\n");
            Start();
            ASSERT_TRUE(Started()) << ReadFile(err());
            // The file system fills up while the task runs.
            ASSERT_TRUE(WaitFor([&] { return Runs("stuck") == 1; }));
            FillUp(base, base + "/" + c.target);
            WriteFile(go, "");
            const std::string scheduled = base + "/.scheduled/0001.20240101120000_0.stuck.sh";
            ASSERT_TRUE(WaitFor([&] { return OperatorLogHas("Cannot move task file " + scheduled); }))
                << ReadFile(syslogFile());
            EXPECT_TRUE(Exists(scheduled));
            EXPECT_EQ(Runs("stuck"), 1);
            if (restart) {
                ASSERT_NE(Stop(SIGKILL), -1);
                Start();
                ASSERT_TRUE(Started()) << ReadFile(err());
            }
            unlink((base + "/.filler").c_str());   // room again
            ASSERT_TRUE(WaitFor([&] { return !Exists(scheduled); }, 30000));
            auto filed = Tasks(base + "/" + c.target);
            ASSERT_EQ(filed.size(), 1u);
            EXPECT_NE(filed[0].find(std::string(c.exitCode) == "1" ? "_1.stuck.sh" : "_0.stuck.sh"), std::string::npos)
                << filed[0];
            EXPECT_EQ(Runs("stuck"), 1) << "the task ran again";
            EXPECT_EQ(Stop(), 0);
            fs.reset();
            unlink((dir / "fs.img").c_str());
            unlink(runLog().c_str());
        }
    }
}

struct NameCase {
    const char* label;
    const char* exitCode;
    bool removes;         // the task removes its own file
    const char* filed;    // where its file ends: "" gone, else the directory
    const char* logged;   // the operator log line
};

// A retry name too long to be a file name sends the task to .failed under its present name; a
// file removed while its task ran is dropped from the queue. Neither leaves anything to run.
TEST_F(Stranding, NamesThatCannotMoveAndFilesThatVanished) {
    // At retry 9 the name is 255 bytes; at retry 10 it would be 256.
    const std::string longName = "0001.20240101120000_9." + std::string(230, 'n') + ".sh";
    ASSERT_EQ(longName.size(), 255u);
    const NameCase cases[] = {
        {"retry name too long", "1", false, ".failed", "cannot take its retry name"},
        {"too long, failed for good", "125", false, ".failed", nullptr},
        {"removed, retry", "1", true, "", "has vanished"},
        {"removed, failed for good", "125", true, "", "has vanished"},
    };
    MakeQueue(q());
    WriteConfig("QUEUE_Q=\"q 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    int expectedRuns = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = c.removes ? std::string("0001.20240101120000_9.gone") + c.exitCode + ".sh" : longName;
        std::string content = std::string(c.removes ? "rm -f \"$last\"\n" : "") + "exit " + c.exitCode + "\n";
        Drop(stage(), q(), name, content);
        ++expectedRuns;
        ASSERT_TRUE(WaitFor([&] { return CountLines(runLog()) == expectedRuns && Tasks(q(".scheduled")).empty(); }))
            << ReadFile(runLog());
        if (c.logged) {
            EXPECT_TRUE(WaitFor([&] { return OperatorLogHas(c.logged); })) << ReadFile(syslogFile());
        }
        if (*c.filed) {
            EXPECT_EQ(ListDir(q(c.filed)), std::vector<std::string>{name});
            unlink(q(std::string(c.filed) + "/" + name).c_str());
        }
        EXPECT_EQ(ListDir(q(".retry")), std::vector<std::string>{});
    }
    // A restart finds nothing to run again: only a probe dropped after it runs.
    EXPECT_EQ(Stop(), 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    Drop(stage(), q(), "0001.20240101120000.probe.sh", "exit 0\n");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(runLog()).find("probe.sh") != std::string::npos; }));
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(CountLines(runLog()), expectedRuns + 1);
}

// ---- tasks that take the daemon down ---------------------------------------------------------

struct CrashCase {
    const char* mode;
    bool underSanitizers;   // the sanitizers report some crashes themselves
};

// A plug-in that takes the daemon down with it: the service (here a supervisor loop) restarts
// korvend each time; after three deaths with the task running it is failed for good and told
// to the operator, and the daemon runs on. A task that finished alongside ran at most twice.
TEST_F(Stranding, CrashingPluginEndsInFailedAfterThreeDeaths) {
    const CrashCase cases[] = {{"abort", true}, {"segv", false}, {"stack", false}, {"exit", false}};
    for (const auto& c : cases) {
        if (kSanitized && !c.underSanitizers) continue;
        SCOPED_TRACE(c.mode);
        const std::string base = dir / (std::string("crash-") + c.mode);
        MakeQueue(base);
        const std::string okLog = dir / (std::string("ok-") + c.mode);
        const std::string poison = "0001.20240101120000.poison.so";
        WriteConfig("QUEUE_C=\"" + base + " 1 1\"\n");
        // The other task is older, so it runs first and is done before the crashing one starts.
        Drop(stage(), base, "0001.20240101115959.fine.so", std::string(PLUGIN) + " ok " + okLog + " fine\n");
        Drop(stage(), base, poison, std::string(PLUGIN) + " " + c.mode + "\n");

        int deaths = 0;
        const auto failed = [&] { return ListDir(base + "/.failed") == std::vector<std::string>{"0001.20240101120000_0.poison.so"}; };
        for (int start = 0; start < 6 && !failed(); ++start) {
            Start();
            ASSERT_TRUE(Started()) << ReadFile(err());
            // Supervisor: wait until the daemon dies (and reap it) or the task has been failed.
            bool died = false;
            WaitFor([&] { return (died = daemon.Wait(0) != -1) || failed(); }, 60000);
            if (died) ++deaths;
        }
        EXPECT_TRUE(failed()) << ReadFile(syslogFile());
        EXPECT_EQ(deaths, 3);
        EXPECT_TRUE(OperatorLogHas("poison.so was running at 3 deaths of korvend in a row"));
        ASSERT_EQ(daemon.Wait(0), -1) << "the daemon runs on";
        EXPECT_EQ(Tasks(base + "/.scheduled"), std::vector<std::string>{});
        int okRuns = CountLines(okLog);
        EXPECT_GE(okRuns, 1);
        EXPECT_LE(okRuns, 2);
        EXPECT_EQ(Stop(), 0);
    }
}

// ---- oversized task files --------------------------------------------------------------------

// A plug-in or Java task file above the limit is failed for good unread, with an operator log
// line, even in a daemon whose address space would not hold it; the setting moves the limit.
TEST_F(Stranding, OversizedTaskFilesAreFailedUnread) {
    MakeQueue(q());
    const std::string okLog = dir / "ok";
    WriteConfig("QUEUE_Q=\"q 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    if (!kSanitized) {
        // The sanitizers reserve more address space than any limit that would show the fault.
        struct rlimit limit = {512u << 20, 512u << 20};
        ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_AS, &limit, nullptr), 0) << strerror(errno);
    }
    for (const char* name : {"0001.20240101120000.huge.so", "0001.20240101120000.huge.class"}) {
        SCOPED_TRACE(name);
        std::string staged = stage() + "/" + name;
        WriteFile(staged, std::string(PLUGIN) + " ok " + okLog + " huge\n");
        ASSERT_EQ(truncate(staged.c_str(), 2LL << 30), 0);   // 2 GiB, sparse
        ASSERT_EQ(rename(staged.c_str(), q(name).c_str()), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return ListDir(q(".failed")).size() == 2; }, 60000)) << ReadFile(syslogFile());
    EXPECT_TRUE(OperatorLogHas("huge.so holds 2147483648 bytes, more than the 1048576 allowed"));
    EXPECT_TRUE(OperatorLogHas("huge.class holds 2147483648 bytes, more than the 1048576 allowed"));
    EXPECT_FALSE(Exists(okLog));
    // A long file within the limit is read whole (more than one read) and runs; its last word
    // comes from the end of the file.
    Drop(stage(), q(), "0001.20240101120002.long.so",
         std::string(PLUGIN) + " ok " + okLog + std::string(10000, ' ') + " long\n");
    // The plug-in creates the file before it writes its line: wait for the line itself.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(okLog) == "ok long\n"; }, 30000))
        << ReadFile(okLog) << ReadFile(syslogFile());
    EXPECT_TRUE(daemon.Running());
    EXPECT_EQ(Stop(), 0);
    unlink(okLog.c_str());

    // MAX_TASK_FILE_SIZE: a file of exactly the limit runs, one byte more does not.
    for (auto& f : ListDir(q(".failed"))) unlink(q(".failed/" + f).c_str());
    WriteConfig("QUEUE_Q=\"q 1 1\"\nMAX_TASK_FILE_SIZE=\"200\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    std::string line = std::string(PLUGIN) + " ok " + okLog + " fits";
    ASSERT_LT(line.size(), 199u);
    Drop(stage(), q(), "0001.20240101120000.fits.so", line + std::string(200 - line.size() - 1, ' ') + "\n");
    Drop(stage(), q(), "0001.20240101120001.over.so", line + std::string(200 - line.size(), ' ') + "\n");
    ASSERT_TRUE(WaitFor([&] { return ListDir(q(".failed")).size() == 1 && ReadFile(okLog) == "ok fits\n"; }, 30000))
        << ReadFile(okLog) << ReadFile(syslogFile());
    EXPECT_EQ(ListDir(q(".failed")), std::vector<std::string>{"0001.20240101120001_0.over.so"});
    EXPECT_TRUE(OperatorLogHas("over.so holds 201 bytes, more than the 200 allowed"));
    EXPECT_EQ(Stop(), 0);
}

// ---- one daemon per queue directory ----------------------------------------------------------

// One directory named three ways is one queue, with a line on standard error for each other
// spelling; a second daemon on the same configuration serves nothing and exits 2; a second
// daemon with a further queue serves only that one. Every task runs once.
TEST_F(Stranding, OneDaemonPerQueueDirectory) {
    MakeQueue(q());
    ASSERT_EQ(symlink(q().c_str(), (dir / "link").c_str()), 0);
    WriteConfig("QUEUE_A=\"q 2 2\"\nQUEUE_B=\"" + q() + "/. 2 2\"\nQUEUE_C=\"link 2 2\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    std::string firstErr = err();
    EXPECT_NE(ReadFile(firstErr).find("Queue directory " + q() + "/. is the directory " + q() + " of an earlier QUEUE line"),
              std::string::npos) << ReadFile(firstErr);
    EXPECT_NE(ReadFile(firstErr).find("Queue directory " + (dir / "link") + " is the directory " + q()), std::string::npos);

    // A second daemon on the same configuration.
    Process second;
    second.Start({KORVEND_BIN, "-c", config()},
                 testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + home(), "TZ=UTC",
                                    "SYSLOG_SPY_FILE=" + syslogFile(), "LD_PRELOAD=" SYSLOG_SPY_LIB}),
                 dir / "second.out", dir / "second.err", dir.path());
    int status = second.Wait(60000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(ReadFile(dir / "second.err").find("Queue directory " + q() + " is served by another korvend (process " +
                                                 std::to_string(daemon.pid()) + ")"),
              std::string::npos) << ReadFile(dir / "second.err");
    EXPECT_NE(ReadFile(dir / "second.err").find("No queue left to serve"), std::string::npos);
    EXPECT_TRUE(OperatorLogHas("Queue directory " + q() + " is served by another korvend"));

    // A second daemon with one more queue serves that one only.
    MakeQueue(dir / "q2");
    WriteFile(dir / "second.rc", "QUEUE_A=\"" + q() + " 2 2\"\nQUEUE_D=\"q2 1 1\"\n");
    second.Start({KORVEND_BIN, "-c", dir / "second.rc"},
                 testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + home(), "TZ=UTC",
                                    "SYSLOG_SPY_FILE=" + syslogFile(), "LD_PRELOAD=" SYSLOG_SPY_LIB}),
                 dir / "second.out", dir / "second.err", dir.path());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "second.out").find("Korvend started") != std::string::npos; }))
        << ReadFile(dir / "second.err");

    const int kTasks = 20;
    for (int i = 0; i < kTasks; ++i) {
        char name[64];
        snprintf(name, sizeof name, "0001.20240101120000.once%02d.sh", i);
        Drop(stage(), q(), name, "sleep 0.05\nexit 0\n");
    }
    Drop(stage(), dir / "q2", "0001.20240101120000.other.sh", "exit 0\n");
    ASSERT_TRUE(WaitFor([&] { return CountLines(runLog()) >= kTasks + 1 && Tasks(q(".scheduled")).empty(); }, 60000));
    std::map<std::string, int> runs;
    for (const auto& line : Lines(runLog())) ++runs[line];
    EXPECT_EQ(runs.size(), static_cast<size_t>(kTasks + 1));
    for (const auto& r : runs) EXPECT_EQ(r.second, 1) << r.first;

    second.Signal(SIGTERM);
    status = second.Wait(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Stop(), 0);
}

// ---- SIGPIPE -----------------------------------------------------------------------------------

// A standard output whose reader has gone makes writes fail; the daemon does not die of it.
TEST_F(Stranding, ClosedStandardOutputDoesNotKillTheDaemon) {
    MakeQueue(q());
    WriteConfig("QUEUE_Q=\"q 1 1\"\n");
    const std::string fifo = dir / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Process korvend;
    korvend.Start({KORVEND_BIN, "-c", config()},
                  testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + home(), "TZ=UTC",
                                     "SYSLOG_SPY_FILE=" + syslogFile(), "LD_PRELOAD=" SYSLOG_SPY_LIB}),
                  fifo, dir / "err", dir.path());
    std::string seen;
    ASSERT_TRUE(WaitFor([&] {
        char buffer[512];
        ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<size_t>(n));
        return seen.find("Korvend started") != std::string::npos;
    }, 60000)) << seen;
    close(reader);   // the reader goes; the next status line meets a closed pipe
    Drop(stage(), q(), "0001.20240101120000.after.sh", "exit 0\n");
    ASSERT_TRUE(WaitFor([&] { return CountLines(runLog()) == 1; }));
    korvend.Signal(SIGUSR1);   // a soft stop writes its status lines
    int status = korvend.Wait(60000);
    ASSERT_NE(status, -1);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace reliability
