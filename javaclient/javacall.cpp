// javacall.cpp - socket I/O with time limits, and JavaCall, one connection to the Java task server.
//
// Every request is one line ending with a line feed, and so is every reply. A reply is complete
// only when a single receive ends with the line feed, so the server must send nothing after a
// reply until the next request. Each socket call waits with poll() against its own deadline on a
// socket it owns for the call (MSG_DONTWAIT, or O_NONBLOCK for the connect), so the limits are
// private to the calling thread. One request and its reply share one deadline on top of those
// limits. A JavaCall is used by one thread at a time and holds no lock.
#include "javacall.h"
#include "peercheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

extern bool g_isProfile;
static_assert(sizeof(bool) == 1, "g_isProfile is a one-byte flag shared with the daemon");

namespace {

using Clock = std::chrono::steady_clock;

thread_local SocketLimits t_limits;
std::atomic<int> g_replyTimeoutSec{kDefaultJavaReplyTimeoutSec};
// The end of the calling thread's current request; max() outside one.
thread_local Clock::time_point t_requestEnd = Clock::time_point::max();

constexpr unsigned kPeekBytes = 128;   // look-ahead that tells a closed peer from waiting data
constexpr int kReadPiece = 256;        // a reply is received in pieces of this size

void Trace(bool flush, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace(bool flush, const char* format, ...) {
    if (!g_isProfile) return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    if (flush) fflush(stdout);
}

// strerror() may share a buffer between threads; the traces are written from many workers.
struct ErrText {
    explicit ErrText(int e) : text(strerror_r(e, buf, sizeof buf)) {}
    char buf[128];
    const char* text;
};

// A call's own limit, never beyond the end of the request it serves.
Clock::time_point DeadlineIn(int ms) {
    const Clock::time_point own = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    return own < t_requestEnd ? own : t_requestEnd;
}

bool RequestExpired() { return Clock::now() >= t_requestEnd; }

// Opens the calling thread's request deadline for its lifetime. Nested, the earlier end stays:
// a Read inside SendCommand keeps the deadline that began with the send.
class RequestDeadline {
public:
    RequestDeadline() : m_saved(t_requestEnd) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(g_replyTimeoutSec.load());
        if (end < t_requestEnd) t_requestEnd = end;
    }
    ~RequestDeadline() { t_requestEnd = m_saved; }
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

private:
    Clock::time_point m_saved;
};

// Waits until `fd` has one of `events` or `deadline` passes. Returns 1 with `revents` set, 0 on
// time-out (errno untouched), -1 with errno on failure. A signal delivered to this thread only
// shortens nothing: the wait resumes with the time that is left.
int WaitFor(int fd, short events, Clock::time_point deadline, short& revents) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int saved = errno;
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            errno = saved;
            continue;
        }
        if (r <= 0) return r;
        if (p.revents & POLLNVAL) {   // select() would have refused the descriptor
            errno = EBADF;
            return -1;
        }
        revents = p.revents;
        return 1;
    }
}

// Readable in the sense of select(): data, end of stream or a pending error.
bool Readable(short revents) { return (revents & (POLLIN | POLLERR | POLLHUP)) != 0; }

// Looks at waiting bytes without consuming them; 0 or -1 means the peer is gone.
ssize_t PeekAhead(int socket) {
    char peek[kPeekBytes];
    return recv(socket, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
}

}  // namespace

const SocketLimits& CurrentSocketLimits() { return t_limits; }

void SetJavaReplyTimeout(int seconds) { g_replyTimeoutSec = seconds > 0 ? seconds : kDefaultJavaReplyTimeoutSec; }

int JavaReplyTimeout() { return g_replyTimeoutSec; }

ScopedSocketLimits::ScopedSocketLimits(const SocketLimits& limits) : m_saved(t_limits) { t_limits = limits; }
ScopedSocketLimits::~ScopedSocketLimits() { t_limits = m_saved; }

