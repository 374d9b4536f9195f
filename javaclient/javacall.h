// javacall.h - one connection to the Java task server and its one-line protocol.
//
// A program that links this unit defines the one-byte debug flag g_isProfile; while it is set,
// every operation here writes its trace lines to standard output.
//
// The socket functions bound each blocking step in time. The limits belong to the calling
// thread and to that call alone: no signal, timer or jump state is shared between threads, so
// one silent server connection never cuts short or stretches another thread's call.
#pragma once

#include <sys/socket.h>

// Time limits of the socket functions, in milliseconds. The defaults are the product's.
struct SocketLimits {
    int connectMs = 600000;    // the connect itself
    int readWaitMs = 600000;   // to_read: wait for the socket to become readable
    int writeWaitMs = 5000;    // to_write: wait for the socket to become writable
    int transferMs = 600000;   // the send itself (a receive after the wait never blocks)
};

// The limits that socket calls made by this thread use (the defaults unless overridden).
const SocketLimits& CurrentSocketLimits();

// Replaces the calling thread's limits while it lives, for tests that cannot wait ten minutes.
class ScopedSocketLimits {
public:
    explicit ScopedSocketLimits(const SocketLimits& limits);
    ~ScopedSocketLimits();
    ScopedSocketLimits(const ScopedSocketLimits&) = delete;
    ScopedSocketLimits& operator=(const ScopedSocketLimits&) = delete;

private:
    SocketLimits m_saved;
};

// Connects `socket` to `address`. 0 when connected, -1 on failure or time-out; socket -1 fails
// without a trace. The socket keeps its blocking mode.
int to_connect(int socket, struct sockaddr* address, int addressLength);

// Receives up to `size` bytes. Returns the count, or -1 when there is no connection, nothing
// arrives in time, the peer has closed, or the receive fails.
int to_read(int socket, char* buffer, unsigned int size);

// Sends up to `length` bytes without ever raising SIGPIPE. Returns the count sent, or -1.
// After -1, errno holds the failing call's error, or 0 for a closed peer, a socket that did not
// become writable in time, or an expired send; for socket -1 errno is left as it was.
int to_write(int socket, const char* data, int length);

// One deadline bounds each request and its reply: from the first send of SendCommand (or
// SendPing, or a Read called alone) until the reply's line end, however the bytes trickle. Every
// connect, send and receive of the request waits at most until then; once it has passed, nothing
// more is sent and the read fails as after silence (the connection is closed). Process-wide;
// korvend sets it from JAVA_REPLY_TIMEOUT at start.
constexpr int kDefaultJavaReplyTimeoutSec = 600;
void SetJavaReplyTimeout(int seconds);   // 0 or less restores the default
int JavaReplyTimeout();                  // in seconds

// A reply line is never refused for its length: what does not fit the caller's buffer is read and
// dropped, in pieces of a fixed size, so no memory grows with it; only the deadline above ends it.

class JavaCall {
public:
    JavaCall(char* ip, int port);   // null ip means "127.0.0.1"; no connection is made yet
    ~JavaCall();
    JavaCall(const JavaCall&) = delete;
    JavaCall& operator=(const JavaCall&) = delete;

    // 0 ok, 1 bad address, 2 no socket, 3 connect failed or the server's owner refused
    // (peercheck.h)
    int Connect();
    void CloseConnection();
    int Send(const char* text);    // 0 all sent, else errno (or -1)
    // 0 one reply line received (cut to size - 1 bytes), 1 failure (closed): no line end before
    // the request's deadline or a receive's time limit, or the connection ended.
    int Read(char* buffer, int size);
    int SendCommand(const char* command, char* strResponse, int size);
    int SendPing();
    void SendExit();
    void SendKill();

    int m_nSocket;
    char* m_strIP;
    int m_nPort;
};
