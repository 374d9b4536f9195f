// jobregistry_test.cpp - JobManager and JobInfo over real job files, with file times set by utime,
// job identifiers from the stand-in parvex.so through the loader, and managers in other processes.
#include <sys/stat.h>

#include <set>

#include "jobregistry.h"
#include "producer_testkit.h"
#include "submitloader.h"

namespace {

using testkit::exists;
using testkit::modificationTime;
using testkit::readFile;
using testkit::setModificationTime;
using testkit::writeFile;

// The names in a directory.
std::set<std::string> names(const std::string& directory) {
    // Listing order and duplicates drop out, so two snapshots compare equal whenever they hold the
    // same names.
    const std::vector<std::string> listed = testutil::ListDir(directory);
    return std::set<std::string>(listed.begin(), listed.end());
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        jobDir = dir / "jobs";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, mkdir(jobDir.c_str(), 0755));
        testkit::makeHome(home, STANDIN_PARVEX);
        setenv("KORVEND_HOME", home.c_str(), 1);
        // With STANDIN_JOBID unset the tests expect generated identifiers, checked by isGenerated;
        // a test that wants a fixed identifier sets it itself.
        unsetenv("STANDIN_JOBID");
        unsetenv("STANDIN_RECORD");
    }
    void TearDown() override {
        // Unsetting STANDIN_JOBID again keeps a fixed identifier from one test out of the next
        // test's expectations.
        closeCreateTaskFile();
        unsetenv("KORVEND_HOME");
        unsetenv("STANDIN_JOBID");
    }
    // Plain concatenation, so a key containing slashes or dots is not checked here; the tests only
    // use it on keys expected to stay inside jobDir.
    std::string jobFile(const std::string& key) const { return jobDir + "/" + key; }
    // An identifier as the stand-in generates them in this process.
    static bool isGenerated(const std::string& id) {
        // Compares the first 1 + digits + 1 characters of id with "J<pid>n": for pid 4321 that is
        // the six characters "J4321n". An identifier shorter than that, or one made in another
        // process, does not match.
        return id.compare(0, 1 + std::to_string(getpid()).size() + 1, "J" + std::to_string(getpid()) + "n") == 0;
    }

    testkit::TempDir dir;
    std::string home;
    std::string jobDir;
};

