// queueconfig_test.cpp - korvctl reads korvend.rc's queue lines by the daemon's rules.
#include <gtest/gtest.h>

#include "queueconfig.h"
#include "testutil.h"

namespace {

// Each case goes through ParseQueueLine. A rejected line checks only the return value. An accepted
// one checks every field: "QUEUE_MAIN=\"/var/spool/tasks 8 5\"" gives name MAIN, that directory,
// slots 8 and maxLowPriority 5.
TEST(QueueConfig, QueueLinesAsKorvendReadsThem) {
    struct Case {
        const char* name;
        std::string line;
        bool queue;
        const char* queueName;
        const char* directory;
        // cap is compared with maxLowPriority.
        int slots, cap;
    };
    // The directory is "/" plus the 'd' run, so 254 d's make 255 characters and are accepted,
    // while 255 d's make 256 and are rejected.
    const Case kCases[] = {
        {"absolute", "QUEUE_MAIN=\"/var/spool/tasks 8 5\"", true, "MAIN", "/var/spool/tasks", 8, 5},
        {"relative", "QUEUE_R=\"relative/dir 1 0\"", true, "R", "relative/dir", 1, 0},
        {"no closing quote", "QUEUE_A=\"/q 2 2", true, "A", "/q", 2, 2},
        {"trailing text and CR", "QUEUE_A=\"/q 2 2\" # main\r", true, "A", "/q", 2, 2},
        {"negative numbers", "QUEUE_A=\"/q -1 -2\"", true, "A", "/q", -1, -2},
        {"name with blanks", "QUEUE_my queue=\"/q 1 1\"", true, "my queue", "/q", 1, 1},
        {"blanks before the directory", "QUEUE_A=\"   /q 1 1\"", true, "A", "/q", 1, 1},
        {"directory only", "QUEUE_A=\"/q\"", false, nullptr, nullptr, 0, 0},
        {"one number", "QUEUE_A=\"/q 3\"", false, nullptr, nullptr, 0, 0},
        {"no name", "QUEUE_=\"/q 1 1\"", false, nullptr, nullptr, 0, 0},
        {"no quote", "QUEUE_A=/q 1 1", false, nullptr, nullptr, 0, 0},
        {"leading blank", " QUEUE_A=\"/q 1 1\"", false, nullptr, nullptr, 0, 0},
        {"lower case", "queue_A=\"/q 1 1\"", false, nullptr, nullptr, 0, 0},
        {"number too large", "QUEUE_A=\"/q 99999999999 1\"", false, nullptr, nullptr, 0, 0},
        {"directory of 255", "QUEUE_A=\"/" + std::string(254, 'd') + " 1 1\"", true, "A", nullptr, 1, 1},
        {"directory of 256", "QUEUE_A=\"/" + std::string(255, 'd') + " 1 1\"", false, nullptr, nullptr, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QueueConfig q;
        // ASSERT leaves the whole test on the first wrong verdict, so later cases go unchecked
        // until it is mended.
        ASSERT_EQ(c.queue, ParseQueueLine(c.line, q));
        if (!c.queue) continue;
        EXPECT_EQ(c.queueName, q.name);
        // A null directory skips the comparison; the 255-character case uses this to check only
        // acceptance and numbers.
        if (c.directory) {
            EXPECT_EQ(c.directory, q.directory);
        }
        EXPECT_EQ(c.slots, q.slots);
        EXPECT_EQ(c.cap, q.maxLowPriority);
    }
}

TEST(QueueConfig, FileResolvesRelativeDirectoriesAndKeeps256Queues) {
    testutil::TempDir dir;
    // The JAVA_SERVER_PORT line is not a queue line and must not count toward the queues.
    std::string content = "JAVA_SERVER_PORT=\"5555\"\nQUEUE_ABS=\"/abs 1 1\"\nQUEUE_REL=\"rel 2 1\"";
    // With ABS and REL this makes 302 queue lines, but only the first 256 are expected to be kept.
    for (int i = 0; i < 300; ++i) content += "\nQUEUE_N" + std::to_string(i) + "=\"/n" + std::to_string(i) + " 1 1\"";
    testutil::WriteFile(dir / "k.rc", content);
    std::vector<QueueConfig> queues;
    std::string error;
    // "/home/op" joined with the relative "rel" is expected to give "/home/op/rel".
    ASSERT_TRUE(ReadQueueConfig(dir / "k.rc", "/home/op", queues, error)) << error;
    ASSERT_EQ(256u, queues.size());
    EXPECT_EQ("/abs", queues[0].directory);
    EXPECT_EQ("/home/op/rel", queues[1].directory);
    // ABS and REL take indexes 0 and 1, so index 255 holds N253.
    EXPECT_EQ("N253", queues[255].name);
}

// An empty file fails while a file holding only a comment succeeds with no queues. A relative
// directory fails when home is empty.
TEST(QueueConfig, UnreadableFilesAreErrors) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "empty.rc", "");
    testutil::WriteFile(dir / "rel.rc", "QUEUE_REL=\"rel 2 1\"\n");
    testutil::WriteFile(dir / "none.rc", "# nothing\n");
    struct Case {
        const char* name;
        std::string path;
        const char* home;
        bool ok;
        size_t queues;
    };
    const Case kCases[] = {
        {"missing", dir / "missing.rc", "/h", false, 0},
        {"empty", dir / "empty.rc", "/h", false, 0},
        {"a directory", dir.path(), "/h", false, 0},
        {"relative without HOME", dir / "rel.rc", "", false, 0},
        {"no queue line", dir / "none.rc", "/h", true, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<QueueConfig> queues;
        std::string error;
        EXPECT_EQ(c.ok, ReadQueueConfig(c.path, c.home, queues, error));
        // Success and an empty error string must go together.
        EXPECT_EQ(c.ok, error.empty()) << error;
        EXPECT_EQ(c.queues, queues.size());
    }
}

}  // namespace
