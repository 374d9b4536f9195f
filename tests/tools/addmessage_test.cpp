// addmessage_test.cpp - the reference alert script, called the way korvend calls it.
//
// korvend runs "$PELIKON_HOME/addmessage.sh -i \"<id>\" -t <type> -l <level> \"<message>\"" through
// the shell, with the message's own double quotes escaped. A stand-in logger in PATH records its
// arguments, so each case shows the syslog priority and text; the texts must arrive as data,
// never as commands.
#include <gtest/gtest.h>

#include "tooltest.h"

using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Fixture shared by every test here: each test gets a fresh temporary directory, and LoggerCall
// reads what the logger script in its bin directory recorded for the alert the test raised.
class AddmessageTest : public ::testing::Test {
protected:
    // Declared first because members are initialized in declaration order, and bin, calls and
    // socket are all built from dir.
    TempDir dir;
    std::string bin = dir / "bin";
    std::string calls = dir / "logger-calls";
    std::string socket = dir / "log";   // stands for the syslog daemon's socket

    void SetUp() override {
        mkdir(bin.c_str(), 0755);
        // An empty file at the socket path; the "standard error without a syslog socket" case
        // points SYSLOG_SOCKET at a path that does not exist and expects the alert on standard
        // error rather than a logger call.
        WriteFile(socket, "");
        // One line per argument, then "--end"; exits with $LOGGER_EXIT.
        WriteFile(bin + "/logger",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + calls + "\"; done\n"
                  "printf '%s\\n' --end >> \"" + calls + "\"\nexit ${LOGGER_EXIT:-0}\n",
                  0755);
    }

    // The stand-in logger's first call, its arguments joined by "|"; empty when not called.
    std::string LoggerCall() const {
        // Walks the file line by line and stops at the first "--end", so only the first call
        // counts; e.g. "-t\npelikon\n--end\n-p\n--end\n" gives "-t|pelikon". An argument holding a
        // newline would come back as two.
        std::string logged = testutil::ReadFile(calls);
        std::string joined;
        for (size_t start = 0; start < logged.size();) {
            size_t end = logged.find('\n', start);
            std::string arg = logged.substr(start, end - start);
            start = end + 1;
            if (arg == "--end") break;
            joined += (joined.empty() ? "" : "|") + arg;
        }
        return joined;
    }

    // Runs the command line through /bin/sh -c, as korvend does, so each case's quoting is first
    // undone by that shell. PATH holds only bin, so logger resolves to the fixture's script or to
    // nothing; the case's own entries are appended after the defaults.
    tooltest::Result Call(const std::string& commandLine, const std::vector<std::string>& env) {
        std::vector<std::string> full = {"PATH=" + bin, "PELIKON_HOME=" + std::string(DIST_DIR),
                                         "SYSLOG_SOCKET=" + socket};
        full.insert(full.end(), env.begin(), env.end());
        return tooltest::Run({"/bin/sh", "-c", commandLine}, full, "", dir.path());
    }
};

TEST_F(AddmessageTest, WritesEachAlertToTheSystemLogAsData) {
    const std::string script = std::string(DIST_DIR) + "/addmessage.sh";
    struct Case {
        const char* name;
        std::string commandLine;
        std::vector<std::string> env;
        std::string loggerCall;   // arguments joined by "|"; empty: logger not called
        std::string stderrLine;   // empty: nothing on standard error
    };
    const std::string touched = dir / "touched";
    // In the first case, the C++ text \"Disk \\\"data\\\" full\" reaches sh as "Disk \"data\"
    // full", which sh unquotes into the single argument Disk "data" full. The logged priority is
    // facility.level: ERROR maps to err, WARNING to warning and READY to notice. The uppercase
    // LOCAL5 is not taken as a facility, so local0 is used.
    const Case kCases[] = {
        {"error, as korvend quotes it",
         script + " -i \"disk1\" -t ERROR -l VAR \"Disk \\\"data\\\" full\"", {},
         "-t|pelikon|-p|local0.err|--|alert ERROR [disk1] level VAR: Disk \"data\" full", ""},
        {"warning under the configured facility", script + " -i \"x\" -t WARNING -l TMP \"low\"",
         {"LOG_OPER_FACILITY=local5"}, "-t|pelikon|-p|local5.warning|--|alert WARNING [x] level TMP: low", ""},
        {"ready; an unknown facility is local0", script + " -i \"x\" -t READY -l NONE \"back\"",
         {"LOG_OPER_FACILITY=LOCAL5"}, "-t|pelikon|-p|local0.notice|--|alert READY [x] level NONE: back", ""},
        {"shell text in the message stays text",
         script + " -i \"id\" -t ERROR -l NONE '$(touch " + touched + ") `touch " + touched + "`; touch " + touched + "'",
         {}, "-t|pelikon|-p|local0.err|--|alert ERROR [id] level NONE: $(touch " + touched + ") `touch " + touched +
                 "`; touch " + touched, ""},
        {"a message beginning with a dash", script + " -i \"id\" -t ERROR -l NONE \"-n 5\"", {},
         "-t|pelikon|-p|local0.err|--|alert ERROR [id] level NONE: -n 5", ""},
        {"standard error when asked", script + " -i \"id\" -t ERROR -l VAR \"m\"", {"PELIKON_OUTPUT=stderr"}, "",
         "addmessage.sh: alert ERROR [id] level VAR: m"},
        {"standard error without a syslog socket", script + " -i \"id\" -t ERROR -l VAR \"m\"",
         {"SYSLOG_SOCKET=" + dir / "none"}, "", "addmessage.sh: alert ERROR [id] level VAR: m"},
        {"standard error when logger fails", script + " -i \"id\" -t ERROR -l VAR \"m\"", {"LOGGER_EXIT=1"},
         "-t|pelikon|-p|local0.err|--|alert ERROR [id] level VAR: m", "addmessage.sh: alert ERROR [id] level VAR: m"},
    };
    // Each case expects exit status 0, even when logger itself exits 1.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's record; otherwise LoggerCall would return that case's first
        // call.
        unlink(calls.c_str());
        tooltest::Result r = Call(c.commandLine, c.env);
        EXPECT_EQ(0, r.code) << r.err;
        std::string joined = LoggerCall();
        EXPECT_EQ(c.loggerCall, joined);
        EXPECT_EQ(c.stderrLine.empty() ? "" : c.stderrLine + "\n", r.err);
        // The shell-text case wraps its $( ), backticks and ; in single quotes, so the outer shell
        // leaves them alone; a touched file would mean the script itself ran them.
        EXPECT_FALSE(testutil::Exists(touched));
    }
}

