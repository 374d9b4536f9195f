// sdnotify_test.cpp - korvend tells a service manager that it is ready and that it stops.
//
// The test plays systemd's part: a datagram socket named in NOTIFY_SOCKET (a path, and an
// abstract name), the real korvend started with it, READY=1 once it serves its queue, and
// STOPPING=1 after a SIGTERM. Without NOTIFY_SOCKET nothing is sent and nothing fails.
#include <gtest/gtest.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "sdnotify.h"
#include "testutil.h"

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

namespace {

// A bound datagram socket, by path or (name beginning with '@') in the abstract namespace.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) : m_name(name) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        if (name[0] == '@') address.sun_path[0] = '\0';
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    }
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
    }
    bool bound() const { return m_bound; }
    // The next message, or "" when none came within `timeoutMs`.
    std::string Receive(int timeoutMs) {
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) return "";
        char text[256];
        ssize_t n = recv(m_fd, text, sizeof text, 0);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    }

private:
    std::string m_name;
    int m_fd = -1;
    bool m_bound = false;
};

TEST(ServiceNotification, SentToPathAndAbstractSockets) {
    TempDir dir;
    for (const std::string& name : {std::string(dir / "notify"), "@korven-notify-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        NotifySocket manager(name);
        ASSERT_TRUE(manager.bound());
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(NotifyServiceManager("READY=1"));
        EXPECT_EQ("READY=1", manager.Receive(5000));
    }
    for (const char* unusable : {"", "relative/name"}) {
        setenv("NOTIFY_SOCKET", unusable, 1);
        EXPECT_FALSE(NotifyServiceManager("READY=1")) << unusable;
    }
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
}

TEST(ServiceNotification, DaemonIsReadyWhenServingAndSaysWhenItStops) {
    TempDir dir;
    NotifySocket manager(dir / "notify");
    ASSERT_TRUE(manager.bound());
    mkdir((dir / "home").c_str(), 0755);
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 1 1\"\n");
    testutil::Process daemon;
    daemon.Start({KORVEND_BIN, "-c", dir / "korvend.rc"},
                 testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + (dir / "home"),
                                    "NOTIFY_SOCKET=" + (dir / "notify")}),
                 dir / "out", dir / "err", dir.path());
    EXPECT_EQ("READY=1", manager.Receive(30000)) << ReadFile(dir / "out") << ReadFile(dir / "err");
    EXPECT_NE(std::string::npos, ReadFile(dir / "out").find("Korvend started"));
    daemon.Signal(SIGTERM);
    EXPECT_EQ("STOPPING=1", manager.Receive(30000));
    int status = daemon.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
