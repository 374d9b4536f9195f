// jni_env_test.cpp - the JNI methods under a scripted JNIEnv: what a real VM rarely does (a string
// conversion that fails) and the order of conversions, releases and log entries. A released
// text is overwritten before it is freed, so a log entry made after the release would show it.
#include <jni.h>
#include <sys/stat.h>

#include <stdexcept>

#include "producer_testkit.h"
#include "submitloader.h"

extern "C" {
// Declared with C linkage so that the test links to the exported JNI symbols by their unmangled
// names.
jstring Java_quelvar_util_CreateTaskFile_generateJobIDNative(JNIEnv*, jobject);
jint Java_quelvar_util_CreateTaskFile_createTaskFileNative(JNIEnv*, jobject, jstring, jstring, jstring, jstring,
                                                           jstring, jstring, jstring, jint);
jint Java_quelvar_util_CreateTaskFile_closeCreateTaskFileNative(JNIEnv*, jobject);
}

namespace {

using testkit::LogEntry;

using testkit::kDebug;
using testkit::kError;

// A Java string of the scripted VM.
struct FakeString {
    // The text the scripted VM hands out when converting this string, and the text each recorded
    // event names.
    std::string utf;
    // When set, getStringUtfChars still records its "get" event and then returns null, so a test
    // can make any single conversion fail.
    bool failConversion = false;
};

// What the scripted VM saw, in order: "get <text>", "release <text>", "new <text>".
std::vector<std::string> g_events;
// Owns every string newStringUtf makes, so a returned jstring stays valid until SetUp or TearDown
// clears the vector.
std::vector<std::unique_ptr<FakeString>> g_made;

// Records the event before the failure check, so a failed conversion still shows as "get" in
// g_events. On success it returns a heap copy that only releaseStringUtfChars frees.
const char* JNICALL getStringUtfChars(JNIEnv*, jstring string, jboolean* isCopy) {
    FakeString* s = reinterpret_cast<FakeString*>(string);
    g_events.push_back("get " + s->utf);
    if (s->failConversion) return nullptr;
    if (isCopy) *isCopy = JNI_TRUE;
    return strdup(s->utf.c_str());
}

// The event is named from the FakeString's own text and not from chars, so it stays readable while
// chars is filled with '#' and then freed. That free pairs with the strdup in getStringUtfChars.
void JNICALL releaseStringUtfChars(JNIEnv*, jstring string, const char* chars) {
    g_events.push_back("release " + reinterpret_cast<FakeString*>(string)->utf);
    char* text = const_cast<char*>(chars);
    memset(text, '#', strlen(text));
    free(text);
}

// Copies utf into a new FakeString that g_made owns, and hands its address back as the jstring.
// The event records the text at the moment the string is made.
jstring JNICALL newStringUtf(JNIEnv*, const char* utf) {
    g_events.push_back(std::string("new ") + utf);
    g_made.emplace_back(new FakeString{utf});
    return reinterpret_cast<jstring>(g_made.back().get());
}

class ScriptedJni : public ::testing::Test {
protected:
    void SetUp() override {
        functions.GetStringUTFChars = getStringUtfChars;
        functions.ReleaseStringUTFChars = releaseStringUtfChars;
        functions.NewStringUTF = newStringUtf;
        // The JNI methods reach the scripted functions only through env.functions, so the table
        // must be filled before this pointer is used.
        env.functions = &functions;
        // Both globals outlive a single test, so events and strings left from an earlier test are
        // dropped here.
        g_events.clear();
        g_made.clear();
        home = dir / "home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        testkit::makeHome(home, STANDIN_PARVEX);
        setenv("KORVEND_HOME", home.c_str(), 1);
        setenv("STANDIN_RECORD", (dir / "calls").c_str(), 1);
        setenv("SYSLOG_SPY_FILE", (dir / "syslog").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SYSLOG_SPY_FILE");
        // The binding is process-wide, so it is closed to make the next test start unloaded.
        closeCreateTaskFile();
        for (const char* name : {"KORVEND_HOME", "STANDIN_RECORD", "STANDIN_CREATE_RESULT", "STANDIN_JOBID"}) {
            unsetenv(name);
        }
        // Cleared only after the close, so Java strings made during the test stay valid until the
        // bridge has finished.
        g_made.clear();
    }
    // The log without the loader's own load entries.
    std::vector<LogEntry> log() const {
        std::vector<LogEntry> entries;
        for (const LogEntry& e : testkit::producerLog(dir / "syslog")) {
            // Drops "Before dlopen" and every entry whose first 12 characters are "dlopen runs,".
            // The expectations then list only the method's own entries, whether or not this call
            // was the one that loaded parvex.
            if (e.text != "Before dlopen" && e.text.compare(0, 12, "dlopen runs,") != 0) entries.push_back(e);
        }
        return entries;
    }
    // Casts the seven pointers to jstrings in argument order. A null slot becomes a null jstring,
    // which createFile records as "(null)".
    jint create(FakeString* (&strings)[7], jint number) {
        jstring s[7];
        for (int i = 0; i < 7; ++i) s[i] = reinterpret_cast<jstring>(strings[i]);
        return Java_quelvar_util_CreateTaskFile_createTaskFileNative(&env, nullptr, s[0], s[1], s[2], s[3], s[4],
                                                                    s[5], s[6], number);
    }

    JNINativeInterface_ functions = {};
    JNIEnv env;
    testkit::TempDir dir;
    std::string home;
};

// Only the three non-null strings are converted, and all of them before createFile runs. They are
// released afterwards in the same order, and the null slots reach createFile as null.
TEST_F(ScriptedJni, CreateConvertsOnlyGivenStringsAndReleasesThemInOrder) {
    FakeString priority{"high"}, command{"run.sh"}, step{"2_a"};
    FakeString* strings[7] = {&priority, &command, nullptr, nullptr, nullptr, &step, nullptr};
    EXPECT_EQ(0, create(strings, 4));
    EXPECT_EQ((std::vector<std::string>{"get high", "get run.sh", "get 2_a", "release high", "release run.sh",
                                        "release 2_a"}),
              g_events);
    EXPECT_EQ("createFile|high|run.sh|(null)|(null)|(null)|2_a|(null)|4\n", testkit::readFile(dir / "calls"));
}

// Slot 5 is null in every case, so the last case shows a null slot being skipped: six gets for
// seven slots. The failing string gets no release because nothing was handed out, every earlier
// one is released, createFile is never reached and the log holds a single error.
TEST_F(ScriptedJni, FailedConversionReturnsWithoutCallingOn) {
    struct Case {
        const char* name;
        int failing;                          // position whose conversion fails
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"first", 0, {"get p"}},
        {"fourth", 3, {"get p", "get c", "get t", "get d", "release p", "release c", "release t"}},
        {"last, after a null one", 6, {"get p", "get c", "get t", "get d", "get j", "get i", "release p", "release c",
                                       "release t", "release d", "release j"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        unlink((dir / "syslog").c_str());
        FakeString texts[7] = {{"p"}, {"c"}, {"t"}, {"d"}, {"j"}, {"s"}, {"i"}};
        FakeString* strings[7] = {&texts[0], &texts[1], &texts[2], &texts[3], &texts[4], nullptr, &texts[6]};
        texts[c.failing].failConversion = true;
        EXPECT_EQ(-1, create(strings, 0));
        EXPECT_EQ(c.events, g_events);
        EXPECT_FALSE(testkit::exists(dir / "calls")) << "createFile was called";
        EXPECT_EQ((std::vector<LogEntry>{
                      {kError, "createTaskFileNative: a string argument could not be read (out of memory)"}}),
                  log());
    }
}

TEST_F(ScriptedJni, CaughtExceptionIsLoggedWithTheTextsBeforeTheyAreReleased) {
    setenv("STANDIN_CREATE_RESULT", "throw", 1);
    struct Case {
        const char* name;
        bool withPriority;
        bool withCommand;
        const char* entry;
    };
    const Case cases[] = {
        {"both given", true, true, "An exception was caught in createTaskFile(high, run.sh)"},
        {"priority null", false, true, "An exception was caught in createTaskFile((null), run.sh)"},
        {"both null", false, false, "An exception was caught in createTaskFile((null), (null))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "syslog").c_str());
        FakeString priority{"high"}, command{"run.sh"}, info{"i"};
        FakeString* strings[7] = {c.withPriority ? &priority : nullptr, c.withCommand ? &command : nullptr,
                                  nullptr, nullptr, nullptr, nullptr, &info};
        // A caught exception turns into -1 at the JNI boundary.
        EXPECT_EQ(-1, create(strings, 0));
        EXPECT_EQ((std::vector<LogEntry>{{kError, c.entry}}), log());
    }
}

// The identifier is turned into a Java string before it is released, so the only VM event is a
// single "new". The three debug entries come in this order around it.
TEST_F(ScriptedJni, GenerateMakesTheJavaStringThenReleasesTheIdentifier) {
    setenv("STANDIN_JOBID", "node7-J42", 1);
    jstring id = Java_quelvar_util_CreateTaskFile_generateJobIDNative(&env, nullptr);
    ASSERT_NE(nullptr, id);
    EXPECT_EQ("node7-J42", reinterpret_cast<FakeString*>(id)->utf);
    EXPECT_EQ(std::vector<std::string>{"new node7-J42"}, g_events);
    EXPECT_EQ((std::vector<LogEntry>{{kDebug, "generate jobID"},
                                     {kDebug, "Job ID generated:node7-J42"},
                                     {kDebug, "jnistring made"}}),
              log());
}

TEST_F(ScriptedJni, GenerateFailuresGiveNull) {
    struct Case {
        const char* name;
        const char* chosen;  // STANDIN_JOBID
        std::vector<LogEntry> tail;  // the entries after "generate jobID"
    };
    const Case cases[] = {
        {"no identifier", "(null)",
         {{kError, "generate job ID EXCEPTION: couldn't generate job ID\n"},
          {kDebug, "Job ID generated:(null)"},
          {kError, "generateJobID() returned NUL"}}},
        {"exception", "throw", {{kError, "An exception was caught in generateJobID"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "syslog").c_str());
        setenv("STANDIN_JOBID", c.chosen, 1);
        EXPECT_EQ(nullptr, Java_quelvar_util_CreateTaskFile_generateJobIDNative(&env, nullptr));
        std::vector<LogEntry> expected = {{kDebug, "generate jobID"}};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(expected, log());
        // No Java string is made on either failure path.
        EXPECT_TRUE(g_events.empty());
    }
}

TEST_F(ScriptedJni, CloseReturnsTheLoaderResult) {
    // Nothing is loaded yet, so the close finds no handle and gives 1. Once generateJobID has
    // loaded parvex, the close gives 0. Its identifier is freed with delete[].
    EXPECT_EQ(1, Java_quelvar_util_CreateTaskFile_closeCreateTaskFileNative(&env, nullptr));
    delete[] generateJobID();
    EXPECT_EQ(0, Java_quelvar_util_CreateTaskFile_closeCreateTaskFileNative(&env, nullptr));
}

}  // namespace
