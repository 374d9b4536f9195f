// The outcome journal's writer: file names, escaping, times, the size cap with its one rotation,
// whole lines from concurrent writers; and the Java server outage told once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "journal.h"
#include "journaltotals.h"
#include "korvend.h"
#include "scheduler.h"
#include "syslog_record.h"
#include "task.h"
#include "testutil.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Journal, FileNamesAreUnambiguousAndFitADirectoryEntry) {
    const struct {
        const char* directory;
        const char* name;
    } kCases[] = {
        {"/var/spool/q", "var%2Fspool%2Fq.journal"},
        {"/a%2Fb", "a%252Fb.journal"},   // not the same journal as /a/b
        {"/a/b", "a%2Fb.journal"},
        {"//x/", "x%2F.journal"},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.name, JournalFileNameOfDirectory(c.directory)) << c.directory;
    std::string longA = "/" + std::string(300, 'a'), longB = "/b" + std::string(299, 'a');
    EXPECT_LE(JournalFileNameOfDirectory(longA).size(), 255u);
    EXPECT_NE(JournalFileNameOfDirectory(longA), JournalFileNameOfDirectory(longB));
}

TEST(Journal, ValuesAndTimesReadBackAsWritten) {
    const std::string text = "a b\tc\\d\x7f\nline\x01 \xc3\xa9=";
    std::string escaped = JournalEscape(text);
    EXPECT_EQ(std::string::npos, escaped.find_first_of(" \t\n\x01\x7f")) << escaped;
    EXPECT_EQ(text, JournalUnescape(escaped));
    EXPECT_EQ("2024-01-01T12:00:00.250Z", JournalTime(1704110400250));
    int64_t ms = 0;
    ASSERT_TRUE(ParseJournalTime("2024-01-01T12:00:00.250Z", ms));
    EXPECT_EQ(1704110400250, ms);
    for (const char* bad : {"", "2024-01-01T12:00:00Z", "2024-01-01 12:00:00.250Z", "2024-01-01T12:00:00.250"})
        EXPECT_FALSE(ParseJournalTime(bad, ms)) << bad;
}

// A shell task's start and end lines name its output file; without an output directory neither does.
TEST(Journal, StartAndEndLinesNameTheOutputWhenOneIsKept) {
    const JournalSubject subject{"/q", 7, 1, "sh", 0, "0001.20240101120000_0.a b.sh"};
    const std::string out = " out=/out/0001.20240101120000_0.a\\x20b.sh.out";
    const std::string start =
        "2024-01-01T12:00:00.000Z start queue=/q pid=7 slot=1 kind=sh retry=0 file=0001.20240101120000_0.a\\x20b.sh";
    EXPECT_EQ(start + out, JournalStartLine(1704110400000, subject, "/out"));
    EXPECT_EQ(start, JournalStartLine(1704110400000, subject));
    const std::string end = JournalEndLine(1704110401000, subject, 0, "exit=0", 1704110400000, "/out");
    EXPECT_EQ(end.size() - out.size(), end.rfind(out)) << end;
    EXPECT_EQ(std::string::npos, JournalEndLine(1704110401000, subject, 0, "exit=0", 1704110400000, "").find(" out="));
}

// Journal times are composed without gmtime_r; they must be what gmtime_r and strftime give, on
// leap days, at the turns of years and centuries, and across the whole range.
TEST(Journal, TimesAreThoseOfGmtime) {
    auto reference = [](int64_t unixMs) {
        time_t seconds = static_cast<time_t>(unixMs / 1000);
        struct tm tm;
        char text[48];
        gmtime_r(&seconds, &tm);
        size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
        snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(unixMs % 1000));
        return std::string(text);
    };
    std::vector<int64_t> times = {0, 999, 1000, 86399999, 86400000, 951782400000 /* 2000-02-29 */,
                                  951868799999, 4107542399999 /* 2100-02-28 end */, 4107542400000,
                                  13574563200000 /* 2400-02-29 */, 253402300799999 /* last ms of 9999 */,
                                  253402300800000, 1704110400250};
    for (int64_t day = 0; day < 2932897; day += 97) times.push_back(day * 86400000 + (day * 7919) % 86400000);
    for (int64_t t : times) ASSERT_EQ(reference(t), JournalTime(t)) << t;
}

