// korvctl_check_test.cpp - korvctl check: good and bad configuration files, one row each, with
// exactly the lines check prints; and the sample configuration as it is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "configcheck.h"
#include "tooltest.h"

using testutil::TempDir;
using testutil::WriteFile;
using tooltest::Result;

namespace {

// The fixture gives each test a KORVEND_HOME holding an executable runshellcmd.sh, an existing
// directory and an empty plain file. The check cases use the directory and the file as good and
// bad targets.
class KorvctlCheckTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string home = dir / "home";   // KORVEND_HOME, with the shell wrapper

    void SetUp() override {
        mkdir(home.c_str(), 0755);
        WriteFile(home + "/runshellcmd.sh", "#!/bin/sh\n", 0755);
        mkdir((dir / "existing").c_str(), 0755);
        WriteFile(dir / "plain-file", "");
    }

    // Every "@DIR@" of `text` as the temporary directory.
    std::string Placed(std::string text) const {
        // Replaces the first remaining "@DIR@" (5 characters) each time round until none is left.
        for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir.path());
        return text;
    }

    // "KORVEND_CONFIG" has no '='. A bare name, as the "no KORVEND_HOME" case shows for
    // KORVEND_HOME, leaves that variable unset, so only "-c korvend.rc" names the file, relative
    // to the temporary directory. The caller's entries are added after the defaults.
    Result Check(const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {"TZ=UTC", "HOME=" + dir.path(), "KORVEND_HOME=" + home, "KORVEND_CONFIG"};
        all.insert(all.end(), env.begin(), env.end());
        return tooltest::Run({KORVCTL_BIN, "check", "-c", "korvend.rc"}, testutil::EnvWith(all), "", dir.path());
    }
};

// An empty lines field means the file has no problem: check must then print kClean and exit 0.
struct CheckCase {
    const char* name;
    const char* config;     // "@DIR@" stands for the temporary directory, also in `lines`
    const char* lines;      // what check prints, whole
};

// The smallest good file: one queue, which is enough for check to say nothing.
const char kGood[] = "QUEUE_MAIN=\"q 2 1\"\n";
// What check prints for a file without a problem: one line.
const char kClean[] = "korvend.rc: clean: korvend reads every setting as written\n";

