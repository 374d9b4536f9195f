// somanager_test.cpp - the plug-in registry against real plug-ins built by this test build:
// loading and its messages, the result rules, alerts, the registry's keys and teardown, and the
// task object's operations in their slots.
#include "somanager.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../alerts/alertscript.h"
#include "plugintest.h"

namespace {

using plugintest::Args;
using plugintest::ProbeHandle;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each search restarts one past the previous hit, so overlapping matches count too.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One Run of the test plug-in through the registry: the result expected back, and whether
// CalcRetrySec and GetPelikonMessage must each be asked once.
struct ResultCase {
    const char* name;
    std::vector<std::string> words;   // after the plug-in path
    int retry;
    int result;
    bool calcAsked;
    bool messageAsked;
    bool exception;
};

// The test plug-in's run answer is its ret= value. Zero is returned as is and asks for nothing. A
// positive answer is replaced by CalcRetrySec, which these rows expect to give 600 plus the retry,
// so ret=1 at retry 4 returns 604; at retry 50 it gives 0 and at 51 -2, both returned unchanged.
// Every nonzero answer, a negative one too, then asks for a message with the final result. A
// thrown exception is handled like a positive answer.
const ResultCase kResults[] = {
    {"done", {"ret=0"}, 3, 0, false, false, false},
    {"retry takes CalcRetrySec", {"ret=7"}, 0, 600, true, true, false},
    {"retry on a later attempt", {"ret=1", "x"}, 4, 604, true, true, false},
    {"negative stays", {"ret=-3"}, 0, -3, false, true, false},
    {"CalcRetrySec ends the task", {"ret=5"}, 50, 0, true, true, false},
    {"CalcRetrySec fails the task", {"ret=5"}, 51, -2, true, true, false},
    {"exception counts as retry", {"throw"}, 2, 602, true, true, true},
    {"non-standard exception", {"throwint"}, 1, 601, true, true, true},
};

TEST(SoManagerRun, ResultRules) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    ASSERT_TRUE(probe);
    SoManager manager;
    for (const auto& c : kResults) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{TESTPLUGIN_PATH};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Args args(words);
        // The plug-in stays loaded and counts across rows, so its counters are compared as
        // differences from the values before this row.
        const int calcs = probe->calcs, messages = probe->messages;

        // Stderr is captured so the exception rows can be checked for exactly the one line the
        // registry writes.
        CaptureStderr();
        const int result = manager.Run(args.path(), args.argc(), args.argv(), c.retry);
        const std::string err = GetCapturedStderr();

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(probe->calcs - calcs, c.calcAsked ? 1 : 0);
        EXPECT_EQ(probe->messages - messages, c.messageAsked ? 1 : 0);
        EXPECT_EQ(err, c.exception ? "\nSoItem::Run() EXCEPTION\n" : "");
        // The probe's mutex guards the recorded arguments and retry numbers that the plug-in
        // writes during the calls.
        std::lock_guard<std::mutex> lock(probe->mutex);
        if (!c.exception) {
            EXPECT_EQ(probe->lastRunArgs, words);
            EXPECT_EQ(probe->lastRunRetry, c.retry);
        }
        if (c.calcAsked) {
            EXPECT_EQ(probe->lastCalcRetry, c.retry);
        }
        if (c.messageAsked) {
            EXPECT_EQ(probe->lastMessageArgs, words);
            EXPECT_EQ(probe->lastMessageRetry, c.retry);
            // The message is asked with the final result, after CalcRetrySec's replacement: 604,
            // not the run answer 1, for the row at retry 4.
            EXPECT_EQ(probe->lastMessageResult, c.result);
        }
    }
    // Eight rows through one registry call initTask only once.
    EXPECT_EQ(probe->inits, 1);
}

class SoManagerAlert : public ::testing::Test {
protected:
    void SetUp() override { box.SetEnvironment(); }
    void TearDown() override { unsetenv("PELIKON_HOME"); }
    alerttest::AlertSandbox box;
};

// The msg= word carries id:text. The quotes and $(...) in the text must reach the alert script as
// one literal argument, with type ERROR and level NONE for this failed task.
TEST_F(SoManagerAlert, ReturnedMessageIsSentThenFreed) {
    SoManager manager;
    Args failing{TESTPLUGIN_PATH, "ret=-1", "msg=disk1:disk \"sda\" is $(full)"};
    EXPECT_EQ(manager.Run(failing.path(), failing.argc(), failing.argv(), 0), -1);
    const auto calls = box.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> expected{box.Script().string(), "-i", "disk1", "-t", "ERROR",
                                            "-l", "NONE", "disk \"sda\" is $(full)"};
    EXPECT_EQ(calls[0].args, expected);
}