// Before: a FIFO at the journal's path hung the daemon's start in open() until someone read it;
// a link was refused already. Now neither is opened (nor written through), and nothing waits.
TEST(Journal, AFifoOrLinkAtItsPathIsNotOpened) {
    struct Case {
        const char* label;
        bool fifo;
    };
    for (const Case& c : {Case{"FIFO", true}, Case{"symbolic link", false}}) {
        SCOPED_TRACE(c.label);
        testutil::TempDir dir;
        std::string path = dir / "q.journal";
        if (c.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            testutil::WriteFile(dir / "target", "");
            ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
        }
        auto opened = std::async(std::launch::async, [&] { return Journal(path, 100).IsOpen(); });
        if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);   // lets the hung open go on
            opened.wait();
            if (reader >= 0) close(reader);
            FAIL() << "opening the journal waited for a reader";
        }
        EXPECT_FALSE(opened.get());
        EXPECT_EQ(testutil::ReadFile(dir / "target"), "");
    }
}

TEST(Journal, CapRotatesOnceAndKeepsWholeLines) {
    testutil::TempDir dir;
    std::string path = dir / "q.journal";
    {
        Journal journal(path, 100);
        ASSERT_TRUE(journal.IsOpen());
        for (int i = 0; i < 7; ++i) journal.Append("line " + std::to_string(i) + std::string(30, 'x'));
    }
    // 38 bytes a line: two fit under 100 bytes, the third starts a new file.
    EXPECT_EQ(2u, Lines(testutil::ReadFile(path + ".1")).size());
    std::vector<std::string> current = Lines(testutil::ReadFile(path));
    ASSERT_EQ(1u, current.size());
    EXPECT_EQ(0u, current[0].rfind("line 6", 0));
    EXPECT_FALSE(testutil::Exists(path + ".2"));
    // A daemon started again appends to what is there.
    Journal again(path, 100);
    again.Append("next");
    EXPECT_EQ(2u, Lines(testutil::ReadFile(path)).size());
}

// One attempt as the daemon journals it: a start line and an end line.
void Attempt(Journal& journal, const std::string& file, const char* to, int ms) {
    const std::string head = " queue=/q pid=7 slot=0 kind=sh retry=0 file=" + file;
    journal.Append("2024-01-01T12:00:00.000Z start" + head);
    journal.Append("2024-01-01T12:00:01.000Z end" + head + " result=0 exit=0 ms=" + std::to_string(ms) +
                   " to=" + to);
}

// The totals carried by the journal are what was written, read at any moment, after any number of
// rotations and after the journal is opened again; a reader looks at the end of the file only.
TEST(JournalTotals, SurviveRotationsAndReopening) {
    testutil::TempDir dir;
    std::string path = dir / "MAIN.journal";
    const char* const kTo[] = {"done", "retry", "failed", "cancelled"};
    long long expected[kOutcomes] = {};
    for (int round = 0; round < 3; ++round) {
        Journal journal(path, 2048, "/q");   // a few attempts a file
        for (int i = 0; i < 40; ++i) {
            const int outcome = (i * 7 + round) % 4;
            Attempt(journal, "t" + std::to_string(round) + "-" + std::to_string(i) + ".sh", kTo[outcome], i * 100);
            ++expected[outcome];
            JournalTotals totals;
            std::string error;
            ASSERT_TRUE(ReadJournalTotals(path, totals, error)) << error;
            for (int o = 0; o < kOutcomes; ++o) ASSERT_EQ(expected[o], totals.outcomes[o]) << round << " " << i;
            EXPECT_EQ(0, totals.Running());
        }
    }
    JournalTotals totals;
    std::string error;
    ASSERT_TRUE(ReadJournalTotals(path, totals, error));
    EXPECT_EQ(120, totals.Attempts());
    long long inBuckets = 0;
    for (long long n : totals.buckets) inBuckets += n;
    EXPECT_EQ(120, inBuckets);
    EXPECT_EQ(3 * 100 * (39 * 40 / 2), totals.msSum);
    EXPECT_EQ(3 * 2, totals.buckets[0]);   // 0 and 100 ms, in each round
    EXPECT_EQ(3 * 4, totals.buckets[1]);   // 200 to 500 ms
    // A new file begins with the totals so far.
    EXPECT_NE(std::string::npos, Lines(testutil::ReadFile(path)).at(0).find(" totals queue=/q "));
}