// The first row mixes comments, blank lines, a repeated key and a line that is no setting, and
// check must print only kClean. The CRLF row is also clean. Each other row names the line and the
// value check objects to; a blank before '=' in a queue line is only a note, because the queue is
// still read, under the name "MAIN ".
const CheckCase kCases[] = {
    {"clean: comments, blank lines, every kind of value",
     "# a comment\n\n   \n#QUEUE_X = \"not read\"\n\t# indented comment\n"
     "QUEUE_MAIN=\"q 2 1\"\nQUEUE_ABS=\"@DIR@/existing 1 1\"\nJOURNAL_DIR=\"journal\"\nJOURNAL_MAX_KB=\"64\"\n"
     "JAVA_SERVER_PORT=\"5555\"\nJAVA_SERVER_PORT=\"0\"\nDEFAULT_MAX_RETRY_NUM=\"-1\"\nMAX_TASK_FILE_SIZE=\"1048576\"\n"
     "JAVA_REPLY_TIMEOUT=\"600\"\nJAVA_SERVER_USER=\"caldrex\"\nOPERATOR_GROUP=\"korvops\"\nKILL_GRACE_SEC=\"10\"\nTASK_TIME_LIMIT=\"0\"\n"
     "TASK_TIME_LIMIT_MAIN=\"3600\"\nTASK_TIME_LIMIT_RETRY=\"1\"\nKEEP_TASK_CHILDREN=\"1\"\nEND_TASK_CHILDREN=\"1\"\nTASK_CGROUPS=\"1\"\n"
     "ON_FAILURE=\"/bin/true\"\n"
     "SCAN_ON_CHANGE=\"0\"\nSCAN_ON_CHANGE=\"1\"\ntext that is no setting\n",
     ""},
    {"a typo of a key", "QUEUE_MAIN=\"q 2 1\"\nJOURNAL_DIRR=\"journal\"\n",
     "korvend.rc:2: unknown key JOURNAL_DIRR (JOURNAL_DIR?); korvend ignores this line\n"},
    {"a key in small letters", "queue_main=\"q 2 1\"\nQUEUE_MAIN=\"q 2 1\"\n",
     "korvend.rc:1: unknown key queue_main (QUEUE_<name>?); korvend ignores this line\n"},
    {"a key nothing resembles", "QUEUE_MAIN=\"q 2 1\"\nCOLOUR=\"blue\"\n",
     "korvend.rc:2: unknown key COLOUR; korvend ignores this line\n"},
    {"blanks around '='", "QUEUE_MAIN=\"q 2 1\"\nQUEUE_C = \"c 1 1\"\nJOURNAL_DIR =\"j\"\nJOURNAL_MAX_KB= \"1\"\n",
     "korvend.rc:2: blanks around '=' in QUEUE_C; korvend ignores this line (write QUEUE_C=\"...\")\n"
     "korvend.rc:3: blanks around '=' in JOURNAL_DIR; korvend ignores this line (write JOURNAL_DIR=\"...\")\n"
     "korvend.rc:4: blanks around '=' in JOURNAL_MAX_KB; korvend ignores this line (write JOURNAL_MAX_KB=\"...\")\n"},
    {"a blank before '=' of a queue, which is read", "QUEUE_MAIN =\"q 2 1\"\n",
     "korvend.rc:1: blank before '=': the queue's name is \"MAIN \"\n"},
    {"blanks before a key", "QUEUE_MAIN=\"q 2 1\"\n  JOURNAL_DIR=\"j\"\n",
     "korvend.rc:2: blanks before JOURNAL_DIR: korvend reads a setting only from the first character and ignores "
     "this line\n"},
    {"a value without quotes", "QUEUE_MAIN=\"q 2 1\"\nJOURNAL_MAX_KB=64\n",
     "korvend.rc:2: the value of JOURNAL_MAX_KB is not in double quotes; korvend ignores this line "
     "(write JOURNAL_MAX_KB=\"...\")\n"},
    {"slots that are a word", "QUEUE_MAIN=\"q 2 1\"\nQUEUE_B=\"b two 2\"\n",
     "korvend.rc:2: run slots \"two\" is not a whole number; korvend builds no queue from this line\n"},
    {"a cap with a fraction", "QUEUE_MAIN=\"q 2 1.5\"\n",
     "korvend.rc:1: cap \"1.5\" is not a whole number; korvend reads 1\n"},
    {"0 slots and a cap of 0", "QUEUE_MAIN=\"q 0 0\"\n",
     "korvend.rc:1: run slots 0: no task of this queue ever runs\n"
     "korvend.rc:1: cap 0: no task of priority 20 or more ever starts in this queue\n"},
    {"numbers missing", "QUEUE_MAIN=\"q 2 1\"\nQUEUE_B=\"b\"\n",
     "korvend.rc:2: a queue needs a directory, run slots and a cap (QUEUE_<name>=\"<directory> <slots> <cap>\"); "
     "korvend builds no queue from this line\n"},
    {"a word after the cap", "QUEUE_MAIN=\"q 2 1 fast\"\n", "korvend.rc:1: text after the cap is ignored: \"fast\"\n"},
    {"no closing quote", "QUEUE_MAIN=\"q 2 1\n", "korvend.rc:1: no closing double quote after the value of QUEUE_MAIN\n"},
    {"text after the closing quote", "QUEUE_MAIN=\"q 2 1\" # main\n",
     "korvend.rc:1: text after the closing quote is ignored: \" # main\"\n"},
    {"a directory with '~'", "QUEUE_MAIN=\"~/q 2 1\"\n",
     "korvend.rc:1: queue directory ~/q: korvend expands neither '~' nor '$'; it is taken as @DIR@/~/q\n"},
    {"a directory whose parent is missing", "QUEUE_MAIN=\"missing/q 2 1\"\n",
     "korvend.rc:1: queue directory @DIR@/missing/q cannot be created: @DIR@/missing does not exist (korvend "
     "creates the last component only)\n"},
    {"a directory that is a file", "QUEUE_MAIN=\"plain-file 2 1\"\n",
     "korvend.rc:1: queue directory @DIR@/plain-file is not a directory\n"},
    {"a journal directory that cannot be created", "QUEUE_MAIN=\"q 2 1\"\nJOURNAL_DIR=\"plain-file/j\"\n",
     "korvend.rc:2: journal directory @DIR@/plain-file/j cannot be created: @DIR@/plain-file is not a directory\n"},
    {"a journal directory with a blank", "QUEUE_MAIN=\"q 2 1\"\nJOURNAL_DIR=\"my journal\"\n",
     "korvend.rc:2: JOURNAL_DIR holds a blank; korvend reads only \"my\"\n"},
    {"two lines for one directory", "QUEUE_MAIN=\"q 2 1\"\nQUEUE_AGAIN=\"@DIR@/q/ 1 1\"\nQUEUE_ONE=\"existing 1 1\"\n"
     "QUEUE_TWO=\"@DIR@/./existing 1 1\"\n",
     "korvend.rc:2: queue directory @DIR@/q/ is the directory of line 1; one queue serves both\n"
     "korvend.rc:4: queue directory @DIR@/./existing is the directory of line 3; one queue serves both\n"},
    {"a number with a unit", "QUEUE_MAIN=\"q 2 1\"\nMAX_TASK_FILE_SIZE=\"1MB\"\nKILL_GRACE_SEC=\"10s\"\n",
     "korvend.rc:2: error: MAX_TASK_FILE_SIZE \"1MB\" has \"MB\" after the number, and korvend reads no unit: it "
     "takes 1 bytes; write the number alone\n"
     "korvend.rc:3: error: KILL_GRACE_SEC \"10s\" has \"s\" after the number, and korvend reads no unit: it takes 10 "
     "seconds; write the number alone\n"},
    {"a time limit in minutes", "QUEUE_MAIN=\"q 2 1\"\nTASK_TIME_LIMIT=\"5m\"\nTASK_TIME_LIMIT_MAIN=\"2h\"\n",
     "korvend.rc:2: error: TASK_TIME_LIMIT \"5m\" has \"m\" after the number, and korvend reads no unit: it takes 5 "
     "seconds; write the number alone\n"
     "korvend.rc:3: error: TASK_TIME_LIMIT_MAIN \"2h\" has \"h\" after the number, and korvend reads no unit: it "
     "takes 2 seconds; write the number alone\n"},
    {"a time limit for a queue that does not exist",
     "QUEUE_MAIN=\"q 2 1\"\nTASK_TIME_LIMIT_MAIM=\"60\"\nTASK_TIME_LIMIT_MAIN=\"60\"\nTASK_TIME_LIMIT_RETRY=\"1\"\n",
     "korvend.rc:2: TASK_TIME_LIMIT_MAIM names no queue (no QUEUE_MAIM line); korvend applies it to none\n"},
    {"a number that is none", "QUEUE_MAIN=\"q 2 1\"\nJOURNAL_MAX_KB=\"lots\"\nDEFAULT_MAX_DELAY_SEC=\"99999999999\"\n",
     "korvend.rc:2: JOURNAL_MAX_KB \"lots\" is not a whole number; korvend ignores this line\n"
     "korvend.rc:3: DEFAULT_MAX_DELAY_SEC \"99999999999\" is not a whole number; korvend ignores this line\n"},
    {"a switch that is neither 0 nor 1", "QUEUE_MAIN=\"q 2 1\"\nSCAN_ON_CHANGE=\"yes\"\nSCAN_ON_CHANGE=\"2\"\n"
     "SCAN_ON_CHANG=\"1\"\n",
     "korvend.rc:2: SCAN_ON_CHANGE \"yes\" is not a whole number; korvend ignores this line\n"
     "korvend.rc:3: SCAN_ON_CHANGE 2 is neither 0 nor 1; korvend reads it as 0 (off)\n"
     "korvend.rc:4: unknown key SCAN_ON_CHANG (SCAN_ON_CHANGE?); korvend ignores this line\n"},
    {"ports out of range", "QUEUE_MAIN=\"q 2 1\"\nJAVA_SERVER_PORT=\"70000\"\nJAVA_SERVER_PORT=\"-5\"\n",
     "korvend.rc:2: JAVA_SERVER_PORT 70000 is not a port (1-65535); korvend uses the default\n"
     "korvend.rc:3: JAVA_SERVER_PORT -5 is not a port (1-65535); korvend uses the default\n"},
    {"an empty failure hook", "QUEUE_MAIN=\"q 2 1\"\nON_FAILURE=\"  \"\n",
     "korvend.rc:2: ON_FAILURE is empty; korvend runs no hook\n"},
    {"a failure hook that is missing", "QUEUE_MAIN=\"q 2 1\"\nON_FAILURE=\"missing-hook.sh MAIN\"\n",
     "korvend.rc:2: ON_FAILURE command @DIR@/missing-hook.sh: No such file or directory; the hook cannot run\n"},
    {"a failure hook that is not executable", "QUEUE_MAIN=\"q 2 1\"\nON_FAILURE=\"@DIR@/plain-file -x\"\n",
     "korvend.rc:2: ON_FAILURE command @DIR@/plain-file is not executable; the hook cannot run\n"},
    {"a failure hook that is a directory", "QUEUE_MAIN=\"q 2 1\"\nON_FAILURE=\"@DIR@/existing\"\n",
     "korvend.rc:2: ON_FAILURE command @DIR@/existing is not a file; the hook cannot run\n"},
    {"no queue at all", "JOURNAL_DIR=\"j\"\n", "korvend.rc: no QUEUE line defines a queue; korvend does not start\n"},
    {"a CRLF file is read as korvend reads it", "QUEUE_MAIN=\"q 2 1\"\r\nJOURNAL_MAX_KB=\"64\"\r\n", ""},
};