TEST_F(Registry, ReadsJobFilesByTheReadingRules) {
    const std::string v300(300, 'v');
    struct Case {
        const char* name;
        std::string content;
        std::string id;  // empty: a generated identifier is expected
        std::string user;
        std::string jobName;
    };
    // Expected values follow the reader's rules: a value ends at a quote, a line end or the first
    // character outside the set; 300 characters come back as 251 for id and 249 for user and name;
    // an id of "" or a value without an opening quote does not replace an earlier valid one.
    const Case cases[] = {
        {"as written", "id=\"J1\"\nuser=\"ann\"\nname=\"nightly\"\n", "J1", "ann", "nightly"},
        {"other order", "name=\"nightly\"\nuser=\"ann\"\nid=\"J1\"\n", "J1", "ann", "nightly"},
        {"repeated lines, last valid wins", "id=\"J1\"\nname=\"a\"\nid=\"J2\"\nname=\"b\"\nname=nope\nid=\"\"\n", "J2", "",
         "b"},
        {"300-character id", "id=\"" + v300 + "\"\n", std::string(251, 'v'), "", ""},
        {"300-character user", "id=\"J1\"\nuser=\"" + v300 + "\"\n", "J1", std::string(249, 'v'), ""},
        {"300-character name", "id=\"J1\"\nname=\"" + v300 + "\"\n", "J1", "", std::string(249, 'v')},
        {"character outside the set", "id=\"J1\"\nname=\"ab!cd\"\n", "J1", "", "ab"},
        {"every character of the set", "id=\"]azAZ09 _.,@$%#&*()[{}|/\\^;:-\"\n",
         "]azAZ09 _.,@$%#&*()[{}|/\\^;:-", "", ""},
        {"quote ends the value", "id=\"J1\"x\"\nuser=\"a\"b\"\n", "J1", "a", ""},
        {"no closing quote", "id=\"J5\nuser=\"ann", "J5", "ann", ""},
        {"carriage returns", "id=\"J1\"\r\nname=\"n\"\r\n", "J1", "", "n"},
        {"no opening quote", "id=J5\nuser=\"ann\"\n", "", "ann", ""},
        {"empty identifier", "id=\"\"\nname=\"n\"\n", "", "", "n"},
        {"key not at the start", " id=\"J1\"\n\tname=\"n\"\n", "", "", ""},
        {"keys are case-sensitive", "ID=\"J1\"\nName=\"n\"\nUSER=\"u\"\n", "", "", ""},
        {"value outside the set at once", "id=\"!J1\"\n", "", "", ""},
        {"piece after 255 characters read as a line", std::string(255, 'x') + "id=\"J9\"\n", "J9", "", ""},
        {"empty file", "", "", "", ""},
    };
    // Every case reuses one path under the same key "k" but builds a new manager, so no key is
    // held from an earlier case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "case";
        writeFile(path, c.content);
        // Max age 0 keeps the file from expiring during the read. The manager's own user and name
        // never appear in the expectations: user and name come from the file alone and stay empty
        // when it lacks them.
        JobManager manager(jobDir, 10, 0, "mine", "manager");
        JobInfo* job = manager.readJobFile(path, "k");
        ASSERT_NE(nullptr, job);
        if (c.id.empty()) {
            EXPECT_TRUE(isGenerated(job->id)) << job->id;
        } else {
            EXPECT_EQ(c.id, job->id);
        }
        EXPECT_EQ(c.user, job->user);
        EXPECT_EQ(c.jobName, job->name);
        EXPECT_EQ(path, job->path);
        EXPECT_EQ(c.content, readFile(path)) << "the job file is never rewritten on reading";
        // The first read holds key "k", so a second read under that key yields null rather than a
        // second job.
        EXPECT_EQ(nullptr, manager.readJobFile(path, "k")) << "a held key";
    }
}