TEST_F(SoManagerAlert, SuccessAsksForNoMessage) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    SoManager manager;
    Args done{TESTPLUGIN_PATH, "ret=0", "msg=disk1:never"};
    EXPECT_EQ(manager.Run(done.path(), done.argc(), done.argv(), 0), 0);
    // A zero result must not even ask for a message, so no alert can follow.
    EXPECT_EQ(probe->messages, 0);
    EXPECT_TRUE(box.Calls().empty());
}

TEST_F(SoManagerAlert, CalcRetrySecZeroStillAsksForMessage) {
    SoManager manager;
    Args args{TESTPLUGIN_PATH, "ret=9", "msg=id:ended"};
    // CalcRetrySec turns the retry at 50 into 0, yet because the run answer was nonzero the
    // message is still fetched and sent.
    EXPECT_EQ(manager.Run(args.path(), args.argc(), args.argv(), 50), 0);
    EXPECT_EQ(box.Calls().size(), 1u);
}

// A path whose load must fail, with the line printed at each attempt and the destroyTask(null)
// calls each attempt makes.
struct LoadCase {
    const char* name;
    const char* path;
    const char* message;   // expected on standard output at every attempt
    bool probeable;        // the plug-in exists and has a probe
    int destroyNulls;      // destroyTask(null) calls after one failed attempt
};

const LoadCase kFailedLoads[] = {
    {"missing file", "/nonexistent/korven/plugin.so", "dlopen error: /nonexistent/korven/plugin.so",
     false, 0},
    {"no initTask", TESTPLUGIN_NOINIT_PATH, "dlsym error initTask: ", true, 1},
    {"initTask returns null", TESTPLUGIN_INITNULL_PATH, "Task creation error!!\n", true, 1},
};

TEST(SoManagerLoad, FailedLoadIsReportedAtEveryAttempt) {
    for (const auto& c : kFailedLoads) {
        SCOPED_TRACE(c.name);
        // A plug-in file that exists is opened by the test itself so its probe stays readable
        // after the registry gives up on it; the missing file has no probe.
        std::unique_ptr<ProbeHandle> probe;
        if (c.probeable) probe.reset(new ProbeHandle(c.path));
        SoManager manager;
        Args args{c.path, "ret=0"};
        // Two Runs and one direct lookup make three attempts, and each must print the failure
        // again: a failed load is not remembered, so every attempt loads anew.
        CaptureStdout();
        EXPECT_EQ(manager.Run(args.path(), args.argc(), args.argv(), 0), -1);
        EXPECT_EQ(manager.Run(args.path(), args.argc(), args.argv(), 1), -1);
        EXPECT_EQ(manager.getOrLoadSoItem(c.path), nullptr);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(Count(out, c.message), 3) << out;
        if (probe) {
            // For the two files that open but yield no task object, each attempt calls destroyTask
            // once with null and never reaches run.
            EXPECT_EQ((*probe)->destroyNulls, 3 * c.destroyNulls);
            EXPECT_EQ((*probe)->runs, 0);
        }
    }
}

// A plug-in without destroyTask still loads and runs. The missing symbol is reported once, at the
// single load, and its one task object is still alive after the registry is destroyed.
TEST(SoManagerLoad, WithoutDestroyTaskLoadsAndNeverHandsBack) {
    ProbeHandle probe(TESTPLUGIN_NODESTROY_PATH);
    ASSERT_TRUE(probe);
    CaptureStdout();
    {
        SoManager manager;
        Args args{TESTPLUGIN_NODESTROY_PATH, "ret=0"};
        EXPECT_EQ(manager.Run(args.path(), args.argc(), args.argv(), 0), 0);
        EXPECT_EQ(manager.Run(args.path(), args.argc(), args.argv(), 0), 0);
    }
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Count(out, "dlsym error destroyTask: "), 1) << out;
    EXPECT_EQ(probe->inits, 1);
    EXPECT_EQ(probe->runs, 2);
    EXPECT_EQ(probe->liveObjects, 1);   // the registry is gone; the object was never returned
}

