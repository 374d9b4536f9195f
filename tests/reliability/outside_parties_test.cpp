// outside_parties_test.cpp - korvend while the parties it drives misbehave.
//
// Plug-ins that throw, return garbage or take long; a wrapper script that is missing, not
// executable, killed by a signal or floods its output; a Java task server that refuses, stalls,
// closes mid-reply or answers garbage; an alert script that hangs. Each task must be filed by its
// documented result, and while one slot is held the daemon must go on serving the other slots
// of that queue and every other queue.
#include "reliability.h"

#include "standin_server.h"

namespace reliability {
namespace {

const char kLoggingWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "echo \"run $last\" >> \"$KORVEND_HOME/runs.log\"\n"
    "exit 0\n";

class OutsideParties : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kLoggingWrapper);
        mkdir(pelikon().c_str(), 0755);
    }
    std::string q(const std::string& queue, const std::string& sub = "") const {
        return dir / queue + (sub.empty() ? "" : "/" + sub);
    }
    std::string pelikon() const { return dir / "pelikon"; }
    std::string okLog() const { return dir / "ok.log"; }
    void DropIn(const std::string& queue, const std::string& name, const std::string& content) {
        mkdir(q(queue).c_str(), 0755);
        Drop(stage(), q(queue), name, content);
    }
    // A plug-in task file: the plug-in's path and the words that say how it misbehaves.
    static std::string PlugIn(const std::string& words) { return std::string(PLUGIN) + " " + words + "\n"; }

    // A task that must run in a queue while something else holds a slot. Names differ per call.
    // Dropped before the daemon starts, it runs at the first scan instead of the next one.
    void DropControl(const std::string& queue) {
        m_control[queue] = "control" + std::to_string(++m_controls);
        DropIn(queue, "0001.20240101120000." + m_control[queue] + ".so", PlugIn("ok " + okLog() + " " + m_control[queue]));
    }
    void ExpectServes(const std::string& queue, bool dropped = false) {
        if (!dropped) DropControl(queue);
        const std::string line = "ok " + m_control[queue] + "\n";
        EXPECT_TRUE(WaitFor([&] { return ReadFile(okLog()).find(line) != std::string::npos; }, 20000))
            << "queue " << queue << " stopped serving";
    }
    std::vector<std::string> Env() const {
        return {"PELIKON_HOME=" + pelikon(), "PELIKON_FILES=" + pelikon(), "TMP=" + pelikon()};
    }
    bool ScheduledEmpty(const std::string& queue) const { return ListDir(q(queue, ".scheduled")).empty(); }
    // Every file has left the root (which keeps .scheduled, .retry and .failed) and only the task
    // that holds a slot is still in .scheduled. While the first scan moves files one by one,
    // .scheduled alone can hold one file long before the others have run.
    bool OnlyHeldTaskLeft(const std::string& queue) const {
        return QueueEntries(q(queue)).size() == 3 && ListDir(q(queue, ".scheduled")).size() == 1;
    }
    // One file of the given ending in the directory.
    bool HasFileEnding(const std::string& directory, const std::string& ending) const {
        for (const auto& name : ListDir(directory))
            if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                return true;
        return false;
    }

    // Where a task of the given name was filed: placed is ".failed/<canonical name>",
    // ".retry/<ending>", or "" when it succeeded and nothing of it may wait in .retry.
    void ExpectPlaced(const std::string& queue, const std::string& name, const std::string& placed) const {
        if (placed.rfind(".failed/", 0) == 0) {
            EXPECT_TRUE(Exists(q(queue, placed)));
        } else if (placed.rfind(".retry/", 0) == 0) {
            EXPECT_TRUE(HasFileEnding(q(queue, ".retry"), placed.substr(7)));
        } else {
            EXPECT_FALSE(HasFileEnding(q(queue, ".retry"), name.substr(19)));
        }
    }

    int m_controls = 0;
    std::map<std::string, std::string> m_control;   // queue -> tag of its latest control task
};

