// scan_order_test.cpp - korvend taking a backlog from the queue root: the names of one scan are
// read and ordered before any file moves, the files move in that order, and tasks start while
// later files of the scan are still being moved. So the most urgent file starts first wherever
// the directory lists it, the first task of a large backlog does not wait for the last move, a
// stop in the middle of the moves leaves every file in one piece, and files the daemon refuses
// stay where they were dropped.
#include "reliability.h"

#include <dirent.h>
#include <pwd.h>

namespace reliability {
namespace {

// An owner that is no user: a root daemon runs a shell task of an existing user as that user
// (owners_test), so the file of an owner it never takes belongs to none.
constexpr uid_t kOtherUser = 2999998;

// Logs the path of every run, then ends with 0.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "printf 'run %s\\n' \"$last\" >> \"$KORVEND_HOME/runs.log\"\n"
    "exit 0\n";

// The names of a directory in the order it lists them, without those beginning with a dot.
std::vector<std::string> ListedOrder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

class ScanOrder : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        mkdir(queue().c_str(), 0755);
    }
    std::string queue(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }
    std::string looks() const { return dir / "looks.log"; }
    // The canonical name of a root name: "_0" after the stamp when it has no retry number.
    static std::string Canonical(const std::string& name) {
        std::string canonical = name;
        const size_t end = name.find('.', name.find('.') + 1);
        if (name.substr(0, end).find('_') == std::string::npos) canonical.insert(end, "_0");
        return canonical;
    }
};

// Whatever place the directory lists the most urgent file at, it is the first to start: here it is
// listed last, after hundreds of others, and the queue has one run slot.
TEST_F(ScanOrder, MostUrgentFileStartsFirstThoughListedLast) {
    struct Case {
        const char* label;
        const char* other;    // printf pattern of the other files' names, one %05d
        const char* urgent;   // printf pattern of the candidates for the most urgent file, one %d
    };
    const Case kCases[] = {
        {"lower priority number", "0050.20240101120000.f%05d.sh", "0001.20240101120000.u%d.sh"},
        {"older time stamp", "0050.20240101120000.f%05d.sh", "0050.20240101115959.u%d.sh"},
        {"lower retry number", "0050.20240101120000_3.f%05d.sh", "0050.20240101120000_1.u%d.sh"},
        {"name first bytewise", "0050.20240101120000.n%05d.sh", "0050.20240101120000.a%d.sh"},
    };
    const int kOthers = kSanitized ? 200 : 600;
    const int kCandidates = 8;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        char name[128];
        for (int i = 0; i < kOthers; ++i) {
            snprintf(name, sizeof name, c.other, i);
            WriteFile(queue(name), "exit 0\n");
        }
        std::set<std::string> candidates;
        for (int i = 0; i < kCandidates; ++i) {
            snprintf(name, sizeof name, c.urgent, i);
            WriteFile(queue(name), "exit 0\n");
            candidates.insert(name);
        }
        // The candidate listed last becomes the most urgent file; the other candidates and every
        // file listed after it go. Removing names does not reorder the rest of a listing.
        std::vector<std::string> listed = ListedOrder(queue());
        size_t chosen = 0;
        for (size_t i = 0; i < listed.size(); ++i)
            if (candidates.count(listed[i])) chosen = i;
        const std::string urgent = listed[chosen];
        for (size_t i = 0; i < listed.size(); ++i)
            if (i > chosen || (i != chosen && candidates.count(listed[i]))) unlink(queue(listed[i]).c_str());
        listed = ListedOrder(queue());
        ASSERT_EQ(listed.back(), urgent);
        ASSERT_GE(listed.size(), 20u) << "too few files listed before the most urgent one";

        WriteConfig("QUEUE_Q=\"" + queue() + " 1 1\"\n");
        unlink(runLog().c_str());
        Start();
        ASSERT_TRUE(Started()) << ReadFile(err());
        ASSERT_TRUE(WaitFor([&] { return !Lines(runLog()).empty(); }, 60000)) << ReadFile(err());
        EXPECT_EQ(Lines(runLog())[0], "run " + queue(".scheduled/" + Canonical(urgent)))
            << "a less urgent file of the scan started first";
        EXPECT_EQ(Stop(), 0);
        // Next case on an empty queue.
        for (const char* sub : {"", ".scheduled", ".retry", ".failed"})
            for (const std::string& left : ListedOrder(queue(sub))) unlink(queue(std::string(sub) + "/" + left).c_str());
    }
}

