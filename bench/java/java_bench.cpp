// java_bench.cpp - Java task throughput of the real korvend against the stand-in Java task server.
//
// Measures N Java task files, all answered "OK 0", from daemon start until the queue is empty,
// and in the same run a baseline client that sends the same request lines over one connection
// per slot and waits for each reply. Prints both rates and their ratio (goal: at least 0.7).
// Usage: java_bench [tasks] [slots]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "standin_server.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Command(int i) { return "run job " + std::to_string(i); }

size_t CountEntries(const std::string& path) {
    size_t count = 0;
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// Seconds from starting korvend until every task file has been run and deleted.
double RunDaemon(int tasks, int slots) {
    testutil::TempDir dir;
    StandInServer server;
    const std::string queue = dir / "q";
    mkdir(queue.c_str(), 0755);
    for (int i = 0; i < tasks; ++i) {
        char name[64];
        snprintf(name, sizeof name, "0005.20240101120000.t%06d.class", i);
        testutil::WriteFile(queue + "/" + name, Command(i) + "\n");
    }
    testutil::WriteFile(dir / "korvend.rc", "QUEUE_BENCH=\"q " + std::to_string(slots) + " " + std::to_string(slots) +
                                                "\"\nJAVA_SERVER_PORT=\"" + std::to_string(server.Port()) + "\"\n");
    testutil::Process daemon;
    const auto start = Clock::now();
    daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, testutil::EnvWith({"HOME=" + dir.path()}), dir / "out",
                 dir / "err", dir.path());
    // Cheap in-process wait for the requests first, then for the last files to go.
    if (!server.WaitForRequests(static_cast<size_t>(tasks), std::chrono::minutes(10)) ||
        !testutil::WaitFor([&] { return CountEntries(queue + "/.scheduled") == 0 && CountEntries(queue) == 0; },
                           600000)) {
        fprintf(stderr, "korvend did not finish the tasks\n");
        exit(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    daemon.Signal(SIGTERM);
    daemon.Wait(60000);
    return seconds;
}

int Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        exit(1);
    }
    return s;
}

// Seconds for `slots` plain clients, one connection each, to send the same lines and read replies.
double RunBaseline(int tasks, int slots) {
    StandInServer server;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < slots; ++c) {
        clients.emplace_back([&] {
            int s = Connect(server.Port());
            std::string reply;
            for (int i; (i = next.fetch_add(1)) < tasks;) {
                std::string line = "0 " + Command(i) + "\n";
                if (send(s, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) failed = true;
                reply.clear();
                char buffer[256];
                while (reply.empty() || reply.back() != '\n') {
                    ssize_t n = recv(s, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        failed = true;
                        break;
                    }
                    reply.append(buffer, static_cast<size_t>(n));
                }
                if (reply != "OK 0\n") failed = true;
            }
            close(s);
        });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
        fprintf(stderr, "baseline client failed\n");
        exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? atoi(argv[1]) : 5000;
    const int slots = argc > 2 ? atoi(argv[2]) : 4;
    if (tasks <= 0 || slots <= 0) {
        fprintf(stderr, "usage: java_bench [tasks] [slots]\n");
        return 2;
    }
    const double baseline = RunBaseline(tasks, slots);
    const double daemon = RunDaemon(tasks, slots);
    const double baselineRate = tasks / baseline;
    const double daemonRate = tasks / daemon;
    printf("Java tasks, %d files, %d slots, every reply \"OK 0\"\n", tasks, slots);
    printf("  korvend (start until queue empty): %9.0f tasks/s  (%.3f s)\n", daemonRate, daemon);
    printf("  baseline (one connection a slot):  %9.0f tasks/s  (%.3f s)\n", baselineRate, baseline);
    printf("  ratio korvend/baseline: %.2f (goal >= 0.70)\n", daemonRate / baselineRate);
    return 0;
}
