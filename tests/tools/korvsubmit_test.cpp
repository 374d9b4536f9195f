// korvsubmit_test.cpp - korvsubmit against the recording stand-in for parvex.so.
//
// The stand-in writes one line per call ("createFile|<7 texts>|<number>", nulls as "(null)"), so
// each case shows exactly what reached parvex through the loader functions, and that bad input
// never reached it at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tooltest.h"

using testutil::TempDir;

namespace {

class KorvsubmitTest : public ::testing::Test {
protected:
    TempDir home;
    std::string record = home / "record";

    void SetUp() override {
        mkdir((home / "lib").c_str(), 0755);
        std::filesystem::copy_file(STANDIN_PARVEX, home / "lib" / "parvex.so");
        testutil::WriteFile(home / "priorities.cfg",
                            "# the names of these cases\nNORMAL=100\nHIGH = 50\nLOW=500\nLATER=100\n  SOONER=\"-20\"\n");
        mkdir((home / "conf").c_str(), 0755);
        testutil::WriteFile(home / "conf" / "priorities.cfg", "SITE=7\n");
    }

    // This process's environment with the producer variables set, then `extra` applied; an entry
    // without "=" removes that variable.
    std::vector<std::string> Env(const std::vector<std::string>& extra) {
        std::vector<std::string> set = {"KORVEND_HOME=" + home.path(), "VAR=" + home.path(), "TMP=" + home.path(),
                                        "SHARED_KORVEND_TASKID=1", "SEMAPHORE_KORVEND_TASKID=2",
                                        "STANDIN_RECORD=" + record};
        set.insert(set.end(), extra.begin(), extra.end());
        return testutil::EnvWith(set);
    }

    // Runs korvsubmit with the arguments in the producer environment changed by `env`.
    tooltest::Result Submit(std::vector<std::string> args, const std::vector<std::string>& env) {
        args.insert(args.begin(), KORVSUBMIT_BIN);
        return tooltest::Run(args, Env(env));
    }