// A null path is refused before any load, so nothing is printed and Run returns -1.
TEST(SoManagerLoad, NullPathLoadsNothing) {
    SoManager manager;
    EXPECT_EQ(manager.getOrLoadSoItem(nullptr), nullptr);
    Args args{"", "ret=0"};
    CaptureStdout();
    EXPECT_EQ(manager.Run(nullptr, args.argc(), args.argv(), 0), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// The registry keys on the path text: the same text returns the same item without a second
// initTask.
TEST(SoManagerRegistry, SamePathLoadsOnceDifferentTextLoadsAgain) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    ASSERT_TRUE(probe);
    SoManager manager;
    SoItem* first = manager.getOrLoadSoItem(TESTPLUGIN_PATH);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager.getOrLoadSoItem(TESTPLUGIN_PATH), first);
    Args args{TESTPLUGIN_PATH, "ret=0"};
    EXPECT_EQ(manager.Run(args.path(), args.argc(), args.argv(), 0), 0);
    EXPECT_EQ(probe->inits, 1);

    // The same file under another text is a second plug-in with a second task object.
    const std::string other = std::string(TESTPLUGIN_DIR) + "/./" + TESTPLUGIN_NAME;
    SoItem* second = manager.getOrLoadSoItem(other.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_NE(second->GetTask(), first->GetTask());
    EXPECT_STREQ(second->GetLibPath(), other.c_str());
    // Both entries share one mapped image, so the single probe counts both initTask calls.
    EXPECT_EQ(probe->inits, 2);
    EXPECT_EQ(manager.getOrLoadSoItem(other.c_str()), second);
}

TEST(SoManagerRegistry, PluginsGetTheRegistrysRetryParameters) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    SoManager manager;
    // The retry parameters a fresh registry hands to every plug-in it loads.
    const RETRY_PARAM defaults = manager.GetRetryParam();
    EXPECT_EQ(defaults.nMaxRetryNum, -1);
    EXPECT_EQ(defaults.nMaxDelaySec, 7200);
    EXPECT_EQ(defaults.nFirstDelaySec, 120);
    EXPECT_EQ(defaults.nIncreaseDelaySec, 600);
    EXPECT_EQ(defaults.nIncreaseDelayStep, 5);
    EXPECT_EQ(defaults.nMaxDelayRetryNum, 59);

    // Replaced before the first load. The plug-in must receive the address of the registry's own
    // RETRY_PARAM, and at load time it must see these values.
    manager.GetRetryParam() = RETRY_PARAM{-1, 7200, 600, 600, 5, 55};
    ASSERT_NE(manager.getOrLoadSoItem(TESTPLUGIN_PATH), nullptr);
    std::lock_guard<std::mutex> lock(probe->mutex);
    ASSERT_EQ(probe->paramAddresses.size(), 1u);
    EXPECT_EQ(probe->paramAddresses[0], &manager.GetRetryParam());
    const RETRY_PARAM& seen = probe->paramValues[0];
    const int expected[6] = {-1, 7200, 600, 600, 5, 55};
    // Compared as six ints in declaration order, which matches only while RETRY_PARAM holds
    // exactly these six int fields.
    EXPECT_EQ(memcmp(&seen, expected, sizeof expected), 0);
}

// The registry's destructor hands each task object back through destroyTask. The probe records the
// objects in call order, which must equal load order.
TEST(SoManagerRegistry, TeardownHandsEveryObjectBackOldestFirst) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    std::vector<const void*> created;
    {
        SoManager manager;
        const std::string other = std::string(TESTPLUGIN_DIR) + "/./" + TESTPLUGIN_NAME;
        created.push_back(manager.getOrLoadSoItem(TESTPLUGIN_PATH)->GetTask());
        created.push_back(manager.getOrLoadSoItem(other.c_str())->GetTask());
        EXPECT_EQ(probe->liveObjects, 2);
    }
    EXPECT_EQ(probe->destroys, 2);
    EXPECT_EQ(probe->liveObjects, 0);
    const std::vector<const void*> destroyed{probe->destroyed[0], probe->destroyed[1]};
    EXPECT_EQ(destroyed, created);
}

// Print and Cleanup load the plug-in on demand and forward once each. A path that cannot be loaded
// prints the dlopen error and forwards nothing, so both counters stay at 1.
TEST(SoManagerRegistry, PrintAndCleanupForward) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    SoManager manager;
    Args args{TESTPLUGIN_PATH};
    manager.Print(args.path(), args.argc(), args.argv());
    manager.Cleanup(args.path(), args.argc(), args.argv());
    CaptureStdout();
    manager.Print("/nonexistent/korven/plugin.so", args.argc(), args.argv());
    EXPECT_TRUE(Contains(GetCapturedStdout(), "dlopen error: "));
    EXPECT_EQ(probe->prints, 1);
    EXPECT_EQ(probe->cleanups, 1);
}

