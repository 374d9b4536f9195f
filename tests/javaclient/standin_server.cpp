// standin_server.cpp - the scriptable stand-in Java task server (see standin_server.h).
//
// Shutdown is an eventfd that every thread polls next to its socket, so a silent connection or
// a blocked accept never keeps the destructor waiting.
#include "standin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

// Adds one to the eventfd counter; nothing ever reads it back, so it stays readable and one call
// wakes every thread polling it.
void Signal(int eventFd) {
    uint64_t one = 1;
    ssize_t ignored = write(eventFd, &one, sizeof one);
    (void)ignored;
}

// Loops until all bytes are sent; MSG_NOSIGNAL turns a gone peer into an error instead of SIGPIPE,
// and an error or zero-byte send returns false.
bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Port 0 lets the kernel pick a free port, read back with getsockname; the acceptor thread starts
// only after m_port is set.
StandInServer::StandInServer() {
    m_stop = eventfd(0, EFD_CLOEXEC);
    m_refuse = eventfd(0, EFD_CLOEXEC);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_stop < 0 || m_refuse < 0 || m_listen < 0) throw std::runtime_error("stand-in server: no descriptors");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 128) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("stand-in server: cannot listen");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread(&StandInServer::AcceptLoop, this);
}

// The acceptor is joined first so no worker can be added afterwards; the worker list is then taken
// under the lock but joined outside it, because each worker locks m_mutex as it exits and would
// deadlock otherwise.
StandInServer::~StandInServer() {
    Signal(m_stop);
    m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& w : workers) w.join();
    if (m_listen >= 0) close(m_listen);
    close(m_stop);
    close(m_refuse);
}

// Scripted actions are used once each, in the order given.
void StandInServer::Script(ServerAction action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(std::move(action));
}

// Rules are checked before the script, in the order added, and are never used up.
void StandInServer::OnLineContaining(std::string text, ServerAction action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.emplace_back(std::move(text), std::move(action));
}

void StandInServer::SetDefault(ServerAction action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = std::move(action);
}

// Ends only accepting; workers poll m_stop, not m_refuse, so open connections keep being served.
void StandInServer::Refuse() {
    Signal(m_refuse);
    // The acceptor closes the listening socket; wait until it has, so refusal is certain.
    WaitUntil(
        [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_listen < 0;
        },
        std::chrono::seconds(10));
}

// Only shuts sockets down: each worker then sees recv return 0, counts a close and closes its own
// descriptor.
void StandInServer::ShutDownConnections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_open) shutdown(fd, SHUT_RDWR);
}

std::vector<ServerRequest> StandInServer::Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t StandInServer::RequestCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

std::vector<std::string> StandInServer::Lines() {
    std::vector<std::string> lines;
    for (const auto& r : Requests()) lines.push_back(r.line);
    return lines;
}

int StandInServer::Accepted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

int StandInServer::Closed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

// Calls done() without holding the lock, since conditions such as RequestCount lock m_mutex
// themselves; the 10 ms wait only shortens the delay after a notify, and done() is checked once
// more at the deadline.
bool StandInServer::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(10));
    }
}

bool StandInServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return RequestCount() >= count; }, timeout);
}

void StandInServer::AcceptLoop() {
    for (;;) {
        // Slot 0 is the listening socket, 1 the stop event, 2 the refuse event; a failed poll such
        // as one cut by a signal is simply retried.
        pollfd fds[3] = {{m_listen, POLLIN, 0}, {m_stop, POLLIN, 0}, {m_refuse, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        // Either event ends the loop, so the listening socket is closed and marked -1 on stop as
        // well as on refusal.
        if (fds[1].revents || fds[2].revents) break;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Connections are numbered from 1 in accept order; each request records its number.
        int connection = ++m_accepted;
        m_open.push_back(fd);
        m_workers.emplace_back(&StandInServer::Serve, this, fd, connection);
        m_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    close(m_listen);
    m_listen = -1;
    m_changed.notify_all();
}

// The first rule whose text occurs in the line wins, else the next scripted action, else the
// default.
ServerAction StandInServer::Choose(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& rule : m_rules)
        if (line.find(rule.first) != std::string::npos) return rule.second;
    if (!m_script.empty()) {
        ServerAction next = std::move(m_script.front());
        m_script.pop_front();
        return next;
    }
    return m_default;
}

// True when the whole pause passed, false as soon as the server is stopping.
bool StandInServer::PauseOrStop(int ms) {
    pollfd stop{m_stop, POLLIN, 0};
    return poll(&stop, 1, ms) == 0;
}

// Keeps partial data across receives and cuts requests at each newline, which is dropped from the
// recorded line.
void StandInServer::Serve(int fd, int connection) {
    std::string pending;
    bool open = true;
    while (open) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A peer close or receive error is counted in m_closed; leaving on the stop event is not.
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_closed;
            m_changed.notify_all();
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while (open && (end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back({connection, line});
                m_changed.notify_all();
            }
            // These lines are recorded but never answered, and take no scripted action.
            if (line == "exit" || line == "kill") continue;
            ServerAction action = Choose(line);
            if (action.kind == ServerAction::kSilent) continue;
            // Sends pieces times repeat, cycling through the pieces with a pause before each send
            // but the first: pieces {"A","B"} with repeat 2 send A, B, A, B.
            const size_t count = action.pieces.size() * static_cast<size_t>(action.repeat);
            for (size_t i = 0; open && i < count; ++i) {
                if (i > 0 && action.pauseMs > 0 && !PauseOrStop(action.pauseMs)) open = false;
                if (open && !SendAll(fd, action.pieces[i % action.pieces.size()])) open = false;
            }
            if (action.closeAfter) open = false;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The descriptor leaves m_open under the lock before it is closed, so ShutDownConnections
    // never touches a closed descriptor.
    m_open.erase(std::find(m_open.begin(), m_open.end(), fd));
    close(fd);
}
