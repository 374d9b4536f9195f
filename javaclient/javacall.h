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

// The longest reply line accepted, line feed included. A reply is "OK " and a number; a server
// that sends more than this without ending its line is broken or hostile, and the read fails as
// after any other bad reply, instead of holding the run slot while the bytes keep coming.
constexpr int kMaxJavaReplyLine = 4096;

// True when the last Read of the calling thread failed because the reply line grew beyond
// kMaxJavaReplyLine; false after any other outcome.
bool LastJavaReplyTooLong();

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
    // 0 one reply line received, 1 failure (closed): no line end before the time limit, the
    // connection ended, or more than kMaxJavaReplyLine bytes without a line end.
    int Read(char* buffer, int size);
    int SendCommand(const char* command, char* strResponse, int size);
    int SendPing();
    void SendExit();
    void SendKill();

    int m_nSocket;
    char* m_strIP;
    int m_nPort;
};
