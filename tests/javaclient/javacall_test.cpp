// javacall_test.cpp - JavaCall against the stand-in Java task server on 127.0.0.1.
//
// Read limits are shortened per thread where a test waits for silence; every other call runs
// with the product's limits.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "javacall.h"
#include "standin_server.h"
#include "test_util.h"

// Defined true by the test program's globals; several tests switch it off, and the fixture
// switches it back on before each test so the trace lines can be compared.
extern bool g_isProfile;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kLoopback[] = "127.0.0.1";

// Only the receive wait is changed and every other limit keeps its default; tests that expect
// silence use it with ScopedSocketLimits so they finish in hundreds of milliseconds rather than at
// the product's limit of 600000 ms.
SocketLimits ShortRead(int ms) {
    SocketLimits limits;
    limits.readWaitMs = ms;
    return limits;
}

// A port with no listener behind it.
int RefusedPort() {
    StandInServer server;
    int port = server.Port();
    server.Refuse();
    return port;
}

// Formats with the same %p conversion the client's trace lines use, so expected strings carry the
// pointer exactly as the client printed it.
std::string Hex(const void* p) { return Format("%p", p); }

// Pointers other than the object's own become "<p>", so whole trace sequences can be compared.
std::string Normalise(const std::string& text, const void* self) {
    // The text is walked once. The object's own pointer becomes "<self>" only when no further hex
    // digit follows it. Any other "0x" run becomes "<p>" together with all of its hex digits.
    // Example: with self "0x7ffd10", the text "Buffer: 0x7ffd1044" gives "Buffer: <p>", because
    // the '4' after the match means it is a longer, different pointer.
    const std::string own = Hex(self);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, own.size(), own) == 0 &&
            (i + own.size() == text.size() || !isxdigit(static_cast<unsigned char>(text[i + own.size()])))) {
            out += "<self>";
            i += own.size();
        } else if (text.compare(i, 2, "0x") == 0) {
            out += "<p>";
            // The loop body is empty on purpose: the header alone skips the hex digits that follow
            // "0x".
            for (i += 2; i < text.size() && isxdigit(static_cast<unsigned char>(text[i])); ++i) {
            }
        } else {
            out += text[i++];
        }
    }
    return out;
}

class JavaCallTest : public ::testing::Test {
protected:
    void SetUp() override { g_isProfile = true; }
    StandInServer server;
};

}  // namespace

