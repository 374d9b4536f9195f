// parvex_test.cpp - the real parvex.so: exported symbols, job identifiers, priorities, task files.
#include "parvex_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <set>

#include "QVSemaphore.h"

namespace {

using qvtest::dbg;
using qvtest::err;
using Lines = std::vector<std::string>;

TEST(ParvexLibrary, ExportsOnlyTheTwoEntryPoints) {
    // The library path comes from the PARVEX_SO macro and is pasted into the shell command that
    // popen runs. Only symbols the library defines itself are listed, so imports from the C
    // library do not count.
    FILE* nm = popen("nm -D --defined-only '" PARVEX_SO "'", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char address[64], type[8], name[400];
        // Each field width is one less than its buffer, which leaves room for the terminator. A
        // line with fewer than three fields makes sscanf return less than 3, so the line is
        // skipped rather than adding a stale name.
        if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) symbols.insert(name);
    }
    // pclose returns nm's exit status. A failing nm, for example one that cannot open the library,
    // fails the test here and never reaches the comparison with an empty set.
    ASSERT_EQ(pclose(nm), 0);
    // The set must equal exactly these two names. An extra exported symbol fails the test just as
    // a missing entry point does.
    EXPECT_EQ(symbols, (std::set<std::string>{"createFile", "generateJobID"}));
}

// ---- job identifiers -------------------------------------------------------------------------

class JobIds : public ParvexWorld {};

// One row of the counter table: the starting counter content, the identity file content, the
// identifier expected back, the counter content expected afterwards, and whether a parse-error
// line is expected in the log.
struct CounterCase {
    const char* label;
    const char* stored;    // counter file content; null: no file
    const char* serverId;  // serverid.cfg content; null: no file
    const char* id;
    const char* storedAfter;
    bool parseError;
};

// The rows trace the counter's rules. For example, "41" gives J42 and stores 42. With
// "SELF_SERVER_ID=node7" the result becomes node7-J42. 999998 gives J999999, but 999999 restarts
// at J0 and stores 0. Values at or beyond the int range also restart at 0. A negative value counts
// up: -5 gives J-4. Text that is not a number gives J0 and adds the parse error.
TEST_F(JobIds, CounterAndServerIdentity) {
    const CounterCase cases[] = {
        {"no counter file", nullptr, nullptr, "J0", "0", false},
        {"plain increment", "41", nullptr, "J42", "42", false},
        {"with server identity", "41", "SELF_SERVER_ID=node7\n", "node7-J42", "42", false},
        {"identity file without the key", "1", "OTHER=x\n", "J2", "2", false},
        {"empty identity", "1", "SELF_SERVER_ID=\n", "-J2", "2", false},
        {"last number before the wrap", "999998", nullptr, "J999999", "999999", false},
        {"wrap after 999999", "999999", nullptr, "J0", "0", false},
        {"largest int wraps without overflow", "2147483647", nullptr, "J0", "0", false},
        {"beyond int range", "99999999999", nullptr, "J0", "0", false},
        {"blanks and newline around", "  17\n", nullptr, "J18", "18", false},
        {"negative value counts up", "-5", nullptr, "J-4", "-4", false},
        {"not a number", "abc", nullptr, "J0", "0", true},
        {"empty file", "", nullptr, "J0", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both files are removed before every row, so each row starts from exactly the state it
        // names. An unlink of a file that is already absent fails quietly and is ignored.
        unlink(counterFile().c_str());
        unlink((root / "conf/serverid.cfg").c_str());
        if (c.stored) qvtest::writeFile(counterFile(), c.stored);
        if (c.serverId) qvtest::writeFile(root / "conf/serverid.cfg", c.serverId);
        // Clearing the spy means the entries compared below belong to this row alone.
        spy.clear();
        EXPECT_EQ(jobId(), c.id);
        EXPECT_EQ(qvtest::readFile(counterFile()), c.storedAfter);
        // Every draw logs these two debug lines in this order, including draws whose counter
        // cannot be parsed. The parse error, when expected, follows them.
        Lines expected = {dbg("generateJobID Runs"),
                          dbg("CreateTaskFile::generateJobID the jobid file: " + counterFile() + " was locked\n")};
        if (c.parseError) expected.push_back(err("Job ID file cannot be parsed\n"));
        EXPECT_EQ(spy.entries("CreateTaskFile"), expected);
        // After every draw, including the failing ones, the lock file must be gone from the locks
        // directory.
        EXPECT_EQ(ListDir(root / "locks"), Lines{}) << "the lock is released";
        // Only "jobid" may remain in the counter directory. The temporary "jobid_tmp" used to
        // replace the counter must not outlive the draw.
        EXPECT_EQ(ListDir(root / "data/korvend"), Lines{"jobid"}) << "no temporary file stays";
    }
}

TEST_F(JobIds, SuccessiveCallsCountUp) {
    // The fixture starts with no counter file, so three draws give J0, J1 and J2 in turn.
    EXPECT_EQ(jobId(), "J0");
    EXPECT_EQ(jobId(), "J1");
    EXPECT_EQ(jobId(), "J2");
}

TEST_F(JobIds, MissingCounterDirectoryGivesNull) {
    // rmdir succeeds only on an empty directory, so this also checks that the fixture leaves the
    // counter directory empty. Without the directory, creating the counter fails with ENOENT.
    ASSERT_EQ(rmdir((root / "data/korvend").c_str()), 0);
    EXPECT_EQ(jobId(), "(null)");
    const std::string path = root / "data/korvend/jobid";
    EXPECT_EQ(spy.entries("CreateTaskFile"),
              (Lines{dbg("generateJobID Runs"), dbg("CreateTaskFile::generateJobID the jobid file: " + path + " was locked\n"),
                     err("Job ID file cannot be created!\n"), err("Errno: 2 Strerror: No such file or directory\n")}));
    EXPECT_EQ(ListDir(root / "locks"), Lines{});
}

TEST_F(JobIds, UnwritableCounterHandsOutNothing) {
    // The counter holds 7 before a draw whose write must fail.
    qvtest::writeFile(counterFile(), "7");
    // The temporary counter file leads to a full device: the write fails.
    ASSERT_EQ(symlink("/dev/full", (root / "data/korvend/jobid_tmp").c_str()), 0);
    // jobId() reports a null identifier as "(null)", the same as the other failing draws in this
    // file.
    EXPECT_EQ(jobId(), "(null)");
    Lines entries = spy.entries("CreateTaskFile");
    ASSERT_GE(entries.size(), 2u);
    // Only the last two entries are compared; the debug lines before them are the ones checked in
    // CounterAndServerIdentity.
    EXPECT_EQ(Lines(entries.end() - 2, entries.end()),
              (Lines{err("Job ID file cannot be written!\n"), err("Errno: 28 Strerror: No space left on device\n")}));
    // The failed draw leaves the stored 7 untouched. It also removes its temporary name, which
    // here is the symbolic link itself.
    EXPECT_EQ(qvtest::readFile(counterFile()), "7");
    EXPECT_FALSE(qvtest::exists(root / "data/korvend/jobid_tmp"));
    // Because 7 was never replaced, the next draw gives 8, and the one after gives 9.
    EXPECT_EQ(jobId(), "J8") << "the number that failed is handed out now, once";
    EXPECT_EQ(jobId(), "J9");
}

TEST_F(JobIds, CounterThatCannotBeReplacedHandsOutNothing) {
    // A directory where the counter file belongs: it reads as unparsable and rename fails.
    ASSERT_EQ(mkdir(counterFile().c_str(), 0755), 0);
    // The subdirectory keeps the directory non-empty, so it cannot be replaced by a rename.
    ASSERT_EQ(mkdir((counterFile() + "/keep").c_str(), 0755), 0);
    EXPECT_EQ(jobId(), "(null)");
    // The second call fails the same way, which shows that the failure does not clear itself.
    EXPECT_EQ(jobId(), "(null)");
    Lines entries = spy.entries("CreateTaskFile");
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], err("Job ID file cannot be renamed!\n"));
    // Renaming a file over a directory fails with EISDIR, errno 21, and that error is logged after
    // the rename message.
    EXPECT_EQ(entries.back(), err("Errno: 21 Strerror: Is a directory\n"));
    EXPECT_FALSE(qvtest::exists(root / "data/korvend/jobid_tmp"));
}

