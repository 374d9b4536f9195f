// peercheck.cpp - the owner check of the Java task server's socket (see peercheck.h).
//
// A row of /proc/net/tcp and tcp6 reads "sl: local remote st tx:rx tr:when retrnsmt uid timeout
// inode ...", each address as hex words that hold the address bytes as they lie in memory, then
// ":" and the port in hex. IPv4 rows and the IPv4 connection are compared in their IPv6-mapped
// form, so a server listening on "::" for both families is found as well.
#include "peercheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

namespace {

struct Endpoint {
    unsigned char address[16];
    unsigned port;
};

constexpr unsigned kListenState = 0x0A;

std::atomic<bool> g_required{false};
std::atomic<uid_t> g_extraUid{kNoJavaServerUser};
std::atomic<void (*)(const char*)> g_report{nullptr};

// What the operators were told last: nothing, an owner that cannot be found, or a refused uid.
std::mutex g_toldMutex;
enum class Told { Nothing, UnknownOwner, Owner } g_told = Told::Nothing;
uid_t g_toldOwner = 0;

Endpoint Mapped(const sockaddr_in& address) {
    Endpoint e{};
    e.address[10] = e.address[11] = 0xff;
    memcpy(e.address + 12, &address.sin_addr.s_addr, 4);
    e.port = ntohs(address.sin_port);
    return e;
}

bool Same(const Endpoint& a, const Endpoint& b) {
    return a.port == b.port && memcmp(a.address, b.address, sizeof a.address) == 0;
}

// "::" or "0.0.0.0" (mapped): a listener on every address.
bool Unspecified(const Endpoint& e) {
    static const unsigned char kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    static const unsigned char kAny[16] = {};
    return memcmp(e.address, kAny, 16) == 0 || memcmp(e.address, kMappedAny, 16) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0100007F:1F90" (IPv4) or 32 hex digits, ":" and the port (IPv6).
bool ParseEndpoint(const std::string& text, Endpoint& e) {
    const size_t colon = text.find(':');
    if (colon != 8 && colon != 32) return false;
    e = Endpoint{};
    unsigned char* words = e.address;
    if (colon == 8) {
        e.address[10] = e.address[11] = 0xff;
        words = e.address + 12;
    }
    for (size_t word = 0; word < colon / 8; ++word) {
        uint32_t value = 0;
        for (size_t i = 0; i < 8; ++i) {
            const int digit = HexDigit(text[word * 8 + i]);
            if (digit < 0) return false;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        memcpy(words + 4 * word, &value, 4);   // printed as a word in this machine's byte order
    }
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 4) return false;
    e.port = 0;
    for (char c : port) {
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        e.port = e.port << 4 | static_cast<unsigned>(digit);
    }
    return true;
}

struct Row {
    Endpoint local;
    Endpoint remote;
    unsigned state;
    unsigned long uid;
    unsigned long inode;
};

bool ParseRow(const std::string& line, Row& row) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, timeout;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> row.uid >> timeout >> row.inode))
        return false;
    if (slot.empty() || slot.back() != ':' || !ParseEndpoint(local, row.local) || !ParseEndpoint(remote, row.remote))
        return false;
    char* end = nullptr;
    row.state = static_cast<unsigned>(strtoul(state.c_str(), &end, 16));
    return end && *end == '\0';
}

bool ReadWholeFile(const char* path, std::string& text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool Allowed(uid_t uid) {
    const uid_t extra = g_extraUid;
    return uid == 0 || uid == geteuid() || (extra != kNoJavaServerUser && uid == extra);
}

std::string UserName(uid_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return "(unknown)";
}

// Tells the operators of a refused server unless they were told of the same owner last.
void TellRefused(bool ownerKnown, uid_t owner, const sockaddr_in& peer) {
    {
        std::lock_guard<std::mutex> lock(g_toldMutex);
        const Told now = ownerKnown ? Told::Owner : Told::UnknownOwner;
        if (g_told == now && (!ownerKnown || g_toldOwner == owner)) return;
        g_told = now;
        g_toldOwner = owner;
    }
    void (*report)(const char*) = g_report;
    if (!report) return;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    char line[512];
    if (ownerKnown)
        snprintf(line, sizeof line,
                 "Java task server at %s:%u is run by user %s (uid %lu), not by root, the daemon's user or "
                 "JAVA_SERVER_USER; no Java task is sent to it",
                 address, ntohs(peer.sin_port), UserName(owner).c_str(), static_cast<unsigned long>(owner));
    else
        snprintf(line, sizeof line, "The owner of the Java task server at %s:%u cannot be found; no Java task is sent to it",
                 address, ntohs(peer.sin_port));
    report(line);
}

void ForgetTold() {
    std::lock_guard<std::mutex> lock(g_toldMutex);
    g_told = Told::Nothing;
}

}  // namespace

void RequireJavaServerOwner(uid_t extraUid, void (*report)(const char* line)) {
    g_extraUid = extraUid;
    g_report = report;
    g_required = true;
}

std::vector<uid_t> PeerSocketOwners(const std::string& tables, const sockaddr_in& local, const sockaddr_in& peer) {
    const Endpoint ours = Mapped(local);
    const Endpoint theirs = Mapped(peer);
    std::vector<uid_t> listeners;
    std::istringstream in(tables);
    Row row;
    for (std::string line; std::getline(in, line);) {
        if (!ParseRow(line, row)) continue;
        if (row.state != kListenState && Same(row.local, theirs) && Same(row.remote, ours) && row.inode != 0)
            return {static_cast<uid_t>(row.uid)};
        if (row.state == kListenState && row.local.port == theirs.port &&
            (Same(row.local, theirs) || Unspecified(row.local)))
            listeners.push_back(static_cast<uid_t>(row.uid));
    }
    return listeners;
}

bool JavaServerOwnerAllowed(int socket) {
    if (!g_required) return true;
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    std::string tables;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.sin_family != AF_INET ||
        peer.sin_family != AF_INET) {
        TellRefused(false, 0, peer);
        return false;
    }
    // Either table may be missing (no IPv6); the other may still hold the server.
    bool read = ReadWholeFile("/proc/net/tcp", tables);
    read = ReadWholeFile("/proc/net/tcp6", tables) || read;
    const std::vector<uid_t> owners = read ? PeerSocketOwners(tables, local, peer) : std::vector<uid_t>();
    if (owners.empty()) {
        TellRefused(false, 0, peer);
        return false;
    }
    for (uid_t owner : owners) {
        if (!Allowed(owner)) {
            TellRefused(true, owner, peer);
            return false;
        }
    }
    ForgetTold();
    return true;
}
