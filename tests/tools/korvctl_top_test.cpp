// korvctl_top_test.cpp - korvctl top on real queue trees and journals: one frame as text and as
// JSON for a table of small homes, and the full-screen view driven in a pseudo-terminal.
//
// Times in the journals lie in the middle of their minute, so a slow start of korvctl (seconds)
// never moves an attempt into the neighbouring minute.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "journal.h"
#include "journalreader.h"
#include "tooltest.h"
#include "topview.h"

using testutil::TempDir;
using testutil::WriteFile;
using tooltest::Result;
using tooltest::Stamp;

namespace {

// Wall-clock milliseconds, because journal times and file modification times are epoch-based and a
// monotonic clock would not line up with them. For example, tv_sec 1000 and tv_nsec 250000000 give
// 1000250.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A home with one queue MAIN and, unless told otherwise, an outcome journal.
struct TopHome {
    TempDir dir;
    // Each path lies inside the temporary directory, so every case starts from an empty home of
    // its own.
    std::string q = dir / "q";
    std::string config = dir / "k.rc";
    std::string journalDir = dir / "journal";
    // Taken once at construction, so every journal line, task stamp and modification time in one
    // home is measured from the same instant.
    int64_t nowMs = NowMs();
    time_t now = static_cast<time_t>(nowMs / 1000);
    std::string journal, rotated;   // lines of the journal file and of its .1
    int lockFd = -1;                // the queue's lock file, locked as a serving daemon holds it