TEST_F(JobIds, EnvironmentProblems) {
    {
        // Each EnvVar restores its variable when its block ends, so each block tests one problem
        // on its own.
        qvtest::EnvVar noData("DATA", nullptr);
        EXPECT_EQ(jobId(), "(null)");
        EXPECT_EQ(spy.entries("CreateTaskFile").back(), err("CreateTaskFile::generateJobID getenv(DATA) is NULL"));
    }
    {
        qvtest::EnvVar noConf("CONF", nullptr);
        // The draw under an unset CONF stores 0. The identity check at the end relies on that
        // value.
        EXPECT_EQ(jobId(), "J0") << "without CONF there is no server prefix";
    }
    {
        // A DATA value of 1100 characters is refused with a null identifier rather than used to
        // build a path.
        qvtest::EnvVar longData("DATA", std::string(1100, 'd'));
        EXPECT_EQ(jobId(), "(null)");
    }
    qvtest::writeFile(root / "conf/serverid.cfg", "SELF_SERVER_ID=a/b\n");
    EXPECT_EQ(jobId(), "(null)") << "an identity with '/' cannot be part of a file name";
    EXPECT_EQ(spy.entries("CreateTaskFile").back(),
              err("CreateTaskFile::generateJobID server identity must not contain '/': a/b\n"));
    // The counter still reads the 0 stored by the draw without CONF. This shows the identity is
    // checked before any number is taken.
    EXPECT_EQ(qvtest::readFile(counterFile()), "0") << "a refused identity consumes no number";
}

// The counter decides every producer's job numbers: only the producers (owner and group) may
// write it, whatever umask the producer runs with, and a counter left writable by others from an
// earlier version loses that at the next draw.
TEST_F(JobIds, CounterFileIsOwnerAndGroupOnlyWhateverTheUmask) {
    // The test crosses three umasks (none, 022 and 077) with a counter that is either new or was
    // left at 0666. Every one of the six combinations must end at mode 0660.
    for (mode_t mask : {00, 022, 077}) {
        SCOPED_TRACE(mask);
        for (bool existed : {false, true}) {
            SCOPED_TRACE(existed ? "existing 0666 counter" : "new counter");
            unlink(counterFile().c_str());
            if (existed) {
                qvtest::writeFile(counterFile(), "5");
                ASSERT_EQ(chmod(counterFile().c_str(), 0666), 0);
            }
            // The umask is restored right after the draw, so the fixture's own later file
            // creations are unaffected.
            mode_t old = umask(mask);
            std::string id = jobId();
            umask(old);
            // A counter of 5 gives J6; a missing counter gives J0.
            EXPECT_EQ(id, existed ? "J6" : "J0");
            struct stat st;
            ASSERT_EQ(stat(counterFile().c_str(), &st), 0);
            // The mask 07777 drops the file-type bits but keeps the setuid, setgid and sticky
            // bits, so those must be clear as well.
            EXPECT_EQ(st.st_mode & 07777, 0660u);
        }
    }
}

TEST_F(JobIds, ServerIdentityWithAControlCharacterIsRefused) {
    // The literal is split after the escape because a hex escape takes every hex digit that
    // follows it. Without the split, "\x1b7" would become a single character. The escape sits at
    // zero-based index 4, after "node".
    qvtest::writeFile(root / "conf/serverid.cfg", std::string("SELF_SERVER_ID=node\x1b") + "7\n");
    EXPECT_EQ(jobId(), "(null)");
    EXPECT_EQ(spy.entries("CreateTaskFile").back(),
              err("CreateTaskFile::generateJobID server identity must not contain control characters: byte 0x1b at 4\n"));
    // The counter file is not even created, so the identity is checked before the counter is
    // opened.
    EXPECT_FALSE(qvtest::exists(counterFile())) << "a refused identity consumes no number";
}

// ---- task files --------------------------------------------------------------------------------

class TaskFiles : public ParvexWorld {
protected:
    // The one new file in the queue after a successful call, with its stamp checked against the
    // time of the call.
    std::string submittedName(const std::function<int()>& call, int expected = 0) {
        // Snapshots of the queue are taken before and after the call. std::set_difference needs
        // both lists sorted, so this relies on queued() returning names in sorted order.
        Lines before = queued();
        // t0 and t1 bracket the call. The stamp in the file name must lie between their local
        // renderings, even when the call crosses a second boundary.
        time_t t0 = time(nullptr);
        int rc = call();
        time_t t1 = time(nullptr);
        EXPECT_EQ(rc, expected);
        Lines after = queued();
        Lines fresh;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
        // An empty name is returned when the call queued no file or more than one. Callers that
        // compare names then fail visibly.
        if (fresh.size() != 1) return "";
        std::string name = fresh[0];
        size_t dot = name.find('.');
        // The stamp is the 14 characters after the first dot, which follows the priority field.
        std::string stamp = name.substr(dot + 1, 14);
        EXPECT_TRUE(stamp >= localStamp(t0) && stamp <= localStamp(t1)) << name;
        // The stamp is kept so expectName can rebuild the whole name, where the stamp appears
        // twice: after the priority and in the T field.
        lastStamp = stamp;
        return name;
    }
    std::string expectName(const std::string& prio, const std::string& job, const std::string& step, int taskId,
                           const std::string& r, const std::string& type) const {
        // For example, "0100", "node7-J42", "0", 1, "0000" and "sh" give
        // "0100.<stamp>.node7-J42.S0.T<stamp>-1.R0000.sh".
        return prio + "." + lastStamp + "." + job + ".S" + step + ".T" + lastStamp + "-" + std::to_string(taskId) +
               ".R" + r + "." + type;
    }
    std::string lastStamp;
};