// A cancel files the task into .failed (to=failed), and its attempt counts as cancelled, not as
// failed: the word "cancelled" closes its detail. A file of that name is no cancel.
TEST(JournalTotals, ACancelledAttemptCountsAsCancelledNotFailed) {
    const struct {
        const char* tail;   // after "result="
        JournalOutcome counted;
    } kCases[] = {
        {"-1 cancelled ms=5 to=failed", kOutcomeCancelled},
        {"-1 signal=15 cancelled ms=5300 out=/o to=failed", kOutcomeCancelled},
        {"-1 signal=15 timeout ms=5000 to=failed", kOutcomeFailed},
        {"-1 exit=125 ms=5 to=failed", kOutcomeFailed},
        {"60 exit=1 ms=5 to=retry due=2024-01-01T12:01:00.000Z", kOutcomeRetry},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tail);
        JournalTotals totals;
        totals.Apply("2024-01-01T12:00:01.000Z end queue=/q pid=7 slot=0 kind=sh retry=0 file=cancelled result=" +
                     std::string(c.tail));
        for (int o = 0; o < kOutcomes; ++o) EXPECT_EQ(o == c.counted ? 1 : 0, totals.outcomes[o]) << kOutcomeNames[o];
    }
}

// A running attempt counts until its end line; a daemon that opens the journal again runs nothing.
TEST(JournalTotals, RunningAttemptsAndAFreshStart) {
    testutil::TempDir dir;
    std::string path = dir / "MAIN.journal";
    auto running = [&] {
        JournalTotals totals;
        std::string error;
        EXPECT_TRUE(ReadJournalTotals(path, totals, error));
        return totals.Running();
    };
    {
        Journal journal(path, 1 << 20, "/q");
        Attempt(journal, "a.sh", "done", 5);
        journal.Append("2024-01-01T12:00:02.000Z start queue=/q pid=7 slot=1 kind=sh retry=0 file=b.sh");
        EXPECT_EQ(1, running());
    }
    Journal again(path, 1 << 20, "/q");   // the daemon died with b.sh running
    EXPECT_EQ(0, running());
    JournalTotals totals;
    std::string error;
    ASSERT_TRUE(ReadJournalTotals(path, totals, error));
    EXPECT_EQ(1, totals.outcomes[kOutcomeDone]);
}

