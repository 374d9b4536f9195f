// test_util.h - helpers shared by the Java client tests: capturing standard output, a connected
// pair of loopback TCP sockets, and counting occurrences of a trace line.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

// Redirects file descriptor 1 into a temporary file until Stop(), which returns what was written.
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        char path[] = "/tmp/javaclient-stdout-XXXXXX";
        m_file = mkstemp(path);
        if (m_file < 0) throw std::runtime_error("no temporary file");
        unlink(path);
        m_saved = dup(1);
        dup2(m_file, 1);
    }
    ~StdoutCapture() { Stop(); }
    std::string Stop() {
        if (m_saved < 0) return m_text;
        fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        m_saved = -1;
        lseek(m_file, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_file, buffer, sizeof buffer)) > 0) m_text.append(buffer, static_cast<size_t>(n));
        close(m_file);
        return m_text;
    }

private:
    int m_file = -1;
    int m_saved = -1;
    std::string m_text;
};

inline int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

inline std::string Format(const char* format, const void* a) {
    char buffer[512];
    snprintf(buffer, sizeof buffer, format, a);
    return buffer;
}

// A connected client socket and the server's end of it, both over 127.0.0.1.
struct TcpPair {
    int client = -1;
    int server = -1;
    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener");
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("no connection");
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    void CloseServer() {
        close(server);
        server = -1;
    }
};