int to_connect(int socket, struct sockaddr* address, int addressLength) {
    if (socket == -1) return -1;
    const Clock::time_point deadline = DeadlineIn(t_limits.connectMs);

    int flags = fcntl(socket, F_GETFL);
    bool madeNonBlocking = false;
    if (flags != -1 && !(flags & O_NONBLOCK)) madeNonBlocking = fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;

    bool expired = false;
    errno = 0;
    if (connect(socket, address, static_cast<socklen_t>(addressLength)) != 0 &&
        (errno == EINPROGRESS || errno == EINTR)) {
        // The connection goes on in the background; its outcome is the socket's pending error.
        errno = 0;
        short revents = 0;
        int r = WaitFor(socket, POLLOUT, deadline, revents);
        if (r == 0) {
            expired = true;
        } else if (r > 0) {
            int error = 0;
            socklen_t len = sizeof error;
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0) errno = error;
        }
    }
    int error = errno;
    if (madeNonBlocking) fcntl(socket, F_SETFL, flags);
    if (expired) {
        errno = ETIMEDOUT;
        return -1;
    }
    errno = error;
    if (error != 0) {
        ErrText text(error);
        Trace(true, "to_connect():: Connect Error[%d]: %d %s\n", socket, error, text.text);
        errno = error;
        return -1;
    }
    return 0;
}

int to_read(int socket, char* buffer, unsigned int size) {
    if (socket == -1) {
        Trace(false, "to_read():: Read error: Uninitialized socket\n");
        return -1;
    }
    errno = 0;
    short revents = 0;
    int r = WaitFor(socket, POLLIN, DeadlineIn(t_limits.readWaitMs), revents);
    if (r <= 0 || !Readable(revents)) {
        int error = errno;
        ErrText text(error);
        Trace(true, "to_read():: Read select error %d: %d %s\n", socket, error, text.text);
        errno = error;
        return -1;
    }
    // After the wait a receive finds what a look ahead would, so it looks ahead itself: no byte,
    // or a failure, is the closed peer. Only a zero-sized buffer needs the separate look.
    const ssize_t got = size > 0 ? recv(socket, buffer, size, MSG_DONTWAIT) : PeekAhead(socket);
    if (got <= 0) {
        Trace(true, "to_read():: Read error: Socket is closed %d\n", socket);
        return -1;
    }
    return size > 0 ? static_cast<int>(got) : 0;
}

