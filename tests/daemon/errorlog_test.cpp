// The operator log: identity, option, priority and the facility chosen by LOG_OPER_FACILITY.
// The test executable links the syslog recorder, which stands in for the C library's calls.
#include <gtest/gtest.h>

#include <syslog.h>

#include "operlog.h"
#include "task.h"
#include "testutil.h"

namespace {

TEST(ErrorLog, FacilityFromEnvironment) {
    testutil::TempDir dir;
    std::string spy = dir / "syslog";
    setenv("SYSLOG_SPY_FILE", spy.c_str(), 1);
    const struct {
        const char* value;   // null: unset
        int facility;
    } kCases[] = {
        {nullptr, LOG_LOCAL0},   {"local0", LOG_LOCAL0}, {"local5", LOG_LOCAL5},  {"local7", LOG_LOCAL7},
        {"LOCAL5", LOG_LOCAL0},  {"local8", LOG_LOCAL0}, {"local5 ", LOG_LOCAL0}, {"", LOG_LOCAL0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        unlink(spy.c_str());
        if (c.value)
            setenv("LOG_OPER_FACILITY", c.value, 1);
        else
            unsetenv("LOG_OPER_FACILITY");
        errorLog("Java command contains new lines: [%s]", "/q/.scheduled/x.class");
        EXPECT_EQ(testutil::ReadFile(spy), "open korvend|" + std::to_string(LOG_PID) + "|" +
                                               std::to_string(c.facility) + "\nlog " + std::to_string(LOG_ERR) +
                                               "|Java command contains new lines: [/q/.scheduled/x.class]\nclose\n");
    }
    unsetenv("LOG_OPER_FACILITY");
    unsetenv("SYSLOG_SPY_FILE");
}

// Names in an operator-log line are outside input. Before, a name holding a line feed and ESC
// reached syslog as it stood: a refused file's name could forge a line "korvend[1]: ..." and
// steer the terminal of whoever reads the log. Now the line is escaped by the one rule of the
// tools (C0, DEL, C1 raw and as UTF-8, broken UTF-8), and valid UTF-8 is kept.
TEST(ErrorLog, NamesAreEscaped) {
    testutil::TempDir dir;
    std::string spy = dir / "syslog";
    setenv("SYSLOG_SPY_FILE", spy.c_str(), 1);
    const struct {
        const char* label;
        std::string name;
        std::string logged;
    } kCases[] = {
        {"line feed and ESC", "x\nkorvend[1]: \x1b[31mforged", "x\\x0akorvend[1]: \\x1b[31mforged"},
        {"C0 and DEL", "a\x01\x7f", "a\\x01\\x7f"},
        {"raw C1", "a\x9b" "1m", "a\\x9b1m"},
        {"UTF-8 C1", "a\xc2\x9b" "1m", "a\\xc2\\x9b1m"},
        {"broken UTF-8", "a\xff", "a\\xff"},
        {"valid UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        unlink(spy.c_str());
        errorLog("Task file %s stays", c.name.c_str());
        const std::string text = testutil::ReadFile(spy);
        EXPECT_NE(text.find("|Task file " + c.logged + " stays\nclose\n"), std::string::npos) << text;
    }
    unsetenv("SYSLOG_SPY_FILE");
}

}  // namespace
