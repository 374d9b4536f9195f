// korvsubmit_test.cpp - korvsubmit against the recording stand-in for parvex.so.
//
// The stand-in writes one line per call ("createFile|<7 texts>|<number>", nulls as "(null)"), so
// each case shows exactly what reached parvex through the loader functions, and that bad input
// never reached it at all. The queue and temporary directories and the task counter's IPC objects
// are real (keys of this test's own), since korvsubmit looks at them before and after parvex.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "qvtest_support.h"
#include "tooltest.h"

using testutil::TempDir;

namespace {

// Fixture for running korvsubmit with a recording parvex.so in the home's lib directory. Each test
// gets a fresh home that serves at once as KORVEND_HOME, $VAR and $TMP. It also gets its own
// semaphore and shared-memory keys for the task counter.
class KorvsubmitTest : public ::testing::Test {
protected:
    // home holds lib/parvex.so, the priority maps, taskqueue (the queue directory under $VAR) and
    // the record file; because $TMP is home too, a task file that parvex leaves behind in $TMP
    // appears directly in it.
    TempDir home;
    // The record is written by the recording library at the path passed in STANDIN_RECORD, one
    // line per call; each case unlinks it first, so its absence afterwards proves parvex was never
    // called.
    std::string record = home / "record";
    // semKey and shmKey are given to korvsubmit in SEMAPHORE_KORVEND_TASKID and
    // SHARED_KORVEND_TASKID; their text() form also appears in the expected error messages, and
    // key() is what semget and shmget take.
    qvtest::IpcKey semKey, shmKey;

    void SetUp() override {
        // The process started through setpriv under an unused uid needs search permission on home
        // to reach lib/parvex.so and priorities.cfg.
        chmod(home.path().c_str(), 0755);   // also for the runs as another user
        // korvsubmit checks that $VAR/taskqueue exists and can be written before it calls parvex;
        // without this directory every Submit would end with exit code 1.
        mkdir((home / "taskqueue").c_str(), 0755);
        // The counter semaphore starts free (value 1), readable and writable by owner and group
        // only; tests needing another value or mode rebuild it with Semaphore.
        Semaphore(1, 0660);
        mkdir((home / "lib").c_str(), 0755);
        // korvsubmit loads parvex from $KORVEND_HOME/lib/parvex.so, as the "cannot read
        // /nonexistent/lib/parvex.so" case shows, so copying the recording library there puts
        // every call into the record.
        std::filesystem::copy_file(STANDIN_PARVEX, home / "lib" / "parvex.so");
        // The home's map: NORMAL, HIGH and LOW are priorities, while LATER and SOONER, whose
        // values carry a sign, are reported as adjustments by the error cases; it also exercises a
        // comment line, blanks around "=", leading blanks and a quoted value, and it has no
        // lowercase normal.
        testutil::WriteFile(home / "priorities.cfg",
                            "# the names of these cases\nNORMAL=100\nHIGH = 50\nLOW=500\nLATER=+100\n  SOONER=\"-20\"\n");
        mkdir((home / "conf").c_str(), 0755);
        // This map is read only when a case sets CONF to home/conf, which makes the name SITE
        // acceptable.
        testutil::WriteFile(home / "conf" / "priorities.cfg", "SITE=7\n");
        mkdir((home / "conf-normal").c_str(), 0755);
        // Holds the lowercase name normal, which korvsubmit falls back to when -p is absent; the
        // home map lacks it, so that fallback fails without CONF.
        testutil::WriteFile(home / "conf-normal" / "priorities.cfg", "normal=100\n");
        mkdir((home / "conf-later").c_str(), 0755);
        // Gives LATER an unsigned value; the test expects LATER to stay an adjustment even so.
        testutil::WriteFile(home / "conf-later" / "priorities.cfg", "LATER=200\n");
    }

