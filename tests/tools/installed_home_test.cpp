// installed_home_test.cpp - a home made by "cmake --install", and korvend run from it end to end.
//
// The operator's road: install into a fresh prefix, start the daemon from the installed tree with
// the installed environment file, submit with korvsubmit, watch the task run and fail, find it with
// korvctl status and list --failed, requeue it, and watch it run again and succeed.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <regex.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "tooltest.h"

using testutil::Exists;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

namespace {

// Installs the build into `prefix`; the output explains a failure.
tooltest::Result Install(const std::string& prefix) {
    return tooltest::Run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix}, testutil::EnvWith({}));
}

// NAME=value lines of an environment file, comments and blank lines left out.
std::vector<std::string> EnvFileEntries(const std::string& path) {
    std::vector<std::string> entries;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') entries.push_back(line);
    return entries;
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Removes the shared memory of key `shm` and the semaphore of key `sem`, when there are any.
void RemoveIpcObjects(key_t shm, key_t sem) {
    int shmId = shmget(shm, 0, 0);
    if (shmId != -1) shmctl(shmId, IPC_RMID, nullptr);
    int semId = semget(sem, 0, 0);
    if (semId != -1) semctl(semId, 0, IPC_RMID);
}

// Two System V keys that nothing uses yet, removed with whatever was made under them.
class IpcKeys {
public:
    IpcKeys() {
        std::mt19937 random(std::random_device{}());
        do {
            m_shm = static_cast<key_t>(0x30000000 + random.operator()() % 0x0fffffff);
            m_sem = m_shm + 1;
        } while (shmget(m_shm, 0, 0) != -1 || semget(m_sem, 0, 0) != -1);
    }
    ~IpcKeys() { RemoveIpcObjects(m_shm, m_sem); }
    std::string shm() const { return std::to_string(m_shm); }
    std::string sem() const { return std::to_string(m_sem); }

private:
    key_t m_shm, m_sem;
};

TEST(InstalledHome, HoldsEverythingTheSystemLooksFor) {
    TempDir dir;
    std::string home = dir / "home";
    tooltest::Result install = Install(home);
    ASSERT_EQ(0, install.code) << install.out << install.err;

    const struct {
        const char* path;
        bool executable;
    } kFiles[] = {
        {"bin/korvend", true},         {"bin/korvctl", true},
        {"bin/korvsubmit", true},      {"lib/parvex.so", false},
        {"runshellcmd.sh", true},      {"addmessage.sh", true},
        {"alertfailed.sh", true},
        {"priorities.cfg", false},     {"etc/korvend.rc", false},
        {"etc/korvend.rc.sample", false}, {"etc/korvend.env", false},
        {"etc/korvend.env.sample", false}, {"lib/systemd/system/korvend.service", false},
        {"share/man/man8/korvend.8", false}, {"include/korvplugin.h", false},
        {"include/pelikon.h", false},  {"include/submitloader.h", false},
        {"include/jobregistry.h", false},
#ifdef HAVE_SUBMITBRIDGE
        {"lib/libsubmitbridge.so", false},
#endif
    };
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.path);
        EXPECT_TRUE(Exists(home + "/" + f.path));
        if (f.executable) {
            EXPECT_TRUE(IsExecutable(home + "/" + f.path));
        }
    }
    // The object modules, wherever their modules put them under lib/.
    std::vector<std::string> objects;
    for (const auto& entry : tooltest::Snapshot(home + "/lib"))
        if (entry.first.size() > 2 && entry.first.compare(entry.first.size() - 2, 2, ".o") == 0)
            objects.push_back(entry.first.substr(entry.first.rfind('/') + 1));
    std::sort(objects.begin(), objects.end());
    EXPECT_EQ((std::vector<std::string>{"javaclient.o", "jobregistry.o", "pelikonmsg.o", "submitloader.o"}), objects);
    for (const char* d : {"var/taskqueue", "var/pelikon", "tmp", "data/korvend", "conf", "lock"}) {
        struct stat st;
        EXPECT_TRUE(stat((home + "/" + d).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << d;
    }

    // Files that name the home name this one, in a form both systemd and a shell read.
    const std::string plain = "^[A-Z_][A-Z0-9_]*=[^ \t\"'$`]*$";
    for (const std::string& entry : EnvFileEntries(home + "/etc/korvend.env")) {
        EXPECT_TRUE(tooltest::Search(entry, plain)) << entry;
        EXPECT_EQ(std::string::npos, entry.find('@')) << entry;
    }
    EXPECT_NE(std::string::npos, ReadFile(home + "/etc/korvend.env").find("KORVEND_HOME=" + home + "\n"));
    EXPECT_NE(std::string::npos, ReadFile(home + "/etc/korvend.rc").find("QUEUE_MAIN=\"" + home + "/var/taskqueue 2 2\""));
    std::string unit = ReadFile(home + "/lib/systemd/system/korvend.service");
    EXPECT_NE(std::string::npos, unit.find("ExecStart=" + home + "/bin/korvend -c ${KORVEND_CONFIG}")) << unit;
    EXPECT_NE(std::string::npos, unit.find("EnvironmentFile=" + home + "/etc/korvend.env")) << unit;

    // A second installation refreshes the samples and keeps what the operator edited.
    WriteFile(home + "/etc/korvend.env", "HOME=/edited\n");
    WriteFile(home + "/etc/korvend.rc", "QUEUE_EDITED=\"/edited 1 1\"\n");
    WriteFile(home + "/etc/korvend.rc.sample", "stale\n");
    install = Install(home);
    ASSERT_EQ(0, install.code) << install.out << install.err;
    EXPECT_EQ("HOME=/edited\n", ReadFile(home + "/etc/korvend.env"));
    EXPECT_EQ("QUEUE_EDITED=\"/edited 1 1\"\n", ReadFile(home + "/etc/korvend.rc"));
    EXPECT_NE("stale\n", ReadFile(home + "/etc/korvend.rc.sample"));
}

// The commands ./run prints for a second terminal, as printed for a home whose environment file
// is `envFile`: the indented lines of its message, expanded by the shell exactly as ./run does.
std::vector<std::string> RunPrintedCommands(const std::string& envFile, const std::string& config,
                                            const std::string& scratch) {
    std::string run = ReadFile(RUN_SCRIPT);
    size_t begin = run.find("cat <<EOF\n");
    size_t end = run.find("\nEOF\n", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    WriteFile(scratch, "env_file=" + envFile + "\nconfig=" + config + "\nset -a\n. \"$env_file\"\nset +a\n" +
                           run.substr(begin, end + 5 - begin));
    tooltest::Result printed = tooltest::Run({"/bin/sh", scratch}, testutil::EnvWith({}));
    std::vector<std::string> commands;
    std::istringstream in(printed.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  ", 0) == 0) commands.push_back(line.substr(2));
    return commands;
}

// The quick start: the daemon started as ./run starts it, on the installed configuration and
// environment, and the commands ./run prints pasted as they are into a shell with the user's own
// environment. Both the korvsubmit task and the file dropped by hand run, korvctl then shows the
// queue empty, the journal both outcomes, and show the latest task's outcome and output.
TEST(InstalledHome, QuickStartCommandsOfRunReachTheServedQueue) {
    TempDir dir;
    std::string home = dir / "home";
    tooltest::Result install = Install(home);
    ASSERT_EQ(0, install.code) << install.out << install.err;

    // This test's own IPC keys, written into the installed file as an operator would.
    IpcKeys keys;
    std::string envFile = home + "/etc/korvend.env", edited;
    for (const std::string& entry : EnvFileEntries(envFile))
        if (entry.rfind("SHARED_KORVEND_TASKID=", 0) != 0 && entry.rfind("SEMAPHORE_KORVEND_TASKID=", 0) != 0)
            edited += entry + "\n";
    WriteFile(envFile, edited + "SHARED_KORVEND_TASKID=" + keys.shm() + "\nSEMAPHORE_KORVEND_TASKID=" + keys.sem() + "\n");

    std::vector<std::string> commands = RunPrintedCommands(envFile, home + "/etc/korvend.rc", dir / "print.sh");
    ASSERT_EQ(7u, commands.size()) << ReadFile(RUN_SCRIPT);
    // The tools find their installation themselves: the first command only puts them on PATH.
    const std::string& load = commands[0];
    ASSERT_EQ("PATH=" + home + "/bin:$PATH", load);
    // A terminal of the user's own: PATH and HOME as they are, nothing of korven's.
    std::string userHome = dir / "user";
    mkdir(userHome.c_str(), 0700);
    std::vector<std::string> terminal = testutil::EnvWith(
        {"HOME=" + userHome, "KORVEND_HOME", "KORVEND_CONFIG", "VAR", "TMP", "DATA", "CONF", "LOCK_VAR",
         "SHARED_KORVEND_TASKID", "SEMAPHORE_KORVEND_TASKID", "TZ=UTC"});
    auto paste = [&](const std::string& command) {
        return tooltest::Run({"/bin/sh", "-c", load + "\n" + command}, terminal, "", userHome);
    };
    // Nothing of the installation's environment comes into the user's shell.
    tooltest::Result kept = paste("echo \"$HOME ${TMP-unset} ${KORVEND_HOME-unset}\"");
    EXPECT_EQ(userHome + " unset unset\n", kept.out) << kept.err;

    testutil::Process daemon;
    std::string out = dir / "korvend.out", err = dir / "korvend.err";
    daemon.Start({"/bin/sh", "-c", "set -a; . \"$0\"; set +a; exec \"$KORVEND_HOME/bin/korvend\" -c \"$KORVEND_CONFIG\"",
                  envFile},
                 terminal, out, err, home);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("Korvend started") != std::string::npos; }, 30000))
        << ReadFile(out) << ReadFile(err);

    std::string queue = home + "/var/taskqueue";
    auto drained = [&] {
        // The three subdirectories, and the attempt record once a task has run.
        auto entries = ListDir(queue);
        entries.erase(std::remove(entries.begin(), entries.end(), ".korvend"), entries.end());
        return entries.size() == 3 && ListDir(queue + "/.scheduled").empty() &&
               ListDir(queue + "/.retry").empty() && ListDir(queue + "/.failed").empty();
    };
    ASSERT_NE(std::string::npos, commands[1].find("korvsubmit ")) << commands[1];
    tooltest::Result submit = paste(commands[1]);
    ASSERT_EQ(0, submit.code) << submit.err;
    EXPECT_TRUE(tooltest::Search(submit.out, "^J[0-9]+$")) << submit.out;
    EXPECT_TRUE(WaitFor([&] { return Exists(home + "/tmp/hello.txt"); }, 60000)) << ReadFile(out) << ReadFile(err);
    EXPECT_TRUE(WaitFor(drained, 60000));

    ASSERT_NE(std::string::npos, commands[2].find(" " + home + "/var/taskqueue/")) << commands[2];
    tooltest::Result drop = paste(commands[2]);
    ASSERT_EQ(0, drop.code) << drop.err;
    EXPECT_FALSE(Exists(home + "/tmp/hi"));
    EXPECT_TRUE(WaitFor(drained, 60000)) << ReadFile(out) << ReadFile(err);
    EXPECT_TRUE(ListDir(home + "/tmp").size() == 1) << "only hello.txt is left in TMP";

    ASSERT_EQ("korvctl status", commands[3]);
    tooltest::Result status = paste(commands[3]);
    EXPECT_EQ(0, status.code) << status.err;
    EXPECT_NE(std::string::npos, status.out.find(queue)) << status.out;
    EXPECT_TRUE(tooltest::Search(status.out, "^  new +0$")) << status.out;
    EXPECT_TRUE(tooltest::Search(status.out, "^  failed +0$")) << status.out;
    ASSERT_EQ(0u, commands[4].find("korvctl list MAIN")) << commands[4];
    tooltest::Result list = paste(commands[4]);
    EXPECT_EQ(0, list.code) << list.err;
    EXPECT_EQ(1, std::count(list.out.begin(), list.out.end(), '\n')) << list.out;   // the heading alone

    // The journal holds both outcomes; the latest task's outcome and output come with show.
    ASSERT_EQ("korvctl history MAIN", commands[5]);
    tooltest::Result history = paste(commands[5]);
    EXPECT_EQ(0, history.code) << history.err;
    EXPECT_EQ(3, std::count(history.out.begin(), history.out.end(), '\n')) << history.out;
    EXPECT_TRUE(tooltest::Search(history.out, "exit=0 .* done +0010\\.[0-9]+_0\\.hi\\.sh$")) << history.out;
    ASSERT_EQ(0u, commands[6].find("korvctl show MAIN ")) << commands[6];
    tooltest::Result show = paste(commands[6]);
    EXPECT_EQ(0, show.code) << show.err;
    EXPECT_TRUE(tooltest::Search(show.out, "^task +0010\\.[0-9]+_0\\.hi\\.sh$")) << show.out;
    EXPECT_TRUE(tooltest::Search(show.out, "exit=0 .* -> done$")) << show.out;
    EXPECT_TRUE(tooltest::Search(show.out, "^  hi$")) << show.out;

    daemon.Signal(SIGTERM);
    int exitStatus = daemon.Wait();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus << ReadFile(err);
}

