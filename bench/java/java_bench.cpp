// java_bench.cpp - Java task throughput of the real korvend against the stand-in Java task server.
//
// Measures N Java task files, all answered "OK 0", from daemon start until the queue is empty,
// and in the same run a baseline client that sends the same request lines over one connection
// per slot and waits for each reply. Prints both rates and their ratio (goal: at least 0.7).
// A third figure runs the baseline's loop through JavaCall, which separates the client's own
// cost from the daemon's file work (scan, read, delete). A fourth, the file-work baseline, does
// per task what korvend must: one listing of the queue, then in one thread per slot the rename
// into .scheduled, open, read and close, the request and reply on the slot's connection, and the
// deletion (goal: korvend at least 0.8 of it). Each figure is the best of a few rounds, since the
// machine is shared. Usage: java_bench [tasks] [slots] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "javacall.h"
#include "standin_server.h"
#include "testutil.h"

bool g_isProfile = false;

namespace {

using Clock = std::chrono::steady_clock;

std::string Command(int i) { return "run job " + std::to_string(i); }

std::string TaskName(int i) {
    char name[64];
    snprintf(name, sizeof name, "0005.20240101120000.t%06d.class", i);
    return name;
}

void FillQueue(const std::string& queue, int tasks) {
    mkdir(queue.c_str(), 0755);
    for (int i = 0; i < tasks; ++i) testutil::WriteFile(queue + "/" + TaskName(i), Command(i) + "\n");
}

size_t CountEntries(const std::string& path) {
    size_t count = 0;
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// Seconds from starting korvend until every task file has been run and deleted; `connections`
// receives the number of server connections it used, `firstRequest` the seconds until the first
// request arrived (start-up and the first scan, which takes in every file before starting any).
double RunDaemon(int tasks, int slots, int& connections, double& firstRequest) {
    testutil::TempDir dir;
    StandInServer server;
    const std::string queue = dir / "q";
    FillQueue(queue, tasks);
    testutil::WriteFile(dir / "korvend.rc", "QUEUE_BENCH=\"q " + std::to_string(slots) + " " + std::to_string(slots) +
                                                "\"\nJAVA_SERVER_PORT=\"" + std::to_string(server.Port()) + "\"\n");
    testutil::Process daemon;
    const auto start = Clock::now();
    daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, testutil::EnvWith({"HOME=" + dir.path()}), dir / "out",
                 dir / "err", dir.path());
    // Cheap in-process polls for the requests first, then for the last files to go. Polling
    // with a pause rather than waking at every request keeps the measuring off the two cores.
    auto requests = [&](size_t count) {
        return testutil::WaitFor([&] { return server.RequestCount() >= count; }, 600000);
    };
    requests(1);
    firstRequest = std::chrono::duration<double>(Clock::now() - start).count();
    if (!requests(static_cast<size_t>(tasks)) ||
        !testutil::WaitFor([&] { return CountEntries(queue + "/.scheduled") == 0 && CountEntries(queue) == 0; },
                           600000)) {
        fprintf(stderr, "korvend did not finish the tasks\n");
        exit(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    connections = server.Accepted();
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

// Seconds for `slots` clients, one connection each, to send the same lines and read the replies:
// plain blocking sockets, or JavaCall with its time limits and framing.
double RunClients(int tasks, int slots, bool javaCall) {
    StandInServer server;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < slots; ++c) {
        clients.emplace_back([&] {
            if (javaCall) {
                JavaCall call(nullptr, server.Port());
                char reply[256];
                for (int i; (i = next.fetch_add(1)) < tasks;) {
                    std::string line = "0 " + Command(i) + "\n";
                    if (call.SendCommand(line.c_str(), reply, sizeof reply) != 0 || strcmp(reply, "OK 0\n") != 0)
                        failed = true;
                }
                return;
            }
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

// Sends one line and reads one reply line on a blocking socket; false on any failure.
bool RequestReply(int s, const std::string& line, std::string& reply) {
    if (send(s, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    reply.clear();
    char buffer[256];
    while (reply.empty() || reply.back() != '\n') {
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Seconds for the file-work baseline: the same task files, listed once and ordered, then per
// task in `slots` threads with a connection each: rename into .scheduled under the canonical
// name, read the file, send "<retry> <content>", read the reply, delete the file.
double RunFileClients(int tasks, int slots) {
    testutil::TempDir dir;
    StandInServer server;
    const std::string queue = dir / "q";
    FillQueue(queue, tasks);
    const std::string scheduled = queue + "/.scheduled/";
    mkdir(scheduled.c_str(), 0755);
    // No sync() here: the daemon's run does not sync either, and a file deleted before its
    // write-back costs the file system less, which both sides must share alike.

    const auto start = Clock::now();
    std::vector<std::string> names;
    if (DIR* d = opendir(queue.c_str())) {
        while (struct dirent* entry = readdir(d))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < slots; ++c) {
        clients.emplace_back([&] {
            int s = Connect(server.Port());
            std::string reply;
            char buffer[4096];
            for (size_t i; (i = next.fetch_add(1)) < names.size();) {
                std::string canonical = names[i];
                canonical.insert(canonical.find('.', 5), "_0");
                const std::string target = scheduled + canonical;
                if (rename((queue + "/" + names[i]).c_str(), target.c_str()) != 0) {
                    failed = true;
                    continue;
                }
                std::string line = "0 ";
                const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
                        line.append(buffer, static_cast<size_t>(got));
                    close(fd);
                }
                if (!RequestReply(s, line, reply) || reply != "OK 0\n") failed = true;
                unlink(target.c_str());
            }
            close(s);
        });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed || server.RequestCount() != static_cast<size_t>(tasks)) {
        fprintf(stderr, "file-work baseline failed\n");
        exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? atoi(argv[1]) : 2000;
    const int slots = argc > 2 ? atoi(argv[2]) : 4;
    const int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (tasks <= 0 || slots <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: java_bench [tasks] [slots] [rounds]\n");
        return 2;
    }
    double baseline = 1e9, client = 1e9, daemon = 1e9, fileWork = 1e9;
    int connections = 0;
    double firstRequest = 0;
    for (int r = 0; r < rounds; ++r) {
        baseline = std::min(baseline, RunClients(tasks, slots, false));
        client = std::min(client, RunClients(tasks, slots, true));
        fileWork = std::min(fileWork, RunFileClients(tasks, slots));
        int used = 0;
        double first = 0;
        double seconds = RunDaemon(tasks, slots, used, first);
        if (seconds < daemon) {
            daemon = seconds;
            connections = used;
            firstRequest = first;
        }
    }
    const double baselineRate = tasks / baseline;
    const double clientRate = tasks / client;
    const double daemonRate = tasks / daemon;
    const double fileWorkRate = tasks / fileWork;
    printf("Java tasks, %d files, %d slots, every reply \"OK 0\", best of %d rounds\n", tasks, slots, rounds);
    printf("  korvend (start until queue empty): %9.0f tasks/s  (%.3f s, %d connections, first request after %.3f s)\n",
           daemonRate, daemon, connections, firstRequest);
    printf("  JavaCall clients (one a slot):     %9.0f tasks/s  (%.3f s)\n", clientRate, client);
    printf("  baseline (one connection a slot):  %9.0f tasks/s  (%.3f s)\n", baselineRate, baseline);
    printf("  file work and request, a slot each: %8.0f tasks/s  (%.3f s)\n", fileWorkRate, fileWork);
    printf("  ratio korvend/baseline:  %.2f (goal >= 0.70)\n", daemonRate / baselineRate);
    printf("  ratio korvend/file work: %.2f (goal >= 0.80)\n", daemonRate / fileWorkRate);
    printf("  ratio JavaCall/baseline: %.2f\n", clientRate / baselineRate);
    printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.7 |\n", "Java tasks answered at once", daemonRate,
           baselineRate, daemonRate / baselineRate);
    printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.8 |\n", "Java tasks vs file work + request",
           daemonRate, fileWorkRate, daemonRate / fileWorkRate);
    return 0;
}