TEST_F(OutsideParties, PluginsThatThrowReturnGarbageOrTakeLong) {
    const std::string release = dir / "release";
    // The slow task comes first and holds one of the two slots until released.
    DropIn("plug", "0001.20240101120000.slow.so", PlugIn("wait " + release));
    struct Case {
        const char* label;
        const char* name;
        std::string words;
        const char* placed;   // ".failed/<name>", ".retry/<ending>", or "" for deleted
    };
    const Case kCases[] = {
        {"throws an exception", "0002.20240101120000.throw.so", "throw", ".retry/_1.throw.so"},
        {"throws an int", "0002.20240101120001.throwint.so", "throwint", ".retry/_1.throwint.so"},
        {"returns INT_MAX", "0002.20240101120002.max.so", "return 2147483647", ".retry/_1.max.so"},
        {"returns INT_MIN", "0002.20240101120003.min.so", "return -2147483648", ".failed/0002.20240101120003_0.min.so"},
        {"returns 0", "0002.20240101120004.zero.so", "return 0", ""},
        {"does not exist", "0002.20240101120005.missing.so", "", ".failed/0002.20240101120005_0.missing.so"},
    };
    for (const auto& c : kCases) {
        std::string content = std::string(c.name) == "0002.20240101120005.missing.so"
                                  ? dir / "no-such-plugin.so" + "\n"
                                  : PlugIn(c.words);
        DropIn("plug", c.name, content);
    }
    WriteConfig("QUEUE_PLUG=\"plug 2 2\"\nQUEUE_OTHER=\"other 1 1\"\n");
    DropControl("other");
    Start(Env());
    ASSERT_TRUE(Started()) << ReadFile(err());
    // Everything but the slow task is filed through the second slot while the first is held.
    ASSERT_TRUE(WaitFor([&] { return OnlyHeldTaskLeft("plug"); }, 20000));
    ExpectServes("other", true);
    ExpectServes("plug");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        ExpectPlaced("plug", c.name, c.placed);
    }
    EXPECT_NE(ReadFile(err()).find("\nSoItem::Run() EXCEPTION\n"), std::string::npos);

    WriteFile(release, "");
    EXPECT_TRUE(WaitFor([&] { return ScheduledEmpty("plug"); }, 20000));
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(OutHas("dlopen error: "));   // standard output is a file here, written out at the exit
    EXPECT_EQ(ListDir(q("plug", ".failed")).size(), 2u);
    EXPECT_EQ(ListDir(q("plug", ".retry")).size(), 3u);
}

TEST_F(OutsideParties, WrapperScriptsThatFail) {
    struct Case {
        const char* label;
        const char* script;   // null: no wrapper at all
        mode_t mode;
        const char* placed;   // ".failed/<canonical>", ".retry/<ending>", "" for deleted
    };
    const Case kCases[] = {
        {"missing", nullptr, 0, ".failed/0005.20240101120000_0.job.sh"},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, ".failed/0005.20240101120000_0.job.sh"},
        {"killed by SIGKILL: 9 minutes", "#!/bin/sh\nkill -KILL $$\n", 0755, ".retry/_1.job.sh"},
        {"killed by SIGTERM: 15 minutes", "#!/bin/sh\nkill -TERM $$\n", 0755, ".retry/_1.job.sh"},
        {"8 MB on standard output and error", "#!/bin/sh\nhead -c 8388608 /dev/zero | tr '\\0' x\n"
                                             "head -c 1048576 /dev/zero >&2\nexit 0\n", 0755, ""},
        {"no interpreter line", "exit 125\n", 0755, ".failed/0005.20240101120000_0.job.sh"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        unlink((home() + "/runshellcmd.sh").c_str());
        if (c.script) WriteFile(home() + "/runshellcmd.sh", c.script, c.mode);
        DropIn("shell", "0005.20240101120000.job.sh", "exit 0\n");
        WriteConfig("QUEUE_SHELL=\"shell 1 1\"\nQUEUE_OTHER=\"other 1 1\"\n");
        DropControl("other");
        Start(Env());
        ASSERT_TRUE(Started()) << ReadFile(err());
        EXPECT_TRUE(WaitFor([&] { return QueueEntries(q("shell")).size() == 3 && ScheduledEmpty("shell"); }, 30000));
        ExpectServes("other", true);
        EXPECT_EQ(Stop(), 0);
        std::string placed = c.placed;
        if (placed.rfind(".failed/", 0) == 0) {
            EXPECT_EQ(ListDir(q("shell", ".failed")), std::vector<std::string>{placed.substr(8)});
        } else if (!placed.empty()) {
            auto retry = ListDir(q("shell", ".retry"));
            ASSERT_EQ(retry.size(), 1u);
            EXPECT_NE(retry[0].find(placed.substr(7)), std::string::npos);
        }
        if (placed.empty()) {
            EXPECT_TRUE(ListDir(q("shell", ".failed")).empty() && ListDir(q("shell", ".retry")).empty());
        }
        // The next row starts from an empty queue.
        for (const char* sub : {".failed", ".retry"})
            for (const auto& name : ListDir(q("shell", sub))) unlink(q("shell", std::string(sub) + "/" + name).c_str());
    }
}