TEST(InstalledHome, SubmitFailInspectRequeueAndRunAgain) {
    TempDir dir;
    std::string home = dir / "home";
    tooltest::Result install = Install(home);
    ASSERT_EQ(0, install.code) << install.out << install.err;

    // The environment an operator gets from the installed file; only the IPC keys are this test's own.
    IpcKeys keys;
    std::vector<std::string> settings;
    for (const std::string& entry : EnvFileEntries(home + "/etc/korvend.env"))
        if (entry.rfind("SHARED_KORVEND_TASKID=", 0) != 0 && entry.rfind("SEMAPHORE_KORVEND_TASKID=", 0) != 0)
            settings.push_back(entry);
    settings.push_back("SHARED_KORVEND_TASKID=" + keys.shm());
    settings.push_back("SEMAPHORE_KORVEND_TASKID=" + keys.sem());
    settings.push_back("TZ=UTC");
    std::vector<std::string> env = testutil::EnvWith(settings);
    auto tool = [&](std::vector<std::string> args, const std::string& input = "") {
        args[0] = home + "/bin/" + args[0];
        return tooltest::Run(args, env, input, home);
    };

    testutil::Process daemon;
    std::string out = dir / "korvend.out", err = dir / "korvend.err";
    daemon.Start({home + "/bin/korvend", "-c", home + "/etc/korvend.rc"}, env, out, err, home);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("Korvend started") != std::string::npos; }, 30000))
        << ReadFile(out) << ReadFile(err);

    std::string queue = home + "/var/taskqueue", runs = dir / "runs", ok = dir / "ok";
    std::string command = "if [ -f " + ok + " ]; then echo ran >> " + runs + "; exit 0; fi; echo failed >> " +
                          runs + "; exit 125";
    tooltest::Result submit = tool({"korvsubmit", "-p", "normal", "-c", command});
    ASSERT_EQ(0, submit.code) << submit.err;
    ASSERT_TRUE(tooltest::Search(submit.out, "^J[0-9]+$") && std::count(submit.out.begin(), submit.out.end(), '\n') == 1 &&
                submit.out.back() == '\n') << submit.out;
    std::string job = submit.out.substr(0, submit.out.size() - 1);

    ASSERT_TRUE(WaitFor([&] { return ListDir(queue + "/.failed").size() == 1; }, 60000))
        << ReadFile(out) << ReadFile(err);
    EXPECT_EQ("failed\n", ReadFile(runs));
    std::string failed = ListDir(queue + "/.failed")[0];
    EXPECT_EQ(0u, failed.rfind("0100.", 0)) << failed;   // normal in the installed priorities.cfg

    tooltest::Result status = tool({"korvctl", "status"});
    EXPECT_EQ(0, status.code) << status.err;
    EXPECT_TRUE(tooltest::Search(status.out, "^  failed +1  oldest ")) << status.out;
    tooltest::Result list = tool({"korvctl", "list", "MAIN", "--failed", "--json"});
    EXPECT_EQ(0, list.code) << list.err;
    EXPECT_NE(std::string::npos, list.out.find("\"state\":\"failed\",\"file\":\"" + failed + "\"")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("\"name\":\"" + job + ".S0.T")) << list.out;

    WriteFile(ok, "");
    tooltest::Result requeue = tool({"korvctl", "requeue", "MAIN", failed}, "y\n");
    EXPECT_EQ(0, requeue.code) << requeue.err;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(runs) == "failed\nran\n"; }, 60000)) << ReadFile(runs);
    ASSERT_TRUE(WaitFor([&] {
        // The three subdirectories, and the attempt record once a task has run.
        auto entries = ListDir(queue);
        entries.erase(std::remove(entries.begin(), entries.end(), ".korvend"), entries.end());
        return entries.size() == 3 && ListDir(queue + "/.scheduled").empty() &&
               ListDir(queue + "/.failed").empty();
    }));
    status = tool({"korvctl", "status"});
    EXPECT_TRUE(tooltest::Search(status.out, "^  failed +0$")) << status.out;

    daemon.Signal(SIGTERM);
    int exitStatus = daemon.Wait();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus << ReadFile(err);
    EXPECT_NE(std::string::npos, ReadFile(out).find("Korvend stopped"));
}