TEST_F(JavaCallTest, ConstructionCopiesTheAddressAndDoesNotConnect) {
    struct Case {
        const char* name;
        const char* ip;
        const char* stored;
    };
    const Case cases[] = {{"null address", nullptr, "127.0.0.1"}, {"given address", "10.1.2.3", "10.1.2.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ip = c.ip ? c.ip : "";
        StdoutCapture out;
        // The address is passed through a std::string's buffer because the constructor takes a
        // non-const char*.
        auto* call = new JavaCall(c.ip ? &ip[0] : nullptr, 5555);
        std::string text = out.Stop();
        EXPECT_STREQ(call->m_strIP, c.stored);
        EXPECT_NE(call->m_strIP, c.ip ? ip.c_str() : nullptr) << "a copy of its own";
        EXPECT_EQ(call->m_nPort, 5555);
        EXPECT_EQ(call->m_nSocket, -1);
        // Exactly two trace lines are expected: the creation line and the line with the pointer of
        // the stored address.
        EXPECT_EQ(text, Format("JavaCall(%p) created\n", call) + "JavaCall[" + Hex(call) + "].m_strIP " +
                            Hex(call->m_strIP) + "\n");
        delete call;
    }
    EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(JavaCallTest, ConnectResults) {
    struct Case {
        const char* name;
        const char* ip;
        bool refused;   // port without a listener
        int result;
        const char* trace;
    };
    const Case cases[] = {
        {"loopback", "127.0.0.1", false, 0, ""},
        {"not a dotted address", "localhost", false, 1, "Connect() Can't resolve IP\n"},
        {"five parts", "1.2.3.4.5", false, 1, "Connect() Can't resolve IP\n"},
        {"broadcast is refused like bad text", "255.255.255.255", false, 1, "Connect() Can't resolve IP\n"},
        {"nothing listens", "127.0.0.1", true, 3, "Connect() Can't connect\n"},
    };
    // The refused port is obtained once, before the loop, so that every refused case uses the same
    // port.
    const int refusedPort = RefusedPort();
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ip = c.ip;
        JavaCall call(&ip[0], c.refused ? refusedPort : server.Port());
        StdoutCapture out;
        EXPECT_EQ(call.Connect(), c.result);
        std::string text = out.Stop();
        // Every failing result must leave the socket at -1, and only a successful connect may keep
        // a descriptor.
        EXPECT_EQ(call.m_nSocket == -1, c.result != 0);
        if (c.result == 0) {
            // Shell tasks started by other workers must not inherit the connection.
            EXPECT_NE(fcntl(call.m_nSocket, F_GETFD) & FD_CLOEXEC, 0);
            ++accepted;
            // The server counts accepts on its own thread, so the count is waited for rather than
            // read at once.
            EXPECT_TRUE(server.WaitUntil([&] { return server.Accepted() == accepted; }, seconds(10)));
        }
        // An empty trace marks the successful case, whose trace is not checked here.
        if (*c.trace) {
            EXPECT_EQ(CountOf(text, "JavaCall[" + Hex(&call) + "]::" + c.trace), 1) << text;
        }
    }
    EXPECT_EQ(server.Accepted(), accepted);
}

TEST_F(JavaCallTest, ConnectWithoutDescriptorsReportsNoSocket) {
    JavaCall call(nullptr, server.Port());
    StdoutCapture out;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowering the soft limit to 64 lets the dup loop fill every free descriptor slot quickly, so
    // socket() inside Connect must fail and the result must be 2.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
    int result = call.Connect();
    // The descriptors are released and the limit restored before anything is checked, so a failing
    // expectation cannot leave the rest of the run without descriptors.
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(call.m_nSocket, -1);
    EXPECT_EQ(CountOf(out.Stop(), "JavaCall[" + Hex(&call) + "]::Connect() Can't create socket\n"), 1);
}

// A second Connect on an open connection first closes the old socket and then connects again, so
// the server sees two accepts and one close.
TEST_F(JavaCallTest, ConnectWhileConnectedOpensAFreshConnection) {
    JavaCall call(nullptr, server.Port());
    ASSERT_EQ(call.Connect(), 0);
    StdoutCapture out;
    ASSERT_EQ(call.Connect(), 0);
    std::string self = "JavaCall[" + Hex(&call) + "]::";
    EXPECT_EQ(Normalise(out.Stop(), &call),
              "JavaCall[<self>]::Connect() Close Socket before reopen\n"
              "JavaCall[<self>]::CloseConnection() closing socket\n"
              "JavaCall[<self>]::Connect() server.sin_addr: <p>\n");
    EXPECT_TRUE(server.WaitUntil([&] { return server.Accepted() == 2 && server.Closed() == 1; }, seconds(10)));
}

// The first command meets an uninitialised socket. Send returns -1, one reconnect follows, and the
// repeated send succeeds. The whole trace sequence is compared after pointers are normalised.
TEST_F(JavaCallTest, FirstCommandConnectsThroughOneReconnect) {
    JavaCall call(nullptr, server.Port());
    char reply[256];
    StdoutCapture out;
    EXPECT_EQ(call.SendCommand("0 run job\n", reply, sizeof reply), 0);
    std::string text = out.Stop();
    EXPECT_STREQ(reply, "OK 0\n");
    EXPECT_EQ(Normalise(text, &call),
              "JavaCall[<self>]::Send(0 run job\n)\n"
              "to_write():: Write error: Uninitialized socket\n"
              "JavaCall[<self>]::Send(0 run job\n) Send returns -1\n"
              "JavaCall[<self>]::SendCommand() reconnect (Send result: -1)\n"
              "JavaCall[<self>]::Connect() server.sin_addr: <p>\n"
              "JavaCall[<self>]::Send(0 run job\n)\n"
              "JavaCall[<self>]::Send(0 run job\n) Send returns 0\n"
              "JavaCall[<self>]::Read(<p>) Buffer: <p>\n"
              "JavaCall[<self>]::Read() returns OK 0\n [0]\n"
              "JavaCall[<self>]::SendCommand() Read returned 0 (OK 0\n)\n");
    // The failed first send never reached the server, so exactly one request arrives, on
    // connection 1.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].line, "0 run job");
    EXPECT_EQ(server.Requests()[0].connection, 1);
}

// With debug mode off, every path must write nothing to stdout, including failed reads, ping,
// connect, exit and the destructor at the end of the block.
TEST_F(JavaCallTest, NothingIsWrittenOutsideDebugMode) {
    g_isProfile = false;
    StdoutCapture out;
    {
        JavaCall call(nullptr, server.Port());
        char reply[256];
        EXPECT_EQ(call.SendCommand("0 quiet\n", reply, sizeof reply), 0);
        // The scripted close answers the next request, so the second command's read fails and
        // returns 1.
        server.Script(ServerAction::Close());
        EXPECT_EQ(call.SendCommand("1 quiet\n", reply, sizeof reply), 1);
        EXPECT_EQ(call.SendPing(), 1);
        call.Connect();
        call.SendExit();
    }
    EXPECT_EQ(out.Stop(), "");
}

// Commands reuse one connection. After the server closes it, the next send sees the closed peer
// through a peek ("PEEK 0: Socket is closed"), reconnects once, and sends the command on
// connection 2.
TEST_F(JavaCallTest, CommandsShareOneConnectionUntilItCloses) {
    JavaCall call(nullptr, server.Port());
    char reply[256];
    ASSERT_EQ(call.SendCommand("0 first\n", reply, sizeof reply), 0);
    server.Script(ServerAction::PartThenClose("OK 7\n"));
    ASSERT_EQ(call.SendCommand("0 second\n", reply, sizeof reply), 0);
    EXPECT_STREQ(reply, "OK 7\n");
    // Let the server's close arrive, so the next send meets a closed peer for certain.
    pollfd p{call.m_nSocket, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    StdoutCapture out;
    ASSERT_EQ(call.SendCommand("0 third\n", reply, sizeof reply), 0);
    std::string text = out.Stop();
    EXPECT_STREQ(reply, "OK 0\n");
    EXPECT_EQ(CountOf(text, "PEEK 0: Socket is closed"), 1) << text;
    EXPECT_EQ(CountOf(text, "reconnect (Send result: -1)"), 1) << text;
    std::vector<ServerRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].connection, 1);
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[2].line, "0 third");
    EXPECT_EQ(requests[2].connection, 2);
}

