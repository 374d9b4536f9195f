// socket_io_test.cpp - to_connect, to_read and to_write on real loopback TCP connections.
//
// Time limits are shortened per thread with ScopedSocketLimits, each step to a value of its own, so
// that a call waiting on another step's limit shows; the product's defaults are checked
// separately. Traces are captured from standard output with debug mode on.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "javacall.h"
#include "test_util.h"

extern bool g_isProfile;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The limit a test waits out, and a bound on that wait well below every other step's limit.
constexpr long kWaitedMs = 300;
constexpr long kWellBelowTheOthersMs = 6000;

// Limits of 8 to 11 seconds, a different one for each step; the step `waited`, if given, gets
// kWaitedMs.
SocketLimits Short(int SocketLimits::*waited = nullptr) {
    SocketLimits limits;
    limits.connectMs = 8000;
    limits.readWaitMs = 9000;
    limits.writeWaitMs = 10000;
    limits.transferMs = 11000;
    if (waited) limits.*waited = static_cast<int>(kWaitedMs);
    return limits;
}

long ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

std::string Trace(const char* format, int socket) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, format, socket);
    return buffer;
}

// Reads what has arrived on `fd` within `ms` milliseconds, without blocking longer.
std::string Drain(int fd, int ms) {
    std::string text;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        ms = 0;
    }
    return text;
}