    // Builds the queue root, its .scheduled, .retry and .failed subdirectories and the journal
    // directory, then writes a config naming the queue MAIN with a relative JOURNAL_DIR.
    TopHome() {
        mkdir(q.c_str(), 0755);
        for (const char* sub : {"/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
        mkdir(journalDir.c_str(), 0755);
        WriteFile(config, "QUEUE_MAIN=\"" + q + " 2 1\"\nJOURNAL_DIR=\"journal\"\n");
    }
    // Closing the descriptor drops the flock taken by Serve.
    ~TopHome() {
        if (lockFd >= 0) close(lockFd);
    }

    // Example: Task(t, 2, "later") gives "0020." + Stamp(t) + "_2.later.sh". The cases expect the
    // age of new and scheduled tasks to come from this stamp rather than from the file time:
    // "oldest" is stamped 600 s back but written now, and the frame shows 10m.
    static std::string Task(time_t when, int retry, const std::string& name) {
        return "0020." + Stamp(when) + "_" + std::to_string(retry) + "." + name + ".sh";
    }
    // A file in `sub` ("", "/.scheduled", ...) last modified `modifiedAgo` seconds ago.
    void Put(const std::string& sub, const std::string& name, time_t modifiedAgo = 0) {
        // The file is written first, so its times are set after the write and not overwritten by
        // it.
        std::string path = q + sub + "/" + name;
        WriteFile(path, "echo task\n");
        // The first entry is the access time and the second the modification time. Both are set to
        // now - modifiedAgo with no nanoseconds.
        struct timespec times[2] = {{now - modifiedAgo, 0}, {now - modifiedAgo, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    // The queue's lock file locked, as a serving daemon holds it. This process is no korvend, so
    // korvctl says the queue is served without naming the holder.
    void Serve() {
        // O_CLOEXEC keeps the descriptor out of korvctl, which is started with exec. The lock
        // stays with this process until the home is destroyed.
        mkdir((q + "/.korvend").c_str(), 0755);
        lockFd = open((q + "/.korvend/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_NB makes a lock that is already held fail at once instead of hanging the test.
        ASSERT_EQ(0, flock(lockFd, LOCK_EX | LOCK_NB));
    }
    // The shared prefix of a journal line, timestamped agoMs before nowMs. For example,
    // Head(30000, "start", "b.sh") gives the time of nowMs-30000, then " start queue=<q> pid=4242
    // slot=0 kind=sh retry=0 file=b.sh".
    std::string Head(int64_t agoMs, const char* event, const std::string& file, long pid = 4242) {
        return JournalTime(nowMs - agoMs) + " " + event + " queue=" + q + " pid=" + std::to_string(pid) +
               " slot=0 kind=sh retry=0 file=" + file;
    }
    // A start line with no matching end leaves the attempt open. The pid decides whether korvctl
    // reports its daemon as alive.
    void Start(int64_t agoMs, const std::string& file, long pid) { journal += Head(agoMs, "start", file, pid) + "\n"; }
    // An attempt that ended `agoMs` ago with the wrapper's exit code, its file going `to`.
    void End(int64_t agoMs, const std::string& file, int exitCode, const std::string& to, bool old = false) {
        // result and exit always carry the same code here. A line marked old goes to the rotated
        // text instead of the current file.
        std::string line = Head(agoMs, "end", file) + " result=" + std::to_string(exitCode) + " exit=" +
                           std::to_string(exitCode) + " ms=20 to=" + to + "\n";
        (old ? rotated : journal) += line;
    }
    // The .1 file is written only when some line went to it, so most cases have no rotated
    // journal.
    void WriteJournal() {
        WriteFile(JournalPathFor(journalDir, q), journal);
        if (!rotated.empty()) WriteFile(JournalPathFor(journalDir, q) + ".1", rotated);
    }

    // TZ=UTC fixes how times are rendered. HOME and KORVEND_CONFIG point korvctl at this home, and
    // running in the home lets relative queue paths such as ./other resolve against it. Standard
    // input is empty.
    Result Korvctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KORVCTL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return tooltest::Run(argv, testutil::EnvWith({"TZ=UTC", "HOME=" + dir.path(), "KORVEND_CONFIG=" + config}), "",
                             dir.path());
    }
};

// Builds the expected JSON array of 15 per-minute counts, oldest minute first. The minutes-ago
// value must lie in 0..14. For example, {{1,2},{0,3}} sets index 13 to 2 and index 14 to 3, giving
// thirteen zeros followed by 2,3.
std::string Minutes(std::initializer_list<std::pair<int, int>> counts) {   // {minutes ago, attempts}
    int perMinute[15] = {};
    for (auto [ago, n] : counts) perMinute[14 - ago] = n;
    std::string out = "[";
    for (int m = 0; m < 15; ++m) out += (m ? "," : "") + std::to_string(perMinute[m]);
    return out + "]";
}

// Both constants are in milliseconds, the unit Head and End take.
const int64_t kS = 1000, kMin = 60 * kS;

struct TopCase {
    const char* what;
    std::function<void(TopHome&)> setup;
    std::vector<std::string> text;   // regular expressions the --once frame must match
    std::vector<std::string> absent; // ... and must not
    std::vector<std::string> json;   // pieces the --json object must contain
    // The exit code expected from both the --once run and the --json run.
    int code = 0;
};

// Text form of this process's pid, which the JSON shows for an attempt whose daemon is counted as
// alive.
const std::string kPid = std::to_string(getpid());

const TopCase kCases[] = {
    {"every state on a served queue with a known journal",
     [](TopHome& h) {
         h.Serve();
         h.Put("", TopHome::Task(h.now - 600, 0, "oldest"));
         h.Put("", TopHome::Task(h.now - 60, 0, "young"));
         // A file that does not match the task naming. The frame is expected to show it as never
         // taken, and the JSON as "rejected":1.
         h.Put("", "junk-not-a-task");
         std::string running = TopHome::Task(h.now - 180, 0, "running");
         h.Put("/.scheduled", running);
         // Its stamp lies an hour ahead and its file is two hours old, so the expected age (2h00m)
         // comes from the file time and the due time (within an hour) from the stamp.
         h.Put("/.retry", TopHome::Task(h.now + 3600, 2, "later"), 7200);
         // Age from the modification time: three days is 259200 s, which the JSON piece matches by
         // its prefix 2592.
         h.Put("/.failed", TopHome::Task(h.now - 86400 * 4, 5, "broken"), 86400 * 3);
         h.End(20 * kMin, "f-old.sh", 126, "failed");   // outside the 15 minutes, still a failure
         // 5m30s ago falls into the bucket five minutes back. The times at 133 to 135 fall into
         // buckets 2, 1 and 0 in the same way.
         h.End(5 * kMin + 30 * kS, "f-retry.sh", 3, "retry");
         h.End(2 * kMin + 30 * kS, "f-final.sh", 125, "failed");
         for (int i = 0; i < 2; ++i) h.End(90 * kS, "d" + std::to_string(i) + ".sh", 0, "done");
         for (int i = 0; i < 3; ++i) h.End(30 * kS, "e" + std::to_string(i) + ".sh", 0, "done");
         // The open attempt of the scheduled file, started 65 s ago under this living process. It
         // is expected to be listed as running for 1m0x, with no "is gone" note.
         h.Start(65 * kS, running, getpid());
         h.WriteJournal();
     },
     {"^MAIN  .*/q  served by a daemon$", "^  new +2  oldest 10m[0-5][0-9]s$",
      "^  scheduled +1  oldest 3m[0-5][0-9]s$", "^  retry +1  oldest 2h00m  next due in (59m[0-9]{2}s|1h00m)$",
      "^  failed +1  oldest 3d00h$", "^  never taken +1 ", "^  done +\\| {13}\\*@\\| +5  3/min$",
      "^  retried +\\| {9}@ {5}\\| +1  1/min$", "^  failed +\\| {12}@  \\| +1  1/min$", "^  running +1$",
      "^ +1m[0-5][0-9]s  slot 0 +sh +retry 0 +0020\\.[0-9]{14}_0\\.running\\.sh$",
      "^  last failures\n.* sh +exit=125 +-> failed +f-final\\.sh\n.* sh +exit=3 +-> retry +f-retry\\.sh\n"
      ".* sh +exit=126 +-> failed +f-old\\.sh$"},
     {"daemon .* is gone"},
     {"\"served\":true,\"pid\":null", "\"new\":{\"count\":2,", "\"failed\":{\"count\":1,\"oldest_age\":2592",
      "\"rejected\":1", "\"done\":" + Minutes({{1, 2}, {0, 3}}), "\"retry\":" + Minutes({{5, 1}}),
      "\"failed\":" + Minutes({{2, 1}}), "\"totals\":{\"done\":5,\"retry\":1,\"failed\":1}",
      "\"daemon_alive\":true,\"started\":", "\"file\":\"f-final.sh\",\"kind\":\"sh\",\"retry\":0,\"detail\":\"exit=125\","
      "\"result\":125,\"exit\":125,\"to\":\"failed\"}"}},
    {"an idle queue no daemon serves, without a journal",
     [](TopHome& h) { WriteFile(h.config, "QUEUE_MAIN=\"" + h.q + " 2 1\"\n"); },
     {"^MAIN  .*/q  not served by a daemon$", "^  new +0$", "^  failed +0$",
      "^  journal: no outcome journal: .*k\\.rc sets no JOURNAL_DIR$"},
     {"attempts", "running", "last failures", "never taken"},
     {"\"served\":false,\"pid\":null", "\"journal\":false", "\"new\":{\"count\":0,\"oldest_age\":null,\"oldest_epoch\":null}",
      "\"running\":[],\"failures\":[]"}},
    {"the last five failures only, newest first",
     [](TopHome& h) {
         // Seven failures, f7 at 7m30s ago down to f1 at 1m30s, with exit 100+i. All seven count
         // in the minute buckets, but only f1 to f5 appear among the last failures.
         for (int i = 7; i >= 1; --i) h.End(i * kMin + 30 * kS, "f" + std::to_string(i) + ".sh", 100 + i, "failed");
         h.WriteJournal();
     },
     {"^  last failures\n.*exit=101 .* f1\\.sh\n.*exit=102 .* f2\\.sh\n.*f3\\.sh\n.*f4\\.sh\n.*exit=105 .* f5\\.sh$",
      "^  failed +\\| {7}@{7} \\| +7  1/min$"},
     {"f6\\.sh", "f7\\.sh"},
     {"\"exit\":101", "\"exit\":105", "\"totals\":{\"done\":0,\"retry\":0,\"failed\":7}"}},
    {"fifteen whole minutes, across a rotated journal",
     [](TopHome& h) {
         // 15m30s ago lies outside buckets 0..14 and is not counted, although it is in the rotated
         // file. first.sh at 14m30s lands in bucket 14, and last.sh in the current file lands in
         // bucket 0.
         h.End(15 * kMin + 30 * kS, "too-old.sh", 0, "done", true);
         h.End(14 * kMin + 30 * kS, "first.sh", 0, "done", true);
         h.End(30 * kS, "last.sh", 0, "done");
         h.WriteJournal();
     },
     {"^  done +\\|. {13}.\\| +2  1/min$"},
     {},
     {"\"done\":" + Minutes({{14, 1}, {0, 1}}), "\"totals\":{\"done\":2,"}},
    {"attempts still open: a living daemon's and a dead one's",
     [](TopHome& h) {
         // The start and end of finished.sh close that attempt, so it must not appear among the
         // running attempts.
         h.Start(10 * kMin, "finished.sh", 4242);
         h.End(9 * kMin, "finished.sh", 0, "done");
         // A pid this high is expected to name no process, so the attempt is shown with its daemon
         // gone.
         h.Start(3 * kMin + 30 * kS, "orphan.sh", 99999999);
         h.Start(90 * kS, "busy.sh", getpid());
         h.WriteJournal();
     },
     {"^  running +2\n +3m[34][0-9]s .* orphan\\.sh  \\(daemon 99999999 is gone\\)\n +1m[34][0-9]s .* busy\\.sh$"},
     {"finished\\.sh"},
     {"\"file\":\"orphan.sh\",\"kind\":\"sh\",\"slot\":0,\"retry\":0,\"pid\":99999999,\"daemon_alive\":false",
      "\"file\":\"busy.sh\",\"kind\":\"sh\",\"slot\":0,\"retry\":0,\"pid\":" + kPid + ",\"daemon_alive\":true"}},
    {"a queue directory that has gone",
     [](TopHome& h) {
         // The subdirectories are removed before the root because rmdir only removes empty
         // directories. Listing "" last keeps that order.
         for (const char* sub : {"/.scheduled", "/.retry", "/.failed", ""}) rmdir((h.q + sub).c_str());
     },
     {"^MAIN  .*/q  unavailable: directory .*/q does not exist$"},
     {"^  new"},
     {"\"present\":false,\"error\":\"directory ", "\"served\":null"},
     1},
};

TEST(KorvctlTopTest, OneFrameGivesCountsRatesRunningAndFailures) {
    for (const TopCase& c : kCases) {
        SCOPED_TRACE(c.what);
        TopHome home;
        c.setup(home);
        // Taken before both runs, so the comparison at the end shows that neither --once nor
        // --json created, changed or removed anything in the home.
        auto before = tooltest::Snapshot(home.dir.path());

        Result text = home.Korvctl({"top", "--once"});
        EXPECT_EQ(c.code, text.code) << text.err;
        // The --once frame is meant for plain output, so any ESC byte counts as a failure.
        EXPECT_EQ(std::string::npos, text.out.find('\033')) << "an escape sequence in the plain frame";
        for (const std::string& pattern : c.text) EXPECT_TRUE(tooltest::Search(text.out, pattern)) << pattern << "\n" << text.out;
        for (const std::string& pattern : c.absent) EXPECT_FALSE(tooltest::Search(text.out, pattern)) << pattern << "\n" << text.out;

        Result json = home.Korvctl({"top", "--json"});
        EXPECT_EQ(c.code, json.code) << json.err;
        // Exactly one newline: the whole object is on one line and ends with it.
        EXPECT_EQ(1u, std::count(json.out.begin(), json.out.end(), '\n')) << "one object on one line";
        // The object must begin with its time key at offset 0.
        EXPECT_EQ(0u, json.out.find("{\"time\":")) << json.out;
        for (const std::string& piece : c.json) EXPECT_NE(std::string::npos, json.out.find(piece)) << piece << "\n" << json.out;

        EXPECT_EQ(before, tooltest::Snapshot(home.dir.path())) << "top changed the home";
    }
}

TEST(KorvctlTopTest, NamedQueuesAndBadArguments) {
    TopHome home;
    std::string other = home.dir / "other";
    mkdir(other.c_str(), 0755);
    // A queue given by a directory path instead of a config name. That path is then used as the
    // queue's name in the frame.
    Result r = home.Korvctl({"top", "--once", "./other"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(tooltest::Search(r.out, "^korvctl top .* 1 queue$")) << r.out;
    EXPECT_TRUE(tooltest::Search(r.out, "^\\./other  \\./other  not served by a daemon$")) << r.out;
    EXPECT_FALSE(tooltest::Search(r.out, "^MAIN")) << r.out;

    // An unknown option exits 2, while an unknown queue name exits 1.
    EXPECT_EQ(2, home.Korvctl({"top", "--once", "--fast"}).code);
    EXPECT_EQ(1, home.Korvctl({"top", "--once", "NOSUCH"}).code);
    // Without a terminal the full screen is refused instead of writing escapes into a file.
    Result screen = home.Korvctl({"top"});
    EXPECT_EQ(1, screen.code);
    EXPECT_NE(std::string::npos, screen.err.find("--once")) << screen.err;
    EXPECT_EQ("", screen.out);
}

// The live view reads the journal a piece at a time: appended lines once each, a line still being
// written only when complete, and everything again after the daemon rotates the file.
TEST(KorvctlTopTest, LiveJournalTakesEachLineOnceAcrossRotations) {
    TopHome home;
    std::string path = JournalPathFor(home.journalDir, home.q);
    // Opens in append mode for each piece, as a separate writer would, so TopJournal sees the file
    // growing between calls.
    auto append = [&](const std::string& text) {
        FILE* f = fopen(path.c_str(), "a");
        ASSERT_NE(nullptr, f);
        fputs(text.c_str(), f);
        fclose(f);
    };
    auto ends = [&](const std::vector<JournalRecord>& records) {
        std::string files;
        for (const JournalRecord& r : records) files += r.event + ":" + r.Get("file") + " ";
        return files;
    };
    // Built before the file exists, so the first Refresh must cope with a missing journal.
    TopJournal journal(path);
    std::string error;
    // Refresh returns every record taken so far, not only the new ones. That is why later
    // expectations repeat the earlier records.
    EXPECT_EQ("", ends(journal.Refresh(error))) << "no journal yet";
    append(home.Head(50 * kS, "start", "a.sh") + "\n" + home.Head(40 * kS, "end", "a.sh") + " to=done\n");
    EXPECT_EQ("start:a.sh end:a.sh ", ends(journal.Refresh(error)));
    std::string half = home.Head(30 * kS, "start", "b.sh");
    // Twenty characters with no newline: an incomplete line that Refresh must hold back until its
    // newline arrives.
    append(half.substr(0, 20));
    EXPECT_EQ("start:a.sh end:a.sh ", ends(journal.Refresh(error))) << "a line being written is not read yet";
    append(half.substr(20) + "\n");
    EXPECT_EQ("start:a.sh end:a.sh start:b.sh ", ends(journal.Refresh(error)));
    EXPECT_EQ("start:a.sh end:a.sh start:b.sh ", ends(journal.Refresh(error))) << "nothing new, nothing twice";
    // Rotation as the daemon does it: the file becomes .1 and a new one begins.
    ASSERT_EQ(0, rename(path.c_str(), (path + ".1").c_str()));
    // The new file starts from its first byte, and the records read from the old file are kept.
    append(home.Head(10 * kS, "end", "b.sh") + " to=failed\n");
    EXPECT_EQ("start:a.sh end:a.sh start:b.sh end:b.sh ", ends(journal.Refresh(error)));
    EXPECT_EQ("", error);
    QueueConfig queue;
    queue.name = "MAIN";
    queue.directory = home.q;
    // Taking the address of Refresh's result requires it to return a reference, so the records
    // stay owned by journal.
    TopQueue top = CollectTopQueue(queue, &journal.Refresh(error), "", NowMs());
    // The end of b.sh, read after the rotation, closes the start read before it, so nothing is
    // running.
    EXPECT_EQ(0u, top.running.size());
    EXPECT_EQ(1, top.totals[kRateDone]);
    EXPECT_EQ(1, top.totals[kRateFailed]);
}

// The full screen in a pseudo-terminal, under a shell that records the terminal's settings before
// and after: a frame appears, a resize redraws, and q or Ctrl-C ends the view with the terminal
// as it was.
struct ScreenCase {
    const char* what;
    const char* key;
    int code;
};
// 130 is the shell convention for a process ended by SIGINT: 128 plus signal 2.
const ScreenCase kScreenCases[] = {{"q quits", "q", 0}, {"Ctrl-C interrupts", "\003", 130}};

TEST(KorvctlTopTest, FullScreenQuitsAndRestoresTheTerminal) {
    for (const ScreenCase& c : kScreenCases) {
        SCOPED_TRACE(c.what);
        TopHome home;
        home.Put("", TopHome::Task(home.now - 60, 0, "waiting"));
        // Measured from here, the final check shows that no readUntil ran out its 60 s deadline.
        auto started = std::chrono::steady_clock::now();
        // The shell ignores SIGINT so that it survives Ctrl-C and still writes korvctl's status
        // and the terminal settings after it. stty -g prints the settings in a form that can be
        // compared as text.
        std::string script = "trap '' INT; stty -g > before; " + std::string(KORVCTL_BIN) +
                             " top; echo $? > code; stty -g > after";
        std::vector<std::string> env =
            testutil::EnvWith({"TZ=UTC", "TERM=xterm", "HOME=" + home.dir.path(), "KORVEND_CONFIG=" + home.config});
        struct winsize size {};
        size.ws_row = 30;
        size.ws_col = 100;
        int master = -1;
        // forkpty gives the child the pseudo-terminal, sized 100 by 30, as its controlling
        // terminal.
        pid_t pid = forkpty(&master, nullptr, nullptr, &size);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Codes 121 and 122 mark a failed chdir or exec, which the later check expects to be
            // 0.
            if (chdir(home.dir.path().c_str()) != 0) _exit(121);
            std::vector<char*> envp;
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            execle("/bin/sh", "sh", "-c", script.c_str(), nullptr, envp.data());
            _exit(122);
        }
        std::string screen;
        // Reads what the terminal shows until `done` holds or the shell closes it.
        auto readUntil = [&](const std::function<bool()>& done) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                struct pollfd p = {master, POLLIN, 0};
                // A 200 ms timeout makes the loop recheck done and the deadline even when nothing
                // arrives.
                if (poll(&p, 1, 200) <= 0) continue;
                char buffer[4096];
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) return;   // EIO: every holder of the terminal has gone
                screen.append(buffer, static_cast<size_t>(n));
            }
        };
        // No lock is held in this home, so a complete frame contains this text.
        readUntil([&] { return screen.find("not served by a daemon") != std::string::npos; });
        // The sequence that switches to the terminal's alternate screen.
        ASSERT_NE(std::string::npos, screen.find("\033[?1049h")) << "no alternate screen";
        ASSERT_NE(std::string::npos, screen.find("(q quits)")) << screen;

        size.ws_col = 40;
        size.ws_row = 12;
        ASSERT_EQ(0, ioctl(master, TIOCSWINSZ, &size));   // the terminal sends SIGWINCH
        // Only output after the resize counts, so a header from the first frame cannot satisfy the
        // wait.
        size_t seen = screen.size();
        readUntil([&] { return screen.find("korvctl top ", seen) != std::string::npos; });
        // After the resize no line of a frame passes 40 columns.
        std::string after = screen.substr(screen.find("korvctl top ", seen));
        // At 40 columns the header is expected to be cut before its "(q quits)" part.
        EXPECT_EQ(std::string::npos, after.find("(q quits)")) << "the header was not cut to the new width";

        ASSERT_EQ(static_cast<ssize_t>(strlen(c.key)), write(master, c.key, strlen(c.key)));
        // done never holds, so reading goes on until the shell has exited and the terminal reports
        // EIO, or until the deadline.
        readUntil([] { return false; });
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        close(master);
        // The shell's last command is stty, so a status of 0 also shows that the script reached
        // its end.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(std::to_string(c.code) + "\n", testutil::ReadFile(home.dir / "code"));
        // rfind checks the last occurrence: the cursor is shown again and the alternate screen is
        // left.
        EXPECT_NE(std::string::npos, screen.rfind("\033[?25h\033[?1049l")) << "the screen was not given back";
        std::string before = testutil::ReadFile(home.dir / "before");
        // A non-empty file keeps the comparison below from passing with two empty files.
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(before, testutil::ReadFile(home.dir / "after")) << "terminal settings differ after top";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << "a step waited for its deadline";
    }
}

}  // namespace
