// The configuration file: every line form, queue building, retry defaults and their derivation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "configcheck.h"
#include "configline.h"
#include "configreader.h"
#include "korvend.h"
#include "scheduler.h"
#include "somanager.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Each test gets its own temporary directory as HOME, so relative queue directories land inside
// it. The globals that readConfigFile writes, the Java port and the retry parameters, start from
// known values.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so TearDown can put HOME back; an unset HOME is kept as the empty string.
        m_savedHome = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", dir.path().c_str(), 1);
        g_nJavaPort = 0;
        // These six retry values are the base that every case table below expects back for the
        // settings a case leaves alone.
        g_SoManager.GetRetryParam() = RETRY_PARAM{-1, 7200, 120, 600, 5, 59};
    }
    void TearDown() override {
        // readConfigFile allocates the schedulers it stores, so the first count entries are owned
        // here. Tests that free them early set count to 0 so this loop does not delete them again.
        for (int i = 0; i < count; ++i) delete queues[i];
        setenv("HOME", m_savedHome.c_str(), 1);
    }
    // Returns readConfigFile's status as the tests use it: 0 when read, 1 when the file does not
    // exist, 2 when it is empty or not a regular file.
    int Read(const std::string& content) {
        std::string path = dir / "korvend.rc";
        WriteFile(path, content);
        return readConfigFile(queues, &count, path.c_str());
    }

    TempDir dir;
    // Filled by readConfigFile with up to kMaxQueues entries; only the first count of them are
    // set.
    CScheduler* queues[kMaxQueues];
    // The number of valid entries in queues, which TearDown trusts when freeing them.
    int count = 0;
    std::string m_savedHome;
};