TEST_F(TaskFiles, WritesTheFileAndLogsEachStep) {
    // Null type, step and delta and an R number of 0 are the defaults. They yield step 0, R0000
    // and the "sh" extension.
    std::string name = submittedName([&] { return create("normal", "echo hi", nullptr, nullptr, "node7-J42", nullptr, nullptr, 0); });
    EXPECT_EQ(name, expectName("0100", "node7-J42", "0", 1, "0000", "sh"));
    // The file holds the command followed by one line feed. A null job information adds no second
    // line.
    EXPECT_EQ(qvtest::readFile(root / "var/taskqueue/" + name), "echo hi\n");
    EXPECT_EQ(temporary(), Lines{});
    // The expected order is: the semaphore is taken, the task number is drawn, the semaphore is
    // released, and only then are the file name and job information logged.
    EXPECT_EQ(spy.entries("CreateTaskFile"),
              (Lines{dbg("createTaskFile runs"), dbg("createTaskFile semaphore locked"), dbg("Task ID generated:1"),
                     dbg("semaphore unlocked"),
                     dbg("Create task file, Filename: " + (root / "var/taskqueue/") + name + "\n"),
                     dbg("Create task file, Jobinfo: (null)\n")}));
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1) << "the semaphore is free again";
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmget(shmKey.key(), 0, 0), IPC_STAT, &ds), 0);
    // The shared segment is 4 bytes, the size of the int32_t counter that presetCounter writes.
    // After the first task it holds 1.
    EXPECT_EQ(ds.shm_segsz, 4u);
    EXPECT_EQ(readCounter(shmKey.key()), 1);
}

// One row of the naming table: the arguments passed to create and the name fields expected back,
// plus an optional error line expected in the log.
struct NameCase {
    const char* label;
    const char* priority;
    const char* delta;
    const char* type;
    const char* step;
    int rNumber;
    const char* prio;  // expected first field
    const char* r;     // expected R field
    const char* ext;
    const char* step2;
    const char* logged;  // an extra error line expected, or null
};

TEST_F(TaskFiles, NamesFromPrioritiesAndArguments) {
    qvtest::writeFile(root / "home/priorities.cfg",
                      "normal=100\nboth=100\nhuge=12000\nword=abc\nminus300=-300\nplus20000=20000\nzero=0\none=1\n"
                      "spaced= 42 trailing\n");
    // The conf file sets "both" to 200 while the home file says 100. The "conf file wins" row
    // expects 0200.
    qvtest::writeFile(root / "conf/priorities.cfg", "both=200\n");
    // The rows trace the priority rules. The value is padded to four digits, and a delta is added
    // and clamped to 0..9999, so 100-300 gives 0000 and 100+20000 gives 9999. An unset delta
    // leaves 12000 as it is, while adding 1 clamps it to 9999. "abc" counts as 0, " 42 trailing"
    // reads 42, and an unknown priority gives 9999. R is padded to width four including the sign:
    // -3 gives -003.
    const NameCase cases[] = {
        {"defaults", "normal", nullptr, nullptr, nullptr, 0, "0100", "0000", "sh", "0", nullptr},
        {"type and step", "normal", nullptr, "class", "2_x", 0, "0100", "0000", "class", "2_x", nullptr},
        {"R padded", "normal", nullptr, nullptr, nullptr, 7, "0100", "0007", "sh", "0", nullptr},
        {"R five digits", "normal", nullptr, nullptr, nullptr, 12345, "0100", "12345", "sh", "0", nullptr},
        {"R negative", "normal", nullptr, nullptr, nullptr, -3, "0100", "-003", "sh", "0", nullptr},
        {"conf file wins", "both", nullptr, nullptr, nullptr, 0, "0200", "0000", "sh", "0", nullptr},
        {"unknown priority", "nosuch", "plus20000", nullptr, nullptr, 0, "9999", "0000", "sh", "0",
         "Korvend unknown priority:nosuch"},
        {"adjusted below 0", "normal", "minus300", nullptr, nullptr, 0, "0000", "0000", "sh", "0", nullptr},
        {"adjusted above 9999", "normal", "plus20000", nullptr, nullptr, 0, "9999", "0000", "sh", "0", nullptr},
        {"zero adjustment", "normal", "zero", nullptr, nullptr, 0, "0100", "0000", "sh", "0", nullptr},
        {"unknown adjustment", "normal", "nosuch", nullptr, nullptr, 0, "0100", "0000", "sh", "0",
         "Korvend unknown delta priority:nosuch"},
        {"above 9999 unadjusted", "huge", nullptr, nullptr, nullptr, 0, "12000", "0000", "sh", "0", nullptr},
        {"above 9999 adjusted", "huge", "one", nullptr, nullptr, 0, "9999", "0000", "sh", "0", nullptr},
        {"word value", "word", nullptr, nullptr, nullptr, 0, "0000", "0000", "sh", "0", nullptr},
        {"leading number of value", "spaced", nullptr, nullptr, nullptr, 0, "0042", "0000", "sh", "0", nullptr},
    };
    // The shared task counter persists across rows, so the first row gets task number 1 and each
    // later row one more.
    int taskId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        spy.clear();
        std::string name = submittedName(
            [&] { return create(c.priority, "cmd", c.type, c.delta, "J1", c.step, nullptr, c.rNumber); });
        EXPECT_EQ(name, expectName(c.prio, "J1", c.step2, ++taskId, c.r, c.ext));
        Lines entries = spy.entries("CreateTaskFile");
        bool found = false;
        // Rows without an expected error line leave found false. Those rows therefore pass
        // whatever other error lines appear.
        for (const auto& e : entries) found = found || (c.logged && e == err(c.logged));
        EXPECT_EQ(found, c.logged != nullptr);
        // rfind with position 0 checks only the start of the string, so no entry may begin with
        // "UNFRAMED".
        for (const auto& e : entries) EXPECT_EQ(e.rfind("UNFRAMED", 0), std::string::npos) << e;
    }
}