// An item built from a null path holds no task object. Each forwarder returns its failure value,
// -1 or null, and Print and Cleanup must return without reaching any plug-in.
TEST(SoItem, ForwardersWithoutTaskObject) {
    const RETRY_PARAM params{-1, 7200, 120, 600, 5, 59};
    SoItem empty(nullptr, params);
    Args args{"x"};
    EXPECT_FALSE(empty.IsLoaded());
    EXPECT_EQ(empty.Run(args.argc(), args.argv(), 0), -1);
    EXPECT_EQ(empty.CalcRetrySec(0), -1);
    EXPECT_EQ(empty.GetPelikonMessage(args.argc(), args.argv(), 0, -1), nullptr);
    empty.Print(args.argc(), args.argv());
    empty.Cleanup(args.argc(), args.argv());
}

TEST(SoItem, ForwardersReachThePlugin) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    const RETRY_PARAM params{-1, 7200, 120, 600, 5, 59};
    SoItem item(TESTPLUGIN_PATH, params);
    ASSERT_TRUE(item.IsLoaded());
    Args ok{TESTPLUGIN_PATH, "ret=4"};
    EXPECT_EQ(item.Run(ok.argc(), ok.argv(), 0), 4);   // the direct forwarder keeps the answer
    Args throwing{TESTPLUGIN_PATH, "throw"};
    CaptureStderr();
    // SoItem::Run turns an exception into 1 after its line on stderr; it is SoManager::Run that
    // then replaces a positive answer.
    EXPECT_EQ(item.Run(throwing.argc(), throwing.argv(), 0), 1);
    EXPECT_EQ(GetCapturedStderr(), "\nSoItem::Run() EXCEPTION\n");
    // The test plug-in's CalcRetrySec gives 600 plus the retry, 603 here.
    EXPECT_EQ(item.CalcRetrySec(3), 603);
    Args msg{TESTPLUGIN_PATH, "msg=a:b"};
    // The caller owns the returned message, here through the unique_ptr; msg=a:b splits into id a
    // and text b.
    std::unique_ptr<Pelikon> message(item.GetPelikonMessage(msg.argc(), msg.argv(), 1, -1));
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message->GetId(), "a");
    EXPECT_STREQ(message->GetMessage(), "b");
}

// The daemon and plug-ins built elsewhere meet only in the object model: the operations must
// sit in the slots that the interface fixes, called with the object as the first argument.
TEST(SoPluginTaskLayout, OperationsSitInTheirSlots) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    SoManager manager;
    SoItem* item = manager.getOrLoadSoItem(TESTPLUGIN_PATH);
    ASSERT_NE(item, nullptr);
    SoPluginTask* task = item->GetTask();
    // The first word of the task object is read as the pointer to its table of operations. Entries
    // 2 to 6 are then called directly, without going through SoItem, with the object as the first
    // argument.
    void* const* table = *reinterpret_cast<void* const* const*>(task);

    using RunFn = int (*)(SoPluginTask*, int, char**, int);
    using ArgsFn = void (*)(SoPluginTask*, int, char**);
    using CalcFn = int (*)(SoPluginTask*, int);
    using MessageFn = Pelikon* (*)(SoPluginTask*, int, char**, int, int);

    Args args{TESTPLUGIN_PATH, "ret=17", "msg=slot:six"};
    // Slot 2 is run: it returns the ret= value unchanged and records the retry, 8.
    EXPECT_EQ(reinterpret_cast<RunFn>(table[2])(task, args.argc(), args.argv(), 8), 17);
    EXPECT_EQ(probe->lastRunRetry, 8);
    reinterpret_cast<ArgsFn>(table[3])(task, args.argc(), args.argv());
    EXPECT_EQ(probe->prints, 1);
    reinterpret_cast<ArgsFn>(table[4])(task, args.argc(), args.argv());
    EXPECT_EQ(probe->cleanups, 1);
    // Slot 5 is CalcRetrySec, 600 plus 9. Slot 6 is GetPelikonMessage, which records the result
    // argument -5 exactly as passed.
    EXPECT_EQ(reinterpret_cast<CalcFn>(table[5])(task, 9), 609);
    std::unique_ptr<Pelikon> message(
        reinterpret_cast<MessageFn>(table[6])(task, args.argc(), args.argv(), 2, -5));
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message->GetMessage(), "six");
    EXPECT_EQ(probe->lastMessageResult, -5);
}

}  // namespace