// Each case is a file of a single line. The directory is the first word inside the quotes and the
// slot count is the second.
TEST_F(ConfigTest, QueueLines) {
    struct Case {
        const char* line;
        bool isQueue;
        const char* directory;   // relative to the test's HOME when not absolute
        int slots;
    };
    const Case kCases[] = {
        {"QUEUE_MAIN=\"q1 8 5\"", true, "q1", 8},
        {"QUEUE_MAIN=\"q2 3 1", true, "q2", 3},                 // no closing quote
        {"QUEUE_X=\"q3 2 2\"\r", true, "q3", 2},                  // trailing carriage return
        {"QUEUE_X=\"q4\"", false, nullptr, 0},                    // no numbers
        {"QUEUE_=\"q5 1 1\"", false, nullptr, 0},                 // no name
        {" QUEUE_X=\"q6 1 1\"", false, nullptr, 0},               // leading blank
        {"QUEUE_X=\"q 7 1 1\"", true, "q", 7},                     // the directory ends at the blank
        {"QUEUE_X=\"q8 -2 1\"", true, "q8", 0},                   // negative slots: none
        {"QUEUE_X=\"q9 99999999999 1\"", false, nullptr, 0},      // too large for an int
        {"queue_X=\"q10 1 1\"", false, nullptr, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        // Each case reads afresh, so the queues of the case before are freed first.
        for (int i = 0; i < count; ++i) delete queues[i];
        // Set to -1 so the count check below can only pass if readConfigFile wrote count itself.
        count = -1;
        ASSERT_EQ(Read(std::string(c.line) + "\n"), 0);
        ASSERT_EQ(count, c.isQueue ? 1 : 0);
        if (!c.isQueue) continue;
        EXPECT_EQ(std::string(queues[0]->GetPath()), dir / c.directory);
        EXPECT_EQ(queues[0]->GetSlotCount(), c.slots);
        // readConfigFile acts on what it reads: the queue's directory and its .scheduled
        // subdirectory exist afterwards, unlike with ReadConfig alone.
        EXPECT_TRUE(testutil::Exists(dir / c.directory / ".scheduled"));
    }
}

// 300 queue lines give kMaxQueues queues, and index 255 holds the line with i = 255. So the first
// lines are kept and the surplus at the end is dropped.
TEST_F(ConfigTest, AbsoluteDirectoriesAndTheQueueLimit) {
    std::string content;
    // Distinct directories: lines naming one directory make one queue.
    for (int i = 0; i < 300; ++i)
        content += "QUEUE_Q" + std::to_string(i) + "=\"" + (dir / ("abs" + std::to_string(i))) + " 1 1\"\n";
    ASSERT_EQ(Read(content), 0);
    EXPECT_EQ(count, kMaxQueues);
    EXPECT_EQ(std::string(queues[255]->GetPath()), dir / "abs255");
}

TEST_F(ConfigTest, OverlongDirectoriesAreRefusedWhole) {
    std::string longName(300, 'a');
    std::string digits = std::string(255, '1') + "2 3";   // cut at 255, the tail would read as numbers
    ASSERT_EQ(Read("QUEUE_A=\"" + longName + " 1 1\"\nQUEUE_B=\"" + digits + " 4\"\nQUEUE_C=\"ok 1 1\"\n"), 0);
    // Neither overlong line yields a queue, not even a shortened one; only the QUEUE_C line is
    // left.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(queues[0]->GetPath()), dir / "ok");
}

// Every file starts with a queue line because an empty file is refused with status 2, and without
// that line the empty case would fail the read.
TEST_F(ConfigTest, SettingsAndDerivedRetryValue) {
    struct Case {
        const char* content;
        // JAVA_SERVER_PORT takes 65535 but falls back to 0 for 65536, 70001 or -1, even when an
        // earlier line gave a valid port.
        int port;
        // By the cases, the fields are: max retries, max delay, first delay, delay increase,
        // increase step, then the derived nMaxDelayRetryNum.
        RETRY_PARAM expected;
    };
    // The expected derived value fits (max delay - first delay) * step / increase, cut toward
    // zero. For example, (7200 - 120) * 5 / 600 = 59, (7200 - 600) * 5 / 600 = 55, and (-100 -
    // 120) * 5 / 600 = -1.83 gives -1.
    const Case kCases[] = {
        {"", 0, {-1, 7200, 120, 600, 5, 59}},
        {"JAVA_SERVER_PORT=\"6000\"\nJAVA_SERVER_PORT=\"6001\"\n", 6001, {-1, 7200, 120, 600, 5, 59}},
        {"JAVA_SERVER_PORT=\"0\"\n", 0, {-1, 7200, 120, 600, 5, 59}},
        // A value that is no port counts as not given (the last line wins, as ever).
        {"JAVA_SERVER_PORT=\"65535\"\n", 65535, {-1, 7200, 120, 600, 5, 59}},
        {"JAVA_SERVER_PORT=\"65536\"\n", 0, {-1, 7200, 120, 600, 5, 59}},
        {"JAVA_SERVER_PORT=\"6000\"\nJAVA_SERVER_PORT=\"70001\"\n", 0, {-1, 7200, 120, 600, 5, 59}},
        {"JAVA_SERVER_PORT=\"-1\"\n", 0, {-1, 7200, 120, 600, 5, 59}},
        {"DEFAULT_FIRST_DELAY_SEC=\"100\"\n", 0, {-1, 7200, 100, 600, 5, 59}},
        {"DEFAULT_FIRST_DELAY_SEC=\"600\"\n", 0, {-1, 7200, 600, 600, 5, 55}},
        {"DEFAULT_INCREASE_DELAY_SEC=\"0\"\n", 0, {-1, 7200, 120, 600, 5, 59}},
        {"DEFAULT_MAX_RETRY_NUM=\"12\"\nDEFAULT_MAX_DELAY_SEC=\"3600\"\nDEFAULT_INCREASE_DELAY_STEP=\"2\"\n", 0,
         {12, 3600, 120, 600, 2, 11}},
        {"DEFAULT_MAX_DELAY_SEC=\"-100\"\n", 0, {-1, -100, 120, 600, 5, -1}},
        {"DEFAULT_MAX_DELAY_SEC=\"x\"\n", 0, {-1, 7200, 120, 600, 5, 59}},
        // Extremes neither overflow nor trap.
        {"DEFAULT_MAX_DELAY_SEC=\"2147483647\"\nDEFAULT_FIRST_DELAY_SEC=\"-2147483648\"\n"
         "DEFAULT_INCREASE_DELAY_SEC=\"1\"\nDEFAULT_INCREASE_DELAY_STEP=\"2147483647\"\n", 0,
         {-1, 2147483647, -2147483647 - 1, 1, 2147483647, 2147483647}},
        {"DEFAULT_FIRST_DELAY_SEC=\"-2147483648\"\nDEFAULT_MAX_DELAY_SEC=\"0\"\n"
         "DEFAULT_INCREASE_DELAY_SEC=\"-1\"\nDEFAULT_INCREASE_DELAY_STEP=\"-1\"\n", 0,
         {-1, 7200, -2147483647 - 1, -1, -1, 2147483647}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.content);
        // readConfigFile writes these globals, so each case resets them to keep the cases
        // independent.
        g_nJavaPort = 0;
        g_SoManager.GetRetryParam() = RETRY_PARAM{-1, 7200, 120, 600, 5, 59};
        std::string content = std::string("QUEUE_A=\"q 1 1\"\n") + c.content;
        ASSERT_EQ(Read(content), 0);
        // Only the globals are checked here, so the queue is freed at once and count is cleared
        // for TearDown.
        for (int i = 0; i < count; ++i) delete queues[i];
        count = 0;
        EXPECT_EQ(g_nJavaPort, c.port);
        // In the two extreme cases the difference from INT_MIN exceeds an int, and both expect
        // INT_MAX, not a wrapped value. A 0 max delay or a 0 increase keeps the base value, while
        // -1 for increase and step is taken as given.
        const RETRY_PARAM& r = g_SoManager.GetRetryParam();
        EXPECT_EQ(r.nMaxRetryNum, c.expected.nMaxRetryNum);
        EXPECT_EQ(r.nMaxDelaySec, c.expected.nMaxDelaySec);
        EXPECT_EQ(r.nFirstDelaySec, c.expected.nFirstDelaySec);
        EXPECT_EQ(r.nIncreaseDelaySec, c.expected.nIncreaseDelaySec);
        EXPECT_EQ(r.nIncreaseDelayStep, c.expected.nIncreaseDelayStep);
        EXPECT_EQ(r.nMaxDelayRetryNum, c.expected.nMaxDelayRetryNum);
    }
}

// Status 1 is only for a path that does not exist; an empty file, a directory, a FIFO and a device
// all give 2.
TEST_F(ConfigTest, UnreadableFiles) {
    EXPECT_EQ(readConfigFile(queues, &count, (dir / "missing.rc").c_str()), 1);
    EXPECT_EQ(Read(""), 2);
    EXPECT_EQ(readConfigFile(queues, &count, dir.path().c_str()), 2);   // a directory opens but does not read
    // Only a regular file is read: a FIFO never holds the start, a device is never opened.
    const std::string fifo = dir / "fifo.rc";
    // A FIFO with no writer would block an ordinary open for reading, so getting 2 back here also
    // shows the reader does not wait on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readConfigFile(queues, &count, fifo.c_str()), 2);
    EXPECT_EQ(readConfigFile(queues, &count, "/dev/zero"), 2);
    // A line matching no key does not make the read fail, and a file without queue lines reads
    // with count 0.
    EXPECT_EQ(Read("just a comment\nDEFAULT_MAX_DELAY_SEC=\"5\""), 0);
    EXPECT_EQ(count, 0);
}

// The reader alone acts on nothing: no directory appears, no global changes.
TEST(ConfigReader, ReadsWithoutActing) {
    TempDir dir;
    std::string path = dir / "korvend.rc";
    WriteFile(path, "QUEUE_A=\"q 2 1\"\nJAVA_SERVER_PORT=\"6000\"\nDEFAULT_FIRST_DELAY_SEC=\"100\"\n"
                    "MAX_TASK_FILE_SIZE=\"4096\"\nJOURNAL_DIR=\"j\"\n");
    g_nJavaPort = 0;
    // Taken before the read so the globals can be compared after it.
    const RETRY_PARAM before = g_SoManager.GetRetryParam();
    const long long maxSizeBefore = g_nMaxTaskFileSize;
    ConfigValues values;
    // The home directory is passed in, not taken from HOME. Relative queue and journal directories
    // are joined to it, as the checks against dir / "q" and dir / "j" show.
    ASSERT_EQ(ReadConfig(path.c_str(), dir.path(), values), ConfigRead::Ok);
    EXPECT_FALSE(testutil::Exists(dir / "q"));
    EXPECT_FALSE(testutil::Exists(dir / "j"));
    EXPECT_EQ(g_nJavaPort, 0);
    EXPECT_EQ(g_SoManager.GetRetryParam().nFirstDelaySec, before.nFirstDelaySec);
    EXPECT_EQ(g_nMaxTaskFileSize, maxSizeBefore);

    // QueuesOf turns the parsed entries into the queue list: directory is the joined path and
    // configured keeps the text as written.
    std::vector<ConfiguredQueue> queues = QueuesOf(values);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].directory, dir / "q");
    EXPECT_EQ(queues[0].configured, "q");
    EXPECT_EQ(values.javaPort, 6000);
    EXPECT_EQ(values.maxTaskFileSize, 4096);
    EXPECT_EQ(values.journalDir, dir / "j");
    // RetryParamFrom lays the read values over the base it is given and returns the result,
    // leaving the global retry parameters untouched.
    EXPECT_EQ(RetryParamFrom(values, RETRY_PARAM{-1, 7200, 120, 600, 5, 59}).nFirstDelaySec, 100);
}