TEST_F(TaskFiles, NegativePriorityIsRefused) {
    qvtest::writeFile(root / "home/priorities.cfg", "minus=-5\nzero=0\n");
    // A base of -5 is refused whether the delta is absent, zero or unknown. The base is therefore
    // checked on its own, before any adjustment could lift it.
    for (const char* delta : {static_cast<const char*>(nullptr), "zero", "nosuch"}) {
        SCOPED_TRACE(delta ? delta : "no adjustment");
        spy.clear();
        EXPECT_EQ(create("minus", "cmd", nullptr, delta, "J1", nullptr, nullptr, 0), 1);
        EXPECT_EQ(spy.entries("CreateTaskFile").back(), err("createTaskFile priority below 0: -5 (priority type:minus)\n"));
    }
    EXPECT_EQ(queued(), Lines{});
    EXPECT_EQ(temporary(), Lines{});
}

TEST_F(TaskFiles, ContentLines) {
    // Content rules: null job information adds nothing, empty job information adds an empty line,
    // and text adds that text on its own line.
    struct { const char* label; const char* info; const char* content; } cases[] = {
        {"no job info", nullptr, "run it\n"},
        {"empty job info", "", "run it\n\n"},
        {"job info", "info text", "run it\ninfo text\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        spy.clear();
        std::string name = submittedName([&] { return submit("normal", "run it", "J1", c.info); });
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(qvtest::readFile(root / "var/taskqueue/" + name), c.content);
        EXPECT_EQ(spy.entries("CreateTaskFile").back(),
                  dbg(std::string("Create task file, Jobinfo: ") + (c.info ? c.info : "(null)") + "\n"));
    }
}

TEST_F(TaskFiles, DrawsAJobIdentifierWhenNoneIsGiven) {
    // Both a null and an empty job identifier make the library draw one. The two calls take 0 and
    // 1, and the counter ends at "1".
    for (const char* given : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(given ? "empty" : "null");
        std::string name = submittedName([&] { return submit("normal", "cmd", given); });
        EXPECT_NE(name.find(".J"), std::string::npos) << name;
    }
    EXPECT_EQ(qvtest::readFile(counterFile()), "1");
    // Without a usable counter the file is still created, under EMPTYJOB.
    ASSERT_EQ(rename((root / "data/korvend").c_str(), (root / "data/gone").c_str()), 0);
    std::string name = submittedName([&] { return submit("normal", "cmd", nullptr); });
    EXPECT_EQ(name, expectName("0100", "EMPTYJOB", "0", 3, "0000", "sh"));
    // A given identifier is used as it is; no number is drawn.
    ASSERT_EQ(rename((root / "data/gone").c_str(), (root / "data/korvend").c_str()), 0);
    submittedName([&] { return submit("normal", "cmd", "given-7"); });
    // A given identifier leaves the counter at 1.
    EXPECT_EQ(qvtest::readFile(counterFile()), "1");
}

struct RejectCase {
    const char* label;
    const char* priority;
    const char* command;
    const char* type;
    const char* jobId;
    const char* step;
    int result;
    // logged is a std::string so a row can splice in the 128-character job text.
    std::string logged;
};

TEST_F(TaskFiles, RejectedArguments) {
    const std::string longJob(128, 'j');
    const std::string longStep(1000, 's');
    // Every row is refused with 1 after only the "runs" debug line. These checks therefore come
    // before the semaphore, the task counter and any job draw.
    const RejectCase cases[] = {
        {"null priority", nullptr, "c", nullptr, "J1", nullptr, 1, "Priority type must be given!\n"},
        {"empty priority", "", "c", nullptr, "J1", nullptr, 1, "Priority type must be given!\n"},
        {"null command", "normal", nullptr, nullptr, "J1", nullptr, 1, "Command must be given! (priority type:normal)\n"},
        {"empty command", "normal", "", nullptr, "J1", nullptr, 1, "Command must be given! (priority type:normal)\n"},
        {"slash in job", "normal", "c", nullptr, "../x", nullptr, 1, "createTaskFile jobId must not contain '/': ../x\n"},
        {"slash in step", "normal", "c", nullptr, "J1", "a/b", 1, "createTaskFile step must not contain '/': a/b\n"},
        {"slash in type", "normal", "c", "/sh", "J1", nullptr, 1, "createTaskFile taskType must not contain '/': /sh\n"},
        {"job over 127", "normal", "c", nullptr, longJob.c_str(), nullptr, 1,
         "createTaskFile jobId longer than 127 characters: " + longJob + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        spy.clear();
        EXPECT_EQ(create(c.priority, c.command, c.type, nullptr, c.jobId, c.step, nullptr, 0), c.result);
        EXPECT_EQ(spy.entries("CreateTaskFile"), (Lines{dbg("createTaskFile runs"), err(c.logged)}));
    }
    EXPECT_FALSE(qvtest::exists(counterFile())) << "no job number drawn";
    // shmget with size 0 and no flags fails when no segment exists for the key. A negative result
    // therefore shows the task counter was never created.
    EXPECT_LT(shmget(shmKey.key(), 0, 0), 0) << "no task number drawn";

    // A name too long for its buffer is refused after the counters, and nothing is written.
    spy.clear();
    // A 1000-character step passes the early checks. It is refused only once the full name is
    // built, after the counters have been used, and nothing reaches the queue or TMP.
    EXPECT_EQ(create("normal", "c", nullptr, nullptr, "J1", longStep.c_str(), nullptr, 0), 1);
    EXPECT_EQ(spy.entries("CreateTaskFile").back(), err("createTaskFile task file name or path longer than 1023 characters\n"));
    EXPECT_EQ(queued(), Lines{});
    EXPECT_EQ(temporary(), Lines{});
    // 127 characters still fit.
    EXPECT_EQ(create("normal", "c", nullptr, nullptr, std::string(127, 'j').c_str(), nullptr, nullptr, 0), 0);
}

// A job identifier or step becomes part of the task file's name, which operators read in
// listings and log lines: a control character there could drive their terminal or forge a line.
struct ControlCase {
    const char* label;
    const char* jobId;
    const char* step;
    const char* logged;  // the refusal, or null when the name is queued
};

TEST_F(TaskFiles, RefusesControlCharactersInJobIdentifiersAndSteps) {
    // Positions are zero-based. C0 bytes, DEL and raw 0x80–0x9f bytes are refused. A UTF-8 encoded
    // C1 character is reported at its 0xc2 lead byte. A continuation byte left after a cut
    // sequence counts as raw C1. UTF-8 letters, an encoded no-break space and a lone Latin-1 0xe9
    // are accepted. Literals are split where a hex digit follows an escape.
    const ControlCase cases[] = {
        {"ESC in job", "J\x1b[31m", nullptr, "createTaskFile jobId must not contain control characters: byte 0x1b at 1\n"},
        {"line feed in job", "J1\nkorvend[1]: forged", nullptr,
         "createTaskFile jobId must not contain control characters: byte 0x0a at 2\n"},
        {"carriage return in job", "J1\r", nullptr,
         "createTaskFile jobId must not contain control characters: byte 0x0d at 2\n"},
        {"tab in step", "J1", "a\tb", "createTaskFile step must not contain control characters: byte 0x09 at 1\n"},
        {"DEL in step", "J1", "a\x7f", "createTaskFile step must not contain control characters: byte 0x7f at 1\n"},
        {"raw 8-bit CSI in job", "J\x9b" "2J", nullptr,
         "createTaskFile jobId must not contain control characters: byte 0x9b at 1\n"},
        {"raw NEL in step", "J1", "s\x85", "createTaskFile step must not contain control characters: byte 0x85 at 1\n"},
        {"CSI in UTF-8 in step", "J1", "s\xc2\x9b", "createTaskFile step must not contain control characters: byte 0xc2 at 1\n"},
        {"U+0080 in UTF-8 in job", "J\xc2\x80", nullptr,
         "createTaskFile jobId must not contain control characters: byte 0xc2 at 1\n"},
        {"raw C1 after a cut UTF-8 sequence", "J\xe2\x82", nullptr,
         "createTaskFile jobId must not contain control characters: byte 0x82 at 2\n"},
        {"UTF-8 letters", "J\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", nullptr},
        {"no-break space in UTF-8", "J\xc2\xa0" "1", nullptr, nullptr},
        {"Latin-1 letter", "J\xe9", nullptr, nullptr},
        {"printable ASCII", "node7-J42", "step_2.x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        spy.clear();
        Lines before = queued();
        int result = create("normal", "c", nullptr, nullptr, c.jobId, c.step, nullptr, 0);
        // Accepted rows must return 0 and add exactly one queued file. Refused rows must return 1,
        // log only the two lines and leave the queue as it was.
        if (!c.logged) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(queued().size(), before.size() + 1);
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(spy.entries("CreateTaskFile"), (Lines{dbg("createTaskFile runs"), err(c.logged)}));
        EXPECT_EQ(queued(), before);
    }
    EXPECT_EQ(temporary(), Lines{});
}

// A producer killed while it holds the job-counter lock holds up nobody for long: the next
// submission without a job identifier takes the lock over and draws a real number.
TEST_F(TaskFiles, ProducerKilledHoldingTheJobCounterLockStopsNobody) {
    qvtest::Pipe taken;
    // The child takes the job-counter lock itself, reports through the pipe, and then waits
    // forever, so only SIGKILL ends it. It never releases the lock.
    pid_t producer = qvtest::spawn([&] {
        QVSemaphore lock("korvend_jobid", true);
        if (!lock.lock(5)) return 1;
        taken.send();
        for (;;) pause();
    });
    // Receiving the 'x' byte proves the child holds the lock before it is killed.
    ASSERT_EQ(taken.receive(), 'x');
    ASSERT_EQ(kill(producer, SIGKILL), 0);
    qvtest::reap(producer);
    const std::string lockFile = root / "locks/semaphore_korvend_jobid";
    // The lock file left by the killed child is what the next submission must take over.
    ASSERT_TRUE(qvtest::exists(lockFile));

    auto start = std::chrono::steady_clock::now();
    // No job identifier is given, so this submission must draw one through the stale lock.
    std::string name = submittedName([&] { return submit("normal", "cmd", nullptr); });
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(name, expectName("0100", "J0", "0", 1, "0000", "sh"));
    EXPECT_LT(waited, 15.0) << "not the whole 30-second wait";
    // The counter was missing before the draw, so the number drawn is 0 and the name carries J0.
    EXPECT_EQ(qvtest::readFile(counterFile()), "0");
    EXPECT_FALSE(qvtest::exists(lockFile)) << "released after the draw";
}

// What the daemon can never run is refused with 1 instead of being queued as a success: a name
// longer than 255 bytes in the daemon's form of it (its retry text "_0" added, an unknown type
// kept with ".sh" after it), and a class task of more than one line.
struct NeverRunsCase {
    const char* label;
    const char* type;
    size_t stepLength;
    const char* command;
    const char* jobInfo;
    const char* logged;  // the refusal, or null when the task is queued
};

TEST_F(TaskFiles, RefusesWhatTheDaemonCannotRun) {
    const char* tooLong = "createTaskFile task file name longer than 255 bytes in the queue: ";
    const char* notOneLine =
        "createTaskFile a class task is one line: job information or a line feed in the command is refused\n";
    // With job "J1" and a one-digit task number the daemon's name is 53 bytes plus the step for
    // "sh"; "class" is 3 bytes longer, an unknown "txt" 4 (and ".sh" is added).
    const NeverRunsCase cases[] = {
        {"sh at 255", "sh", 202, "c", nullptr, nullptr},
        {"sh at 256", "sh", 203, "c", nullptr, tooLong},
        {"class at 255", "class", 199, "c", nullptr, nullptr},
        {"class at 256", "class", 200, "c", nullptr, tooLong},
        {"unknown type at 255", "txt", 198, "c", nullptr, nullptr},
        {"unknown type at 256", "txt", 199, "c", nullptr, tooLong},
        {"class with job information", "class", 1, "c", "info", notOneLine},
        {"class with a line feed in the command", "class", 1, "run\nmore", nullptr, notOneLine},
        {"class read as class", "x.class", 1, "c", "info", notOneLine},
        {"class with empty job information", "class", 1, "c", "", nullptr},
        {"class with trailing line feeds", "class", 1, "c\n\n", nullptr, nullptr},
        {"shell with job information", "sh", 1, "c", "info", nullptr},
        {"plug-in with job information", "so", 1, "c", "info", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        spy.clear();
        const std::string step(c.stepLength, 's');
        Lines before = queued();
        int result = create("normal", c.command, c.type, nullptr, "J1", step.c_str(), c.jobInfo, 0);
        Lines after = queued();
        if (!c.logged) {
            EXPECT_EQ(result, 0);
            ASSERT_EQ(after.size(), before.size() + 1);
            for (const auto& name : after) {
                if (std::find(before.begin(), before.end(), name) != before.end()) continue;
                if (c.stepLength > 100) {
                    // The queued name lacks the daemon's "_0", and for the unknown type also its
                    // added ".sh". A 253-byte sh name plus 2 therefore reaches exactly 255.
                    EXPECT_EQ(name.size() + 2 + (std::string(c.type) == "txt" ? 3 : 0), 255u) << name;
                }
                // Each accepted file is removed so the queue stays small for the following rows.
                unlink((root / "var/taskqueue/" + name).c_str());
            }
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(after, before);
        ASSERT_FALSE(spy.entries("CreateTaskFile").empty());
        // The long-name message ends with the name itself, so only its start is compared, via
        // rfind at position 0.
        EXPECT_EQ(spy.entries("CreateTaskFile").back().rfind(err(c.logged), 0), 0u) << spy.entries("CreateTaskFile").back();
        EXPECT_EQ(temporary(), Lines{}) << "nothing is left in TMP";
    }
}

struct EnvCase {
    const char* label;
    const char* variable;
    const char* value;  // null: unset
    int result;
    const char* logged;
};

TEST_F(TaskFiles, EnvironmentProblems) {
    // Unset or malformed IPC keys return -1, while unset VAR or TMP return 1. Keys must be nonzero
    // and decimal with no trailing text. 4294967296 is one past the largest 32-bit unsigned value.
    const EnvCase cases[] = {
        {"shared key unset", "SHARED_KORVEND_TASKID", nullptr, -1, "createTaskFile getenv(SHARED_KORVEND_TASKID) is NULL"},
        {"semaphore key unset", "SEMAPHORE_KORVEND_TASKID", nullptr, -1,
         "createTaskFile getenv(SEMAPHORE_KORVEND_TASKID) is NULL"},
        {"shared key zero", "SHARED_KORVEND_TASKID", "0", -1,
         "createTaskFile SHARED_KORVEND_TASKID is not a nonzero decimal key: 0"},
        {"shared key word", "SHARED_KORVEND_TASKID", "abc", -1,
         "createTaskFile SHARED_KORVEND_TASKID is not a nonzero decimal key: abc"},
        {"semaphore key trailing text", "SEMAPHORE_KORVEND_TASKID", "12x", -1,
         "createTaskFile SEMAPHORE_KORVEND_TASKID is not a nonzero decimal key: 12x"},
        {"semaphore key empty", "SEMAPHORE_KORVEND_TASKID", "", -1,
         "createTaskFile SEMAPHORE_KORVEND_TASKID is not a nonzero decimal key: "},
        {"semaphore key too large", "SEMAPHORE_KORVEND_TASKID", "4294967296", -1,
         "createTaskFile SEMAPHORE_KORVEND_TASKID is not a nonzero decimal key: 4294967296"},
        {"VAR unset", "VAR", nullptr, 1, "createTaskFile getenv(VAR) is NULL"},
        {"TMP unset", "TMP", nullptr, 1, "createTaskFile getenv(TMP) is NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::EnvVar env(c.variable, c.value);
        spy.clear();
        EXPECT_EQ(submit("normal", "c"), c.result);
        EXPECT_EQ(spy.entries("CreateTaskFile").back(), err(c.logged));
    }
    // No row created the shared segment, including the VAR and TMP rows. Every one of these
    // variables is therefore checked before the counter is used.
    EXPECT_LT(shmget(shmKey.key(), 0, 0), 0) << "no counter was touched";
    EXPECT_EQ(queued(), Lines{});
    // Blanks around a key are accepted, as the number reader accepts them.
    qvtest::EnvVar spaced("SHARED_KORVEND_TASKID", " " + shmKey.text() + " ");
    EXPECT_EQ(submit("normal", "c"), 0);
}

// The traced values: stored 2147483646 and 2147483647 both give task 0, stored 0 gives 1, and
// stored -7 gives -6. The counter never hands out the largest int, and negative values simply
// count up.
TEST_F(TaskFiles, TaskCounterWraps) {
    // Each case has its own job identifier: equal task numbers in one second would share a name.
    struct { const char* job; int32_t stored; int next; } cases[] = {
        {"second-to-last", 2147483646, 0},
        {"largest-value", 2147483647, 0},
        {"after-wrap", 0, 1},
        {"negative", -7, -6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        presetCounter(shmKey.key(), c.stored);
        spy.clear();
        std::string name = submittedName([&] { return submit("normal", "c", c.job); });
        EXPECT_EQ(name, expectName("0100", c.job, "0", c.next, "0000", "sh"));
        EXPECT_EQ(readCounter(shmKey.key()), c.next);
    }
}

TEST_F(TaskFiles, SegmentOfAnotherSizeIsAnError) {
    // A 2-byte segment already exists under the key. shmget asking for a larger size on an
    // existing smaller segment fails, which is the error expected here.
    ASSERT_GE(shmget(shmKey.key(), 2, IPC_CREAT | 0666), 0);
    EXPECT_EQ(submit("normal", "c"), -1);
    Lines entries = spy.entries("CreateTaskFile");
    ASSERT_GE(entries.size(), 2u);
    // The shmget failure is logged right after the semaphore is taken. The next check shows the
    // semaphore released again.
    EXPECT_EQ(Lines(entries.end() - 2, entries.end()), (Lines{dbg("createTaskFile semaphore locked"), err("createTaskFile shmget error")}));
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1) << "released on the failure path";
}

TEST_F(TaskFiles, InterruptedSemaphoreWaitFailsTheCall) {
    // Setting the semaphore to 0 makes the child's submit block in its wait.
    provisionSemaphore(semKey.key(), 0);  // held elsewhere
    pid_t child = qvtest::spawn([&] {
        // sa_flags is zero and the handler does nothing. SIGUSR1 then interrupts the wait instead
        // of ending the child, and the call returns -1.
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr);
        return submit("normal", "c") == -1 ? 0 : 1;
    });
    // Waiting until the child is counted as a waiter makes sure the signal arrives during the wait
    // and not before it.
    ASSERT_TRUE(testutil::WaitFor([&] { return qvtest::semWaiters(semKey.key()) == 1; }));
    kill(child, SIGUSR1);
    EXPECT_EQ(qvtest::reap(child), 0);
    EXPECT_EQ(spy.entries("CreateTaskFile").back(), err("Couldn't lock the semaphore"));
    int id = semget(semKey.key(), 0, 0);
    // The semaphore layer logs one line naming the semaphore id, which is read here with semget.
    EXPECT_EQ(spy.entries("QVMemSemaphore"), Lines{err("Semaphore lock - semop failed for id:" + std::to_string(id))});
    EXPECT_LT(shmget(shmKey.key(), 0, 0), 0) << "nothing counted";
    EXPECT_EQ(queued(), Lines{});
}

class UnprovisionedTaskFiles : public TaskFiles {
protected:
    void SetUp() override {
        // provision is cleared before the base SetUp runs, so the fixture creates no semaphore for
        // these tests.
        provision = false;
        TaskFiles::SetUp();
    }
};

TEST_F(UnprovisionedTaskFiles, CreatesAndRaisesAMissingSemaphore) {
    ASSERT_LT(semget(semKey.key(), 0, 0), 0);
    std::string name = submittedName([&] { return submit("normal", "c"); });
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(qvtest::semValue(semKey.key()), 1);
    Lines entries = spy.entries("CreateTaskFile");
    ASSERT_GE(entries.size(), 2u);
    // entries[1] sits right after "createTaskFile runs". Creating the semaphore and setting it to
    // 1 comes before the usual "semaphore locked" line.
    EXPECT_EQ(entries[1], dbg("createTaskFile created the semaphore for key " + semKey.text() + " and set it to 1"));
    EXPECT_EQ(semMode(semKey.key()), 0660) << "only the producers' group may use it";
    EXPECT_EQ(shmMode(shmKey.key()), 0660);
}

TEST_F(UnprovisionedTaskFiles, ExistingSemaphoreIsUsedAsItIs) {
    // The semaphore is made here with value 0. The library must use it unchanged rather than
    // resetting it to 1.
    provisionSemaphore(semKey.key(), 0);  // someone holds it
    pid_t child = qvtest::spawn([&] { return submit("normal", "c"); });
    ASSERT_TRUE(testutil::WaitFor([&] { return qvtest::semWaiters(semKey.key()) == 1; }));
    // While the semaphore stays at 0 the child waits and nothing is queued.
    EXPECT_EQ(queued(), Lines{});
    // Raising the semaphore to 1 lets the waiting child finish and queue one file.
    provisionSemaphore(semKey.key(), 1);
    EXPECT_EQ(qvtest::reap(child), 0);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(TaskFiles, PriorityMapIsBuiltOncePerLoad) {
    // The first call reads priority 100, which gives 0100.
    qvtest::writeFile(root / "home/priorities.cfg", "p=100\n");
    std::string first = submittedName([&] { return submit("p", "c"); });
    EXPECT_EQ(first.substr(0, 5), "0100.");
    // The file is edited between calls, but the map read on the first call is still used.
    qvtest::writeFile(root / "home/priorities.cfg", "p=300\n");
    std::string second = submittedName([&] { return submit("p", "c"); });
    EXPECT_EQ(second.substr(0, 5), "0100.") << "edits take effect only after a reload";
    // Only unloading and loading the library again rebuilds the map, and then 300 gives 0300.
    unload();
    load();
    std::string third = submittedName([&] { return submit("p", "c"); });
    EXPECT_EQ(third.substr(0, 5), "0300.");
}

TEST_F(TaskFiles, MissingPriorityFilesAreLoggedOnce) {
    unlink((root / "home/priorities.cfg").c_str());
    submittedName([&] { return submit("normal", "c"); });
    submittedName([&] { return submit("normal", "c"); });
    const std::string noFile = err("No file in CreateTaskFile::createPriorityMap(), :" + (root / "home/priorities.cfg"));
    const std::string unknown = err("Korvend unknown priority:normal");
    Lines entries = spy.entries("CreateTaskFile");
    // The missing home file is logged once across two calls. The unknown priority is logged on
    // each call, and both calls fall back to 9999.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), noFile), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), unknown), 2);
    EXPECT_EQ(queued()[0].substr(0, 5), "9999.");

    unload();
    // With KORVEND_HOME unset after the reload, the missing-file message names a placeholder path
    // instead of a real one.
    qvtest::EnvVar noHome("KORVEND_HOME", nullptr);
    load();
    spy.clear();
    EXPECT_EQ(submit("normal", "c"), 0);
    Lines again = spy.entries("CreateTaskFile");
    EXPECT_NE(std::find(again.begin(), again.end(),
                        err("No file in CreateTaskFile::createPriorityMap(), :(KORVEND_HOME unset)/priorities.cfg")),
              again.end());
}

// Plants `make(path)` at the temporary or final path of the next call, for the time stamps of
// the next few seconds, so the call meets it whatever second it names its file in.
void plantForNextCall(const std::string& dir, int taskId, const std::function<void(const std::string&)>& make) {
    // Names are planted for five consecutive seconds, so the call finds one whichever second it
    // stamps. Each name uses priority 0100, job job1, step 0, the given task number, R0000 and sh.
    time_t now = time(nullptr);
    for (int s = 0; s < 5; ++s) {
        std::string stamp = localStamp(now + s);
        make(dir + "/0100." + stamp + ".job1.S0.T" + stamp + "-" + std::to_string(taskId) + ".R0000.sh");
    }
}

TEST_F(TaskFiles, NeverReplacesAQueuedFile) {
    // The counter is preset to 40, so the next task number is 41, matching the planted names.
    presetCounter(shmKey.key(), 40);
    plantForNextCall(root / "var/taskqueue", 41, [](const std::string& p) { qvtest::writeFile(p, "older task\n"); });
    Lines planted = queued();
    spy.clear();
    // The existing queued file is neither replaced nor removed. The call returns 1 and its own
    // file stays in TMP under the same name.
    EXPECT_EQ(submit("normal", "newer task"), 1);
    Lines entries = spy.entries("CreateTaskFile");
    ASSERT_EQ(temporary().size(), 1u) << "the new file stays in TMP";
    const std::string finalPath = root / "var/taskqueue/" + temporary()[0];
    EXPECT_EQ(entries.back(), err("CreateTaskFile error: " + finalPath + " already existed! (possibly same task ID)\n"));
    EXPECT_EQ(qvtest::readFile(finalPath), "older task\n");
    EXPECT_EQ(qvtest::readFile(root / "tmp/" + temporary()[0]), "newer task\n");
    EXPECT_EQ(queued(), planted);
}

// A name planted in TMP under the temporary file's name is never written through: not a symbolic
// link (which refusing to follow links alone would stop) and not a hard link to another file
// (which only the exclusive create stops).
TEST_F(TaskFiles, DoesNotWriteThroughALinkPlantedInTmp) {
    const struct {
        const char* kind;
        int (*plant)(const char* target, const char* path);
    } cases[] = {{"symbolic link", symlink}, {"hard link", link}};
    // The counter is incremented before each plant, so the rows use task numbers 11 and 12. Each
    // row's plants therefore match the name its call will use.
    int32_t counter = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string victim = root / "victim";
        qvtest::writeFile(victim, "precious\n");
        presetCounter(shmKey.key(), counter);
        plantForNextCall(root / "tmp", ++counter,
                         [&](const std::string& p) { ASSERT_EQ(c.plant(victim.c_str(), p.c_str()), 0); });
        spy.clear();
        // With a link already at the temporary name, the exclusive create fails with EEXIST, errno
        // 17. The call returns 1 and the victim keeps "precious".
        EXPECT_EQ(submit("normal", "evil"), 1);
        EXPECT_EQ(qvtest::readFile(victim), "precious\n");
        EXPECT_EQ(queued(), Lines{});
        Lines entries = spy.entries("CreateTaskFile");
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[entries.size() - 2].rfind(err("File cannot be created: " + (root / "tmp/0100.")), 0), 0u);
        EXPECT_EQ(entries.back(), err("Errno: 17 Strerror: File exists\n"));
        // The planted links, five per row, are removed along with the victim. The next row then
        // starts with an empty TMP.
        for (const std::string& name : temporary()) unlink((root / "tmp/" + name).c_str());
        unlink(victim.c_str());
    }
}

TEST_F(TaskFiles, FailedWriteLeavesNothingBehind) {
    // A file-size limit makes the write fail part way, as a full disk would.
    const std::string command(20000, 'x');
    // The limit is set in a child process so it does not affect the test process.
    pid_t child = qvtest::spawn([&] {
        // SIGXFSZ is ignored, so exceeding the limit makes the write fail with EFBIG, errno 27,
        // instead of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // The 8192-byte limit is below the 20000-byte command, so the write must fail part way.
        struct rlimit limit = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &limit);
        return submit("normal", command.c_str());
    });
    EXPECT_EQ(qvtest::reap(child), 1);
    // After the failure, neither the queue nor TMP may hold a file.
    EXPECT_EQ(queued(), Lines{});
    EXPECT_EQ(temporary(), Lines{});
    Lines entries = spy.entries("CreateTaskFile");
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].rfind(err("File cannot be written: " + (root / "tmp/0100.")), 0), 0u);
    EXPECT_EQ(entries.back(), err("Errno: 27 Strerror: File too large\n"));
}

TEST_F(TaskFiles, MissingDirectoriesAreReported) {
    // Removing the queue directory makes the final rename fail.
    ASSERT_EQ(rmdir((root / "var/taskqueue").c_str()), 0);
    EXPECT_EQ(submit("normal", "c"), 1);
    // After the failed rename the file stays in TMP, and the error names both its TMP path and its
    // queue path.
    ASSERT_EQ(temporary().size(), 1u) << "the file stays in TMP";
    EXPECT_EQ(spy.entries("CreateTaskFile").back(),
              err("CreateTaskFile error: couldn't rename file: " + (root / "tmp/") + temporary()[0] + " to file " +
                  (root / "var/taskqueue/") + temporary()[0] + "\n"));
}

// ---- many producers at once ------------------------------------------------------------------

TEST_F(TaskFiles, ConcurrentProducersLoseNothing) {
    unsetenv("SYSLOG_SPY_FILE");  // speed: the recorder is not what this test looks at
    // 4 processes of 2000 calls each should leave 8000 queued files.
    const int kProcs = 4, kCalls = 2000;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        children.push_back(qvtest::spawn([&, p] {
            std::string job = "P" + std::to_string(p);
            for (int i = 0; i < kCalls; ++i) {
                // Each call's job information is unique, so each file's content is unique too. The
                // set of contents then proves that no file was lost or overwritten.
                std::string info = job + " call " + std::to_string(i);
                if (create("normal", "echo task", nullptr, nullptr, job.c_str(), nullptr, info.c_str(), 0) != 0) return 1;
            }
            return 0;
        }));
    }
    for (pid_t c : children) EXPECT_EQ(qvtest::reap(c), 0);

    Lines files = queued();
    ASSERT_EQ(files.size(), size_t(kProcs * kCalls));
    std::set<std::string> taskIds, contents;
    for (const auto& f : files) {
        size_t t = f.find(".T");
        size_t r = f.find(".R", t);
        // The task number is the text between the first '-' after ".T" and the following ".R". For
        // example, "...T<stamp>-17.R0000.sh" gives "17".
        taskIds.insert(f.substr(f.find('-', t) + 1, r - f.find('-', t) - 1));
        std::string content = qvtest::readFile(root / "var/taskqueue/" + f);
        EXPECT_EQ(content.rfind("echo task\nP", 0), 0u) << f;
        EXPECT_EQ(content.back(), '\n');
        contents.insert(content);
    }
    EXPECT_EQ(taskIds.size(), files.size()) << "task identifiers are distinct";
    EXPECT_EQ(contents.size(), files.size()) << "every call's file arrived, complete";
    // The shared counter ends at 8000, one per call, since the fixture starts it with no segment.
    EXPECT_EQ(readCounter(shmKey.key()), kProcs * kCalls);
    EXPECT_EQ(temporary(), Lines{});
}