// The reply holds at most size - 1 bytes plus a terminator. For example, "buffer of 4" with "OK
// 12345\n" keeps "OK " and still returns 0, because the line did end. In the blanks case, 4 + 251
// = 255 bytes are kept.
TEST_F(JavaCallTest, ReplyFraming) {
    struct Case {
        const char* name;
        ServerAction action;
        int size;
        int result;
        std::string reply;
        // The value 600000 leaves the product's read limit in place, and only the cases that never
        // complete shorten it.
        int readLimitMs;   // shortened where the reply never completes
    };
    const std::string longLine(300, 'x');
    // A server that keeps sending without ending its line: 5000 bytes in pieces of 100.
    const std::vector<std::string> trickle(50, std::string(100, 'x'));
    const std::string blanks(5000, ' ');
    const Case cases[] = {
        {"one line", ServerAction::Reply("OK 0\n"), 256, 0, "OK 0\n", 600000},
        {"two pieces", ServerAction::Pieces({"OK ", "3600\n"}), 256, 0, "OK 3600\n", 600000},
        {"line feed inside a piece", ServerAction::Pieces({"OK 1\nab", "cd\n"}), 256, 0, "OK 1\nabcd\n", 600000},
        {"300 bytes into 256", ServerAction::Reply(longLine + "\n"), 256, 0, std::string(255, 'x'), 600000},
        {"300 bytes in pieces", ServerAction::Pieces({longLine, "yz\n"}), 256, 0, std::string(255, 'x'), 600000},
        {"buffer of 4", ServerAction::Reply("OK 12345\n"), 4, 0, "OK ", 600000},
        {"buffer of 1", ServerAction::Reply("OK 12345\n"), 1, 0, "", 600000},
        {"closed before the reply", ServerAction::Close(), 256, 1, "", 600000},
        {"closed mid-reply", ServerAction::PartThenClose("OK 5"), 256, 1, "OK 5", 600000},
        {"line feed inside, then silence", ServerAction::Reply("OK 1\nab"), 256, 1, "OK 1\nab", 400},
        {"silent", ServerAction::Silent(), 256, 1, "", 400},
        // However long the line, its first size - 1 bytes are the reply and the rest is dropped.
        {"4,096 bytes", ServerAction::Reply(std::string(4095, 'x') + "\n"), 256, 0, std::string(255, 'x'), 600000},
        {"OK 0 and 5,000 blanks", ServerAction::Reply("OK 0" + blanks + "\n"), 256, 0, "OK 0" + blanks.substr(0, 251),
         600000},
        {"1 MiB", ServerAction::Reply(std::string(1 << 20, 'y') + "\n"), 256, 0, std::string(255, 'y'), 600000},
        {"5,000 bytes in pieces, then the line end", ServerAction::Pieces([&] {
             std::vector<std::string> pieces = trickle;
             pieces.push_back("\n");
             return pieces;
         }()),
         256, 0, std::string(255, 'x'), 600000},
        {"trickles without a line end, then silence", ServerAction::Pieces(trickle), 256, 1, std::string(255, 'x'),
         400},
    };
    int command = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSocketLimits limits(ShortRead(c.readLimitMs));
        JavaCall call(nullptr, server.Port());
        server.Script(c.action);
        // The buffer is 8 bytes larger than the size given and is filled with '#', so any write at
        // or past index size shows up.
        std::vector<char> reply(static_cast<size_t>(c.size) + 8, '#');
        std::string line = "0 frame " + std::to_string(++command) + "\n";
        auto start = Clock::now();
        EXPECT_EQ(call.SendCommand(line.c_str(), reply.data(), c.size), c.result);
        EXPECT_EQ(std::string(reply.data()), c.reply);
        EXPECT_EQ(reply[static_cast<size_t>(c.size)], '#') << "nothing written past the buffer";
        // Only the shortened cases check that the client really waited out the whole limit before
        // failing.
        if (c.readLimitMs < 600000) {
            EXPECT_GE(Clock::now() - start, milliseconds(c.readLimitMs));
        }
        if (c.result != 0) {
            EXPECT_EQ(call.m_nSocket, -1) << "a failed read closes the connection";
        } else {
            // The rest of a long reply was consumed: the next reply on the connection is clean.
            const int accepted = server.Accepted();
            char next[256];
            EXPECT_EQ(call.SendCommand("0 next\n", next, sizeof next), 0);
            EXPECT_STREQ(next, "OK 0\n");
            EXPECT_EQ(server.Accepted(), accepted);
        }
    }
}