// Each row overwrites korvend.rc. Problems go to stdout, never stderr, and any printed problem
// makes the exit code 1.
TEST_F(KorvctlCheckTest, TellsEachProblemWithItsLine) {
    for (const CheckCase& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "korvend.rc", Placed(c.config));
        Result r = Check();
        EXPECT_EQ(*c.lines ? Placed(c.lines) : kClean, r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(*c.lines ? 1 : 0, r.code);
    }
}

// The config is clean, so the wrapper's state is the only thing check can report.
TEST_F(KorvctlCheckTest, TellsAMissingOrIdleShellWrapper) {
    WriteFile(dir / "korvend.rc", kGood);
    struct Case {
        const char* name;
        mode_t mode;   // of the wrapper; 0: none
        std::vector<std::string> env;
        std::string line;
    };
    const Case kCases[] = {
        {"not executable", 0644, {}, "korvend.rc: shell wrapper " + home + "/runshellcmd.sh is not executable; no "
                                     "shell task can run\n"},
        {"missing", 0, {}, "korvend.rc: shell wrapper " + home + "/runshellcmd.sh: No such file or directory; no shell "
                           "task can run\n"},
        {"no KORVEND_HOME", 0755, {"KORVEND_HOME"},
         "korvend.rc: KORVEND_HOME is not set: korvend finds no shell wrapper (runshellcmd.sh) and no shell task can "
         "run\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Removed each round (a failure when it is already gone is ignored), so mode 0 leaves no
        // wrapper and every other mode writes a fresh one.
        unlink((home + "/runshellcmd.sh").c_str());
        if (c.mode) WriteFile(home + "/runshellcmd.sh", "#!/bin/sh\n", c.mode);
        Result r = Check(c.env);
        EXPECT_EQ(c.line, r.out);
        EXPECT_EQ(1, r.code);
    }
}

// A member of a queue directory's group may submit Java tasks, which run with the Java server's
// rights: a server declared as root's beside a group-writable queue is warned of, per queue.
TEST_F(KorvctlCheckTest, WarnsOfARootJavaServerBesideAGroupWritableQueue) {
    // Sticky: its members cannot swap its subdirectories, of which check would say more.
    mkdir((dir / "shared").c_str(), 01775);
    // mkdir's mode passes through the umask, so chmod sets 01775 exactly: group-writable with the
    // sticky bit.
    chmod((dir / "shared").c_str(), 01775);
    const std::string warning = "korvend.rc: JAVA_SERVER_USER root is root while queue directory " + dir.path() +
                                "/shared may be written by its group: every member's Java task runs with root's "
                                "rights; run the Java task server under an account of its own\n";
    struct Case {
        const char* name;
        const char* config;
        std::string lines;
    };
    // The warning needs both a root server and a group-writable queue. Either one alone, as in the
    // last two rows, gives a clean file.
    const Case kCases[] = {
        {"root beside a group-writable queue", "QUEUE_MAIN=\"existing 1 1\"\nQUEUE_S=\"shared 1 1\"\nJAVA_SERVER_USER=\"root\"\n",
         warning},
        {"root beside queues only their owner writes", "QUEUE_MAIN=\"existing 1 1\"\nJAVA_SERVER_USER=\"root\"\n", ""},
        {"an account of its own", "QUEUE_S=\"shared 1 1\"\nJAVA_SERVER_USER=\"nobody\"\n", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "korvend.rc", c.config);
        Result r = Check();
        EXPECT_EQ(c.lines.empty() ? kClean : c.lines, r.out);
        EXPECT_EQ(c.lines.empty() ? 0 : 1, r.code);
    }
}

// A queue directory its group or others may write without the sticky bit lets each of them
// rename its entries, .scheduled among them: named with the package's mode as the model.
TEST_F(KorvctlCheckTest, NamesAQueueWhoseSubdirectoriesMembersMaySwap) {
    // Warned exactly when the group or others may write and the sticky bit is clear: 0770, 02770
    // (setgid only) and 0757 (others write). 03770 and 01777 have the sticky bit, and 0755 has no
    // group or other write.
    const struct {
        mode_t mode;
        bool warned;
    } kCases[] = {{0770, true}, {02770, true}, {0757, true}, {03770, false}, {01777, false}, {0755, false}};
    WriteFile(dir / "korvend.rc", "QUEUE_S=\"shared 1 1\"\n");
    // Made owner-only first; each case then sets its mode with chmod, which the umask does not
    // touch.
    mkdir((dir / "shared").c_str(), 0700);
    for (const auto& c : kCases) {
        char mode[8];
        // Four octal digits, as the message prints them: 0770 becomes "0770" and 02770 becomes
        // "2770".
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod((dir / "shared").c_str(), c.mode), 0);
        Result r = Check();
        const std::string line = "korvend.rc: queue directory " + dir.path() + "/shared (mode " + mode +
                                 ") may be written by its group or other users without the sticky bit: its members "
                                 "can swap the queue's subdirectories; the package's mode 3770 is the model\n";
        EXPECT_EQ(c.warned ? line : kClean, r.out);
        EXPECT_EQ(c.warned ? 1 : 0, r.code);
    }
}

