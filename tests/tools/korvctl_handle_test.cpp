// korvctl_handle_test.cpp - one handle for a task, against a real korvend running the reference
// wrapper with its output kept: show by job identifier and by every name a task wears, cancel and
// the other changes by job identifier (refused without --yes and without a terminal), a running
// task's state with its slot in list and show, the state of finished tasks, and show --follow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tooltest.h"

using testutil::Exists;
using testutil::ListDir;
using testutil::Process;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;
using tooltest::Result;
using tooltest::Search;

namespace {

class HandleTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string q = dir / "q";
    std::string output = dir / "output";
    Process daemon;
    time_t now = time(nullptr);
    int taskNumber = 0;

    void SetUp() override {
        mkdir((dir / "home").c_str(), 0755);
        mkdir((dir / "stage").c_str(), 0755);
        for (const char* sub : {"", "/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
        std::filesystem::copy_file(std::string(DIST_DIR) + "/runshellcmd.sh", dir / "home" / "runshellcmd.sh");
        chmod((dir / "home" / "runshellcmd.sh").c_str(), 0755);
        WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 2 2\"\nJOURNAL_DIR=\"journal\"\n");
    }
    void TearDown() override { Stop(); }

    std::vector<std::string> Env() const {
        return testutil::EnvWith({"KORVEND_HOME=" + (dir / "home"), "HOME=" + dir.path(), "TZ=UTC",
                                  "KORVEND_CONFIG=" + (dir / "korvend.rc"), "KORVEND_TASK_OUTPUT=" + output});
    }
    void Start() {
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, Env(), dir / "out", dir / "err", dir.path());
        ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "out").find("Korvend started") != std::string::npos; }))
            << ReadFile(dir / "err");
    }
    void Stop() {
        if (!daemon.Running()) return;
        daemon.Signal(SIGTERM);
        daemon.Wait(60000);
    }
    Result Korvctl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), KORVCTL_BIN);
        return tooltest::Run(args, Env(), input, dir.path());
    }

    // A task of `job` named as the producers' library names it, dropped into the queue root.
    std::string Submit(const std::string& job, const std::string& command, int step = 0) {
        const std::string stamp = tooltest::Stamp(now);
        const std::string name = "0010." + stamp + "." + job + ".S" + std::to_string(step) + ".T" + stamp + "-" +
                                 std::to_string(++taskNumber) + ".R0000.sh";
        WriteFile(dir / "stage" / name, command + "\n");
        EXPECT_EQ(0, rename((dir / "stage" / name).c_str(), (q + "/" + name).c_str()));
        return name;
    }
    // The name the daemon gives a file it takes from the root: the retry part _0 added.
    static std::string Taken(const std::string& name, int retry = 0) {
        size_t dot = name.find('.', 5);
        return name.substr(0, dot) + "_" + std::to_string(retry) + name.substr(dot);
    }
    bool In(const std::string& sub, const std::string& name) const { return Exists(q + sub + "/" + name); }
    std::string Journal() const {
        std::string text;
        for (const std::string& name : ListDir(dir / "journal")) text += ReadFile(dir / "journal" + "/" + name);
        return text;
    }
    bool Ended(const std::string& name) const { return Search(Journal(), " end .*file=" + name + " .*to="); }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

// The JSON fields as korvctl(8) lists them: name and the JSON types it may have.
std::map<std::string, std::set<std::string>> ManualJsonFields() {
    std::map<std::string, std::set<std::string>> fields;
    std::istringstream page(ReadFile(std::string(DIST_DIR) + "/korvctl.8"));
    bool table = false;
    for (std::string line; std::getline(page, line);) {
        if (line.find("Read by the tests: every field of every --json document") != std::string::npos) table = true;
        if (!table || line.rfind(".BR ", 0) != 0) {
            if (table && line.rfind(".PP", 0) == 0) break;
            continue;
        }
        const size_t name = 4, blank = line.find(' ', name), open = line.find("\" (", blank), close = line.find(")\"");
        if (blank == std::string::npos || open == std::string::npos || close == std::string::npos) continue;
        std::set<std::string>& types = fields[line.substr(name, blank - name)];
        std::istringstream alternatives(line.substr(open + 3, close - open - 3));
        for (std::string type; std::getline(alternatives, type, '|');) types.insert(type);
    }
    return fields;
}

