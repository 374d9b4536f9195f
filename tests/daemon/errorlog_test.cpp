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

}  // namespace
