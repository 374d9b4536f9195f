// korvweb.cpp - the web console of korvend's queues: options, the token, the address, and the two
// lines it starts with (its URL, and where its token is).
//
// korvweb reads what korvctl reads, through korvctl's units, and acts by running korvctl; it never
// asks the daemon anything. It listens on 127.0.0.1:8470 unless told otherwise; an address that is
// not a loopback one is refused without a token. Exit codes: 0 stopped by SIGTERM or SIGINT;
// 1 cannot start (configuration, token, address); 2 a command line that cannot be understood.
#include <arpa/inet.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "installhome.h"
#include "queueconfig.h"
#include "webactions.h"
#include "webconsole.h"
#include "webtoken.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage:\n"
    "  korvweb [-c <config file>] [-H <home>] [--listen <address>:<port>] [--token-file <file>] [--read-only]\n"
    "\n"
    "  -c <config file>     korvend's configuration (default $KORVEND_CONFIG, else korvend.rc)\n"
    "  -H <home>            the daemon's HOME, for relative queue directories (default $HOME)\n"
    "  --listen <a>:<p>     where to listen (default 127.0.0.1:8470; [::1]:8470 for IPv6; port 0: any\n"
    "                       free port)\n"
    "  --token-file <file>  where to write the token that actions and outputs need (default\n"
    "                       $VAR/korvweb.token)\n"
    "  --read-only          write no token: every action is refused and no task's output is served\n"
    "                       (loopback addresses only)\n"
    "\n"
    "korvweb serves a web console of the queues (overview, charts, tasks, failed tasks) and their\n"
    "figures as JSON under /api/ and for Prometheus under /metrics. Reading needs nothing but for a\n"
    "task's output, which needs the token of the token file, as actions (hold, release, cancel,\n"
    "requeue, delete) do, in an \"Authorization: Bearer <token>\" header; --read-only serves no\n"
    "output. It prints its URL and the token file's path at start.\n"
    "-h or --help prints this text; --version the version.\n";

int Fail(const std::string& message) {
    std::cerr << "korvweb: " << message << "\n";
    return kExitFailed;
}

int UsageError(const std::string& message) {
    std::cerr << "korvweb: " << message << "\nsee korvweb --help\n";
    return kExitUsage;
}

// "127.0.0.1:8470", "[::1]:8470", "0.0.0.0:0": false when it is none of these.
bool ParseListen(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = atoi(digits.c_str());
    unsigned char address[16];
    return port <= 65535 && (inet_pton(AF_INET, host.c_str(), address) == 1 ||
                             inet_pton(AF_INET6, host.c_str(), address) == 1);
}

bool Loopback(const std::string& host) {
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
    struct in6_addr address6;
    return inet_pton(AF_INET6, host.c_str(), &address6) == 1 && IN6_IS_ADDR_LOOPBACK(&address6);
}

std::string DefaultTokenFile(const std::string& configPath) {
    const char* var = getenv("VAR");
    if (var && *var) return std::string(var) + "/korvweb.token";
    const size_t slash = configPath.rfind('/');
    return (slash == std::string::npos ? std::string(".") : configPath.substr(0, slash)) + "/korvweb.token";
}

}  // namespace

int main(int argc, char** argv) {
    // The threads that answer share two heaps: a heap per thread would keep what each large answer
    // (a queue of 100,000 tasks) once took, and korvweb stays small.
    mallopt(M_ARENA_MAX, 2);
    // Fixed thresholds: glibc would otherwise raise both after the first large block it frees (the
    // entries of a large queue's page), keep the next ones in its heaps, and trim them only beyond
    // twice that size, which malloc_trim does not reach in a thread's heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    // Signals go to a thread of their own, which stops the server; every other thread blocks them,
    // from the start, so that no stop comes between the token file's writing and its removal.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    signal(SIGPIPE, SIG_IGN);
    installhome::LoadInstalledEnvironment();
    const char* config = getenv("KORVEND_CONFIG");
    const char* home = getenv("HOME");

    ArgRules rules;
    rules.options = {{"-c", nullptr, true}, {"-H", nullptr, true}, {"--listen", nullptr, true},
                     {"--token-file", nullptr, true}, {"--read-only", nullptr, false}, {"--version", nullptr, false}};
    rules.maxOperands = 0;
    rules.help = {"-h", "--help"};
    const ScannedArgs args = ScanArgs(std::vector<std::string>(argv + 1, argv + argc), rules);
    if (args.problem == ScanProblem::Help) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (args.problem != ScanProblem::None) return UsageError(ScanProblemText("", rules, args));
    if (args.Has("--version")) {
        std::cout << "korvweb (korven) " KORVEN_VERSION "\n";
        return kExitOk;
    }
    ConsoleSettings settings;
    settings.configPath = args.Value("-c", config && *config ? config : "korvend.rc");
    settings.home = args.Value("-H", home ? home : "");
    std::string host;
    int port = 0;
    if (!ParseListen(args.Value("--listen", "127.0.0.1:8470"), host, port))
        return UsageError("--listen takes <address>:<port> with a numeric address, such as 127.0.0.1:8470");
    settings.loopback = Loopback(host);

    std::vector<QueueConfig> queues;
    std::string error;
    if (!ReadQueueConfig(settings.configPath, settings.home, queues, error)) return Fail(error);
    if (queues.empty())
        return Fail("configuration file " + settings.configPath + " defines no queue (no valid QUEUE_ line)");

    const std::string tokenFile = args.Value("--token-file", DefaultTokenFile(settings.configPath));
    if (!args.Has("--read-only")) {
        gid_t group = getegid();
        DaemonGroup(queues.front().directory, group);
        settings.token = NewToken();
        if (settings.token.empty()) error = "the kernel gives no random bytes for a token";
        if (!settings.token.empty() && !WriteTokenFile(tokenFile, settings.token, group, error)) settings.token.clear();
        if (settings.token.empty()) {
            if (!settings.loopback) return Fail(error + "; refusing to listen on " + host + " without a token");
            std::cerr << "korvweb: " << error << "; serving read-only\n";
        }
    }
    if (settings.token.empty() && !settings.loopback)
        return Fail("refusing to listen on " + host + " without a token file (an address that is not a loopback "
                    "one needs the token)");
    settings.korvctl = KorvctlBeside(KORVCTL_FALLBACK);
    settings.chartScript = CHART_JS_FILE;

    WebConsole console(settings);
    const int bound = console.Bind(host, port);
    if (bound < 0) {
        if (!settings.token.empty()) unlink(tokenFile.c_str());
        return Fail("cannot listen on " + args.Value("--listen", "127.0.0.1:8470"));
    }
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::cout << "korvweb: console at http://" << shownHost << ":" << bound << "/\n";
    if (settings.token.empty()) std::cout << "korvweb: read-only: no token file, actions are refused\n";
    else std::cout << "korvweb: token in " << tokenFile << "\n";
    std::cout << std::flush;

    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        int signalNumber;
        sigwait(&stopping, &signalNumber);
        // A stop before the server runs would be lost: it is made once the server runs.
        while (!ended && !console.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ended) console.Stop();
    });
    const bool served = console.Serve();
    ended = true;
    if (!served) kill(getpid(), SIGTERM);   // the waiter still waits for its signal
    waiter.join();
    if (!settings.token.empty()) unlink(tokenFile.c_str());
    return served ? kExitOk : kExitFailed;
}