// What each task did, as the operator finds it on the installed home: the outcome journal and the
// wrapper's output files are on by default, and korvctl show and history read them.
TEST(InstalledHome, ShowAndHistoryTellWhatEachTaskDid) {
    TempDir dir;
    std::string home = dir / "home";
    tooltest::Result install = Install(home);
    ASSERT_EQ(0, install.code) << install.out << install.err;
    IpcKeys keys;
    std::vector<std::string> settings;
    for (const std::string& entry : EnvFileEntries(home + "/etc/korvend.env"))
        if (entry.rfind("SHARED_KORVEND_TASKID=", 0) != 0 && entry.rfind("SEMAPHORE_KORVEND_TASKID=", 0) != 0)
            settings.push_back(entry);
    settings.push_back("SHARED_KORVEND_TASKID=" + keys.shm());
    settings.push_back("SEMAPHORE_KORVEND_TASKID=" + keys.sem());
    settings.push_back("TZ=UTC");
    std::vector<std::string> env = testutil::EnvWith(settings);
    auto tool = [&](std::vector<std::string> args) {
        args[0] = home + "/bin/" + args[0];
        return tooltest::Run(args, env, "", home);
    };

    testutil::Process daemon;
    std::string out = dir / "korvend.out", err = dir / "korvend.err";
    daemon.Start({home + "/bin/korvend", "-c", home + "/etc/korvend.rc"}, env, out, err, home);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("Korvend started") != std::string::npos; }, 30000))
        << ReadFile(out) << ReadFile(err);

    tooltest::Result good = tool({"korvsubmit", "-p", "normal", "-c", "echo marker-5519"});
    ASSERT_EQ(0, good.code) << good.err;
    tooltest::Result bad =
        tool({"korvsubmit", "-p", "high", "-i", "nightly sales report", "-c", "echo broken-4410 >&2; exit 125"});
    ASSERT_EQ(0, bad.code) << bad.err;

    std::string queue = home + "/var/taskqueue";
    tooltest::Result history;
    ASSERT_TRUE(WaitFor([&] {
        history = tool({"korvctl", "history", "MAIN"});
        return std::count(history.out.begin(), history.out.end(), '\n') == 3 && ListDir(queue + "/.failed").size() == 1;
    }, 60000)) << history.out << history.err << ReadFile(err);
    EXPECT_EQ(0, history.code) << history.err;
    EXPECT_TRUE(tooltest::Search(history.out, "exit=0 +0 .* done +0100\\.")) << history.out;
    EXPECT_TRUE(tooltest::Search(history.out, "exit=125 +-1 .* failed +0050\\.")) << history.out;

    std::string failed = ListDir(queue + "/.failed")[0];
    tooltest::Result show = tool({"korvctl", "show", "MAIN", failed});
    EXPECT_EQ(0, show.code) << show.err;
    EXPECT_TRUE(tooltest::Search(show.out, "^state +failed$")) << show.out;
    EXPECT_TRUE(tooltest::Search(show.out, "^  echo broken-4410 >&2; exit 125$")) << show.out;
    EXPECT_TRUE(tooltest::Search(show.out, "^  # nightly sales report$")) << show.out;   // never run
    EXPECT_TRUE(tooltest::Search(show.out, "exit=125  result -1  .* -> failed$")) << show.out;
    EXPECT_TRUE(tooltest::Search(show.out, "^  broken-4410$")) << show.out;
    EXPECT_TRUE(tooltest::Search(show.out, "^  runshellcmd.sh: exit 125$")) << show.out;
    EXPECT_EQ(std::string::npos, show.out.find("not found")) << show.out;

    // The finished task is gone from the queue; the journal and its output still tell.
    std::string line = history.out.substr(history.out.find("exit=0 "));
    std::string done = line.substr(line.rfind(' ', line.find('\n')) + 1, line.find('\n') - line.rfind(' ', line.find('\n')) - 1);
    show = tool({"korvctl", "show", "MAIN", done});
    EXPECT_EQ(0, show.code) << show.err;
    EXPECT_TRUE(tooltest::Search(show.out, "^state +done$")) << show.out;
    EXPECT_TRUE(tooltest::Search(show.out, "^  marker-5519$")) << show.out;

    // The daemon's own output holds none of the tasks' output.
    EXPECT_EQ(std::string::npos, ReadFile(out).find("marker-5519"));
    EXPECT_EQ(std::string::npos, ReadFile(err).find("broken-4410"));
    tooltest::Result metrics = tool({"korvctl", "metrics"});
    EXPECT_TRUE(tooltest::Search(metrics.out, "^korvend_journal_attempts\\{.*to=\"failed\"\\} 1$")) << metrics.out;

    daemon.Signal(SIGTERM);
    int exitStatus = daemon.Wait();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus << ReadFile(err);
}

