// peercheck_test.cpp - the owner check of the Java task server: the peer socket's owner read
// from kernel TCP tables, and JavaCall refusing a server that another user runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "javacall.h"
#include "peercheck.h"
#include "standin_server.h"
#include "testuser.h"
#include "testutil.h"

namespace {

// Builds an IPv4 address from text, with the port in network byte order as a real socket address
// holds it.
sockaddr_in Address(const char* ip, unsigned port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// One row as /proc/net/tcp writes it: the address as the word that holds it in memory.
std::string V4Row(const char* local, unsigned localPort, const char* remote, unsigned remotePort, unsigned state,
                  unsigned uid, unsigned long inode) {
    char row[256];
    snprintf(row, sizeof row,
             "   0: %08X:%04X %08X:%04X %02X 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
             "0000000000000000 20 4 30 10 -1\n",
             Address(local, 0).sin_addr.s_addr, localPort, Address(remote, 0).sin_addr.s_addr, remotePort, state, uid,
             inode);
    return row;
}

// One row as /proc/net/tcp6 writes it: four words of the address as they lie in memory.
std::string V6Row(const char* local, unsigned localPort, const char* remote, unsigned remotePort, unsigned state,
                  unsigned uid, unsigned long inode) {
    // Each of the four 32-bit words is printed as it lies in memory, the same per-word rule V4Row
    // uses for its single word.
    auto words = [](const char* text) {
        in6_addr a{};
        inet_pton(AF_INET6, text, &a);
        uint32_t w[4];
        memcpy(w, &a, sizeof w);
        char out[40];
        snprintf(out, sizeof out, "%08X%08X%08X%08X", w[0], w[1], w[2], w[3]);
        return std::string(out);
    };
    char row[320];
    snprintf(row, sizeof row,
             "   0: %s:%04X %s:%04X %02X 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
             "0000000000000000 20 4 30 10 -1\n",
             words(local).c_str(), localPort, words(remote).c_str(), remotePort, state, uid, inode);
    return row;
}

// The column header the parser must skip; one case repeats it before tcp6 rows, as if both tables
// were read one after the other.
const char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// Kernel TCP state numbers as they appear in the st column.
constexpr unsigned kEstablished = 0x01, kListen = 0x0A;

// One table text and the owner uids expected back: several when more than one socket matches, none
// when nothing matches.
struct OwnerCase {
    const char* label;
    std::string tables;
    std::vector<uid_t> owners;
};

// The client is 127.0.0.1:40000, the server 127.0.0.1:5555.
TEST(PeerSocketOwners, FindsTheSocketAtTheOtherEnd) {
    // The listener is owned by uid 1001 with inode 100; the client's own row has uid 0 and must
    // never count as the peer, as the "client's own socket only" case shows.
    const std::string listener = V4Row("127.0.0.1", 5555, "0.0.0.0", 0, kListen, 1001, 100);
    const std::string ours = V4Row("127.0.0.1", 40000, "127.0.0.1", 5555, kEstablished, 0, 200);
    const OwnerCase cases[] = {
        {"accepted socket", kHeader + listener + ours + V4Row("127.0.0.1", 5555, "127.0.0.1", 40000, kEstablished, 1001, 300),
         {1001}},
        {"accepted socket decides over the listener",
         kHeader + V4Row("127.0.0.1", 5555, "0.0.0.0", 0, kListen, 0, 100) + ours +
             V4Row("127.0.0.1", 5555, "127.0.0.1", 40000, kEstablished, 1002, 300),
         {1002}},
        {"not accepted yet (inode 0, root shown): the listener decides",
         kHeader + listener + ours + V4Row("127.0.0.1", 5555, "127.0.0.1", 40000, kEstablished, 0, 0), {1001}},
        {"listener on every address", kHeader + V4Row("0.0.0.0", 5555, "0.0.0.0", 0, kListen, 1003, 100) + ours,
         {1003}},
        {"listener for both families in tcp6",
         kHeader + ours + kHeader + V6Row("::", 5555, "::", 0, kListen, 1004, 100) +
             V6Row("::ffff:127.0.0.1", 5555, "::ffff:127.0.0.1", 40000, kEstablished, 1004, 300),
         {1004}},
        {"listeners sharing the port", kHeader + listener + listener, {1001, 1001}},
        {"listener on another address", kHeader + V4Row("127.0.0.2", 5555, "0.0.0.0", 0, kListen, 1005, 100) + ours,
         {}},
        {"listener on another port", kHeader + V4Row("127.0.0.1", 5556, "0.0.0.0", 0, kListen, 1006, 100) + ours, {}},
        {"IPv6 loopback listener", kHeader + V6Row("::1", 5555, "::", 0, kListen, 1007, 100) + ours, {}},
        {"another client's connection",
         kHeader + listener + V4Row("127.0.0.1", 5555, "127.0.0.1", 40001, kEstablished, 0, 300), {1001}},
        {"the client's own socket only", kHeader + ours, {}},
        {"nothing", kHeader, {}},
        {"not a table", "garbage\n1: x:y z:w 0A\n", {}},
    };
    // The cases show the rules: an accepted socket with a real inode decides over the listener, an
    // inode-0 row is passed over, and a wildcard or dual-family "::" listener matches while "::1",
    // another address or another port does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PeerSocketOwners(c.tables, Address("127.0.0.1", 40000), Address("127.0.0.1", 5555)), c.owners)
            << c.tables;
    }
}

// The stand-in server as a program run by `user`, and its port.
class ServerOf {
public:
    ServerOf(const testutil::TestUser& user, const testutil::TempDir& dir) : m_out(dir / "server.out") {
        m_process.Start(user.Run({STANDIN_SERVER_BIN}), testutil::EnvWith({}), m_out, dir / "server.err");
        testutil::WaitFor([&] { return testutil::ReadFile(m_out).find('\n') != std::string::npos; });
        m_port = atoi(testutil::ReadFile(m_out).c_str() + 5);
    }
    int Port() const { return m_port; }
    std::string Out() const { return testutil::ReadFile(m_out); }

private:
    std::string m_out;
    testutil::Process m_process;
    int m_port = 0;
};

// Collects each report RequireJavaServerOwner's callback passes, so the test can count how often a
// refusal is told.
std::vector<std::string> g_reports;
void Record(const char* line) { g_reports.push_back(line); }

// Connects as the daemon does: 0, or 3 when the server was refused (or nobody listens).
int ConnectTo(int port) {
    JavaCall call(nullptr, port);
    return call.Connect();
}

TEST(JavaServerOwner, ServerOfAnotherUserIsRefusedAndToldOncePerOwner) {
    testutil::TempDir dir;
    // Mode 0755 lets the other user's process reach this directory.
    chmod(dir.path().c_str(), 0755);
    testutil::TestUser user;
    ServerOf foreign(user, dir);
    ASSERT_GT(foreign.Port(), 0) << foreign.Out();
    StandInServer own;   // run by this process's user, root

    EXPECT_EQ(ConnectTo(foreign.Port()), 0) << "without the request nothing is checked";
    // With no extra user configured, only root or the daemon's own user may run the server, as the
    // expected report says.
    RequireJavaServerOwner(kNoJavaServerUser, Record);
    EXPECT_EQ(ConnectTo(own.Port()), 0);
    // A second refusal of the same owner in a row is not reported again, as the check of g_reports
    // below shows.
    EXPECT_EQ(ConnectTo(foreign.Port()), 3);
    EXPECT_EQ(ConnectTo(foreign.Port()), 3);
    const std::string told = "Java task server at 127.0.0.1:" + std::to_string(foreign.Port()) + " is run by user " +
                             user.name() + " (uid " + std::to_string(user.uid()) +
                             "), not by root, the daemon's user or JAVA_SERVER_USER; no Java task is sent to it";
    EXPECT_EQ(g_reports, std::vector<std::string>{told}) << "told once";

    // A server of an allowed user in between: the next refusal is told again.
    EXPECT_EQ(ConnectTo(own.Port()), 0);
    EXPECT_EQ(ConnectTo(foreign.Port()), 3);
    EXPECT_EQ(g_reports, (std::vector<std::string>{told, told}));

    EXPECT_EQ(foreign.Out().find("request"), std::string::npos) << "nothing was sent";

    // The user the configuration names is allowed.
    RequireJavaServerOwner(user.uid(), Record);
    JavaCall call(nullptr, foreign.Port());
    char reply[64];
    EXPECT_EQ(call.SendCommand("0 job\n", reply, sizeof reply), 0);
    EXPECT_STREQ(reply, "OK 0\n");
    EXPECT_EQ(g_reports.size(), 2u);
    // Restores the unchecked state with no reporter, since the setting outlives this test.
    RequireJavaServerOwner(kNoJavaServerUser, nullptr);
}

}  // namespace
