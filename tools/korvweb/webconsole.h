// webconsole.h - korvweb's HTTP side: the pages, the JSON API under /api/, /metrics, the live
// output of a task as server-sent events, and the actions, which need the token.
//
// Reading goes through korvctl's own units (documents.h and what it builds on), a configuration
// read afresh for each request; nothing asks the daemon anything. Actions run korvctl
// (webactions.h). Every response carries the security headers: scripts only from korvweb itself,
// no sniffing of types, no framing.
#pragma once

#include <memory>
#include <string>

struct ConsoleSettings {
    std::string configPath;
    std::string home;
    std::string korvctl;        // the program the actions run
    std::string token;          // empty: read-only, every action is refused
    std::string chartScript;    // Chart.js as the system keeps it
    bool loopback = true;       // listening on a loopback address: only loopback Host names are answered
    int samplePeriodSeconds = 10;
};

class WebConsole {
public:
    explicit WebConsole(ConsoleSettings settings);
    ~WebConsole();
    WebConsole(const WebConsole&) = delete;
    WebConsole& operator=(const WebConsole&) = delete;

    // Binds `host`:`port` (0: any free port); the port bound, or -1.
    int Bind(const std::string& host, int port);
    // Serves until Stop; false when serving failed.
    bool Serve();
    // Ends Serve from any thread; once Serve runs (see Running), or a stop would be lost.
    void Stop();
    bool Running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
