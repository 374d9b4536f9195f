// common_test.cpp - the shared helpers: escapers, the whole write, the move that never replaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "closers.h"
#include "escape.h"
#include "movenoreplace.h"
#include "testutil.h"
#include "writeall.h"

namespace {

using testutil::TempDir;

// Each input goes through both blank modes of HexEscaped, then JsonString and LabelValue, and
// every result is compared whole, so a single changed byte in any form fails its case.
TEST(Escape, EachFormKeepsItsBytes) {
    struct Case {
        const char* name;
        std::string in;
        const char* journal;    // HexEscaped, blank escaped
        const char* terminal;   // HexEscaped, blank kept
        const char* json;
        const char* label;      // LabelValue; null where the text is not a C string
    };
    // Rows where the forms part show the rules: a blank is hex-escaped only in the journal form, a
    // lone bad byte is hex-escaped in the first two forms while the JSON form puts one replacement
    // sequence per bad byte, and LabelValue keeps raw bytes and escapes only line feed, backslash
    // and quote.
    const Case kCases[] = {
        {"plain", "abc", "abc", "abc", "\"abc\"", "abc"},
        {"blank", "a b", "a\\x20b", "a b", "\"a b\"", "a b"},
        {"line feed", "a\nb", "a\\x0ab", "a\\x0ab", "\"a\\u000ab\"", "a\\nb"},
        {"backslash and quote", "a\\\"b", "a\\x5c\"b", "a\\x5c\"b", "\"a\\\\\\\"b\"", "a\\\\\\\"b"},
        {"delete", "\x7f", "\\x7f", "\\x7f", "\"\\u007f\"", "\x7f"},
        {"UTF-8 kept", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\"\xc3\xa9\"", "\xc3\xa9"},
        {"broken UTF-8", "\xc3(", "\\xc3(", "\\xc3(", "\"\xef\xbf\xbd(\"", "\xc3("},
        {"ESC", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb", "\"a\\u001b[2Jb\"", "a\x1b[2Jb"},
        {"raw C1 CSI", "a\x9b" "2Jb", "a\\x9b2Jb", "a\\x9b2Jb", "\"a\xef\xbf\xbd" "2Jb\"", "a\x9b" "2Jb"},
        {"UTF-8 C1 CSI", "a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb", "a\\xc2\\x9b2Jb", "\"a\xc2\x9b" "2Jb\"", "a\xc2\x9b" "2Jb"},
        {"UTF-8 first C1 (U+0080)", "\xc2\x80", "\\xc2\\x80", "\\xc2\\x80", "\"\xc2\x80\"", "\xc2\x80"},
        {"UTF-8 after the C1 block (U+00A0) kept", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0", "\"\xc2\xa0\"", "\xc2\xa0"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\xc0\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\xed\xa0\x80"},
        {"truncated at the end", "\xe2\x82", "\\xe2\\x82", "\\xe2\\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\xe2\x82"},
        {"three and four bytes kept", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b", "\"a\\u0000b\"", nullptr},
    };
    for (const Case& c : kCases) {
        // The case name tags any failure below, since all the cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(korven::HexEscaped(c.in, korven::Blank::Escaped), c.journal);
        EXPECT_EQ(korven::HexEscaped(c.in, korven::Blank::Kept), c.terminal);
        if (c.json) {
            EXPECT_EQ(korven::JsonString(c.in), c.json);
        }
        // The NUL case skips this, because its label field is null and cannot be compared as a C
        // string.
        if (c.label) {
            EXPECT_EQ(korven::LabelValue(c.in), c.label);
        }
    }
}

// A task's output on a terminal: lines, tabs and backslashes pass; what could steer the terminal
// does not.
TEST(Escape, TaskOutputOnATerminal) {
    const struct {
        std::string in;
        const char* shown;
    } kCases[] = {
        {"line 1\n\tline 2\n", "line 1\n\tline 2\n"},
        {"C:\\dir", "C:\\dir"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\r\x7f", "\\x0d\\x7f"},
        {"a\x9b" "2J\xc2\x9b", "a\\x9b2J\\xc2\\x9b"},
        {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
    };
    // The input is streamed on failure, so a broken case names its bytes.
    for (const auto& c : kCases) EXPECT_EQ(korven::TerminalOutput(c.in), c.shown) << c.in;
}

TEST(WriteAll, WritesEveryByteThroughAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FdCloser readEnd(fds[0]), writeEnd(fds[1]);
    // One mebibyte cannot fit in a pipe, so the reader thread must drain it at the same time or
    // WriteAll would block for good.
    const std::string text(1 << 20, 'x');   // far more than a pipe holds: many partial writes
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        // Reads until end of file, which comes only once the write end is closed below.
        for (ssize_t n; (n = read(readEnd.fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(korven::WriteAll(writeEnd.fd, text));
    // release() takes the descriptor out of the closer so it is closed once, and closing it gives
    // the reader end of file so join() returns.
    close(writeEnd.release());
    reader.join();
    EXPECT_EQ(received, text);

    // The same in parts, empty ones among them, each far larger than the pipe: writes stop in
    // the middle of a part and at the ends of parts.
    ASSERT_EQ(pipe(fds), 0);
    FdCloser partsRead(fds[0]), partsWrite(fds[1]);
    // The parts total 1,000,002 bytes, and the empty entries around them must be stepped over
    // without stopping the loop.
    std::string a(300000, 'a'), b(1, 'b'), c(700001, 'c');
    struct iovec parts[] = {{nullptr, 0}, {&a[0], a.size()}, {&b[0], 1}, {nullptr, 0}, {&c[0], c.size()}, {nullptr, 0}};
    received.clear();
    std::thread partsReader([&] {
        // A buffer of 4000 bytes, not a power of two, lets each write end at any offset within a
        // part.
        char buffer[4000];   // odd sizes, so that writes end anywhere
        for (ssize_t n; (n = read(partsRead.fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(korven::WriteAll(partsWrite.fd, parts, 6));
    close(partsWrite.release());
    partsReader.join();
    EXPECT_EQ(received, a + b + c);
    struct iovec none[] = {{nullptr, 0}};
    // With zero bytes in all, WriteAll returns true on descriptor -1, so it must not call write at
    // all when there is nothing left.
    EXPECT_TRUE(korven::WriteAll(-1, none, 1)) << "nothing to write touches nothing";

    int closedPipe[2];
    ASSERT_EQ(pipe2(closedPipe, O_CLOEXEC), 0);
    close(closedPipe[0]);
    FdCloser orphan(closedPipe[1]);
    // With SIGPIPE ignored, writing to a pipe that has no reader fails with EPIPE instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(korven::WriteAll(orphan.fd, "lost"));
    EXPECT_EQ(errno, EPIPE);
}

TEST(MoveNoReplace, MovesOnlyOntoAFreeName) {
    TempDir dir;
    testutil::WriteFile(dir / "a", "first");
    testutil::WriteFile(dir / "b", "second");
    FdCloser directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(directory.fd, 0);

    // The error number is both returned and left in errno; since b exists, neither file changes.
    EXPECT_EQ(korven::MoveNoReplaceAt(directory.fd, "a", directory.fd, "b"), EEXIST);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(testutil::ReadFile(dir / "a"), "first");
    EXPECT_EQ(testutil::ReadFile(dir / "b"), "second");

    // The path form returns 0 on success, and the source name is gone afterwards.
    EXPECT_EQ(korven::MoveNoReplace((dir / "a").c_str(), (dir / "c").c_str()), 0);
    EXPECT_FALSE(testutil::Exists(dir / "a"));
    EXPECT_EQ(testutil::ReadFile(dir / "c"), "first");

    // A missing source gives ENOENT and must create nothing under the target name.
    EXPECT_EQ(korven::MoveNoReplaceAt(directory.fd, "missing", directory.fd, "d"), ENOENT);
    EXPECT_FALSE(testutil::Exists(dir / "d"));
}

}  // namespace