// README's first session, read from README.md itself: its ```console blocks, "$ " lines as the
// commands and the lines below them as what they print.
namespace readme {

struct Step {
    std::string command;
    std::vector<std::string> expected;
};

struct Block {
    std::string before;   // README's text between the block before and this one
    std::vector<Step> steps;
};

std::vector<Block> SessionBlocks(const std::string& text, const std::string& title) {
    const size_t begin = text.find("\n## " + title + "\n");
    if (begin == std::string::npos) return {};
    const size_t end = text.find("\n## ", begin + 1);
    std::istringstream in(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    std::vector<Block> blocks;
    std::string before;
    bool inside = false, console = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            if (!inside && line == "```console") blocks.push_back({before, {}});
            console = !inside && line == "```console";
            inside = !inside;
            if (!inside) before.clear();
            continue;
        }
        if (!inside) before += line + "\n";
        else if (console && line.rfind("$ ", 0) == 0) blocks.back().steps.push_back({line.substr(2), {}});
        else if (console && !blocks.back().steps.empty()) blocks.back().steps.back().expected.push_back(line);
    }
    return blocks;
}

// A task file's name as README shows one (its time stamp and numbers are of README's session).
bool IsTaskName(const std::string& word) {
    return tooltest::Search(word, "^[0-9]{4}\\.[0-9]{14}(_[0-9]+)?\\..*\\.(sh|so|class)$") && word.find('\n') == std::string::npos;
}