// alertfailed.sh, korvend's failure hook as korvend runs it (no shell): one ERROR alert naming the
// task, its queue and the last attempt's detail, the texts as data.
TEST_F(AddmessageTest, FailureHookScriptRaisesOneErrorAlert) {
    const std::string script = std::string(DIST_DIR) + "/alertfailed.sh";
    const std::string touched = dir / "touched";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string loggerCall;
    } kCases[] = {
        {"a shell task", {"MAIN", "0005.20240101120000_0.job.sh", "exit=125"},
         "-t|pelikon|-p|local0.err|--|alert ERROR [korvend] level NONE: task 0005.20240101120000_0.job.sh of queue "
         "MAIN failed for good (exit=125)"},
        {"shell text and blanks stay text", {"-x", "0005.20240101120000_0.a b;$(touch " + touched + ").sh", "cancelled"},
         "-t|pelikon|-p|local0.err|--|alert ERROR [korvend] level NONE: task 0005.20240101120000_0.a b;$(touch " +
             touched + ").sh of queue -x failed for good (cancelled)"},
        {"no detail", {"MAIN", "x.sh", ""},
         "-t|pelikon|-p|local0.err|--|alert ERROR [korvend] level NONE: task x.sh of queue MAIN failed for good"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(calls.c_str());
        // The script is run directly with an argv and no shell, so "-x" as a queue name and a task
        // name with blanks each arrive as one argument.
        std::vector<std::string> argv = {script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tooltest::Result r = tooltest::Run(argv, {"PATH=" + bin, "PELIKON_HOME=" + std::string(DIST_DIR),
                                                  "SYSLOG_SOCKET=" + socket}, "", dir.path());
        EXPECT_EQ(0, r.code) << r.err;
        std::string joined = LoggerCall();
        EXPECT_EQ(c.loggerCall, joined);
        EXPECT_FALSE(testutil::Exists(touched));
    }
    // Only two arguments and no PELIKON_HOME; the script must refuse with exit 2 and print its
    // usage line.
    tooltest::Result bad = tooltest::Run({script, "MAIN", "x.sh"}, {"PATH=" + bin}, "", dir.path());
    EXPECT_EQ(2, bad.code);
    EXPECT_NE(std::string::npos, bad.err.find("usage: alertfailed.sh")) << bad.err;
}

TEST_F(AddmessageTest, WithoutLoggerTheAlertGoesToStandardError) {
    // PATH holds only bin, so removing the script leaves no logger to find at all.
    unlink((bin + "/logger").c_str());
    tooltest::Result r = Call(std::string(DIST_DIR) + "/addmessage.sh -i \"id\" -t WARNING -l TMP \"m\"", {});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("addmessage.sh: alert WARNING [id] level TMP: m\n", r.err);
}

TEST_F(AddmessageTest, BadArgumentsAreRefused) {
    const std::string script = std::string(DIST_DIR) + "/addmessage.sh";
    const struct {
        const char* name;
        std::string commandLine;
    } kCases[] = {
        {"unknown type", script + " -i x -t FATAL -l VAR m"},
        {"unknown level", script + " -i x -t ERROR -l HIGH m"},
        {"no message", script + " -i x -t ERROR -l VAR"},
        {"two messages", script + " -i x -t ERROR -l VAR m n"},
        {"unknown option", script + " -x -i x -t ERROR -l VAR m"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(calls.c_str());
        // Each case expects exit 2 and the usage text.
        tooltest::Result r = Call(c.commandLine, {});
        EXPECT_EQ(2, r.code);
        EXPECT_NE(std::string::npos, r.err.find("usage: addmessage.sh")) << r.err;
        // The calls file was removed just before the run, so its absence proves that logger was
        // never invoked for a refused command line.
        EXPECT_FALSE(testutil::Exists(calls));
    }
}

}  // namespace