// A journal written before totals lines existed is counted whole, with its predecessor.
TEST(JournalTotals, AJournalWithoutTotalsLinesIsCountedWhole) {
    testutil::TempDir dir;
    std::string path = dir / "old.journal";
    const std::string head = " queue=/q pid=7 slot=0 kind=sh retry=0 file=x.sh";
    testutil::WriteFile(path + ".1", "2024-01-01T12:00:00.000Z end" + head + " result=0 exit=0 ms=3 to=done\n");
    testutil::WriteFile(path, "2024-01-01T12:00:01.000Z end" + head + " result=-1 exit=125 ms=3 to=failed\n"
                              "2024-01-01T12:00:02.000Z end" + head + " result=0 exit=0 ms=3 to=do");   // being written
    JournalTotals totals;
    std::string error;
    ASSERT_TRUE(ReadJournalTotals(path, totals, error)) << error;
    EXPECT_EQ(1, totals.outcomes[kOutcomeDone]);
    EXPECT_EQ(1, totals.outcomes[kOutcomeFailed]);
    // Opened by a daemon, it gains a totals line that carries both files' counts, after the cut line.
    { Journal journal(path, 1 << 20, "/q"); }
    EXPECT_EQ(3u, Lines(testutil::ReadFile(path)).size());
    ASSERT_EQ(0, unlink((path + ".1").c_str()));
    ASSERT_TRUE(ReadJournalTotals(path, totals, error));
    EXPECT_EQ(1, totals.outcomes[kOutcomeDone]);
    EXPECT_EQ(1, totals.outcomes[kOutcomeFailed]);
}

TEST(Journal, NamedAfterTheQueueUnlessTheNameCannotBeAFileName) {
    EXPECT_EQ("MAIN.journal", JournalFileName("MAIN", "/srv/q", false));
    EXPECT_EQ("night-jobs_2.journal", JournalFileName("night-jobs_2", "/srv/q", false));
    for (const char* name : {"", ".hidden", "a/b", "a b", "..", "\xff"})
        EXPECT_EQ("srv%2Fq.journal", JournalFileName(name, "/srv/q", false)) << name;
    EXPECT_EQ("srv%2Fq.journal", JournalFileName("MAIN", "/srv/q", true)) << "a name on several lines";
    EXPECT_EQ("srv%2Fq.journal", JournalFileName(std::string(201, 'a'), "/srv/q", false));
}

TEST(Journal, LinesOfConcurrentWritersNeverMix) {
    testutil::TempDir dir;
    std::string path = dir / "q.journal";
    constexpr int kThreads = 4, kLines = 400;
    {
        Journal journal(path, 1 << 30);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    journal.Append("writer=" + std::to_string(t) + " n=" + std::to_string(i) + " " + std::string(200, 'p'));
            });
        for (auto& w : writers) w.join();
    }
    std::vector<std::string> lines = Lines(testutil::ReadFile(path));
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    std::set<std::string> distinct;
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string(200, 'p'), line.substr(line.size() - 200)) << line;
        distinct.insert(line);
    }
    EXPECT_EQ(lines.size(), distinct.size());
}

// Every Java task retries while the server is away; the operators hear of it once.
TEST(Journal, AnUnreachableJavaServerIsToldOncePerOutage) {
    testutil::TempDir dir;
    std::string spy = dir / "syslog";
    setenv("SYSLOG_SPY_FILE", spy.c_str(), 1);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length));
    close(probe);   // nothing listens on this port now
    int port = ntohs(address.sin_port);
    int savedPort = g_nJavaPort;
    g_nJavaPort = port;
    {
        std::string q = dir / "q";
        CScheduler queue(q.c_str(), 1, 1, 20);
        queue.SetJavaServer(g_strJavaServer, port);
        const char* name = "0005.20240101120000_0.j.class";
        testutil::WriteFile(q + "/.scheduled/" + name, "run job\n");
        for (int attempt = 0; attempt < 3; ++attempt) {
            JavaTask task(new FileParser(name));
            task.m_pScheduler = &queue;
            task.m_nSlot = 0;
            queue.PrepareRun(&task);
            EXPECT_EQ(30, task.Run());
            EXPECT_STREQ("noreply", CurrentAttempt().text);
        }
    }
    g_nJavaPort = savedPort;
    int told = 0;
    for (const auto& record : testutil::ReadSyslogRecords(spy))
        if (record.kind == "log" && record.text.find("does not answer") != std::string::npos) ++told;
    EXPECT_EQ(1, told);
    unsetenv("SYSLOG_SPY_FILE");
}

}  // namespace