// A socket bound to a free port on 127.0.0.1; `address` receives where it is bound.
int BoundLoopbackSocket(sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Fills the client's send buffer (and the server's receive buffer) until nothing more goes.
void FillSendBuffer(TcpPair& pair) {
    int small = 4096;
    setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string block(4096, 'x');
    while (send(pair.client, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

// Without an override a call waits as the product does; of its limits only the send wait (5 s)
// is short enough to wait out here, while every other step allows 10 minutes. An override
// belongs to its thread and ends with its scope.
TEST(SocketLimits, DefaultsAreTheProducts) {
    {
        ScopedSocketLimits shorter(Short(&SocketLimits::readWaitMs));
        EXPECT_EQ(CurrentSocketLimits().readWaitMs, kWaitedMs);
        int other = 0;
        std::thread([&] { other = CurrentSocketLimits().readWaitMs; }).join();
        EXPECT_EQ(other, SocketLimits{}.readWaitMs);
    }
    EXPECT_EQ(CurrentSocketLimits().readWaitMs, SocketLimits{}.readWaitMs);

    TcpPair pair;
    FillSendBuffer(pair);
    std::atomic<bool> done{false};
    int result = 0;
    long elapsed = 0;
    StdoutCapture out;
    std::thread writer([&] {
        auto start = Clock::now();
        result = to_write(pair.client, "1 job\n", 6);
        elapsed = ElapsedMs(start);
        done = true;
    });
    // A writer that waits on a 10-minute limit is woken after a minute by shutting its socket.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    if (!done) shutdown(pair.client, SHUT_RDWR);
    writer.join();
    EXPECT_EQ(result, -1);
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 60000);
    EXPECT_EQ(out.Stop(), Trace("to_write():: Write select error (Socket is not selected %d): 0 Success\n", pair.client));
}

TEST(SocketIo, NoConnectionFailsWithoutTouchingTheNetwork) {
    struct Case {
        const char* name;
        int (*call)();
        const char* trace;
    };
    static char buffer[16];
    const Case cases[] = {
        {"to_connect",
         [] {
             sockaddr_in a{};
             a.sin_family = AF_INET;
             return to_connect(-1, reinterpret_cast<sockaddr*>(&a), sizeof a);
         },
         ""},
        {"to_read", [] { return to_read(-1, buffer, sizeof buffer); }, "to_read():: Read error: Uninitialized socket\n"},
        {"to_write", [] { return to_write(-1, "x\n", 2); }, "to_write():: Write error: Uninitialized socket\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture out;
        errno = EMFILE;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EMFILE) << "errno is left as it was";
        EXPECT_EQ(out.Stop(), c.trace);
    }
}

TEST(SocketIo, ConnectSucceedsAndKeepsTheSocketBlocking) {
    sockaddr_in address;
    int listener = BoundLoopbackSocket(address);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 4), 0);

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    StdoutCapture out;
    EXPECT_EQ(to_connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(out.Stop(), "");
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    close(s);
    close(listener);
}

TEST(SocketIo, ConnectRefusedIsTracedWithItsError) {
    sockaddr_in address;
    int listener = BoundLoopbackSocket(address);
    ASSERT_GE(listener, 0);
    close(listener);   // the port is now known to have no listener

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    StdoutCapture out;
    EXPECT_EQ(to_connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(out.Stop(), Trace("to_connect():: Connect Error[%d]: 111 Connection refused\n", s));
    close(s);
}

TEST(SocketIo, ConnectGivesUpSilentlyAtItsLimit) {
    // A listener that never accepts, with its queue already full, lets a connect hang.
    sockaddr_in address;
    int listener = BoundLoopbackSocket(address);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(f);
    }

    ScopedSocketLimits shorter(Short(&SocketLimits::connectMs));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    StdoutCapture out;
    auto start = Clock::now();
    EXPECT_EQ(to_connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, kWaitedMs);
    EXPECT_LT(elapsed, kWellBelowTheOthersMs);
    EXPECT_EQ(out.Stop(), "");
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    close(s);
    for (int f : fillers) close(f);
    close(listener);
}

TEST(SocketIo, ReadReturnsWaitingData) {
    ScopedSocketLimits shorter(Short());
    TcpPair pair;
    ASSERT_EQ(send(pair.server, "OK 12\nrest", 10, 0), 10);
    char buffer[6];
    StdoutCapture out;
    // A look-ahead sees the data first; the receive then takes at most the buffer's size.
    EXPECT_EQ(to_read(pair.client, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "OK 12\n");
    char rest[16];
    EXPECT_EQ(to_read(pair.client, rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
    EXPECT_EQ(out.Stop(), "");
}

TEST(SocketIo, ReadFailures) {
    struct Case {
        const char* name;
        void (*peer)(TcpPair&);   // what the server end does before the read
        const char* trace;        // with the socket number
        long atLeastMs;           // the read waited its limit
    };
    const Case cases[] = {
        {"peer closed", [](TcpPair& p) { p.CloseServer(); }, "to_read():: Read error: Socket is closed %d\n", 0},
        {"peer shut its sending side", [](TcpPair& p) { shutdown(p.server, SHUT_WR); },
         "to_read():: Read error: Socket is closed %d\n", 0},
        {"peer silent", [](TcpPair&) {}, "to_read():: Read select error %d: 0 Success\n", kWaitedMs},
    };
    ScopedSocketLimits shorter(Short(&SocketLimits::readWaitMs));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        c.peer(pair);
        char buffer[64];
        StdoutCapture out;
        auto start = Clock::now();
        EXPECT_EQ(to_read(pair.client, buffer, sizeof buffer), -1);
        long elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, c.atLeastMs);
        EXPECT_LT(elapsed, kWellBelowTheOthersMs);
        EXPECT_EQ(out.Stop(), Trace(c.trace, pair.client));
    }
}

TEST(SocketIo, WriteSendsEverything) {
    ScopedSocketLimits shorter(Short());
    TcpPair pair;
    StdoutCapture out;
    EXPECT_EQ(to_write(pair.client, "3 run job\n", 10), 10);
    EXPECT_EQ(out.Stop(), "");
    EXPECT_EQ(Drain(pair.server, 2000), "3 run job\n");
}

TEST(SocketIo, WriteLeavesUnreadIncomingDataForTheNextRead) {
    ScopedSocketLimits shorter(Short());
    TcpPair pair;
    ASSERT_EQ(send(pair.server, "early\n", 6, 0), 6);
    // Wait until the data has arrived, so the write sees a readable socket.
    pollfd p{pair.client, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    StdoutCapture out;
    EXPECT_EQ(to_write(pair.client, "ping\n", 5), 5);
    EXPECT_EQ(out.Stop(), Trace("to_write():: Read on socket %d: 0 Success\n", pair.client));
    EXPECT_EQ(Drain(pair.server, 2000), "ping\n");
    char buffer[16];
    EXPECT_EQ(to_read(pair.client, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "early\n");
}

TEST(SocketIo, WriteToAClosedPeerSendsNothing) {
    ScopedSocketLimits shorter(Short());
    TcpPair pair;
    shutdown(pair.server, SHUT_WR);   // the peer has ended its stream but could still read
    pollfd p{pair.client, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    StdoutCapture out;
    errno = EMFILE;
    EXPECT_EQ(to_write(pair.client, "1 job\n", 6), -1);
    EXPECT_EQ(errno, 0);
    std::string expected = Trace("to_write():: Read on socket %d: 0 Success\n", pair.client) +
                           Trace("to_write():: PEEK 0: Socket is closed %d\n", pair.client);
    EXPECT_EQ(out.Stop(), expected);
    EXPECT_EQ(Drain(pair.server, 200), "");
}

TEST(SocketIo, WriteFailsWhenTheSendBufferStaysFull) {
    ScopedSocketLimits shorter(Short(&SocketLimits::writeWaitMs));
    TcpPair pair;
    FillSendBuffer(pair);
    StdoutCapture out;
    auto start = Clock::now();
    errno = EMFILE;
    EXPECT_EQ(to_write(pair.client, "1 job\n", 6), -1);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, kWaitedMs);
    EXPECT_LT(elapsed, kWellBelowTheOthersMs);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(out.Stop(), Trace("to_write():: Write select error (Socket is not selected %d): 0 Success\n", pair.client));
}

TEST(SocketIo, WriteAfterShutdownReportsTheErrorWithoutSigpipe) {
    ScopedSocketLimits shorter(Short());
    TcpPair pair;
    shutdown(pair.client, SHUT_WR);
    StdoutCapture out;
    // The default SIGPIPE action would end this test program here.
    EXPECT_EQ(to_write(pair.client, "1 job\n", 6), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(out.Stop(), Trace("to_write():: Write Error[%d]: 32 Broken pipe (Sent: -1)\n", pair.client));
}

namespace {
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// True once the thread sleeps in the kernel (state S in its stat line).
bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}
}  // namespace

TEST(SocketIo, SignalDuringTheWaitDoesNotFailTheRead) {
    // A stop signal may land in a worker that waits for a reply; the reply must still count.
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART: poll() returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    TcpPair pair;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{0};
    char buffer[16];
    std::thread reader([&] {
        SocketLimits limits = Short();
        limits.readWaitMs = 20000;
        ScopedSocketLimits longer(limits);
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = to_read(pair.client, buffer, sizeof buffer);
    });
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((tid == 0 || !Sleeping(tid)) && Clock::now() < deadline) std::this_thread::yield();
    pthread_kill(reader.native_handle(), SIGUSR2);
    while (g_signals == 0 && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(send(pair.server, "OK 0\n", 5, 0), 5);
    reader.join();
    EXPECT_EQ(g_signals.load(), 1);
    EXPECT_EQ(result.load(), 5);
    sigaction(SIGUSR2, &previous, nullptr);
}