int to_write(int socket, const char* data, int length) {
    if (socket == -1) {
        Trace(false, "to_write():: Write error: Uninitialized socket\n");
        return -1;
    }
    errno = 0;
    short revents = 0;
    int r = WaitFor(socket, POLLIN | POLLOUT, DeadlineIn(t_limits.writeWaitMs), revents);
    if (r < 0) {
        int error = errno;
        ErrText text(error);
        Trace(true, "to_write():: Write select error %d: %d %s\n", socket, error, text.text);
        errno = error;
        return -1;
    }
    if (r > 0 && Readable(revents)) {
        // Incoming bytes stay where they are for the next read; only an ended stream stops us.
        {
            ErrText text(errno);
            Trace(false, "to_write():: Read on socket %d: %d %s\n", socket, errno, text.text);
        }
        if (PeekAhead(socket) <= 0) {
            int error = errno;
            Trace(false, "to_write():: PEEK 0: Socket is closed %d\n", socket);
            errno = error;
            return -1;
        }
    }
    if (r == 0 || !(revents & POLLOUT)) {
        int error = errno;
        ErrText text(error);
        Trace(true, "to_write():: Write select error (Socket is not selected %d): %d %s\n", socket, error,
              text.text);
        errno = error;
        return -1;
    }

    // Like a blocking send: everything goes, unless the time limit or an error ends it first.
    const Clock::time_point deadline = DeadlineIn(t_limits.transferMs);
    int sent = 0;
    ssize_t last = 0;
    errno = 0;
    while (sent < length) {
        last = send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (last >= 0) {
            sent += static_cast<int>(last);
            continue;
        }
        if (errno == EINTR) {
            errno = 0;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        errno = 0;
        r = WaitFor(socket, POLLOUT, deadline, revents);
        if (r == 0) return -1;   // the send itself ran out of time; errno stays 0
        if (r < 0) break;
    }
    if (errno != 0) {
        int error = errno;
        if (sent > 0) {
            // Part of the data went; the caller learns of the error with its next call.
            errno = 0;
            return sent;
        }
        ErrText text(error);
        Trace(true, "to_write():: Write Error[%d]: %d %s (Sent: %d)\n", socket, error, text.text,
              static_cast<int>(last));
        errno = error;
        return -1;
    }
    return sent;
}

namespace {

// Up to four sends with a reconnect before each of the last three, as every request does.
// Returns 0 once sent, else the last send's result. Nothing is sent once the request's deadline
// has passed: its reply would not be waited for, and the command would run unanswered.
int SendWithReconnects(JavaCall* call, const char* text) {
    int result = call->Send(text);
    for (int attempt = 0; result != 0 && attempt < 3 && !RequestExpired(); ++attempt) {
        Trace(true, "JavaCall[%p]::SendCommand() reconnect (Send result: %d)\n", static_cast<void*>(call), result);
        call->Connect();
        if (RequestExpired()) break;
        result = call->Send(text);
    }
    if (result != 0)
        Trace(true, "JavaCall[%p]::SendCommand() Error while sending the command [%d]\n", static_cast<void*>(call),
              result);
    return result;
}

}  // namespace

JavaCall::JavaCall(char* ip, int port) : m_nSocket(-1), m_strIP(nullptr), m_nPort(port) {
    Trace(false, "JavaCall(%p) created\n", static_cast<void*>(this));
    const char* address = ip ? ip : "127.0.0.1";
    m_strIP = new char[strlen(address) + 1];
    strcpy(m_strIP, address);
    Trace(false, "JavaCall[%p].m_strIP %p\n", static_cast<void*>(this), static_cast<void*>(m_strIP));
}

JavaCall::~JavaCall() {
    CloseConnection();
    delete[] m_strIP;
}

void JavaCall::CloseConnection() {
    if (m_nSocket == -1) return;
    Trace(true, "JavaCall[%p]::CloseConnection() closing socket\n", static_cast<void*>(this));
    close(m_nSocket);
    m_nSocket = -1;
}

int JavaCall::Connect() {
    if (m_nSocket != -1) {
        Trace(false, "JavaCall[%p]::Connect() Close Socket before reopen\n", static_cast<void*>(this));
        CloseConnection();
    }
    sockaddr_in server;
    memset(&server, 0, sizeof server);
    in_addr_t address = inet_addr(m_strIP);
    if (address == INADDR_NONE) {
        Trace(true, "JavaCall[%p]::Connect() Can't resolve IP\n", static_cast<void*>(this));
        return 1;
    }
    Trace(false, "JavaCall[%p]::Connect() server.sin_addr: %p\n", static_cast<void*>(this),
          static_cast<void*>(&server.sin_addr));
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = address;
    server.sin_port = htons(static_cast<uint16_t>(m_nPort));

    // Close-on-exec: shell tasks started from other workers must not inherit the connection.
    m_nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nSocket == -1) {
        Trace(true, "JavaCall[%p]::Connect() Can't create socket\n", static_cast<void*>(this));
        return 2;
    }
    if (to_connect(m_nSocket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        Trace(true, "JavaCall[%p]::Connect() Can't connect\n", static_cast<void*>(this));
        CloseConnection();
        return 3;
    }
    // A server of another user would read every command and decide its result.
    if (!JavaServerOwnerAllowed(m_nSocket)) {
        Trace(true, "JavaCall[%p]::Connect() Server run by a user not allowed\n", static_cast<void*>(this));
        CloseConnection();
        return 3;
    }
    return 0;
}

int JavaCall::Send(const char* text) {
    Trace(false, "JavaCall[%p]::Send(%s)\n", static_cast<void*>(this), text);
    const int length = static_cast<int>(strlen(text));
    int sent = 0;
    int result = 0;
    // Without a connection to_write leaves errno alone; start from 0 so that gives -1.
    errno = 0;
    while (sent < length) {
        int n = to_write(m_nSocket, text + sent, length - sent);
        if (n < 0) {
            result = errno != 0 ? errno : -1;
            break;
        }
        sent += n;
    }
    Trace(true, "JavaCall[%p]::Send(%s) Send returns %d\n", static_cast<void*>(this), text, result);
    return result;
}

int JavaCall::Read(char* buffer, int size) {
    RequestDeadline deadline;
    char piece[kReadPiece];
    Trace(false, "JavaCall[%p]::Read(%p) Buffer: %p\n", static_cast<void*>(this), static_cast<void*>(buffer),
          static_cast<void*>(piece));
    // Room for size - 1 bytes and the terminating NUL; the rest of a long reply is dropped.
    const int keep = (buffer && size > 0) ? size - 1 : 0;
    int kept = 0;
    bool ok = false;
    // A server that keeps sending without a line end never lets a receive wait: the deadline is
    // looked at before each piece.
    while (!RequestExpired()) {
        int n = to_read(m_nSocket, piece, sizeof piece);
        if (n < 0) break;
        if (n == 0) continue;
        int take = n < keep - kept ? n : keep - kept;
        if (take > 0) {
            memcpy(buffer + kept, piece, static_cast<size_t>(take));
            kept += take;
        }
        if (piece[n - 1] == '\n') {
            ok = true;
            break;
        }
    }
    if (buffer && size > 0) buffer[kept] = '\0';
    Trace(false, "JavaCall[%p]::Read() returns %s [%d]\n", static_cast<void*>(this),
          (buffer && size > 0) ? buffer : "", ok ? 0 : 1);
    if (!ok) {
        Trace(false, "JavaCall[%p]::Reading response failed: close connection\n", static_cast<void*>(this));
        CloseConnection();
        return 1;
    }
    return 0;
}

int JavaCall::SendCommand(const char* command, char* strResponse, int size) {
    RequestDeadline deadline;
    if (SendWithReconnects(this, command) != 0) return 1;
    if (!strResponse) {
        Trace(true, "JavaCall[%p]::SendCommand() strResponse is NULL - do not wait for response -> return 0\n",
              static_cast<void*>(this));
        return 0;
    }
    int result = Read(strResponse, size);
    Trace(true, "JavaCall[%p]::SendCommand() Read returned %d (%s)\n", static_cast<void*>(this), result,
          size > 0 ? strResponse : "");
    return result;
}

int JavaCall::SendPing() {
    Trace(false, "JavaCall[%p]::SendPing()\n", static_cast<void*>(this));
    RequestDeadline deadline;
    Connect();
    bool ok = false;
    if (SendWithReconnects(this, "ping\n") == 0) {
        char reply[kReadPiece];
        int result = Read(reply, sizeof reply);
        Trace(true, "JavaCall[%p]::SendCommand() Read returned %d (%s)\n", static_cast<void*>(this), result, reply);
        ok = result == 0 && reply[0] == 'O' && reply[1] == 'K';
    }
    CloseConnection();
    return ok ? 1 : 0;
}

void JavaCall::SendExit() {
    Trace(false, "JavaCall[%p]::SendExit()\n", static_cast<void*>(this));
    if (m_nSocket == -1) return;
    Send("exit\n");
    CloseConnection();
}

void JavaCall::SendKill() {
    Trace(false, "JavaCall[%p]::SendKill()\n", static_cast<void*>(this));
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(10000));
        Connect();
        Send("kill\n");
        CloseConnection();
    }
}