TEST_F(JobIds, ConcurrentProducersDrawDistinctIdentifiers) {
    unsetenv("SYSLOG_SPY_FILE");
    // 4 processes of 50 draws each should give 200 identifiers.
    const int kProcs = 4, kCalls = 50;  // contended waits pause 10-989 ms, so fewer calls than above
    const std::string out = root / "ids";
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        children.push_back(qvtest::spawn([&] {
            // O_APPEND places each write at the current end of the file, so lines from different
            // processes do not overwrite one another.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            for (int i = 0; i < kCalls; ++i) {
                std::string line = jobId() + "\n";
                if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return 2;
            }
            close(fd);
            return 0;
        }));
    }
    for (pid_t c : children) EXPECT_EQ(qvtest::reap(c), 0);
    std::istringstream in(qvtest::readFile(out));
    std::set<std::string> ids;
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // No draw may fail under contention.
        EXPECT_NE(line, "(null)");
        ids.insert(line);
    }
    EXPECT_EQ(count, kProcs * kCalls);
    EXPECT_EQ(ids.size(), size_t(kProcs * kCalls));
    // Draws start at 0, so after 200 draws the counter holds the last number handed out, 199.
    EXPECT_EQ(qvtest::readFile(counterFile()), std::to_string(kProcs * kCalls - 1));
}

}  // namespace