// Each case chooses the identifier through STANDIN_JOBID and expects the file to list id, then
// user, then name, omitting empty fields. infoText is "#1USE=" and "#1JNA=" pieces for the
// non-empty fields only.
TEST_F(Registry, WritesJobFilesExclusively) {
    struct Case {
        const char* name;
        const char* user;
        const char* jobName;
        const char* chosenId;  // STANDIN_JOBID
        const char* content;
        const char* infoText;
    };
    const Case cases[] = {
        {"user and name", "ann", "nightly", "J7", "id=\"J7\"\nuser=\"ann\"\nname=\"nightly\"\n", "#1USE=ann#1JNA=nightly"},
        {"user only", "ann", "", "J7", "id=\"J7\"\nuser=\"ann\"\n", "#1USE=ann"},
        {"name only", "", "nightly", "J7", "id=\"J7\"\nname=\"nightly\"\n", "#1JNA=nightly"},
        {"neither", "", "", "node7-J42", "id=\"node7-J42\"\n", ""},
        {"no identifier obtainable", "", "n", "(null)", "id=\"\"\nname=\"n\"\n", "#1JNA=n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("STANDIN_JOBID", c.chosenId, 1);
        const std::string path = jobFile(c.name);
        // Max age 100 and a key with no file yet: findJobInfo has to create the job and write its
        // file.
        JobManager manager(jobDir, 10, 100, c.user, c.jobName);
        JobInfo* job = manager.findJobInfo(c.name);
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(c.content, readFile(path));
        EXPECT_EQ(c.infoText, job->infoText);
        // A key already held makes createJob return null instead of creating a second job.
        EXPECT_EQ(nullptr, manager.createJob(path, c.name)) << "a held key";
    }

    // A file that exists is left as it is; the new job lives in memory only.
    setenv("STANDIN_JOBID", "J8", 1);
    // Someone else's file is already in place: createJob must neither overwrite it nor fail.
    writeFile(jobFile("taken"), "someone else's\n");
    JobManager manager(jobDir, 10, 100, "ann", "n");
    JobInfo* job = manager.createJob(jobFile("taken"), "taken");
    ASSERT_NE(nullptr, job);
    EXPECT_EQ("J8", job->id);
    EXPECT_EQ("someone else's\n", readFile(jobFile("taken")));

    // With the directory missing the job is still handed out.
    JobManager nowhere(dir / "missing", 10, 100, "ann", "n");
    ASSERT_NE(nullptr, nowhere.findJobInfo("k"));
    EXPECT_EQ("J8", nowhere.findJobInfo("k")->id);
}

// A lookup with the file at a given age, for a job that is held or only on disk.
TEST_F(Registry, LookupExpiresAtExactlyMaxAge) {
    // Age counts seconds from the file's modification time to now; a lookup treats age >= maxAge
    // as expired. With maxAge 100, age 99 keeps the job, 100 replaces it, and a file dated 30
    // seconds ahead is kept.
    const long maxAge = 100;
    struct Case {
        const char* name;
        bool held;
        long age;
        bool expired;
    };
    const Case cases[] = {
        {"held, fresh", true, maxAge - 1, false},
        {"held, exactly maxAge", true, maxAge, true},
        {"held, older", true, maxAge + 50, true},
        {"on disk, fresh", false, maxAge - 1, false},
        {"on disk, exactly maxAge", false, maxAge, true},
        {"on disk, in the future", false, -30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = jobFile("k");
        JobInfo* found = nullptr;
        JobInfo* first = nullptr;
        std::string firstId;
        std::unique_ptr<JobManager> manager;
        time_t now = 0;
        // Ages are whole seconds relative to `before`, so creating the manager, setting the file
        // time and the lookup all run inside withinOneSecond, whose result is asserted.
        ASSERT_TRUE(testkit::withinOneSecond([&](time_t before) {
            now = before;
            // Each case starts with no file and a new manager, so a held case writes its file
            // through findJobInfo and an on-disk case writes it by hand.
            unlink(path.c_str());
            manager.reset(new JobManager(jobDir, 10, maxAge, "ann", "n"));
            if (c.held) {
                first = manager->findJobInfo("k");
                firstId = first->id;
            } else {
                writeFile(path, "id=\"J1\"\nname=\"old\"\n");
                firstId = "J1";
            }
            setModificationTime(path, now - c.age);
            found = manager->findJobInfo("k");
        }));
        ASSERT_NE(nullptr, found);
        // An expired job is replaced under the same key, never added beside the old one.
        EXPECT_EQ(1u, manager->jobs.size());
        if (c.expired) {
            EXPECT_NE(firstId, found->id);
            EXPECT_TRUE(isGenerated(found->id));
            // The replacement gets a freshly generated identifier and a rewritten file carrying
            // the manager's user and name, not the old file's "old".
            EXPECT_EQ("id=\"" + found->id + "\"\nuser=\"ann\"\nname=\"n\"\n", readFile(path)) << "a new file";
        } else {
            EXPECT_EQ(firstId, found->id);
            if (c.held) {
                EXPECT_EQ(first, found);
            }
            // A lookup that keeps the job also touches the file and updates lastUsed, so its age
            // restarts.
            EXPECT_GE(modificationTime(path), now) << "the file is touched";
            EXPECT_GE(found->lastUsed, now);
        }
    }
}

// With max age 0 a file dated 1000 seconds after the epoch is still read, the second lookup
// returns the same held job, and the lookup moves the modification time past 1000.
TEST_F(Registry, NothingExpiresWithMaxAgeZero) {
    JobManager manager(jobDir, 10, 0, "ann", "n");
    writeFile(jobFile("old"), "id=\"J1\"\n");
    setModificationTime(jobFile("old"), 1000);
    JobInfo* job = manager.findJobInfo("old");
    ASSERT_NE(nullptr, job);
    EXPECT_EQ("J1", job->id);
    setModificationTime(jobFile("old"), 1000);
    EXPECT_EQ(job, manager.findJobInfo("old"));
    EXPECT_GT(modificationTime(jobFile("old")), 1000);
}

TEST_F(Registry, DirectorylessManagerUsesTheKeyAsAbsolutePath) {
    // The key is jobDir without its leading slash plus "/k"; a manager without a directory puts
    // "/" in front, so the file lands at jobDir/k.
    const std::string key = jobDir.substr(1) + "/k";
    JobManager manager(10, 100, "ann", "n");
    JobInfo* job = manager.findJobInfo(key);
    ASSERT_NE(nullptr, job);
    EXPECT_EQ("/" + key, job->path);
    EXPECT_EQ("id=\"" + job->id + "\"\nuser=\"ann\"\nname=\"n\"\n", readFile(jobFile("k")));
}

// A key names a file in the registry's directory. A key that could name a file outside it, or
// the directory itself, still gets its job, held in memory only, as a job whose file cannot be
// created: no file anywhere is created, read, rewritten, touched or deleted for it, and the
// record lives on while it is used. Keys that merely contain dots are ordinary names.
TEST_F(Registry, KeysThatMustNotBecomePathsGetJobsHeldInMemoryOnly) {
    // The outside file sits in the temporary directory beside jobs and home, where the escaping
    // keys below would reach it.
    const std::string outside = dir / "outside";
    struct KeyCase {
        const char* label;
        std::string key;
        bool hasFile;
    };
    // Only names with dots but no slash, other than "." and "..", get a file; slashes, absolute
    // paths, empty keys and embedded NUL bytes get a memory-only job.
    const KeyCase cases[] = {
        {"parent then file", "../outside", false},
        {"two levels up", "../../x", false},
        {"subdirectory", "sub/k", false},
        {"trailing slash", "k/", false},
        {"absolute path", outside, false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"empty", "", false},
        {"NUL inside", std::string("k\0x", 3), false},
        {"leading dots", "..k", true},
        {"hidden name", ".k", true},
        {"dots inside", "a..b", true},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(outside, "id=\"OUT\"\n");
        setModificationTime(outside, 1000);   // expired: a lookup through it would delete it
        // Snapshot of the temporary directory, compared after the manager is gone to prove nothing
        // was created or removed beside jobDir.
        const std::set<std::string> outsideBefore = names(dir.path());
        {
            JobManager manager(jobDir, 10, 100, "ann", "n");
            JobInfo* job = manager.findJobInfo(c.key);
            ASSERT_NE(nullptr, job);
            EXPECT_TRUE(isGenerated(job->id)) << job->id;
            EXPECT_EQ("ann", job->user);
            EXPECT_EQ("n", job->name);
            EXPECT_EQ("#1USE=ann#1JNA=n", job->infoText);
            ASSERT_EQ(manager.jobs.size(), 1u);
            // The job is held under the key exactly as given, including the NUL byte case, not
            // under some cleaned-up form.
            EXPECT_EQ(manager.jobs.begin()->first, c.key);
            EXPECT_EQ(job, manager.findJobInfo(c.key)) << "held, and the same job while in use";
            if (c.hasFile) {
                EXPECT_EQ(jobDir + "/" + c.key, job->path);
                EXPECT_TRUE(exists(jobFile(c.key)));
            } else {
                EXPECT_EQ("", job->path) << "names no file";
                EXPECT_EQ(names(jobDir), std::set<std::string>{}) << "nothing made in the directory";
                // A full registry sweeps and evicts it like any other job, deleting no file.
                JobManager full(jobDir, 1, 1, "ann", "n");
                JobInfo* held = full.findJobInfo(c.key);
                ASSERT_NE(nullptr, held);
                held->lastUsed = 1000;
                ASSERT_NE(nullptr, full.findJobInfo("other"));
                EXPECT_EQ(full.jobs.size(), 1u);
                EXPECT_EQ(full.jobs.count(c.key), 0u);
                // Removing other's file keeps jobDir empty for the "nothing made in the directory"
                // check of the next case.
                unlink(jobFile("other").c_str());
            }
        }
        // The manager's destructor has run by now, so this also covers anything done on
        // destruction.
        EXPECT_EQ(names(dir.path()), outsideBefore) << "nothing made or removed beside the directory";
        EXPECT_EQ(readFile(outside), "id=\"OUT\"\n");
        EXPECT_EQ(modificationTime(outside), 1000);
        // Leaves jobDir empty for whatever case comes next.
        if (c.hasFile) unlink(jobFile(c.key).c_str());
    }
    EXPECT_TRUE(exists(jobDir)) << "the directory itself is never taken for a job file";
    struct stat rootBefore;
    ASSERT_EQ(0, stat("/", &rootBefore));
    // Without a directory the empty key would turn into "/" by the prefixing rule, so it must name
    // no file and leave the root's modification time unchanged.
    JobManager rootManager(10, 100, "ann", "n");
    JobInfo* job = rootManager.findJobInfo("");
    ASSERT_NE(nullptr, job) << "without a directory, an empty key names no file but gets a job";
    EXPECT_EQ("", job->path);
    EXPECT_TRUE(isGenerated(job->id));
    struct stat rootAfter;
    ASSERT_EQ(0, stat("/", &rootAfter));
    EXPECT_EQ(rootBefore.st_mtime, rootAfter.st_mtime) << "the root directory is not touched";
}

// A full registry first deletes what is strictly older than maxAge, keeping a file of exactly
// maxAge, and evicts only if that did not free a place.
TEST_F(Registry, SweepKeepsAFileOfExactlyMaxAge) {
    // Three jobs fill the registry; when "d" arrives, "a" (age 101) is deleted along with its
    // file, "b" (exactly 100) and "c" (50) stay, and since a place was freed nothing is evicted.
    const long maxAge = 100;
    std::unique_ptr<JobManager> manager;
    ASSERT_TRUE(testkit::withinOneSecond([&](time_t now) {
        // Removes files left over so each run of the lambda starts with no job files.
        for (const char* key : {"a", "b", "c", "d"}) unlink(jobFile(key).c_str());
        manager.reset(new JobManager(jobDir, 3, maxAge, "", ""));
        for (const char* key : {"a", "b", "c"}) manager->findJobInfo(key);
        setModificationTime(jobFile("a"), now - maxAge - 1);
        setModificationTime(jobFile("b"), now - maxAge);
        setModificationTime(jobFile("c"), now - 50);
        manager->findJobInfo("d");
    }));
    EXPECT_FALSE(exists(jobFile("a")));
    EXPECT_EQ(0u, manager->jobs.count("a"));
    for (const char* key : {"b", "c", "d"}) {
        EXPECT_TRUE(exists(jobFile(key))) << key;
        EXPECT_EQ(1u, manager->jobs.count(key)) << key;
    }
}

// With max age 0 nothing is swept, so room comes only from eviction, ordered by file modification
// time; "ab" < "b" < "c" breaks the tie at 5000.
TEST_F(Registry, EvictsLeastRecentlyUsedFirstInKeyOrderOnTies) {
    JobManager manager(jobDir, 3, 0, "", "");
    for (const char* key : {"b", "ab", "c"}) manager.findJobInfo(key);
    for (const char* key : {"b", "ab", "c"}) setModificationTime(jobFile(key), 5000);
    manager.findJobInfo("a");  // all tied: "ab" sorts first
    EXPECT_EQ(0u, manager.jobs.count("ab"));
    for (const char* key : {"a", "b", "c"}) EXPECT_EQ(1u, manager.jobs.count(key)) << key;
    // Eviction forgets the job in memory only; its file stays on disk.
    EXPECT_TRUE(exists(jobFile("ab"))) << "an evicted job keeps its file";

    setModificationTime(jobFile("a"), 7000);
    setModificationTime(jobFile("b"), 6000);
    // Now "c" is oldest at 4000, so it goes even though it is last in key order.
    setModificationTime(jobFile("c"), 4000);  // least recently used, though last in key order
    manager.findJobInfo("d");
    EXPECT_EQ(0u, manager.jobs.count("c"));
    EXPECT_EQ(3u, manager.jobs.size());
}

TEST_F(Registry, SmallestRegistriesHoldOneJob) {
    for (unsigned maxJobs : {0u, 1u}) {
        SCOPED_TRACE(maxJobs);
        // A maxJobs of 0 is raised to 1, so each new key evicts the one before while the evicted
        // key's file stays.
        JobManager manager(jobDir, maxJobs, 100, "", "");
        EXPECT_EQ(1u, manager.maxJobs);
        std::string previous;
        for (const char* key : {"x", "y", "z"}) {
            ASSERT_NE(nullptr, manager.findJobInfo(key));
            EXPECT_EQ(1u, manager.jobs.size());
            EXPECT_EQ(1u, manager.jobs.count(key));
            if (!previous.empty()) {
                EXPECT_TRUE(exists(jobFile(previous)));
            }
            previous = key;
        }
    }
}

// Managers in other processes share jobs through the files alone.
TEST_F(Registry, ManagersInTwoProcessesShareJobFiles) {
    // The other process opens the same directory as bob/other; its first printed line must carry
    // this process's identifier and ann/nightly read from the file.
    JobManager manager(jobDir, 10, 100, "ann", "nightly");
    JobInfo* job = manager.findJobInfo("shared");
    ASSERT_NE(nullptr, job);
    const time_t earlier = time(nullptr) - 60;
    // Dating the file 60 seconds back lets the test see the other process's lookup touch it.
    setModificationTime(jobFile("shared"), earlier);

    testkit::ProcessResult other = testkit::runProcess(
        {NATIVE_PRODUCER, "jobs", jobDir, "10", "100", "bob", "other", "shared", "fromother"},
        {"KORVEND_HOME=" + home, "STANDIN_JOBID", "SYSLOG_SPY_FILE"});
    ASSERT_EQ(0, other.status);
    std::istringstream lines(other.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ("job shared " + job->id + " ann nightly", line) << "the other process reads the file";
    EXPECT_GT(modificationTime(jobFile("shared")), earlier) << "its use keeps the job fresh for all";
    std::getline(lines, line);
    // The second line reads "job fromother <id> bob other"; this slices out the identifier.
    std::string otherId = line.substr(std::string("job fromother ").size());
    otherId = otherId.substr(0, otherId.find(' '));

    // This manager does not hold "fromother", so it reads the file the other process wrote, taking
    // user and name from it rather than ann/nightly.
    JobInfo* fromOther = manager.findJobInfo("fromother");
    ASSERT_NE(nullptr, fromOther);
    EXPECT_EQ(otherId, fromOther->id);
    EXPECT_EQ("bob", fromOther->user) << "user and name come from the file";
    EXPECT_EQ("other", fromOther->name);
}

// Two processes creating the same job at once: one file wins, both get a job.
TEST_F(Registry, ConcurrentCreationLeavesOneFile) {
    const std::string start = dir / "start";
    // Both processes first wait on "await start" (up to 10 s, then exit 3), so their creations of
    // "race" start only once the test writes the start file.
    std::vector<std::string> argv = {NATIVE_PRODUCER, "await", start, "jobs", jobDir, "10", "100", "", "", "race"};
    std::vector<std::string> env = {"KORVEND_HOME=" + home, "STANDIN_JOBID", "SYSLOG_SPY_FILE"};
    testkit::ProcessResult results[2];
    std::thread first([&] { results[0] = testkit::runProcess(argv, env); });
    std::thread second([&] { results[1] = testkit::runProcess(argv, env); });
    writeFile(start, "");
    first.join();
    second.join();
    std::set<std::string> lines;
    for (const testkit::ProcessResult& r : results) {
        EXPECT_EQ(0, r.status);
        // Both must report a job; with user and name empty each line ends in two spaces.
        ASSERT_EQ(0u, r.out.find("job race J")) << r.out;
        lines.insert(r.out);
    }
    const std::string content = readFile(jobFile("race"));
    ASSERT_EQ(0u, content.find("id=\"J"));
    // The file starts with id=" (four characters), so the identifier runs from index 4 to the next
    // quote: id="J77" gives "J77".
    const std::string fileId = content.substr(4, content.find('"', 4) - 4);
    // The two processes' lines may differ; the file's identifier must match at least one of them.
    EXPECT_TRUE(lines.count("job race " + fileId + "  \n")) << content;
}

}  // namespace