// A queue's number is its place among the queue lines: a line left out of the queue table keeps
// its number, and the limit of 256 counts lines.
TEST(ConfigReader, QueueNumbersAreThePlacesOfTheQueueLines) {
    TempDir dir;
    std::string path = dir / "korvend.rc";
    // A gets number 0. B is refused and gets no number. C repeats A's directory and still gets
    // number 1. D has no numbers, so it is not a queue line. E gets number 2.
    std::string content = "QUEUE_A=\"/a 1 1\"\n"
                          "QUEUE_B=\"/" + std::string(300, 'b') + " 1 1\"\n"   // refused whole: no number
                          "QUEUE_C=\"/a 1 1\"\n"                                 // the same directory as A
                          "QUEUE_D=\"/d\"\n"                                     // no numbers: not a queue line
                          "QUEUE_E=\"relative 1 1\"\n";
    // With A, C and E, the first 253 of these lines, N0 to N252, fill the 256 places, so N253 to
    // N259 get no queue.
    for (int i = 0; i < 260; ++i) content += "QUEUE_N" + std::to_string(i) + "=\"/n" + std::to_string(i) + " 1 1\"\n";
    WriteFile(path, content);
    ConfigValues values;
    // A fixed home, so the relative E resolves to /home/op/relative.
    ASSERT_EQ(ReadConfig(path.c_str(), "/home/op", values), ConfigRead::Ok);
    std::vector<ConfiguredQueue> queues = QueuesOf(values);
    ASSERT_EQ(queues.size(), static_cast<size_t>(kMaxQueues));
    struct Expected {
        size_t index;
        int number;
        const char* name;
        const char* directory;
    };
    const Expected kExpected[] = {
        {0, 0, "A", "/a"}, {1, 1, "C", "/a"}, {2, 2, "E", "/home/op/relative"}, {3, 3, "N0", "/n0"},
        {255, 255, "N252", "/n252"},
    };
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(queues[e.index].number, e.number);
        EXPECT_EQ(queues[e.index].name, e.name);
        EXPECT_EQ(queues[e.index].directory, e.directory);
    }
    // entries keeps one entry per line in file order, so the refused B line sits at index 1 with
    // its reason.
    ASSERT_EQ(values.entries[1].kind, ConfigEntry::Kind::DirectoryTooLong);

    // A joined path too long to serve keeps its number too.
    WriteFile(path, "QUEUE_R=\"rel 1 1\"\nQUEUE_S=\"/s 1 1\"\n");
    // A home of 2051 characters makes the joined path of the relative R too long. R is still
    // listed with number 0 and the pathTooLong flag set, and S keeps number 1.
    ASSERT_EQ(ReadConfig(path.c_str(), "/" + std::string(2050, 'h'), values), ConfigRead::Ok);
    queues = QueuesOf(values);
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_TRUE(queues[0].pathTooLong);
    EXPECT_EQ(queues[1].number, 1);
    EXPECT_FALSE(queues[1].pathTooLong);
}

}  // namespace