TEST_F(OutsideParties, JavaServerThatStallsClosesOrAnswersGarbage) {
    StandInServer server;
    server.OnLineContaining("garbage", ServerAction::Reply("what is this?\n"));
    server.OnLineContaining("binary", ServerAction::Reply(std::string("\0\xffOK 0\n", 7)));
    server.OnLineContaining("midreply", ServerAction::PartThenClose("OK 1"));
    server.OnLineContaining("closes", ServerAction::Close());
    server.OnLineContaining("stall", ServerAction::Silent());
    server.OnLineContaining("long", ServerAction::Reply("OK 0 " + std::string(1 << 20, 'z') + "\n"));
    server.OnLineContaining("bignumber", ServerAction::Reply("OK 99999999999999999999\n"));
    struct Case {
        const char* label;
        const char* name;
        const char* command;
        const char* placed;   // ".failed/<canonical>", ".retry/<ending>", "" for deleted
    };
    const Case kCases[] = {
        {"answers garbage", "0002.20240101120001.garbage.class", "garbage", ".failed/0002.20240101120001_0.garbage.class"},
        {"answers binary", "0002.20240101120002.binary.class", "binary", ".failed/0002.20240101120002_0.binary.class"},
        {"closes mid-reply", "0002.20240101120003.midreply.class", "midreply", ".retry/_1.midreply.class"},
        {"closes without a reply", "0002.20240101120004.closes.class", "closes", ".retry/_1.closes.class"},
        // A line longer than the reply buffer is cut to fit; the rest is read and dropped.
        {"answers a megabyte line", "0002.20240101120005.long.class", "long", ""},
        {"answers a number beyond int", "0002.20240101120006.bignumber.class", "bignumber", ".retry/_1.bignumber.class"},
        {"answers well", "0002.20240101120007.fine.class", "fine", ""},
    };
    // The stalled task comes first and holds one of the two slots until the server lets go.
    DropIn("java", "0001.20240101120000.stall.class", "stall\n");
    for (const auto& c : kCases) DropIn("java", c.name, std::string(c.command) + "\n");
    WriteConfig("QUEUE_JAVA=\"java 2 2\"\nQUEUE_OTHER=\"other 1 1\"\n");
    DropControl("other");
    Start(Env(), {"-p", std::to_string(server.Port())});
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return OnlyHeldTaskLeft("java"); }, 30000));
    ExpectServes("other", true);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        ExpectPlaced("java", c.name, c.placed);
    }
    // The server lets go of the stalled request: the read fails, and the task is retried.
    server.ShutDownConnections();
    EXPECT_TRUE(WaitFor([&] { return ScheduledEmpty("java"); }, 20000));
    EXPECT_TRUE(HasFileEnding(q("java", ".retry"), "_1.stall.class"));
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ListDir(q("java", ".failed")).size(), 2u);
    EXPECT_EQ(ListDir(q("java", ".retry")).size(), 4u);
}

TEST_F(OutsideParties, JavaServerThatRefuses) {
    StandInServer server;
    server.Refuse();
    DropIn("java", "0001.20240101120000.refused.class", "run job 7\n");
    WriteConfig("QUEUE_JAVA=\"java 1 1\"\nQUEUE_OTHER=\"other 1 1\"\n");
    DropControl("other");
    Start(Env(), {"-p", std::to_string(server.Port())});
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return HasFileEnding(q("java", ".retry"), "_1.refused.class"); }, 20000));
    ExpectServes("other", true);
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(ListDir(q("java", ".failed")).empty());
}

TEST_F(OutsideParties, AlertScriptThatHangs) {
    const std::string release = dir / "release-alert";
    WriteFile(pelikon() + "/addmessage.sh",
              "#!/bin/sh\n"
              "printf '%s|' \"$@\" >> \"" + pelikon() + "/alerts.log\"\n"
              "echo >> \"" + pelikon() + "/alerts.log\"\n"
              "while [ ! -e \"" + release + "\" ]; do sleep 0.05; done\n",
              0755);
    DropIn("plug", "0001.20240101120000.alert.so", PlugIn("alert disk1"));
    DropIn("plug", "0002.20240101120000.badalert.so", PlugIn("badalert"));
    WriteConfig("QUEUE_PLUG=\"plug 2 2\"\nQUEUE_OTHER=\"other 1 1\"\n");
    DropControl("other");
    Start(Env());
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return Exists(pelikon() + "/alerts.log"); }));
    // The alert with garbage type and level is not sent; its task is filed at once.
    EXPECT_TRUE(WaitFor([&] { return Exists(q("plug", ".failed/0002.20240101120000_0.badalert.so")); }));
    // While the script hangs in one slot, the other slot and the other queue serve.
    ExpectServes("plug");
    ExpectServes("other", true);
    EXPECT_TRUE(WaitFor([&] {
        return ListDir(q("plug", ".scheduled")) == std::vector<std::string>{"0001.20240101120000_0.alert.so"};
    })) << "the hanging alert's task should be the only one left";

    WriteFile(release, "");
    EXPECT_TRUE(WaitFor([&] { return Exists(q("plug", ".failed/0001.20240101120000_0.alert.so")); }));
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ReadFile(pelikon() + "/alerts.log"), "-i|disk1|-t|ERROR|-l|NONE|disk \"full\" $(touch INJECTED) `id`|\n");
    EXPECT_FALSE(Exists(dir / "INJECTED"));
}

}  // namespace
}  // namespace reliability
