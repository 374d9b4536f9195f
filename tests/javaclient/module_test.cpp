// module_test.cpp - the delivered object module javaclient.o, linked into a program of its own
// that defines g_isProfile, pings the stand-in server.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "standin_server.h"
#include "testutil.h"

TEST(JavaClientModule, LinksIntoAProgramThatDefinesTheFlag) {
    struct Case {
        const char* name;
        const char* reply;
        bool debug;
        int exitCode;
    };
    const Case cases[] = {
        {"answered", "OK\n", false, 0},
        {"answered, debug traces", "OK\n", true, 0},
        {"refused", "NO\n", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        StandInServer server;
        server.Script(ServerAction::Reply(c.reply));
        std::vector<std::string> env = testutil::EnvWith({});
        // The program sets its debug flag only when this variable is present, so adding it is what
        // makes a debug case.
        if (c.debug) env.push_back("MODULE_USER_DEBUG=1");
        testutil::Process user;
        user.Start({MODULE_USER, std::to_string(server.Port())}, env, dir / "out", dir / "err");
        int status = user.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        EXPECT_EQ(server.Lines(), std::vector<std::string>{"ping"});
        std::string out = testutil::ReadFile(dir / "out");
        EXPECT_EQ(out.find("::SendPing()\n") != std::string::npos, c.debug) << out;
    }
}