// JAVA_REPLY_TIMEOUT bounds each Java request and its reply; 0, less or no line leave it not
// given (the Java client's default then holds).
TEST_F(ConfigTest, JavaReplyTimeout) {
    struct Case {
        const char* content;
        int seconds;
    };
    const Case kCases[] = {
        {"", 0},
        {"JAVA_REPLY_TIMEOUT=\"5\"\n", 5},
        {"JAVA_REPLY_TIMEOUT=\"5\"\nJAVA_REPLY_TIMEOUT=\"7\"\n", 7},
        {"JAVA_REPLY_TIMEOUT=\"5\"\nJAVA_REPLY_TIMEOUT=\"0\"\n", 0},
        {"JAVA_REPLY_TIMEOUT=\"-5\"\n", 0},
        {"JAVA_REPLY_TIMEOUT=\"x\"\n", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.content);
        // Reset per case because readConfigFile writes this global.
        g_nJavaReplyTimeout = 0;
        ASSERT_EQ(Read(std::string("QUEUE_A=\"q 1 1\"\n") + c.content), 0);
        for (int i = 0; i < count; ++i) delete queues[i];
        count = 0;
        EXPECT_EQ(g_nJavaReplyTimeout, c.seconds);
    }
    // Put back so later tests start with no reply timeout set.
    g_nJavaReplyTimeout = 0;
}