// A large backlog's first task starts while later files of the same scan are still being moved:
// the task itself looks into the root and finds files there. It is the most urgent file's task.
TEST_F(ScanOrder, FirstTaskStartsBeforeTheLastFileMoves) {
    const int kFiles = 20000;
    char name[128];
    for (int i = 0; i < kFiles; ++i) {
        const bool urgent = i == kFiles / 2;
        snprintf(name, sizeof name, "%04d.20240101120000.f%05d.so", urgent ? 5 : 10 + i % 40, i);
        WriteFile(queue(name), std::string(PLUGIN) + " look " + looks() + " " + queue() + (urgent ? " urgent\n" : " other\n"));
    }
    WriteConfig("QUEUE_Q=\"" + queue() + " 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return !Lines(looks()).empty(); }, 120000)) << ReadFile(err());
    EXPECT_EQ(Lines(looks())[0], "urgent 1")
        << "the first task must be the most urgent one, and start while the root still holds files";
    EXPECT_EQ(Stop(), 0);
}

// Quick tasks end faster than a scan moves their files. The workers wait for the next file rather
// than end, so a backlog runs on no more threads than the queue has slots, each task once.
TEST_F(ScanOrder, QuickTasksOfABacklogRunOnNoMoreThreadsThanSlots) {
    const int kFiles = 2000, kSlots = 4;
    const std::string threads = dir / "threads.log";
    char name[128];
    for (int i = 0; i < kFiles; ++i) {
        snprintf(name, sizeof name, "%04d.20240101120000.f%05d.so", 10 + i % 40, i);
        WriteFile(queue(name), std::string(PLUGIN) + " tid " + threads + "\n");
    }
    WriteConfig("QUEUE_Q=\"" + queue() + " " + std::to_string(kSlots) + " " + std::to_string(kSlots) + "\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return Lines(threads).size() >= static_cast<size_t>(kFiles); }, 120000))
        << Lines(threads).size() << " tasks ran\n" << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return ListedOrder(queue(".scheduled")).empty(); }, 30000));
    EXPECT_EQ(Stop(), 0);
    const std::vector<std::string> runs = Lines(threads);
    EXPECT_EQ(runs.size(), static_cast<size_t>(kFiles)) << "a task ran twice";
    EXPECT_TRUE(ListedOrder(queue()).empty());
    EXPECT_LE(std::set<std::string>(runs.begin(), runs.end()).size(), static_cast<size_t>(kSlots))
        << "the move started threads of its own";
}

// A stop asked for in the middle of a long scan ends it promptly: the files not yet moved stay in
// the root, the moved ones in .scheduled, none lost or doubled. Here the first task itself asks.
TEST_F(ScanOrder, StopDuringTheMovesLeavesEveryFileInOnePlace) {
    const int kFiles = 20000;
    std::set<std::string> expected;   // every file's place at the end: root name or canonical name
    char name[128];
    for (int i = 0; i < kFiles; ++i) {
        const bool first = i == kFiles / 3;
        snprintf(name, sizeof name, "%04d.20240101120000.f%05d.so", first ? 5 : 10 + i % 40, i);
        WriteFile(queue(name), std::string(PLUGIN) + (first ? " term\n" : " ok " + looks() + " ran\n"));
        if (!first) expected.insert(name);
    }
    WriteConfig("QUEUE_Q=\"" + queue() + " 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_EQ(daemon.Wait(120000), 0) << "the stop asked for by the first task did not end the daemon";

    std::vector<std::string> root = ListedOrder(queue()), scheduled = ListedOrder(queue(".scheduled"));
    EXPECT_FALSE(root.empty()) << "the stop came after the last move";
    EXPECT_FALSE(Exists(looks())) << "a task started after the stop";
    std::set<std::string> found;
    for (const std::string& left : root) EXPECT_TRUE(found.insert(left).second);
    for (const std::string& moved : scheduled) {
        std::string rootName = moved;
        rootName.erase(rootName.find("_0"), 2);
        EXPECT_TRUE(found.insert(rootName).second) << moved << " is both in the root and in .scheduled";
    }
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(ListedOrder(queue(".failed")).empty());
}

// Files the daemon refuses stay in the root as they were dropped, however urgent their names,
// and do not hold back the files of the same scan that it takes.
TEST_F(ScanOrder, RefusedFilesStayWhereTheyWereAndHoldNothingBack) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        const char* told;   // what the operator log says of it, or null: nothing (a bad name)
    };
    const Case kCases[] = {
        {"notes.txt", 0644, false, nullptr},
        {"0001.2024010112000.shortstamp.sh", 0644, false, nullptr},
        {"0001.2024010112000a.letterstamp.sh", 0644, false, nullptr},
        {"0001.20240101120000_x1.badretry.sh", 0644, false, nullptr},
        {"0001.20240101120000.open.sh", 0666, false, "may be written by other users (mode 0666)"},
        {"0001.20240101120000.otherwrite.sh", 0602, false, "may be written by other users (mode 0602)"},
        {"0001.20240101120000.foreign.sh", 0644, true, "belongs to user 2999998"},
    };
    const bool root = geteuid() == 0;
    for (const Case& c : kCases) {
        if (c.otherOwner && !root) continue;
        WriteFile(queue(c.name), "exit 0\n", c.mode);
        if (c.otherOwner) {
            ASSERT_EQ(getpwuid(kOtherUser), nullptr) << "the owner must be no user";
            ASSERT_EQ(chown(queue(c.name).c_str(), kOtherUser, kOtherUser), 0);
        }
    }
    const int kTaken = 50;
    char name[128];
    for (int i = 0; i < kTaken; ++i) {
        snprintf(name, sizeof name, "0050.20240101120000.t%02d.sh", i);
        WriteFile(queue(name), "exit 0\n");
    }
    WriteConfig("QUEUE_Q=\"" + queue() + " 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return CountLines(runLog()) >= kTaken; }, 120000)) << ReadFile(runLog());
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(CountLines(runLog()), kTaken);
    EXPECT_EQ(Lines(runLog())[0], "run " + queue(".scheduled/0050.20240101120000_0.t00.sh"));
    for (const Case& c : kCases) {
        if (c.otherOwner && !root) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadFile(queue(c.name)), "exit 0\n") << "the file must stay as it was dropped";
        struct stat st;
        ASSERT_EQ(stat(queue(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.told) {
            EXPECT_TRUE(OperatorLogHas("Task file " + queue(c.name) + " " + c.told)) << ReadFile(syslogFile());
        }
    }
    EXPECT_TRUE(ListedOrder(queue(".scheduled")).empty());
    EXPECT_TRUE(ListedOrder(queue(".failed")).empty());
}

}  // namespace
}  // namespace reliability