// One deadline bounds the whole reply, however its bytes come: a server that trickles or floods
// without ever ending its line holds the caller no longer than that. The read then fails as after
// silence (the connection closed), and the command has been sent once.
TEST_F(JavaCallTest, OneDeadlineBoundsTheWholeReply) {
    // The guard sets a 2-second reply deadline and sets it back to 0 when the test leaves, even if
    // an assertion ends the test early.
    struct TimeoutGuard {
        explicit TimeoutGuard(int seconds) { SetJavaReplyTimeout(seconds); }
        ~TimeoutGuard() { SetJavaReplyTimeout(0); }
    } timeout(2);
    ASSERT_EQ(JavaReplyTimeout(), 2);
    struct Case {
        const char* name;
        ServerAction action;
    };
    const Case cases[] = {
        {"one byte every 300 ms", ServerAction::Trickle("x", 1000, 300)},
        {"4 KiB every millisecond", ServerAction::Trickle(std::string(4096, 'z'), 1000000, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer own;   // its connection thread stops sending once the client has gone
        own.Script(c.action);
        JavaCall call(nullptr, own.Port());
        char reply[256];
        const auto start = Clock::now();
        EXPECT_EQ(call.SendCommand("0 slow\n", reply, sizeof reply), 1);
        const auto took = Clock::now() - start;
        // The 1900 ms lower bound allows for clock granularity below the 2 s deadline. The 6 s
        // upper bound shows that the deadline, not the per-receive limit, ended the read.
        EXPECT_GE(took, milliseconds(1900));
        EXPECT_LT(took, seconds(6)) << "the per-receive limit (600 s) is not what ends the read";
        EXPECT_EQ(call.m_nSocket, -1);
        const std::string kept = reply;
        EXPECT_FALSE(kept.empty());
        // Every kept byte is the trickled character, so the start of the line survives the
        // timeout.
        EXPECT_EQ(kept, std::string(kept.size(), c.action.pieces[0][0])) << "the start of the line is kept";
        EXPECT_EQ(own.Lines(), std::vector<std::string>{"0 slow"}) << "sent once";
    }
    // A negative timeout falls back to kDefaultJavaReplyTimeoutSec.
    SetJavaReplyTimeout(-5);
    EXPECT_EQ(JavaReplyTimeout(), kDefaultJavaReplyTimeoutSec);
}

// With nothing listening, the command is tried four times with three failed reconnects between
// them, and it is never read. The reply buffer keeps its previous contents and the socket stays
// -1.
TEST_F(JavaCallTest, ServerDownGivesUpAfterFourSends) {
    server.Refuse();
    JavaCall call(nullptr, server.Port());
    char reply[256] = "untouched";
    StdoutCapture out;
    EXPECT_EQ(call.SendCommand("4 job\n", reply, sizeof reply), 1);
    std::string text = out.Stop();
    const std::string self = "JavaCall[" + Hex(&call) + "]::";
    EXPECT_EQ(CountOf(text, self + "Send(4 job\n) Send returns -1\n"), 4) << text;
    EXPECT_EQ(CountOf(text, self + "SendCommand() reconnect (Send result: -1)\n"), 3);
    EXPECT_EQ(CountOf(text, self + "Connect() Can't connect\n"), 3);
    EXPECT_EQ(CountOf(text, self + "SendCommand() Error while sending the command [-1]\n"), 1);
    EXPECT_EQ(CountOf(text, "Read("), 0);
    EXPECT_STREQ(reply, "untouched");
    EXPECT_EQ(call.m_nSocket, -1);
}

// A null reply buffer makes SendCommand return 0 right after sending, without reading, and the
// connection stays open.
TEST_F(JavaCallTest, CommandWithoutReplyBufferDoesNotRead) {
    JavaCall call(nullptr, server.Port());
    StdoutCapture out;
    EXPECT_EQ(call.SendCommand("0 fire and forget\n", nullptr, 256), 0);
    std::string text = out.Stop();
    EXPECT_EQ(CountOf(text, "JavaCall[" + Hex(&call) +
                                "]::SendCommand() strResponse is NULL - do not wait for response -> return 0\n"),
              1);
    EXPECT_EQ(CountOf(text, "Read("), 0);
    EXPECT_TRUE(server.WaitForRequests(1, seconds(10)));
    EXPECT_NE(call.m_nSocket, -1);
}

// The ping returns 1 only when the reply starts with an upper-case "OK". Other text, silence or a
// server that is down give 0, and every case ends with the socket closed.
TEST_F(JavaCallTest, Ping) {
    struct Case {
        const char* name;
        ServerAction action;
        bool down;
        int result;
    };
    const Case cases[] = {
        {"OK", ServerAction::Reply("OK\n"), false, 1},
        {"OK and more", ServerAction::Reply("OK alive\n"), false, 1},
        {"something else", ServerAction::Reply("NO\n"), false, 0},
        {"lower case", ServerAction::Reply("ok\n"), false, 0},
        {"silent", ServerAction::Silent(), false, 0},
        {"server down", ServerAction::Reply("OK\n"), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer local;
        if (c.down) local.Refuse();
        local.Script(c.action);
        // The short read limit makes the silent case fail after 400 ms instead of waiting out the
        // product's limit.
        ScopedSocketLimits limits(ShortRead(400));
        JavaCall call(nullptr, local.Port());
        StdoutCapture out;
        EXPECT_EQ(call.SendPing(), c.result);
        std::string text = out.Stop();
        EXPECT_EQ(call.m_nSocket, -1) << "a ping always ends by closing";
        EXPECT_EQ(CountOf(text, "JavaCall[" + Hex(&call) + "]::SendPing()\n"), 1);
        if (!c.down) {
            EXPECT_TRUE(local.WaitForRequests(1, seconds(10)));
            EXPECT_EQ(local.Lines(), std::vector<std::string>{"ping"});
            EXPECT_EQ(CountOf(text, "reconnect"), 0) << "a ping connects first";
        } else {
            EXPECT_EQ(CountOf(text, "reconnect (Send result: -1)"), 3);
        }
    }
}

// A ping opens its own connection even while a command connection is open, so it arrives as
// request 2 on connection 2.
TEST_F(JavaCallTest, PingUsesAFreshConnection) {
    JavaCall call(nullptr, server.Port());
    char reply[256];
    ASSERT_EQ(call.SendCommand("0 before\n", reply, sizeof reply), 0);
    server.Script(ServerAction::Reply("OK\n"));
    EXPECT_EQ(call.SendPing(), 1);
    std::vector<ServerRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].line, "ping");
    EXPECT_EQ(requests[1].connection, 2);
}

// Without a connection, SendExit only writes its trace line and never connects. On an open
// connection it sends "exit" and closes.
TEST_F(JavaCallTest, ExitOnlyOnAnOpenConnection) {
    {
        JavaCall never(nullptr, server.Port());
        StdoutCapture out;
        never.SendExit();
        EXPECT_EQ(out.Stop(), "JavaCall[" + Hex(&never) + "]::SendExit()\n");
        EXPECT_EQ(never.m_nSocket, -1);
    }
    EXPECT_EQ(server.Accepted(), 0);

    JavaCall call(nullptr, server.Port());
    char reply[256];
    ASSERT_EQ(call.SendCommand("0 work\n", reply, sizeof reply), 0);
    call.SendExit();
    EXPECT_EQ(call.m_nSocket, -1);
    EXPECT_TRUE(server.WaitUntil([&] { return server.Closed() == 1; }, seconds(10)));
    EXPECT_EQ(server.Lines(), (std::vector<std::string>{"0 work", "exit"}));
    EXPECT_EQ(server.Accepted(), 1);
}

// SendKill sends "kill" on three successive connections with two 10 ms pauses between them, so it
// takes at least 20 ms.
TEST_F(JavaCallTest, KillUsesThreeConnectionsInTurn) {
    JavaCall call(nullptr, server.Port());
    auto start = Clock::now();
    call.SendKill();
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(call.m_nSocket, -1);
    ASSERT_TRUE(server.WaitUntil([&] { return server.Closed() == 3; }, seconds(10)));
    // The server records each connection in its own thread, so only the set is certain.
    std::vector<ServerRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<int> connections;
    for (const auto& r : requests) {
        EXPECT_EQ(r.line, "kill");
        connections.push_back(r.connection);
    }
    // The connections are sorted before comparing, because the server records each one on its own
    // thread in no fixed order.
    std::sort(connections.begin(), connections.end());
    EXPECT_EQ(connections, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(elapsed, milliseconds(20)) << "two pauses of 10 ms";
}

// One thread's silent command, with a 300 ms read limit, must fail without delaying three workers
// that run with the product's limits on their own connections.
TEST_F(JavaCallTest, ASilentConnectionDoesNotDisturbTheOthers) {
    g_isProfile = false;
    server.OnLineContaining("silent", ServerAction::Silent());
    // Each default reply comes in two pieces, so every worker's read must wait for the second
    // piece while the silent read is still pending.
    server.SetDefault(ServerAction::Pieces({"OK ", "0\n"}));   // every reply keeps its reader waiting

    std::atomic<bool> silentDone{false};
    std::atomic<int> silentResult{-2};
    Clock::time_point silentStart;
    std::thread silent([&] {
        // The limits are shortened for this thread only, so the workers keep the product's read
        // limit.
        ScopedSocketLimits limits(ShortRead(300));
        JavaCall call(nullptr, server.Port());
        char reply[256];
        silentStart = Clock::now();
        silentResult = call.SendCommand("0 silent\n", reply, sizeof reply);
        silentDone = true;
    });
    // The workers start only after the silent request has reached the server, so their commands
    // overlap its wait.
    ASSERT_TRUE(server.WaitUntil(
        [&] {
            for (const auto& r : server.Requests())
                if (r.line == "0 silent") return true;
            return false;
        },
        seconds(10)));

    // Busy workers with the product's limits, before, while and after the silent one gives up.
    constexpr int kWorkers = 3;
    std::atomic<int> failures{0};
    std::atomic<int> finishedBeforeSilent{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            JavaCall call(nullptr, server.Port());
            char reply[256];
            int after = 0;
            // Each worker keeps sending until it has finished three commands after the silent one
            // gave up, so work happens before, during and after the failure.
            for (int i = 0; after < 3; ++i) {
                std::string line = "0 worker " + std::to_string(w) + " job " + std::to_string(i) + "\n";
                if (call.SendCommand(line.c_str(), reply, sizeof reply) != 0 || strcmp(reply, "OK 0\n") != 0)
                    ++failures;
                // A positive count here proves that some worker commands completed while the
                // silent read was still waiting.
                if (!silentDone) ++finishedBeforeSilent;
                else ++after;
            }
        });
    }
    for (auto& w : workers) w.join();
    silent.join();
    EXPECT_EQ(silentResult.load(), 1);
    EXPECT_GE(Clock::now() - silentStart, milliseconds(300));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(finishedBeforeSilent.load(), 0);
    // Four accepts in total show that each thread used exactly one connection and none of them had
    // to reconnect.
    EXPECT_EQ(server.Accepted(), kWorkers + 1) << "each thread on its own connection";
}