    // This process's environment with the producer variables set, then `extra` applied; an entry
    // without "=" removes that variable.
    std::vector<std::string> Env(const std::vector<std::string>& extra) {
        // Points KORVEND_HOME, VAR and TMP at home and sets the counter keys and the record path;
        // `extra` follows these, so an entry such as "KORVEND_HOME=/nonexistent" or a bare "VAR"
        // replaces or removes a default.
        std::vector<std::string> set = {"KORVEND_HOME=" + home.path(), "VAR=" + home.path(), "TMP=" + home.path(),
                                        "SHARED_KORVEND_TASKID=" + shmKey.text(),
                                        "SEMAPHORE_KORVEND_TASKID=" + semKey.text(), "STANDIN_RECORD=" + record};
        set.insert(set.end(), extra.begin(), extra.end());
        return testutil::EnvWith(set);
    }

    // Runs korvsubmit with the arguments in the producer environment changed by `env`.
    tooltest::Result Submit(std::vector<std::string> args, const std::vector<std::string>& env) {
        // The binary becomes argv[0]; the Result gives the exit code, standard output and standard
        // error for comparison.
        args.insert(args.begin(), KORVSUBMIT_BIN);
        return tooltest::Run(args, Env(env));
    }

    // The task-counter semaphore of this test, made anew with `value` and `mode`.
    void Semaphore(int value, int mode) {
        // A lookup with nsems 0 and no flags finds any existing set for the key, which is removed
        // so that the new one has exactly the requested mode and owner.
        int id = semget(semKey.key(), 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
        // The new set is owned by the user running the test; the other-owner cases expect that
        // owner to be uid 0, and their permission failures come from this mode.
        id = semget(semKey.key(), 1, IPC_CREAT | mode);
        // ASSERT_* leaves only this helper on failure; the calling test continues.
        ASSERT_GE(id, 0);
        // Value 1 means free; LooksIntoWhatParvexReports sets 0 so that the semaphore looks taken
        // while parvex waits for it.
        ASSERT_EQ(0, semctl(id, 0, SETVAL, value));
    }

    // Runs korvsubmit as a user id that no account uses, without supplementary groups; its $TMP
    // and $VAR are open to everyone unless `env` says otherwise.
    tooltest::Result SubmitAsOther(std::vector<std::string> args, const std::vector<std::string>& env) {
        // mkdir's mode is reduced by the umask, so chmod follows to make home/open and its
        // taskqueue writable by the unused uid.
        for (const std::string& open : {home / "open", home / "open" / "taskqueue"}) {
            mkdir(open.c_str(), 0777);
            chmod(open.c_str(), 0777);
        }
        // These come before `env`, so a case that sets TMP or VAR overrides the open directories.
        std::vector<std::string> all = {"TMP=" + (home / "open"), "VAR=" + (home / "open")};
        all.insert(all.end(), env.begin(), env.end());
        // setpriv sets the real and effective uid and gid to the unused id and drops supplementary
        // groups, so every permission check treats korvsubmit as "other"; the gid uses the same
        // number as the uid, which the expected messages repeat.
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(OtherUid()),
                                   "--regid=" + std::to_string(OtherUid()), "--clear-groups", KORVSUBMIT_BIN});
        return tooltest::Run(args, Env(all));
    }
    // Searches upward from 47000 for the first uid without a passwd entry; if 47000 is taken and
    // 47001 is free, it returns 47001. Each call gives the same value while the passwd database
    // stays the same.
    static uid_t OtherUid() {
        uid_t uid = 47000;
        while (getpwuid(uid)) ++uid;
        return uid;
    }