// Both failures exit 1 and are told on stderr, unlike the per-line problems on stdout: first with
// no file at all, then with an empty one.
TEST_F(KorvctlCheckTest, AFileThatCannotBeReadIsAFailure) {
    Result r = Check();
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("korvctl: cannot open configuration file korvend.rc: No such file or directory\n", r.err);
    WriteFile(dir / "korvend.rc", "");
    r = Check();
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("korvctl: configuration file korvend.rc is empty; korvend does not start\n", r.err);
}

// The sample as installed: its paths filled in, the directories and the wrapper the installation
// provides. It has nothing to say.
TEST_F(KorvctlCheckTest, TheInstalledSampleIsClean) {
    // The template as shipped, before installation fills in its placeholders.
    std::ifstream in(std::string(DIST_DIR) + "/korvend.rc.in");
    std::stringstream sample;
    sample << in.rdbuf();
    std::string text = sample.str();
    ASSERT_FALSE(text.empty());
    // The placeholders as an installation into a home fills them in (dist/install-home.cmake).
    const std::pair<std::string, std::string> kFilled[] = {
        {"@KORVEND_HOME@", home}, {"@KORVEN_VARDIR@", home + "/var"}, {"@KORVEN_JOURNALDIR@", home + "/var/journal"}};
    for (const auto& [placeholder, value] : kFilled)
        for (size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
    // Any '@' left means a placeholder this list does not cover, so the sample must use '@' for
    // nothing else.
    ASSERT_EQ(std::string::npos, text.find('@')) << "a placeholder this test does not fill in:\n" << text;
    // The directories the test provides for the sample's paths under home, made before check looks
    // at whether they exist.
    mkdir((home + "/var").c_str(), 0755);
    mkdir((home + "/var/taskqueue").c_str(), 0755);
    WriteFile(dir / "korvend.rc", text);
    Result r = Check({"HOME=" + home});
    EXPECT_EQ(kClean, r.out);
    EXPECT_EQ(0, r.code) << r.err;

    // Its commented settings, the failure hook among them, taken in as they stand.
    WriteFile(home + "/alertfailed.sh", "#!/bin/sh\n", 0755);
    std::string active;
    std::istringstream lines(text);
    int taken = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line counts as a commented setting when it is '#' followed by a capital letter, holds
        // =" and has its first blank after its first '='. "# Text" is kept as a comment, while
        // "#ON_FAILURE=\"x y\"" becomes "ON_FAILURE=\"x y\"". find returns npos for a line without
        // blanks, which is larger than any position, so such a line qualifies.
        const bool setting = line.size() > 2 && line[0] == '#' && isupper(static_cast<unsigned char>(line[1])) &&
                             line.find("=\"") != std::string::npos && line.find(' ') > line.find('=');
        if (setting) ++taken;
        active += (setting ? line.substr(1) : line) + "\n";
    }
    // The uncommented hook must name alertfailed.sh in home, which was written as executable just
    // above so the hook check finds nothing to report.
    EXPECT_NE(std::string::npos, active.find("\nON_FAILURE=\"" + home + "/alertfailed.sh\"\n")) << active;
    // More than five commented settings must have been turned on, so this half of the test cannot
    // pass almost empty.
    EXPECT_GT(taken, 5);
    WriteFile(dir / "korvend.rc", active);
    r = Check({"HOME=" + home});
    EXPECT_EQ(kClean, r.out);
    EXPECT_EQ(0, r.code) << r.err;

    // Every setting korvend reads stands in it, as a line of its own (commented or not).
    for (std::string key : KnownConfigKeys()) {
        const size_t name = key.find("<name>");
        if (name != std::string::npos) key = key.substr(0, name);
        EXPECT_TRUE(tooltest::Search(text, "^#?" + key + (name != std::string::npos ? "[A-Za-z0-9]+" : "") + "=\"")) << key;
    }
}

}  // namespace