// The ON_FAILURE hook's limits: above 0 taken, else not given (0: the hook's default); the
// configuration check knows the keys and wants numbers.
TEST(ConfigReader, FailureHookLimits) {
    TempDir dir;
    std::string path = dir / "korvend.rc";
    const struct {
        const char* text;
        int seconds, running, waiting;
    } cases[] = {
        {"", 0, 0, 0},
        {"ON_FAILURE_TIME_LIMIT_SEC=\"5\"\nON_FAILURE_MAX_RUNNING=\"2\"\nON_FAILURE_MAX_WAITING=\"500\"\n", 5, 2, 500},
        {"ON_FAILURE_TIME_LIMIT_SEC=\"0\"\nON_FAILURE_MAX_RUNNING=\"-1\"\nON_FAILURE_MAX_WAITING=\"x\"\n", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The queue line keeps the file non-empty; the empty case then expects all three limits at
        // 0.
        WriteFile(path, std::string("QUEUE_A=\"q 1 1\"\n") + c.text);
        ConfigValues values;
        ASSERT_EQ(ReadConfig(path.c_str(), dir.path(), values), ConfigRead::Ok);
        EXPECT_EQ(values.onFailureTimeLimitSec, c.seconds);
        EXPECT_EQ(values.onFailureMaxRunning, c.running);
        EXPECT_EQ(values.onFailureMaxWaiting, c.waiting);
    }
    for (const char* key : {"ON_FAILURE_TIME_LIMIT_SEC", "ON_FAILURE_MAX_RUNNING", "ON_FAILURE_MAX_WAITING"}) {
        SCOPED_TRACE(key);
        std::vector<ConfigProblem> problems;
        CheckConfigLine((std::string(key) + "=\"8\"").c_str(), 1, 0, problems);
        // The streamed problems.front().text is evaluated only when the check fails, that is, only
        // when problems is not empty.
        EXPECT_TRUE(problems.empty()) << problems.front().text;
        // problems is not cleared between the calls, so a size of 1 means the numeric line added
        // nothing and this line added exactly one problem.
        CheckConfigLine((std::string(key) + "=\"many\"").c_str(), 2, 0, problems);
        EXPECT_EQ(problems.size(), 1u) << "a number is wanted";
    }
}

// KILL_GRACE_SEC (0 or more; below 0 not given), END_TASK_CHILDREN (only "1" ends them) and
// TASK_CGROUPS (only "1" turns task cgroups on); KEEP_TASK_CHILDREN, which asks for the
// default, changes nothing.
TEST(ConfigReader, TaskChildrenSettings) {
    TempDir dir;
    std::string path = dir / "korvend.rc";
    // When not given, KILL_GRACE_SEC reads as -1 and END_TASK_CHILDREN and TASK_CGROUPS read as
    // false. For TASK_CGROUPS the last line wins, so 1 then 0 leaves it off.
    const struct {
        const char* text;
        int grace;
        bool end;
        bool cgroups;
    } cases[] = {
        {"", -1, false, false},
        {"KILL_GRACE_SEC=\"3\"\nEND_TASK_CHILDREN=\"1\"\n", 3, true, false},
        {"KILL_GRACE_SEC=\"0\"\nEND_TASK_CHILDREN=\"0\"\n", 0, false, false},
        {"KILL_GRACE_SEC=\"-5\"\nEND_TASK_CHILDREN=\"2\"\n", -1, false, false},
        {"KEEP_TASK_CHILDREN=\"1\"\n", -1, false, false},
        {"KEEP_TASK_CHILDREN=\"0\"\n", -1, false, false},
        {"KEEP_TASK_CHILDREN=\"1\"\nEND_TASK_CHILDREN=\"1\"\n", -1, true, false},
        {"TASK_CGROUPS=\"0\"\n", -1, false, false},
        {"TASK_CGROUPS=\"0\"\nTASK_CGROUPS=\"1\"\n", -1, false, true},
        {"TASK_CGROUPS=\"1\"\n", -1, false, true},
        {"TASK_CGROUPS=\"2\"\n", -1, false, false},
        {"TASK_CGROUPS=\"1\"\nTASK_CGROUPS=\"0\"\n", -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(path, std::string("QUEUE_A=\"q 1 1\"\n") + c.text);
        ConfigValues values;
        ASSERT_EQ(ReadConfig(path.c_str(), dir.path(), values), ConfigRead::Ok);
        EXPECT_EQ(values.killGraceSec, c.grace);
        EXPECT_EQ(values.endTaskChildren, c.end);
        EXPECT_EQ(values.taskCgroups, c.cgroups);
    }
}

namespace {

// Sets KORVEND_DEFAULT_ALERT_TRY_NUM for the life of the object; null removes it.
class AttemptLimitEnvironment {
public:
    // Records whether the variable was set, and its value, before changing it, so the destructor
    // can restore either state.
    explicit AttemptLimitEnvironment(const char* value) {
        const char* before = getenv(kName);
        m_had = before != nullptr;
        if (m_had) m_before = before;
        if (value) setenv(kName, value, 1);
        else unsetenv(kName);
    }
    ~AttemptLimitEnvironment() {
        if (m_had) setenv(kName, m_before.c_str(), 1);
        else unsetenv(kName);
    }
    // Not copyable, so the previous value is restored by one object only.
    AttemptLimitEnvironment(const AttemptLimitEnvironment&) = delete;
    AttemptLimitEnvironment& operator=(const AttemptLimitEnvironment&) = delete;

private:
    static constexpr const char* kName = "KORVEND_DEFAULT_ALERT_TRY_NUM";
    bool m_had = false;
    std::string m_before;
};

}  // namespace

// MAX_ATTEMPTS_<queue>: a queue's own cap, from 1 up to the daemon's limit (60, or what
// KORVEND_DEFAULT_ALERT_TRY_NUM says); outside that a problem, and the line counts as not given.
TEST(ConfigReader, AttemptCapsPerQueue) {
    TempDir dir;
    std::string path = dir / "korvend.rc";
    // With the variable unset the limit is 60. Set to 10, the limit is 10 and 11 is refused. Set
    // to 0, the limit stays 60, so 60 is accepted.
    const struct {
        const char* environment;   // null: unset
        const char* value;
        int main;                  // MaxAttemptsOf MAIN with the limit the environment gives
        bool problem;
    } cases[] = {
        {nullptr, "5", 5, false},   {nullptr, "1", 1, false},    {nullptr, "60", 60, false},
        {nullptr, "61", 60, true},  {nullptr, "0", 60, true},    {nullptr, "-2", 60, true},
        {nullptr, "x", 60, true},   {"10", "10", 10, false},     {"10", "11", 10, true},
        {"0", "60", 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " " + c.value);
        AttemptLimitEnvironment environment(c.environment);
        WriteFile(path, std::string("QUEUE_MAIN=\"q 1 1\"\nQUEUE_OTHER=\"o 1 1\"\nMAX_ATTEMPTS_MAIN=\"") + c.value + "\"\n");
        ConfigValues values;
        ASSERT_EQ(ReadConfig(path.c_str(), dir.path(), values), ConfigRead::Ok);
        // Read while this case's variable is in force, so limit matches the environment the case
        // sets.
        const int limit = AttemptLimitFromEnvironment();
        EXPECT_EQ(MaxAttemptsOf(values, "MAIN", limit), c.main);
        EXPECT_EQ(MaxAttemptsOf(values, "OTHER", limit), limit) << "the daemon's limit stays every other queue's";
        const bool told = std::any_of(values.problems.begin(), values.problems.end(), [](const ConfigProblem& p) {
            return p.line == 3 && p.text.find("MAX_ATTEMPTS_MAIN") == 0;
        });
        EXPECT_EQ(told, c.problem);
    }
}

// SCAN_ON_CHANGE: only "1" turns it on, and the last line wins; off when not given.
TEST(ConfigReader, ScanOnChangeSetting) {
    TempDir dir;
    std::string path = dir / "korvend.rc";
    // Only an exact 1 turns scanning on, and spaces around the equals sign keep the line from
    // being recognised, so the last case stays off.
    const struct {
        const char* text;
        bool on;
    } cases[] = {
        {"", false},
        {"SCAN_ON_CHANGE=\"1\"\n", true},
        {"SCAN_ON_CHANGE=\"0\"\n", false},
        {"SCAN_ON_CHANGE=\"2\"\n", false},
        {"SCAN_ON_CHANGE=\"yes\"\n", false},
        {"SCAN_ON_CHANGE=\"1\"\nSCAN_ON_CHANGE=\"0\"\n", false},
        {"SCAN_ON_CHANGE=\"0\"\nSCAN_ON_CHANGE=\"1\"\n", true},
        {"SCAN_ON_CHANGE = \"1\"\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(path, std::string("QUEUE_A=\"q 1 1\"\n") + c.text);
        ConfigValues values;
        ASSERT_EQ(ReadConfig(path.c_str(), dir.path(), values), ConfigRead::Ok);
        EXPECT_EQ(values.scanOnChange, c.on);
    }
}

// Time limits: TASK_TIME_LIMIT for every queue, TASK_TIME_LIMIT_<queue> over it, and
// TASK_TIME_LIMIT_RETRY, which shares the prefix but names no queue: only "1" retries.
TEST(ConfigReader, TimeLimitSettings) {
    TempDir dir;
    std::string path = dir / "korvend.rc";
    // TASK_TIME_LIMIT_RETRY is not read as the limit of a queue named RETRY: with it set to 1,
    // that queue still gets the global 60. A value other than 1 turns retry off without reporting
    // a problem.
    const struct {
        const char* text;
        int limitOfA, limitOfRetry;   // TimeLimitOf for the queues A and RETRY
        bool retry;
    } cases[] = {
        {"", 0, 0, false},
        {"TASK_TIME_LIMIT=\"60\"\n", 60, 60, false},
        {"TASK_TIME_LIMIT=\"60\"\nTASK_TIME_LIMIT_A=\"5\"\n", 5, 60, false},
        {"TASK_TIME_LIMIT=\"60\"\nTASK_TIME_LIMIT_RETRY=\"1\"\n", 60, 60, true},
        {"TASK_TIME_LIMIT_RETRY=\"2\"\n", 0, 0, false},
        {"TASK_TIME_LIMIT_RETRY=\"1\"\nTASK_TIME_LIMIT_RETRY=\"0\"\n", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(path, std::string("QUEUE_A=\"q 1 1\"\n") + c.text);
        ConfigValues values;
        ASSERT_EQ(ReadConfig(path.c_str(), dir.path(), values), ConfigRead::Ok);
        EXPECT_EQ(TimeLimitOf(values, "A"), c.limitOfA);
        EXPECT_EQ(TimeLimitOf(values, "RETRY"), c.limitOfRetry);
        EXPECT_EQ(values.timeLimitRetry, c.retry);
        // problems.front().text is evaluated only when the check fails, that is, when problems
        // holds at least one entry.
        EXPECT_TRUE(values.problems.empty()) << values.problems.front().text;
    }
}