    // Splits the record into lines for comparison with Case::calls; a text holding a line feed
    // therefore becomes two elements.
    std::vector<std::string> Recorded() {
        std::vector<std::string> lines;
        std::istringstream in(testutil::ReadFile(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// One run of korvsubmit: its arguments, the changes to its environment, the expected exit code,
// the whole standard output, the recorded parvex calls in order, and a part of standard error.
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
    // A recorded createFile line gives priority, command, type, adjustment, job, step, job
    // information and number, with unset texts shown as (null) and the number defaulting to 0; the
    // -i text gets "# " before each of its lines, so "a\nrm -rf x" spans two record lines. The
    // parvex results map to exit codes as follows: 1 gives 1, -1 gives 3, and 7 or a throw gives
    // 4. Without -j, generateJobID is recorded first.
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
        {"a command with its arguments", {"-p", "LOW", "-j", "J1", "echo", "hello", "world"}, {}, 0, "J1\n",
         {"createFile|LOW|echo hello world|(null)|(null)|J1|(null)|(null)|0"}, nullptr},
        {"after --, each argument is quoted for the shell",
         {"-p", "LOW", "-j", "J1", "--", "printf", "%s\\n", "it's", "a b", "$HOME", "", "-x"}, {}, 0, "J1\n",
         {"createFile|LOW|printf '%s\\n' 'it'\\''s' 'a b' '$HOME' '' -x|(null)|(null)|J1|(null)|(null)|0"}, nullptr},
        {"after --, one text is one word", {"-p", "LOW", "-j", "J1", "--", "echo a; id"}, {}, 0, "J1\n",
         {"createFile|LOW|'echo a; id'|(null)|(null)|J1|(null)|(null)|0"}, nullptr},
        {"an option's value -- ends no options", {"-p", "LOW", "-j", "J1", "-s", "--", "echo $A"}, {}, 0, "J1\n",
         {"createFile|LOW|echo $A|(null)|(null)|J1|--|(null)|0"}, nullptr},
        {"the priority defaults to normal", {"-j", "J1", "x"}, {"CONF=" + home.path() + "/conf-normal"}, 0, "J1\n",
         {"createFile|normal|x|(null)|(null)|J1|(null)|(null)|0"}, nullptr},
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
    // SCOPED_TRACE puts the case name on any failure inside the loop body.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Removing the record first means Recorded holds only this run's calls.
        unlink(record.c_str());
        tooltest::Result r = Submit(c.args, c.env);
        // Standard error is printed beside a wrong exit code to show why.
        EXPECT_EQ(c.code, r.code) << r.err;
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.calls, Recorded());
        // A null message means standard error must be empty; every successful case that prints no
        // warning writes nothing there.
        if (c.message) EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        else EXPECT_EQ("", r.err);
    }
}

TEST_F(KorvsubmitTest, BadInputNeverReachesParvex) {
    // Exit code 2 covers argument, priority-map and task-type errors, and 1 covers a missing
    // variable or an unreadable parvex; priority names and task types match case-sensitively
    // ("normal" against NORMAL, "SH"), -i is refused for class and so tasks, and the list after
    // "are:" holds only the priorities or only the adjustments.
    const Case kCases[] = {
        {"no priority, and no normal in the map", {"echo"}, {}, 2, "", {},
         "a priority name is required (-p): the priority map has no name normal to default to"},
        {"empty priority", {"-p", "", "echo"}, {}, 2, "", {}, "a priority name is required"},
        {"no command", {"-p", "LOW"}, {}, 2, "", {}, "a command is required"},
        {"empty command", {"-p", "LOW", "-c", ""}, {}, 2, "", {}, "a command is required"},
        {"command twice", {"-p", "LOW", "-c", "a", "b"}, {}, 2, "", {}, "give the command once"},
        {"an argument with a line feed", {"-p", "LOW", "--", "echo", "a\nb"}, {}, 2, "", {},
         "an argument holds a line feed"},
        {"number not a number", {"-p", "LOW", "-n", "1x", "a"}, {}, 2, "", {}, "-n needs an integer"},
        {"number out of range", {"-p", "LOW", "-n", "99999999999", "a"}, {}, 2, "", {}, "-n needs an integer"},
        {"unknown option", {"-p", "LOW", "-z", "a"}, {}, 2, "", {}, "bad option -z"},
        {"option without its value", {"-p"}, {}, 2, "", {}, "-p needs an argument"},
        {"unknown priority name", {"-p", "NORMALL", "a"}, {}, 2, "", {},
         "unknown priority name 'NORMALL'; the priorities of "},
        {"only the priorities are listed", {"-p", "normal", "a"}, {}, 2, "", {}, "are: HIGH, LOW, NORMAL\n"},
        {"an adjustment given as the priority", {"-p", "SOONER", "a"}, {}, 2, "", {},
         "korvsubmit: 'SOONER' is an adjustment of the priority map, not a priority (give it with -a); the "
         "priorities are: HIGH, LOW, NORMAL\n"},
        {"a priority given as an adjustment", {"-p", "LOW", "-a", "HIGH", "a"}, {}, 2, "", {},
         "korvsubmit: 'HIGH' is a priority of the priority map, not an adjustment; the adjustments are: "
         "LATER, SOONER\n"},
        {"a site map that changes an adjustment's value keeps it an adjustment", {"-p", "LATER", "a"},
         {"CONF=" + home.path() + "/conf-later"}, 2, "", {}, "'LATER' is an adjustment of the priority map"},
        {"unknown adjustment", {"-p", "LOW", "-a", "LATR", "a"}, {}, 2, "", {},
         "unknown adjustment name 'LATR'; the adjustments of "},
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
    // Each bad case is checked on every channel: the exit code, an empty standard output, the
    // expected words somewhere in standard error, and no record at all.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(record.c_str());
        tooltest::Result r = Submit(c.args, c.env);
        EXPECT_EQ(c.code, r.code) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        // The record holds one line per parvex call, so its absence means no call happened; if it
        // exists, its contents are shown.
        EXPECT_FALSE(testutil::Exists(record)) << testutil::ReadFile(record);
    }
}

TEST_F(KorvsubmitTest, HelpVersionAndAUsageErrorInOneLine) {
    tooltest::Result help = Submit({"--help"}, {});
    EXPECT_EQ(0, help.code);
    // find returning 0 means the help text begins with the usage line.
    EXPECT_EQ(0u, help.out.find("Usage: korvsubmit ")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("--version")) << help.out;
    EXPECT_EQ("", help.err);
    tooltest::Result version = Submit({"--version"}, {});
    EXPECT_EQ(0, version.code);
    // KORVEN_VERSION is a string literal that the preprocessor joins to the text around it; the
    // version output is one exact line.
    EXPECT_EQ("korvsubmit (korven) " KORVEN_VERSION "\n", version.out);
    EXPECT_EQ("", version.err);
    tooltest::Result bad = Submit({"-p", "LOW", "-z", "a"}, {});
    EXPECT_EQ(2, bad.code);
    EXPECT_EQ("", bad.out);
    // A usage error is the message plus one line pointing to --help, with nothing on standard
    // output.
    EXPECT_EQ("korvsubmit: bad option -z\nsee korvsubmit --help\n", bad.err);
    EXPECT_FALSE(testutil::Exists(record));
}

// A step that cannot work is told with its path or key and the system's reason, before parvex is
// called; what parvex reports afterwards is looked into the same way.
TEST_F(KorvsubmitTest, NamesTheStepThatFailsWithItsReason) {
    // Taken once, before the loop removes and recreates the keys' objects, so the expected texts
    // below can include the home path and the key numbers.
    const std::string h = home.path(), sem = semKey.text(), shm = shmKey.text();
    {
        SCOPED_TRACE("missing IPC objects are parvex's to create");
        // With the semaphore removed, korvsubmit still calls parvex and succeeds, so an absent IPC
        // object is not one of its refusals.
        semKey.remove();
        tooltest::Result r = Submit({"-p", "LOW", "-j", "J1", "x"}, {});
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(testutil::Exists(record));
    }
    // A 0555 directory cannot be written by the unused uid, which makes it a $TMP that cannot take
    // new files.
    mkdir((home / "closed").c_str(), 0555);
    mkdir((home / "closed" / "taskqueue").c_str(), 0755);
    // A regular file used as $TMP, for the "Not a directory" reason.
    testutil::WriteFile(home / "plain", "");
    // The uid and gid that the permission messages report for the process run through setpriv.
    const std::string other = std::to_string(OtherUid());
    // Local to this test and hiding the namespace's Case: asOther selects SubmitAsOther, prepare
    // changes the IPC objects after the loop has reset them, and err is the whole of standard
    // error.
    struct Case {
        const char* name;
        bool asOther;
        std::function<void()> prepare;
        std::vector<std::string> env;
        int code;
        std::string err;   // whole
    };
    // Directory failures exit with 1 and counter failures with 3. Each message names the variable,
    // the path or key as given, and the system's reason, and ends with "nothing submitted". The
    // path h/closed/.. resolves to home itself, whose 0755 taskqueue the other uid cannot write,
    // and the message keeps the path unresolved.
    const Case kCases[] = {
        {"queue directory missing", false, [] {}, {"VAR=" + h + "/novar"}, 1,
         "korvsubmit: cannot use the queue directory ($VAR/taskqueue) " + h +
             "/novar/taskqueue: No such file or directory; nothing submitted\n"},
        {"temporary directory missing", false, [] {}, {"TMP=" + h + "/notmp"}, 1,
         "korvsubmit: cannot use the temporary directory ($TMP) " + h +
             "/notmp: No such file or directory; nothing submitted\n"},
        {"temporary directory is a file", false, [] {}, {"TMP=" + h + "/plain"}, 1,
         "korvsubmit: cannot use the temporary directory ($TMP) " + h + "/plain: Not a directory; nothing submitted\n"},
        {"temporary directory not writable", true, [] {}, {"TMP=" + h + "/closed"}, 1,
         "korvsubmit: cannot create files in the temporary directory ($TMP) " + h +
             "/closed: Permission denied; nothing submitted\n"},
        {"queue directory not writable", true, [] {}, {"VAR=" + h + "/closed/.."}, 1,
         "korvsubmit: cannot create files in the queue directory ($VAR/taskqueue) " + h +
             "/closed/../taskqueue: Permission denied; nothing submitted\n"},
        {"key not a number", false, [] {}, {"SHARED_KORVEND_TASKID=abc"}, 3,
         "korvsubmit: no task identifier can be drawn: SHARED_KORVEND_TASKID is not a nonzero decimal key: abc; "
         "nothing submitted\n"},
        {"semaphore of another owner", true, [&] { Semaphore(1, 0600); }, {}, 3,
         "korvsubmit: no task identifier can be drawn: cannot use the task-counter semaphore (key " + sem +
             "): Permission denied; owner uid 0 (root), group 0 (root), mode 0600; this process runs as uid " + other +
             ", gid " + other + "; nothing submitted\n"},
        {"counter of another owner", true,
         [&] {
             // The semaphore is opened to everyone so that the check passes it and fails on the
             // shared memory.
             Semaphore(1, 0666);
             // A 4-byte segment with mode 0640 and the test user as owner, so the unused uid has
             // no access to the counter.
             ASSERT_GE(shmget(shmKey.key(), 4, IPC_CREAT | 0640), 0);
         },
         {}, 3,
         "korvsubmit: no task identifier can be drawn: cannot use the task counter's shared memory (key " + shm +
             "): Permission denied; owner uid 0 (root), group 0 (root), mode 0640; this process runs as uid " + other +
             ", gid " + other + "; nothing submitted\n"},
    };
    // Both objects are removed and the semaphore is recreated at 1 with mode 0660 before prepare
    // runs. In the as-other directory cases that semaphore would refuse the other uid too, so a
    // message naming the directory shows that the directory checks come before the counter checks.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        semKey.remove();
        shmKey.remove();
        Semaphore(1, 0660);
        c.prepare();
        unlink(record.c_str());
        tooltest::Result r = c.asOther ? SubmitAsOther({"-p", "LOW", "-j", "J1", "x"}, c.env)
                                       : Submit({"-p", "LOW", "-j", "J1", "x"}, c.env);
        EXPECT_EQ(c.code, r.code) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        // The text after << is shown only when the record exists.
        EXPECT_FALSE(testutil::Exists(record)) << "parvex is not called";
    }
}