// One word of a line README shows, as an extended regular expression: what differs from one run
// to another (times, durations, task numbers, a date's names) matches any value; job identifiers
// (J3) and every other text stay as written.
std::string WordPattern(const std::string& word) {
    std::string out;
    for (size_t i = 0; i < word.size();) {
        const char c = word[i];
        if (isdigit(static_cast<unsigned char>(c)) && !(i > 0 && word[i - 1] == 'J')) {
            while (i < word.size() && isdigit(static_cast<unsigned char>(word[i]))) ++i;
            out += "[0-9]+";
            continue;
        }
        if (strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
        ++i;
    }
    static const char* const kDateNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Jan", "Feb", "Mar",
                                             "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const char* name : kDateNames)
        if (word == name) return "[A-Z][a-z]{2}";
    if (word == "UTC") return "[A-Za-z0-9+-]+";   // date(1) in the machine's own zone
    return out;
}

// The expected line as a pattern for one whole output line; the task names in it are captured,
// in `names`' order.
std::string LinePattern(const std::string& line, std::vector<std::string>& names) {
    std::istringstream words(line);
    std::string pattern = "^ *";
    bool first = true;
    for (std::string word; words >> word; first = false) {
        if (!first) pattern += " +";
        if (IsTaskName(word)) {
            names.push_back(word);
            pattern += "(" + WordPattern(word) + ")";
        } else {
            pattern += WordPattern(word);
        }
    }
    return pattern + " *$";
}

// Whether `output` holds the expected lines in their order (others may stand between them; "..."
// stands for any; a line of korvctl's own, "korvctl: ...", may be missing). The task names README
// shows are learnt, README's name to this run's, into `names`.
bool Matches(const std::vector<std::string>& expected, const std::string& output,
             std::map<std::string, std::string>& names, std::string& missing) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::map<std::string, std::string> learnt;
    size_t next = 0;
    for (const std::string& line : expected) {
        if (line == "...") continue;
        std::vector<std::string> shown;
        const std::string pattern = LinePattern(line, shown);
        regex_t re;
        if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) {
            missing = "(no pattern) " + line;
            return false;
        }
        bool found = false;
        for (size_t i = next; i < lines.size() && !found; ++i) {
            regmatch_t groups[8];
            if (regexec(&re, lines[i].c_str(), 8, groups, 0) != 0) continue;
            for (size_t g = 0; g < shown.size() && g + 1 < 8; ++g)
                learnt[shown[g]] = lines[i].substr(static_cast<size_t>(groups[g + 1].rm_so),
                                                   static_cast<size_t>(groups[g + 1].rm_eo - groups[g + 1].rm_so));
            next = i + 1;
            found = true;
        }
        regfree(&re);
        if (!found && line.rfind("korvctl: ", 0) != 0) {
            missing = line;
            return false;
        }
    }
    for (const auto& name : learnt) names[name.first] = name.second;
    return true;
}