std::string JsonType(const nlohmann::json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number_integer()) return "integer";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    return value.is_array() ? "array" : "object";
}

// Every field of `object` (and of the objects within) as the manual lists it; what differs goes
// into `faults`, with where it stood.
void CheckJsonFields(const nlohmann::json& object, const std::map<std::string, std::set<std::string>>& fields,
                     const std::string& where, std::vector<std::string>& faults, std::set<std::string>& seen) {
    for (auto field = object.begin(); field != object.end(); ++field) {
        const std::string key = field.key(), at = where + "." + key;
        const nlohmann::json& value = field.value();
        seen.insert(key);
        if (key.size() > 4 && key.compare(key.size() - 4, 4, "_b64") == 0) {
            // The exact bytes of a text that is not UTF-8, beside its text.
            const std::string base = key.substr(0, key.size() - 4);
            if (!value.is_string() || !object.contains(base) || !fields.count(base))
                faults.push_back(at + ": a _b64 field without its documented text");
            continue;
        }
        auto known = fields.find(key);
        if (known == fields.end()) {
            faults.push_back(at + ": not in korvctl(8)");
            continue;
        }
        const bool map = known->second.count("map") && value.is_object();
        if (!map && !known->second.count(JsonType(value)))
            faults.push_back(at + ": " + JsonType(value) + " " + value.dump());
        if (map) {
            for (auto entry = value.begin(); entry != value.end(); ++entry)
                if (entry.value().is_object()) CheckJsonFields(entry.value(), fields, at + "." + entry.key(), faults, seen);
        } else if (value.is_object()) {
            CheckJsonFields(value, fields, at, faults, seen);
        } else if (value.is_array()) {
            for (const nlohmann::json& element : value)
                if (element.is_object()) CheckJsonFields(element, fields, at + "[]", faults, seen);
        }
    }
}

// Every --json command (status, list, show, history, top) against a daemon with tasks in every
// state: each document's fields stand in korvctl(8) with their names and types, so that one
// field means one thing with one type wherever it appears (numbers as numbers).
TEST_F(HandleTest, EveryJsonDocumentFollowsTheManual) {
    const std::map<std::string, std::set<std::string>> fields = ManualJsonFields();
    ASSERT_GT(fields.size(), 40u) << "the table of korvctl(8) was not found";
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 2 2\"\nJOURNAL_DIR=\"journal\"\nQUEUE_GONE=\"gone 1 1\"\n");
    Start();
    const std::string done = Submit("J1", "echo done"), retry = Submit("J2", "exit 1"),
                      failed = Submit("J3", "echo broken; exit 125"), running = Submit("J4", "echo going; sleep 60");
    ASSERT_TRUE(WaitFor([&] {
        return Ended(Taken(done)) && Ended(Taken(retry)) && Ended(Taken(failed)) &&
               Search(ReadFile(output + "/" + Taken(running) + ".out"), "going");
    }, 30000)) << Journal();
    std::filesystem::remove_all(dir / "gone");   // a queue whose directory cannot be read
    // In the root: a task the daemon has yet to take, a name it never takes, and one that is not UTF-8.
    ASSERT_EQ(0, Korvctl({"hold", "MAIN"}).code);
    WriteFile(q + "/0010.20240101120000.waiting.sh", "echo later\n");
    WriteFile(q + "/never-a-task", "");
    WriteFile(q + "/.failed/0010.20240101120000_0.caf\xff.sh", "exit 0\n");

    std::vector<std::vector<std::string>> commands = {
        {"status", "--json"}, {"list", "MAIN", "--json"}, {"history", "MAIN", "--json"}, {"top", "--json"}};
    for (const std::string& task : {done, retry, failed, running, std::string("0010.20240101120000.waiting.sh"),
                                    std::string("never-a-task"), std::string("0010.20240101120000_0.caf\xff.sh")})
        commands.push_back({"show", "MAIN", task, "--json"});
    std::set<std::string> seen;
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + command[command.size() - 2]);
        Result r = Korvctl(command);
        EXPECT_TRUE(r.code == 0 || (r.code == 1 && (command[0] == "status" || command[0] == "top"))) << r.err;
        std::istringstream lines(r.out);
        int documents = 0;
        for (std::string line; std::getline(lines, line); ++documents) {
            nlohmann::json document = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(document.is_object()) << line;
            std::vector<std::string> faults;
            CheckJsonFields(document, fields, command[0], faults, seen);
            for (const std::string& fault : faults) ADD_FAILURE() << fault << "\n" << line;
        }
        EXPECT_GT(documents, 0) << r.err;
    }
    // The documents held what they are checked for: the numbers top gave as texts, both names of
    // a state's age, the running attempt, a name that is not UTF-8.
    for (const char* field : {"retry", "result", "slot", "oldest_age", "oldest_epoch", "next_due_epoch", "running_ms",
                              "started_epoch_ms", "failures", "never_taken", "outcomes", "file_b64", "kind"})
        EXPECT_TRUE(seen.count(field)) << field;
    EXPECT_EQ(0, Korvctl({"release", "MAIN"}).code);
    EXPECT_EQ(0, Korvctl({"cancel", "MAIN", Taken(running)}).code);
}

