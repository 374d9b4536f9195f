// standin_main.cpp - the stand-in Java task server as a program of its own, for tests that run
// the server as another user. Writes "port <n>" once it listens, then "request <line>" for each
// request as it arrives, to standard output; answers every request "OK 0"; ends on SIGTERM.
#include <csignal>
#include <cstdio>

#include "standin_server.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

}  // namespace

int main() {
    signal(SIGTERM, Stop);
    StandInServer server;
    printf("port %d\n", server.Port());
    fflush(stdout);
    size_t written = 0;
    while (!g_stop) {
        server.WaitUntil([&] { return g_stop || server.RequestCount() > written; }, std::chrono::milliseconds(100));
        std::vector<std::string> lines = server.Lines();
        for (; written < lines.size(); ++written) printf("request %s\n", lines[written].c_str());
        fflush(stdout);
    }
    return 0;
}