// Settings README names in the text before a block, as "Here with `KEY="value"` and ... in
// korvend.rc": each a line of korvend.rc.
std::vector<std::string> SettingsNamed(const std::string& before) {
    std::vector<std::string> settings;
    const size_t here = before.find("Here with");
    if (here == std::string::npos) return settings;
    const std::string sentence = before.substr(here, before.find("korvend.rc", here) - here);
    for (size_t open = sentence.find('`'); open != std::string::npos; open = sentence.find('`', open + 1)) {
        const size_t close = sentence.find('`', open + 1);
        if (close == std::string::npos) break;
        const std::string setting = sentence.substr(open + 1, close - open - 1);
        if (tooltest::Search(setting, "^[A-Z_]+=\"[^\"]*\"$")) settings.push_back(setting);
        open = close;
    }
    return settings;
}

}  // namespace readme

// README's first session, pasted step by step into a shell started from an empty environment
// (env -i, with a login's HOME and PATH) after the PATH line it names first, against a daemon on
// a fresh installed home started as ./run starts it: every step exits 0 and prints what README
// shows (times, durations and task numbers aside), including its job identifiers, so that the
// commands written with them act on the tasks README means. A step that only looks is looked at
// again until it shows it (the session's tasks take their scans and their time); the names of
// task files are this run's, learnt from the output above them as a reader takes them.
TEST(InstalledHome, TheFirstSessionOfTheReadmeHoldsWhenPasted) {
    const std::string text = ReadFile(README_FILE);
    const std::vector<readme::Block> blocks = readme::SessionBlocks(text, "A first session");
    ASSERT_GE(blocks.size(), 5u) << "README's first session has no console blocks";
    const std::string kCheckout = "/src/korven";
    ASSERT_NE(std::string::npos, text.find("\n```sh\nPATH=" + kCheckout + "/home/bin:$PATH\n")) << "the PATH line";

    TempDir dir;
    const std::string home = dir / "home";
    tooltest::Result install = Install(home);
    ASSERT_EQ(0, install.code) << install.out << install.err;
    IpcKeys keys;
    const std::string envFile = home + "/etc/korvend.env";
    std::string edited;
    for (const std::string& entry : EnvFileEntries(envFile))
        if (entry.rfind("SHARED_KORVEND_TASKID=", 0) != 0 && entry.rfind("SEMAPHORE_KORVEND_TASKID=", 0) != 0)
            edited += entry + "\n";
    WriteFile(envFile, edited + "SHARED_KORVEND_TASKID=" + keys.shm() + "\nSEMAPHORE_KORVEND_TASKID=" + keys.sem() + "\n");
    const std::string userHome = dir / "user";
    mkdir(userHome.c_str(), 0700);

    testutil::Process daemon;
    int starts = 0;
    auto start = [&] {
        const std::string out = dir / ("korvend.out." + std::to_string(++starts));
        daemon.Start({"/bin/sh", "-c", "set -a; . \"$0\"; set +a; exec \"$KORVEND_HOME/bin/korvend\" -c \"$KORVEND_CONFIG\"",
                      envFile},
                     {"HOME=" + userHome, "PATH=/usr/local/bin:/usr/bin:/bin"}, out, dir / "korvend.err", home);
        return WaitFor([&] { return ReadFile(out).find("Korvend started") != std::string::npos; }, 30000);
    };
    ASSERT_TRUE(start()) << ReadFile(dir / "korvend.err");

    std::map<std::string, std::string> names;   // README's task names to this run's
    auto pasted = [&](std::string command) {
        for (size_t at; (at = command.find(kCheckout)) != std::string::npos;) command.replace(at, kCheckout.size(), dir.path());
        std::istringstream words(command);
        for (std::string word; words >> word;) {
            if (!readme::IsTaskName(word)) continue;
            EXPECT_TRUE(names.count(word)) << "README names " << word << " before any output showed it";
            if (names.count(word)) command.replace(command.find(word), word.size(), names[word]);
        }
        return command;
    };
    for (const readme::Block& block : blocks) {
        const std::vector<std::string> settings = readme::SettingsNamed(block.before);
        if (!settings.empty()) {   // as README says: in korvend.rc, and korvend started again
            std::string config = ReadFile(home + "/etc/korvend.rc");
            for (const std::string& setting : settings) config += setting + "\n";
            WriteFile(home + "/etc/korvend.rc", config);
            daemon.Signal(SIGTERM);
            ASSERT_EQ(0, daemon.Wait(60000));
            ASSERT_TRUE(start()) << ReadFile(dir / "korvend.err");
        }
        for (const readme::Step& step : block.steps) {
            SCOPED_TRACE(step.command);
            std::vector<std::string> expected = step.expected;
            std::string input;
            for (std::string& line : expected)
                if (line.size() > 7 && line.compare(line.size() - 7, 7, "[y/N] y") == 0) {
                    line.erase(line.size() - 2);   // what the reader types
                    input = "y\n";
                }
            for (std::string& line : expected)
                for (size_t at; (at = line.find(kCheckout)) != std::string::npos;) line.replace(at, kCheckout.size(), dir.path());
            const std::string command = pasted(step.command);
            const bool looksOnly = tooltest::Search(command, "^(cat |korvctl (status|list|history|show)( |$))") &&
                                   command.find("--follow") == std::string::npos;
            tooltest::Result r;
            std::string missing;
            auto run = [&] {
                r = tooltest::Run({"/usr/bin/env", "-i", "HOME=" + userHome, "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "/bin/sh", "-c",
                                   "exec 2>&1\nPATH=" + home + "/bin:$PATH\n" + command},
                                  {}, input, userHome);
                return r.code == 0 && readme::Matches(expected, r.out, names, missing);
            };
            auto lookAgain = [&] {
                if (run()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return false;
            };
            if (looksOnly) EXPECT_TRUE(WaitFor(lookAgain, 90000)) << "exit " << r.code << ", missing: " << missing << "\n" << r.out;
            else EXPECT_TRUE(run()) << "exit " << r.code << ", missing: " << missing << "\n" << r.out;
        }
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(0, daemon.Wait(60000)) << ReadFile(dir / "korvend.err");
}

// The tools of a home, started with an empty environment, read that home's etc/korvend.env; a
// KORVEND_CONFIG or KORVEND_HOME in the environment wins over it.
TEST(InstalledHome, ToolsFindTheirHomeWithoutEnvironment) {
    TempDir dir;
    std::string home = dir / "home";
    tooltest::Result install = Install(home);
    ASSERT_EQ(0, install.code) << install.out << install.err;
    IpcKeys keys;
    std::string envFile = home + "/etc/korvend.env", edited;
    for (const std::string& entry : EnvFileEntries(envFile))
        if (entry.rfind("SHARED_KORVEND_TASKID=", 0) != 0 && entry.rfind("SEMAPHORE_KORVEND_TASKID=", 0) != 0)
            edited += entry + "\n";
    WriteFile(envFile, edited + "SHARED_KORVEND_TASKID=" + keys.shm() + "\nSEMAPHORE_KORVEND_TASKID=" + keys.sem() + "\n");
    const std::vector<std::string> empty;

    tooltest::Result status = tooltest::Run({home + "/bin/korvctl", "status"}, empty, "", "/");
    EXPECT_EQ(0, status.code) << status.err;
    EXPECT_TRUE(tooltest::Search(status.out, "^MAIN +" + home + "/var/taskqueue ")) << status.out;

    tooltest::Result sem = tooltest::Run({home + "/bin/korvsem", "show"}, empty, "", "/");
    EXPECT_NE(std::string::npos, sem.out.find("semaphore key " + keys.sem() + ": absent")) << sem.out << sem.err;

    tooltest::Result submit = tooltest::Run({home + "/bin/korvsubmit", "-p", "normal", "-c", "true"}, empty, "", "/");
    EXPECT_EQ(0, submit.code) << submit.err;
    EXPECT_TRUE(tooltest::Search(submit.out, "^J[0-9]+$")) << submit.out;
    std::vector<std::string> queued = ListDir(home + "/var/taskqueue");
    EXPECT_EQ(1, std::count_if(queued.begin(), queued.end(), [](const std::string& n) { return n[0] != '.'; }));

    // Another configuration named in the environment is the one read.
    WriteFile(dir / "other.rc", "QUEUE_OTHER=\"" + (dir / "other") + " 1 1\"\n");
    status = tooltest::Run({home + "/bin/korvctl", "status"}, {"KORVEND_CONFIG=" + (dir / "other.rc")}, "", "/");
    EXPECT_TRUE(tooltest::Search(status.out, "^OTHER +" + (dir / "other") + " ")) << status.out << status.err;
    EXPECT_EQ(std::string::npos, status.out.find("MAIN")) << status.out;
}

// Two homes on one machine (two users' ./run) get keys of their own, from their paths, so that
// neither finds the other's task counter; both submit with nothing but their own programs. A key
// pair that the machine already uses is passed over when a home is installed.
TEST(InstalledHome, TwoHomesGetKeysOfTheirOwnAndBothSubmit) {
    TempDir dir;
    struct Keys {
        key_t shm = 0, sem = 0;
    };
    auto keysOf = [](const std::string& home) {
        Keys keys;
        for (const std::string& entry : EnvFileEntries(home + "/etc/korvend.env")) {
            if (entry.rfind("SHARED_KORVEND_TASKID=", 0) == 0) keys.shm = atoi(entry.c_str() + entry.find('=') + 1);
            if (entry.rfind("SEMAPHORE_KORVEND_TASKID=", 0) == 0) keys.sem = atoi(entry.c_str() + entry.find('=') + 1);
        }
        return keys;
    };
    std::vector<Keys> made;   // removed at the end with what was made under them
    struct Cleanup {
        std::vector<Keys>& made;
        ~Cleanup() {
            for (const Keys& keys : made) RemoveIpcObjects(keys.shm, keys.sem);
        }
    } cleanup{made};

    const std::string homes[] = {dir / "ann" / "home", dir / "bob" / "home"};
    for (const std::string& home : homes) {
        tooltest::Result install = Install(home);
        ASSERT_EQ(0, install.code) << install.out << install.err;
        Keys keys = keysOf(home);
        made.push_back(keys);
        SCOPED_TRACE(home);
        EXPECT_GE(keys.shm, 0x10000000);
        EXPECT_LE(keys.shm, 0x1ffffffe);
        EXPECT_EQ(keys.shm % 2, 0);
        EXPECT_EQ(keys.sem, keys.shm + 1);
    }
    EXPECT_NE(made[0].shm, made[1].shm);
    EXPECT_NE(made[0].sem, made[1].sem);
    for (const std::string& home : homes) {
        SCOPED_TRACE(home);
        tooltest::Result submit = tooltest::Run({home + "/bin/korvsubmit", "-c", "true"}, {}, "", "/");
        EXPECT_EQ(0, submit.code) << submit.err;
        EXPECT_TRUE(tooltest::Search(submit.out, "^J[0-9]+$")) << submit.out;
        std::vector<std::string> queued = ListDir(home + "/var/taskqueue");
        EXPECT_EQ(1, std::count_if(queued.begin(), queued.end(), [](const std::string& n) { return n[0] != '.'; }));
    }
    // The counter of each home is under its own keys.
    EXPECT_NE(-1, shmget(made[0].shm, 0, 0));
    EXPECT_NE(-1, shmget(made[1].shm, 0, 0));

    // A third home whose keys are taken by the time it is installed afresh moves on by two.
    const std::string third = dir / "cem" / "home";
    ASSERT_EQ(0, Install(third).code);
    const Keys first = keysOf(third);
    made.push_back(first);
    ASSERT_NE(-1, semget(first.sem, 1, IPC_CREAT | 0600));
    unlink((third + "/etc/korvend.env").c_str());
    ASSERT_EQ(0, Install(third).code);
    const Keys moved = keysOf(third);
    made.push_back(moved);
    EXPECT_EQ(first.shm + 2, moved.shm);
    EXPECT_EQ(first.sem + 2, moved.sem);

    // The Debian package's layout (staged, as the package is made) keeps its fixed, documented pair.
    const std::string staged = dir / "package";
    tooltest::Result package = tooltest::Run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", "/usr"},
                                             testutil::EnvWith({"DESTDIR=" + staged}));
    ASSERT_EQ(0, package.code) << package.out << package.err;
    const std::string systemEnv = ReadFile(staged + "/etc/korvend/korvend.env");
    EXPECT_NE(std::string::npos, systemEnv.find("\nSHARED_KORVEND_TASKID=1263748609\n")) << systemEnv;
    EXPECT_NE(std::string::npos, systemEnv.find("\nSEMAPHORE_KORVEND_TASKID=1263748610\n")) << systemEnv;
}

}  // namespace