// Every name a task wears finds it: as dropped, as the daemon took it (with or without the _N it
// added, or with another), and its job identifier; once done, the journal still knows it.
TEST_F(HandleTest, ShowFindsATaskByEveryNameAndByItsJob) {
    ASSERT_EQ(0, Korvctl({"hold", "MAIN"}).code);
    const std::string first = Submit("J17", "echo first", 0), second = Submit("J17", "echo second", 1),
                      other = Submit("J18", "echo other");
    Result r = Korvctl({"show", "MAIN", first});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Search(r.out, "^state +new \\(in the queue root\\)$")) << r.out;

    Start();
    ASSERT_TRUE(WaitFor([&] { return In("/.scheduled", Taken(first)) && In("/.scheduled", Taken(other)); }, 20000));
    const struct {
        const char* what;
        std::string handle;
    } kNames[] = {
        {"the name before pick-up", first},
        {"the daemon's name", Taken(first)},
        {"another retry number", Taken(first, 3)},
    };
    for (const auto& n : kNames) {
        SCOPED_TRACE(n.what);
        r = Korvctl({"show", "MAIN", n.handle});
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(Search(r.out, "^task +" + Taken(first) + "$")) << r.out;
        EXPECT_TRUE(Search(r.out, "^state +scheduled \\(pending\\)$")) << r.out;
        EXPECT_TRUE(Search(r.out, "^  echo first$")) << r.out;
        EXPECT_EQ(1u, Count("\n" + r.out, "\ntask ")) << r.out;
    }
    r = Korvctl({"show", "MAIN", "J17"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Search(r.out, "^task +" + Taken(first) + "$")) << r.out;
    EXPECT_TRUE(Search(r.out, "^task +" + Taken(second) + "$")) << r.out;
    EXPECT_FALSE(Search(r.out, Taken(other))) << r.out;
    r = Korvctl({"show", "MAIN", "J17", "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(2u, Count(r.out, "\n")) << r.out;
    EXPECT_EQ(2u, Count(r.out, "\"state\":\"scheduled\"")) << r.out;
    r = Korvctl({"show", "MAIN", "J99"});
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Search(r.err, "J99 is neither in .* nor in its journal")) << r.err;

    ASSERT_EQ(0, Korvctl({"release", "MAIN"}).code);
    ASSERT_TRUE(WaitFor([&] { return Ended(Taken(first)) && Ended(Taken(second)); }, 20000)) << Journal();
    r = Korvctl({"show", "MAIN", "J17"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(2u, Count(r.out, "\nstate     done\n")) << r.out;
    r = Korvctl({"show", "MAIN", first, "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Search(r.out, "\"state\":\"done\"")) << r.out;
    EXPECT_TRUE(Search(r.out, "\"in_queue\":false")) << r.out;
}

// Finished tasks tell where their last attempt sent them, also once their files are gone.
TEST_F(HandleTest, ShowOfAFinishedTaskTellsDoneRetriedOrFailed) {
    const std::string done = Submit("J30", "exit 0"), retried = Submit("J31", "exit 1"),
                      failed = Submit("J32", "exit 125");
    Start();
    ASSERT_TRUE(WaitFor([&] { return Ended(Taken(done)) && Ended(Taken(retried)) && Ended(Taken(failed)); }, 20000))
        << Journal();
    ASSERT_TRUE(WaitFor([&] { return ListDir(q + "/.retry").size() == 1 && In("/.failed", Taken(failed)); }, 10000));
    const std::string retryName = ListDir(q + "/.retry")[0];
    Stop();
    // Files that left the queue since: the journal still tells what became of them.
    ASSERT_EQ(0, unlink((q + "/.retry/" + retryName).c_str()));
    ASSERT_EQ(0, Korvctl({"delete", "MAIN", "J32", "--yes"}).code);
    const struct {
        std::string handle, state, word;
    } kCases[] = {
        {"J30", "done", "done"},
        {done, "done", "done"},
        {"J31", "retried \\(exit=1\\); its file has since left \\.retry", "retried"},
        {"J32", "failed \\(exit=125\\); its file has since left \\.failed", "failed"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.handle);
        Result r = Korvctl({"show", "MAIN", c.handle});
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(Search(r.out, "^state +" + c.state + "$")) << r.out;
        r = Korvctl({"show", "MAIN", c.handle, "--json"});
        EXPECT_TRUE(Search(r.out, "\"state\":\"" + c.word + "\"")) << r.out;
    }
}

// A job identifier that means several tasks: refused without --yes when no terminal can ask.
TEST_F(HandleTest, ChangesByJobIdentifierNeedYesWithoutATerminal) {
    ASSERT_EQ(0, Korvctl({"hold", "MAIN"}).code);
    std::vector<std::string> tasks;
    for (int step = 0; step < 3; ++step) tasks.push_back(Submit("node7-J20", "echo " + std::to_string(step), step));
    const std::string alone = Submit("node7-J21", "echo alone");
    Start();
    ASSERT_TRUE(WaitFor([&] { return ListDir(q + "/.scheduled").size() == 4; }, 20000));

    // Refused: nothing changes. (requeue looks at failed tasks only: it is tried once they are.)
    auto refused = [&](const char* command) {
        SCOPED_TRACE(command);
        auto before = tooltest::Snapshot(q);
        Result r = Korvctl({command, "MAIN", "node7-J20"});
        EXPECT_EQ(2, r.code) << r.out << r.err;
        EXPECT_EQ(std::string("korvctl: node7-J20 means 3 tasks; give -y/--yes to ") + command +
                      " them all without a terminal\n",
                  r.err);
        EXPECT_EQ(before, tooltest::Snapshot(q));
    };
    refused("cancel");
    refused("delete");
    Result r = Korvctl({"cancel", "MAIN", "node7-J20", "-y"});
    EXPECT_EQ(0, r.code) << r.err;
    for (const std::string& task : tasks) EXPECT_TRUE(In("/.failed", Taken(task))) << task << "\n" << r.out;
    EXPECT_EQ(3u, Count(r.out, "cancelled ")) << r.out;
    EXPECT_TRUE(In("/.scheduled", Taken(alone)));
    refused("requeue");
    // One task: no question.
    r = Korvctl({"cancel", "MAIN", "node7-J21"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(In("/.failed", Taken(alone)));
    r = Korvctl({"requeue", "MAIN", "node7-J20", "--yes"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(3u, Count(r.out, "requeued ")) << r.out;
    r = Korvctl({"delete", "MAIN", "node7-J99", "--yes"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("no task of job node7-J99 in ")) << r.err;
}

// A running task says so with its slot, and show --follow prints its output as it is written,
// from the start of the attempt, until the attempt ends.
TEST_F(HandleTest, ARunningTaskShowsItsSlotAndItsOutputCanBeFollowed) {
    ASSERT_EQ(0, Korvctl({"hold", "MAIN"}).code);
    const std::string task =
        Submit("J40", "i=0; while [ $i -lt 8 ]; do echo \"line $i\"; i=$((i+1)); sleep 0.4; done; echo end >&2");
    Start();
    ASSERT_TRUE(WaitFor([&] { return In("/.scheduled", Taken(task)); }, 20000));
    Process follow;
    follow.Start({KORVCTL_BIN, "show", "--follow", "MAIN", task}, Env(), dir / "follow.out", dir / "follow.err",
                 dir.path());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "follow.err").find("has not started yet") != std::string::npos; },
                        10000));
    ASSERT_EQ(0, Korvctl({"release", "MAIN"}).code);
    // The output comes while the task runs, not only at its end.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "follow.out").find("line 1\n") != std::string::npos; }, 10000));
    EXPECT_FALSE(Ended(Taken(task)));

    ASSERT_TRUE(WaitFor([&] { return Search(Korvctl({"list", "MAIN"}).out, "^running "); }, 10000));
    Result r = Korvctl({"list", "MAIN"});
    EXPECT_TRUE(Search(r.out, "^running +10 .* " + Taken(task) + "  \\(slot [01], [0-9]+s\\)$")) << r.out;
    r = Korvctl({"list", "MAIN", "--json"});
    EXPECT_TRUE(Search(r.out, "\"state\":\"running\".*\"slot\":[01],.*\"running_ms\":")) << r.out;
    r = Korvctl({"show", "MAIN", "J40"});
    EXPECT_TRUE(Search(r.out, "^state +running \\(slot [01], [0-9]+s\\)$")) << r.out;
    r = Korvctl({"show", "MAIN", task, "--json"});
    EXPECT_TRUE(Search(r.out, "\"state\":\"running\"")) << r.out;
    EXPECT_TRUE(Search(r.out, "\"running\":\\{.*\"slot\":[01],.*\"running_ms\":[0-9]+")) << r.out;

    const int status = follow.Wait(30000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << ReadFile(dir / "follow.err");
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(expected + "end\nrunshellcmd.sh: exit 0\n", ReadFile(dir / "follow.out"));
    EXPECT_TRUE(Ended(Taken(task)));
    // Of a finished task the last attempt's output.
    r = Korvctl({"show", "-f", "MAIN", "J40"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(expected + "end\nrunshellcmd.sh: exit 0\n", r.out);
}

TEST_F(HandleTest, CtrlCEndsAFollowCleanly) {
    const std::string task = Submit("J50", "echo waiting; sleep 60");
    Start();
    ASSERT_TRUE(WaitFor([&] { return Search(Journal(), " start .*file=" + Taken(task)); }, 20000));
    Process follow;
    follow.Start({KORVCTL_BIN, "show", "MAIN", "J50", "--follow"}, Env(), dir / "follow.out", dir / "follow.err",
                 dir.path());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "follow.out") == "waiting\n"; }, 10000))
        << ReadFile(dir / "follow.out") << ReadFile(dir / "follow.err") << Journal();
    follow.Signal(SIGINT);
    const int status = follow.Wait(5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(130, WEXITSTATUS(status));
    EXPECT_EQ("", ReadFile(dir / "follow.err"));
    EXPECT_EQ(0, Korvctl({"cancel", "MAIN", "J50"}).code);
}

}  // namespace