    std::vector<std::string> Recorded() {
        std::vector<std::string> lines;
        std::istringstream in(testutil::ReadFile(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* out;
    std::vector<std::string> calls;
    const char* message;   // part of standard error, or null for none expected
};

TEST_F(KorvsubmitTest, PassesTheArgumentsAndReportsTheResult) {
    const Case kCases[] = {
        {"every option", {"-p", "NORMAL", "-c", "echo hi", "-t", "sh", "-a", "LATER", "-j", "J7", "-s", "3_a",
                          "-i", "nightly sales report", "-n", "12"}, {}, 0, "J7\n",
         {"createFile|NORMAL|echo hi|sh|LATER|J7|3_a|# nightly sales report|12"}, nullptr},
        {"long options", {"--priority=HIGH", "--command", "x", "--type", "so", "--adjust", "SOONER", "--job", "J8",
                          "--step", "2", "--number", "-5"}, {}, 0, "J8\n",
         {"createFile|HIGH|x|so|SOONER|J8|2|(null)|-5"}, nullptr},
        {"a class task", {"-p", "LOW", "-t", "class", "-j", "J9", "run job 7"}, {}, 0, "J9\n",
         {"createFile|LOW|run job 7|class|(null)|J9|(null)|(null)|0"}, nullptr},
        {"every line of the job information is a comment", {"-p", "LOW", "-j", "J1", "-i", "a\nrm -rf x", "x"}, {},
         0, "J1\n", {"createFile|LOW|x|(null)|(null)|J1|(null)|# a", "# rm -rf x|0"}, nullptr},
        {"empty job information", {"-p", "LOW", "-j", "J1", "-i", "", "x"}, {}, 0, "J1\n",
         {"createFile|LOW|x|(null)|(null)|J1|(null)|# |0"}, nullptr},
        {"a name of the site's map in $CONF", {"-p", "SITE", "-j", "J1", "x"}, {"CONF=" + home.path() + "/conf"}, 0,
         "J1\n", {"createFile|SITE|x|(null)|(null)|J1|(null)|(null)|0"}, nullptr},
        {"command as the argument; a job identifier is drawn", {"-p", "LOW", "echo a b"}, {"STANDIN_JOBID=J99"}, 0,
         "J99\n", {"generateJobID", "createFile|LOW|echo a b|(null)|(null)|J99|(null)|(null)|0"}, nullptr},
        {"no job identifier to be had", {"-p", "LOW", "x"}, {"STANDIN_JOBID=(null)"}, 0, "EMPTYJOB\n",
         {"generateJobID", "createFile|LOW|x|(null)|(null)|EMPTYJOB|(null)|(null)|0"}, "no job identifier"},
        {"quiet", {"-q", "-p", "LOW", "-j", "J1", "x"}, {}, 0, "", {"createFile|LOW|x|(null)|(null)|J1|(null)|(null)|0"},
         nullptr},
        {"a command beginning with a dash", {"-p", "LOW", "-j", "J1", "--", "-rf"}, {}, 0, "J1\n",
         {"createFile|LOW|-rf|(null)|(null)|J1|(null)|(null)|0"}, nullptr},
        {"texts reach parvex unchanged", {"-p", "LOW", "-j", "J1", "-c", "echo \"$HOME\" `id`; exit 3"}, {}, 0, "J1\n",
         {"createFile|LOW|echo \"$HOME\" `id`; exit 3|(null)|(null)|J1|(null)|(null)|0"}, nullptr},
        {"rejected by parvex", {"-p", "LOW", "-j", "J1", "x"}, {"STANDIN_CREATE_RESULT=1"}, 1, "",
         {"createFile|LOW|x|(null)|(null)|J1|(null)|(null)|0"}, "not submitted (1)"},
        {"no task identifier", {"-p", "LOW", "-j", "J1", "x"}, {"STANDIN_CREATE_RESULT=-1"}, 3, "",
         {"createFile|LOW|x|(null)|(null)|J1|(null)|(null)|0"}, "not submitted (-1)"},
        {"another result", {"-p", "LOW", "-j", "J1", "x"}, {"STANDIN_CREATE_RESULT=7"}, 4, "",
         {"createFile|LOW|x|(null)|(null)|J1|(null)|(null)|0"}, "not submitted (7)"},
        {"parvex throws", {"-p", "LOW", "-j", "J1", "x"}, {"STANDIN_CREATE_RESULT=throw"}, 4, "",
         {"createFile|LOW|x|(null)|(null)|J1|(null)|(null)|0"}, "parvex failed: stand-in createFile fails"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(record.c_str());
        tooltest::Result r = Submit(c.args, c.env);
        EXPECT_EQ(c.code, r.code) << r.err;
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.calls, Recorded());
        if (c.message) EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        else EXPECT_EQ("", r.err);
    }
}

TEST_F(KorvsubmitTest, BadInputNeverReachesParvex) {
    const Case kCases[] = {
        {"no priority", {"echo"}, {}, 2, "", {}, "a priority name is required"},
        {"empty priority", {"-p", "", "echo"}, {}, 2, "", {}, "a priority name is required"},
        {"no command", {"-p", "LOW"}, {}, 2, "", {}, "a command is required"},
        {"empty command", {"-p", "LOW", "-c", ""}, {}, 2, "", {}, "a command is required"},
        {"command twice", {"-p", "LOW", "-c", "a", "b"}, {}, 2, "", {}, "give the command once"},
        {"command in pieces", {"-p", "LOW", "echo", "hi"}, {}, 2, "", {}, "the command is one argument"},
        {"number not a number", {"-p", "LOW", "-n", "1x", "a"}, {}, 2, "", {}, "-n needs an integer"},
        {"number out of range", {"-p", "LOW", "-n", "99999999999", "a"}, {}, 2, "", {}, "-n needs an integer"},
        {"unknown option", {"-p", "LOW", "-z", "a"}, {}, 2, "", {}, "bad option -z"},
        {"option without its value", {"-p"}, {}, 2, "", {}, "-p needs an argument"},
        {"unknown priority name", {"-p", "NORMALL", "a"}, {}, 2, "", {},
         "unknown priority name 'NORMALL'; the names of "},
        {"the known names are listed", {"-p", "normal", "a"}, {}, 2, "", {}, "HIGH, LATER, LOW, NORMAL, SOONER"},
        {"unknown adjustment", {"-p", "LOW", "-a", "LATR", "a"}, {}, 2, "", {}, "unknown adjustment name 'LATR'"},
        {"empty adjustment", {"-p", "LOW", "-a", "", "a"}, {}, 2, "", {}, "unknown adjustment name ''"},
        {"unknown task type", {"-p", "LOW", "-t", "py", "a"}, {}, 2, "", {}, "unknown task type 'py'"},
        {"task type in capitals", {"-p", "LOW", "-t", "SH", "a"}, {}, 2, "", {}, "unknown task type 'SH'"},
        {"job information for a class task", {"-p", "LOW", "-t", "class", "-i", "x", "a"}, {}, 2, "", {},
         "-i cannot be used with a class task"},
        {"job information for a plug-in task", {"-p", "LOW", "-t", "so", "-i", "x", "a"}, {}, 2, "", {},
         "-i cannot be used with a so task"},
        {"KORVEND_HOME unset", {"-p", "LOW", "a"}, {"KORVEND_HOME"}, 1, "", {}, "KORVEND_HOME is not set"},
        {"no parvex in the home", {"-p", "LOW", "a"}, {"KORVEND_HOME=/nonexistent"}, 1, "", {},
         "cannot read /nonexistent/lib/parvex.so"},
        {"VAR unset", {"-p", "LOW", "a"}, {"VAR"}, 1, "", {}, "VAR is not set"},
        {"TMP unset", {"-p", "LOW", "a"}, {"TMP"}, 1, "", {}, "TMP is not set"},
        {"task counter key unset", {"-p", "LOW", "a"}, {"SHARED_KORVEND_TASKID"}, 1, "", {},
         "SHARED_KORVEND_TASKID is not set"},
        {"semaphore key unset", {"-p", "LOW", "a"}, {"SEMAPHORE_KORVEND_TASKID"}, 1, "", {},
         "SEMAPHORE_KORVEND_TASKID is not set"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(record.c_str());
        tooltest::Result r = Submit(c.args, c.env);
        EXPECT_EQ(c.code, r.code) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        EXPECT_FALSE(testutil::Exists(record)) << testutil::ReadFile(record);
    }
}

TEST_F(KorvsubmitTest, WithoutAPriorityMapEveryNameIsRefused) {
    unlink((home / "priorities.cfg").c_str());
    tooltest::Result r = Submit({"-p", "LOW", "-j", "J1", "a"}, {});
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find("no priority map could be read")) << r.err;
    EXPECT_FALSE(testutil::Exists(record));
}

}  // namespace