TEST_F(KorvsubmitTest, LooksIntoWhatParvexReports) {
    // A file of this job and step in $TMP, written during the call: its move into the queue failed.
    const std::string left = "0100.20240101120000.J1.S0.T20240101120000-5.R0000.sh";
    // The name carries job J1 and step S0, matching the submit below, which gives -j J1 and no -s.
    testutil::WriteFile(home / left, "x\n");
    // Both times are set 60 seconds ahead, so the file cannot look older than the run that
    // follows.
    struct timespec later[2] = {{time(nullptr) + 60, 0}, {time(nullptr) + 60, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (home / left).c_str(), later, 0));
    // The parvex result is 1; korvsubmit then finds the left-behind file in $TMP and explains it.
    tooltest::Result r = Submit({"-p", "LOW", "-j", "J1", "x"}, {"STANDIN_CREATE_RESULT=1"});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("korvsubmit: not submitted (1): the task file was written as " + home.path() + "/" + left +
                  " but not moved into " + home.path() +
                  "/taskqueue (a file of that name there already, or the move refused); it stays in $TMP\n",
              r.err);
    // Removed so that the file cannot show up in the report of the next submit.
    unlink((home / left).c_str());

    // The semaphore stayed taken while parvex waited for it.
    Semaphore(0, 0660);
    // The semaphore was recreated with value 0 just before, so it looks taken; parvex's -1 gives
    // exit 3, and only the message's beginning is compared, because the pid that follows it
    // varies.
    r = Submit({"-p", "LOW", "-j", "J1", "x"}, {"STANDIN_CREATE_RESULT=-1"});
    EXPECT_EQ(3, r.code);
    EXPECT_EQ(0u, r.err.find("korvsubmit: not submitted (-1): no task identifier could be drawn: the task-counter "
                             "semaphore (key " + semKey.text() + ") stayed taken (value 0; last used by pid "))
        << r.err;
    // The message also names the command that releases the semaphore.
    EXPECT_NE(std::string::npos, r.err.find("korvsem reset frees it")) << r.err;
}

