// standin_server.h - a scriptable stand-in for the Java task server, for tests and benchmarks.
//
// Listens on an ephemeral port of 127.0.0.1, serves every connection in a thread of its own and
// records each request line (without its line feed) with the number of its connection. What it
// does with a request is chosen, in this order, by the first rule whose text occurs in the line,
// by the next scripted action, or by the default action ("OK 0\n"). "exit" and "kill" are only
// recorded: the client reads no reply to them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ServerAction {
    enum Kind { kReply, kSilent, kClose };
    Kind kind = kReply;
    std::vector<std::string> pieces;   // sent in turn, with a pause between them
    bool closeAfter = false;           // close the connection once the pieces are out
    int pauseMs = 50;                  // between two pieces: enough for the client to take each alone
    int repeat = 1;                    // the pieces are sent this many times over

    static ServerAction Reply(std::string line) { return {kReply, {std::move(line)}, false}; }
    static ServerAction Pieces(std::vector<std::string> pieces) { return {kReply, std::move(pieces), false}; }
    // `piece` `count` times, one every `everyMs` milliseconds: a slow or flooding server.
    static ServerAction Trickle(std::string piece, int count, int everyMs) {
        return {kReply, {std::move(piece)}, false, everyMs, count};
    }
    static ServerAction Silent() { return {kSilent, {}, false}; }
    static ServerAction Close() { return {kClose, {}, true}; }
    static ServerAction PartThenClose(std::string part) { return {kReply, {std::move(part)}, true}; }
};

struct ServerRequest {
    int connection;   // 1 for the first accepted connection
    std::string line;
};

class StandInServer {
public:
    StandInServer();
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    int Port() const { return m_port; }

    void Script(ServerAction action);                         // for the next unmatched request
    void OnLineContaining(std::string text, ServerAction action);   // for every matching request
    void SetDefault(ServerAction action);
    // Stops listening: from now on connection attempts to Port() are refused.
    void Refuse();
    // Ends every open connection at once, as a restarting server would; they count as closed.
    void ShutDownConnections();

    std::vector<ServerRequest> Requests();
    size_t RequestCount();   // without copying the requests
    std::vector<std::string> Lines();
    int Accepted();   // connections accepted so far
    int Closed();     // connections the client has closed so far

    // Polls the recorded state until `done` holds or `timeout` passes; returns `done`'s last value.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);

private:
    void AcceptLoop();
    void Serve(int fd, int connection);
    ServerAction Choose(const std::string& line);
    bool PauseOrStop(int ms);

    int m_listen = -1;
    int m_stop = -1;     // eventfd: the server is shutting down
    int m_refuse = -1;   // eventfd: stop accepting
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, ServerAction>> m_rules;
    std::deque<ServerAction> m_script;
    ServerAction m_default = ServerAction::Reply("OK 0\n");
    std::vector<ServerRequest> m_requests;
    int m_accepted = 0;
    int m_closed = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::vector<int> m_open;   // sockets of the connections being served
};