TEST_F(KorvsubmitTest, WithoutAPriorityMapEveryNameIsRefused) {
    // With the home map gone and no CONF, no name can be checked, so even LOW is refused with 2
    // and parvex is never called.
    unlink((home / "priorities.cfg").c_str());
    tooltest::Result r = Submit({"-p", "LOW", "-j", "J1", "a"}, {});
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find("no priority map could be read")) << r.err;
    EXPECT_FALSE(testutil::Exists(record));
}

}  // namespace

#ifdef REAL_PARVEX
// -v: the name of the file parvex moved into the queue, beside the job identifier; without it the
// output stays the job identifier alone. The real parvex writes the file here.
TEST_F(KorvsubmitTest, VerboseNamesTheTaskFile) {
    // std::filesystem::copy_file with the default options fails when the target exists, so the
    // recording library is removed first.
    std::filesystem::remove(home / "lib" / "parvex.so");
    std::filesystem::copy_file(REAL_PARVEX, home / "lib" / "parvex.so");
    // The real parvex needs these directories, passed to it below through DATA, CONF and LOCK_VAR.
    mkdir((home / "data").c_str(), 0755);
    mkdir((home / "data" / "korvend").c_str(), 0755);
    mkdir((home / "lock").c_str(), 0755);
    const std::vector<std::string> env = {"DATA=" + home.path() + "/data", "CONF=" + home.path() + "/conf",
                                          "LOCK_VAR=" + home.path() + "/lock"};
    // Without -j a job identifier is drawn; in this fresh home the first one is J0.
    tooltest::Result r = Submit({"-p", "NORMAL", "-c", "echo plain"}, env);
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("J0\n", r.out);

    // The regex below requires the step given with -s 2 to appear as S2 and the drawn job J1 to
    // appear in the file name.
    r = Submit({"-v", "-p", "NORMAL", "-s", "2", "-c", "echo named"}, env);
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(tooltest::Search(r.out, "^J1 0100\\.[0-9]{14}\\.J1\\.S2\\.T[0-9]{14}-[0-9]+\\.R0000\\.sh\n$")) << r.out;
    // Drops "J1 " (3 characters) and the final line feed: for "J1 N\n", the size is 3 + |N| + 1,
    // so substr(3, size - 4) gives N.
    const std::string name = r.out.substr(3, r.out.size() - 4);
    // The queued file holds the command followed by a line feed.
    EXPECT_EQ("echo named\n", testutil::ReadFile(home / "taskqueue" / name));

    // With both -v and -q, -q wins: standard output stays empty.
    r = Submit({"-v", "-q", "-p", "NORMAL", "-c", "echo quiet"}, env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.out);
}
#endif
