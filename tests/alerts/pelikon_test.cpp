// pelikon_test.cpp - Pelikon: escaping, the flag-file decision and the exact bytes the alert
// script receives, against a real stand-in script run in a scratch directory.
#include "pelikon.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alertscript.h"

namespace {

using alerttest::AlertSandbox;
using alerttest::Call;
namespace fs = std::filesystem;

// One ReplaceQuotes case. A quote that follows an even number of backslashes, zero included, gets
// one more backslash. A quote that follows an odd number is already escaped and is kept. A
// backslash before any other byte neither changes nor carries over.
struct QuoteCase {
    const char* name;
    const char* in;
    const char* out;
};

// Worked case: in "quote after two backslashes" the input is a, two backslashes, a quote, b. Two
// is even, so one backslash is inserted and the output has three before the quote. The next case
// already has three, so it comes back unchanged.
const QuoteCase kQuotes[] = {
    {"empty", "", ""},
    {"no quotes", "disk full on /var", "disk full on /var"},
    {"quote between letters", "a\"b", "a\\\"b"},
    {"quote after one backslash", "a\\\"b", "a\\\"b"},
    {"quote after two backslashes", "a\\\\\"b", "a\\\\\\\"b"},
    {"quote after three backslashes", "a\\\\\\\"b", "a\\\\\\\"b"},
    {"leading quote, trailing backslash", "\"x\\", "\\\"x\\"},
    {"two quotes", "\"\"", "\\\"\\\""},
    {"backslash before a letter", "a\\b\"", "a\\b\\\""},
    {"state clears after other bytes", "\\a\"", "\\a\\\""},
};

// ReplaceQuotes returns a new[] buffer. unique_ptr<const char[]> releases it with delete[] at the
// end of each iteration. A null input must give null rather than an empty string.
TEST(PelikonReplaceQuotes, EscapesQuotesNotYetEscaped) {
    for (const auto& c : kQuotes) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<const char[]> out(Pelikon::ReplaceQuotes(c.in));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), c.out);
    }
    EXPECT_EQ(Pelikon::ReplaceQuotes(nullptr), nullptr);
}

// The input is quote, d, i, s, k, backslash: 6 bytes. Only the leading quote gains a backslash,
// and the trailing backslash is left alone, so the result is 7 bytes.
TEST(PelikonReplaceQuotes, QuoteThenBackslashGrowsByOneByte) {
    const char* text = "\"disk\\";
    std::unique_ptr<const char[]> out(Pelikon::ReplaceQuotes(text));
    EXPECT_EQ(strlen(out.get()), strlen(text) + 1);
}

// The constructor stores ReplaceQuotes copies of both texts. Overwriting the caller's buffer
// afterwards must not show in GetMessage. Null texts stay null.
TEST(Pelikon, ConstructorStoresEscapedCopies) {
    char message[] = "say \"hi\"";
    Pelikon p(message, "id\"1", MSG_WARNING, LEVEL_TMP);
    message[0] = 'X';   // the object keeps its own copy
    EXPECT_STREQ(p.GetMessage(), "say \\\"hi\\\"");
    EXPECT_STREQ(p.GetId(), "id\\\"1");
    EXPECT_EQ(p.GetType(), MSG_WARNING);
    EXPECT_EQ(p.GetLevel(), LEVEL_TMP);

    Pelikon empty(nullptr, nullptr, MSG_READY, LEVEL_NONE);
    EXPECT_EQ(empty.GetMessage(), nullptr);
    EXPECT_EQ(empty.GetId(), nullptr);
}

// Each test gets a fresh sandbox, because the fixture object owns it. SetUp points the three
// variables at it. TearDown unsets them so later suites never see a removed directory.
class PelikonSend : public ::testing::Test {
protected:
    void SetUp() override { box.SetEnvironment(); }
    void TearDown() override { alerttest::AlertSandbox::ClearEnvironment(); }
    // Creates the flag file that the identifier names in the given flag directory.
    void Flag(const fs::path& dir, const std::string& name) { alerttest::WriteFile(dir / name, "1"); }
    // The exact argument vector the recorder must capture: the script path as $0, then -i, -t and
    // -l with their values, and the message. That is eight entries.
    std::vector<std::string> Expected(const std::string& id, const char* type, const char* level,
                                      const std::string& message) {
        return {box.Script().string(), "-i", id, "-t", type, "-l", level, message};
    }

    AlertSandbox box;
};

// One flag decision: which flag directories hold a file named by the identifier, and whether
// exactly one script run is expected.
struct DecisionCase {
    const char* name;
    MESSAGE_TYPE type;
    MESSAGE_LEVEL level;
    bool flagInTmp;
    bool flagInVar;
    bool sent;
};

// In this table LEVEL_NONE always sends. At TMP or VAR only that level's directory counts. READY
// goes out only when the flag is present, and ERROR and WARNING only when it is absent. So "TMP
// ERROR, flag only in VAR" sends, because the VAR file is not looked at for level TMP.
const DecisionCase kDecisions[] = {
    {"NONE READY, no flag", MSG_READY, LEVEL_NONE, false, false, true},
    {"NONE READY, flags", MSG_READY, LEVEL_NONE, true, true, true},
    {"NONE ERROR, no flag", MSG_ERROR, LEVEL_NONE, false, false, true},
    {"NONE ERROR, flags", MSG_ERROR, LEVEL_NONE, true, true, true},
    {"NONE WARNING, flags", MSG_WARNING, LEVEL_NONE, true, true, true},
    {"TMP READY, flag", MSG_READY, LEVEL_TMP, true, false, true},
    {"TMP READY, no flag", MSG_READY, LEVEL_TMP, false, false, false},
    {"TMP READY, flag only in VAR", MSG_READY, LEVEL_TMP, false, true, false},
    {"TMP ERROR, flag", MSG_ERROR, LEVEL_TMP, true, false, false},
    {"TMP ERROR, no flag", MSG_ERROR, LEVEL_TMP, false, false, true},
    {"TMP ERROR, flag only in VAR", MSG_ERROR, LEVEL_TMP, false, true, true},
    {"TMP WARNING, flag", MSG_WARNING, LEVEL_TMP, true, false, false},
    {"TMP WARNING, no flag", MSG_WARNING, LEVEL_TMP, false, false, true},
    {"VAR READY, flag", MSG_READY, LEVEL_VAR, false, true, true},
    {"VAR READY, no flag", MSG_READY, LEVEL_VAR, false, false, false},
    {"VAR READY, flag only in TMP", MSG_READY, LEVEL_VAR, true, false, false},
    {"VAR ERROR, flag", MSG_ERROR, LEVEL_VAR, false, true, false},
    {"VAR ERROR, no flag", MSG_ERROR, LEVEL_VAR, false, false, true},
    {"VAR WARNING, flag", MSG_WARNING, LEVEL_VAR, false, true, false},
    {"VAR WARNING, no flag", MSG_WARNING, LEVEL_VAR, false, false, true},
};

// Both flags and all recorded calls are reset per case so no case sees another's state. The
// expected type and level words come from pelikonMessageTypes and pelikonMessageLevels indexed by
// the enum values. The message must arrive with its quotes unescaped, although the object stores
// the escaped copy.
TEST_F(PelikonSend, DecisionTable) {
    for (const auto& c : kDecisions) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist returns false and is not an error, so the reset
        // works whatever the previous case left.
        fs::remove(box.tmpFlags / "disk1");
        fs::remove(box.varFlags / "disk1");
        if (c.flagInTmp) Flag(box.tmpFlags, "disk1");
        if (c.flagInVar) Flag(box.varFlags, "disk1");
        box.ClearCalls();

        Pelikon("disk \"sda\" full", "disk1", c.type, c.level).CheckAndSend();

        const auto calls = box.Calls();
        ASSERT_EQ(calls.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(calls[0].args, Expected("disk1", pelikonMessageTypes[c.type],
                                              pelikonMessageLevels[c.level],
                                              "disk \"sda\" full"));
        }
    }
}

struct EnvCase {
    const char* name;
    const char* unset;   // variable removed before the send
    MESSAGE_TYPE type;
    MESSAGE_LEVEL level;
    bool sent;
};

// A flag directory that is not set cannot hold a flag file: the flag counts as absent.
const EnvCase kEnv[] = {
    {"no PELIKON_HOME, level NONE", "PELIKON_HOME", MSG_ERROR, LEVEL_NONE, false},
    {"no PELIKON_HOME, ERROR due", "PELIKON_HOME", MSG_ERROR, LEVEL_VAR, false},
    {"no TMP, ERROR", "TMP", MSG_ERROR, LEVEL_TMP, true},
    {"no TMP, READY", "TMP", MSG_READY, LEVEL_TMP, false},
    {"no PELIKON_FILES, WARNING", "PELIKON_FILES", MSG_WARNING, LEVEL_VAR, true},
    {"no PELIKON_FILES, READY", "PELIKON_FILES", MSG_READY, LEVEL_VAR, false},
    {"no TMP, level VAR unaffected", "TMP", MSG_READY, LEVEL_VAR, true},
};

// Flag files named f exist in both directories for every case. Each case restores all three
// variables and then removes one. Without PELIKON_HOME nothing is sent even at level NONE, since
// the script lives under the directory it names. "no TMP, ERROR" sends because the flag counts as
// absent.
TEST_F(PelikonSend, UnsetEnvironment) {
    Flag(box.tmpFlags, "f");
    Flag(box.varFlags, "f");
    for (const auto& c : kEnv) {
        SCOPED_TRACE(c.name);
        box.SetEnvironment();
        box.ClearCalls();
        // Only this case's variable is removed; the SetEnvironment at the top of the next
        // iteration brings it back.
        unsetenv(c.unset);
        Pelikon("text", "f", c.type, c.level).CheckAndSend();
        EXPECT_EQ(box.Calls().size(), c.sent ? 1u : 0u);
    }
}

// A null message or identifier, or a type or level cast from a number the test treats as unknown,
// must not start the script at all.
TEST_F(PelikonSend, NothingWithoutTextsOrWithUnknownValues) {
    Pelikon(nullptr, "id", MSG_ERROR, LEVEL_NONE).CheckAndSend();
    Pelikon("text", nullptr, MSG_ERROR, LEVEL_NONE).CheckAndSend();
    Pelikon("text", "id", static_cast<MESSAGE_TYPE>(3), LEVEL_NONE).CheckAndSend();
    Pelikon("text", "id", static_cast<MESSAGE_TYPE>(-1), LEVEL_NONE).CheckAndSend();
    Pelikon("text", "id", MSG_ERROR, static_cast<MESSAGE_LEVEL>(3)).CheckAndSend();
    Pelikon("text", "id", MSG_ERROR, static_cast<MESSAGE_LEVEL>(-1)).CheckAndSend();
    EXPECT_TRUE(box.Calls().empty());
}

// CheckAndSend is const and leaves the object as it was, so each call runs the script once more.
TEST_F(PelikonSend, SameObjectCanBeSentAgain) {
    const Pelikon p("again", "id", MSG_WARNING, LEVEL_NONE);
    p.CheckAndSend();
    p.CheckAndSend();
    EXPECT_EQ(box.Calls().size(), 2u);
    EXPECT_STREQ(p.GetMessage(), "again");
}

// Identifiers that do not name an entry of the flag directory never consult a file elsewhere.
TEST_F(PelikonSend, IdentifierOutsideFlagDirectoryCountsAsAbsent) {
    // sub/flag exists below the VAR directory and ../outside resolves to a real file in the
    // sandbox root. The empty string, "." and ".." name directories or nothing at all. Each must
    // count as absent, so ERROR is sent and READY is not.
    fs::create_directory(box.varFlags / "sub");
    Flag(box.varFlags / "sub", "flag");
    Flag(box.root, "outside");
    const char* ids[] = {"sub/flag", "../outside", "", ".", ".."};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        box.ClearCalls();
        Pelikon("m", id, MSG_ERROR, LEVEL_VAR).CheckAndSend();
        EXPECT_EQ(box.Calls().size(), 1u);
        box.ClearCalls();
        Pelikon("m", id, MSG_READY, LEVEL_VAR).CheckAndSend();
        EXPECT_EQ(box.Calls().size(), 0u);
    }
}

// A FIFO without a writer would block a plain open for reading forever.
TEST_F(PelikonSend, FifoFlagFileDoesNotBlock) {
    // No process ever opens this FIFO for writing, so the send returning at all shows the check
    // does not wait on it. The FIFO still counts as a present flag.
    ASSERT_EQ(mkfifo((box.varFlags / "pipe").c_str(), 0600), 0);
    Pelikon("m", "pipe", MSG_ERROR, LEVEL_VAR).CheckAndSend();
    EXPECT_EQ(box.Calls().size(), 0u);   // present: an ERROR is not due
    Pelikon("m", "pipe", MSG_READY, LEVEL_VAR).CheckAndSend();
    EXPECT_EQ(box.Calls().size(), 1u);
}

// The recorder dumps its environment with env -0. The entry set just before the send must appear
// whole, blanks included, next to the sandbox's PELIKON_HOME.
TEST_F(PelikonSend, ScriptReceivesCallersEnvironment) {
    setenv("KORVEN_ALERT_TEST", "value with blanks", 1);
    Pelikon("m", "id", MSG_ERROR, LEVEL_NONE).CheckAndSend();
    unsetenv("KORVEN_ALERT_TEST");
    const auto calls = box.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].HasEnv("KORVEN_ALERT_TEST=value with blanks"));
    EXPECT_TRUE(calls[0].HasEnv("PELIKON_HOME=" + box.home.string()));
}

// The kernel's ENOEXEC for a script without an interpreter line: "KernelExec" labels the suite.
using PelikonSendKernelExec = PelikonSend;

// InstallScript(false) writes the recorder without "#!", so a direct exec of it fails. The call
// must still be recorded with the same argument vector, $0 included.
TEST_F(PelikonSendKernelExec, ScriptWithoutInterpreterLineRunsUnderTheShell) {
    box.InstallScript(false);
    Pelikon("m", "id", MSG_READY, LEVEL_NONE).CheckAndSend();
    const auto calls = box.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, Expected("id", "READY", "NONE", "m"));
}

// A plug-in built elsewhere hands over an object it wrote as four words: the message and the
// identifier as texts from the global new[], then the type and the level as 32-bit numbers
// (1 is ERROR, 2 is VAR). The daemon sends it and frees it with the global delete.
TEST_F(PelikonSend, LayoutIsTwoPointersThenTwoWords) {
    // Texts are copied with new[], as a plug-in built elsewhere would allocate them.
    auto text = [](const char* value) {
        char* copy = new char[strlen(value) + 1];
        strcpy(copy, value);
        return copy;
    };
    char* message = text("written elsewhere");
    char* id = text("w1");
    const int32_t type = 1, level = 2;
    // Raw storage from the global operator new, filled by hand at offsets 0, sizeof(void*),
    // 2*sizeof(void*) and 4 bytes past that. On a 64-bit build that is 0, 8, 16 and 20. No Pelikon
    // constructor ever runs on it.
    void* words = ::operator new(sizeof(Pelikon));
    char* at = static_cast<char*>(words);
    memcpy(at, &message, sizeof message);
    memcpy(at + sizeof(void*), &id, sizeof id);
    memcpy(at + 2 * sizeof(void*), &type, sizeof type);
    memcpy(at + 2 * sizeof(void*) + 4, &level, sizeof level);

    // The identifier w1 has no flag file in the VAR directory, so with level VAR the ERROR is due
    // and exactly one run is expected.
    const Pelikon* handedOver = static_cast<const Pelikon*>(words);
    handedOver->CheckAndSend();
    const auto calls = box.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, Expected("w1", "ERROR", "VAR", "written elsewhere"));
    // Releases the handed-over object through delete, the way the daemon does.
    delete handedOver;
}

// The script's absence or its failure is not noticed: the send returns without a word, the
// message is not retried, no process is left behind, and the next message goes out as usual.
TEST_F(PelikonSend, MissingScriptIsNotNoticed) {
    // Two script states: removed, or present and recording but ending with exit 3.
    const struct {
        const char* name;
        bool present;   // there, recording its call, but failing with exit code 3
    } cases[] = {{"missing", false}, {"failing", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.ClearCalls();
        if (c.present)
            alerttest::WriteFile(box.Script(), alerttest::RecorderScript(true) + "exit 3\n");
        else
            fs::remove(box.Script());
        // Captures standard error so the test can require that the send wrote nothing there.
        testing::internal::CaptureStderr();
        Pelikon("lost", "id", MSG_ERROR, LEVEL_NONE).CheckAndSend();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // One recorded run when the script exists and none when it is missing; any retry would
        // raise the count.
        EXPECT_EQ(box.Calls().size(), c.present ? 1u : 0u) << "run once at most, never again";
        // errno is reset first so a stale ECHILD cannot pass. A result of -1 with ECHILD from
        // waitpid means this process has no child at all, so the send reaped the one it started.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no process is left behind";
        EXPECT_EQ(errno, ECHILD);

        // Restores the working recorder and checks that the next message is delivered normally
        // after the failure.
        box.InstallScript(true);
        box.ClearCalls();
        Pelikon("next", "id", MSG_ERROR, LEVEL_NONE).CheckAndSend();
        const auto calls = box.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, Expected("id", "ERROR", "NONE", "next"));
    }
}

// One byte-exactness case. Inside the sent texts a backslash before a quote, dollar, backtick,
// backslash or newline is dropped; backslash-newline vanishes entirely; other backslashes stay.
// $(...), backticks and $VAR are passed on literally. So "cost \$5" arrives as "cost $5".
// shellSafe is false where a real shell would expand something or where the trailing backslash
// would escape the closing quote.
struct BytesCase {
    const char* name;
    const char* id;
    const char* message;
    const char* idArg;        // what the script must receive
    const char* messageArg;
    bool shellSafe;           // a shell given the composed line would produce the same bytes
};

// "MARK" in a text stands for a file path that must never be created.
const BytesCase kBytes[] = {
    {"plain", "disk1", "disk full", "disk1", "disk full", true},
    {"quoted word", "disk1", "disk \"sda\" full", "disk1", "disk \"sda\" full", true},
    {"quote in id", "a\"b", "m", "a\"b", "m", true},
    {"escaped quote", "id", "a\\\"b", "id", "a\"b", true},
    {"two backslashes", "id", "a\\\\b", "id", "a\\b", true},
    {"backslash before letter", "id", "C:\\temp\\x", "id", "C:\\temp\\x", true},
    {"backslash newline", "id", "one\\\ntwo", "id", "onetwo", true},
    {"plain newline", "id", "one\ntwo", "id", "one\ntwo", true},
    {"single quotes", "id", "it's 'quoted'", "id", "it's 'quoted'", true},
    {"glob and semicolon", "id", "* ; | & > <", "id", "* ; | & > <", true},
    {"escaped dollar", "id", "cost \\$5", "id", "cost $5", true},
    {"escaped backtick", "id", "a\\`b", "id", "a`b", true},
    {"command substitution", "id", "$(touch MARK)", "id", "$(touch MARK)", false},
    {"backticks", "id", "`touch MARK`", "id", "`touch MARK`", false},
    {"variable", "id", "home is $HOME", "id", "home is $HOME", false},
    {"substitution in id", "$(touch MARK)", "m", "$(touch MARK)", "m", false},
    {"trailing backslash", "id", "ends \\", "id", "ends \\", false},
    {"empty message", "id", "", "id", "", true},
};

// Replaces every "MARK" with a path inside the sandbox, so an expanded "$(touch MARK)" would leave
// a file the test can detect.
std::string ReplaceMark(std::string text, const std::string& mark) {
    for (size_t at; (at = text.find("MARK")) != std::string::npos;) text.replace(at, 4, mark);
    return text;
}

// Each case is sent once, its argument vector is compared, and the marker file must not exist. For
// shellSafe cases the same stored texts are then run through system(). The shell's argument vector
// must match the sender's byte for byte.
TEST_F(PelikonSend, ScriptGetsTheShellsBytesWithoutExpansion) {
    const std::string mark = (box.root / "expanded").string();
    for (const auto& c : kBytes) {
        SCOPED_TRACE(c.name);
        const std::string id = ReplaceMark(c.id, mark), message = ReplaceMark(c.message, mark);
        box.ClearCalls();
        const Pelikon p(message.c_str(), id.c_str(), MSG_ERROR, LEVEL_NONE);
        p.CheckAndSend();
        auto calls = box.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, Expected(ReplaceMark(c.idArg, mark), "ERROR", "NONE",
                                          ReplaceMark(c.messageArg, mark)));
        EXPECT_FALSE(fs::exists(mark)) << "a substitution was run";

        if (c.shellSafe) {
            // The same message run the old way, through the shell with the composed line.
            box.ClearCalls();
            // GetId and GetMessage hold the ReplaceQuotes output, so inner quotes are already
            // backslashed and each double-quoted word ends where intended.
            const std::string line = box.Script().string() + " -i \"" + p.GetId() +
                                     "\" -t ERROR -l NONE \"" + p.GetMessage() + "\"";
            // system returns 0 only when the shell ran the line and the recorder exited with 0.
            ASSERT_EQ(system(line.c_str()), 0);
            const auto shellCalls = box.Calls();
            ASSERT_EQ(shellCalls.size(), 1u);
            EXPECT_EQ(shellCalls[0].args, calls[0].args);
        }
    }
}

// 6 threads each send 4 messages, so 24 runs must be recorded. The recorder's mktemp names keep
// concurrent runs in separate files, so any shortfall means a send was lost.
TEST_F(PelikonSend, ConcurrentSendsAllArrive) {
    constexpr int kThreads = 6, kEach = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = "thread " + std::to_string(t) + " send " + std::to_string(i);
                Pelikon(text.c_str(), "id", MSG_WARNING, LEVEL_NONE).CheckAndSend();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(box.Calls().size(), static_cast<size_t>(kThreads * kEach));
}

// A flag file is looked at without following links: whoever may write the flag directory must not
// raise or lower a flag with a link to a file it does not control. Every link counts as absent.
TEST_F(PelikonSend, FlagFileLinksCountAsAbsent) {
    Flag(box.varFlags, "real");
    Flag(box.root, "outside");
    struct LinkCase {
        const char* name;
        fs::path target;
    };
    const LinkCase kLinks[] = {
        {"link to a flag beside it", box.varFlags / "real"},
        {"link to a file outside", box.root / "outside"},
        {"dangling link", box.root / "missing"},
    };
    // The link is replaced for each target, including one that points nowhere. In every case ERROR
    // must go out and READY must not, so a link neither raises nor lowers a flag.
    for (const auto& c : kLinks) {
        SCOPED_TRACE(c.name);
        fs::remove(box.varFlags / "linked");
        fs::create_symlink(c.target, box.varFlags / "linked");
        box.ClearCalls();
        Pelikon("m", "linked", MSG_ERROR, LEVEL_VAR).CheckAndSend();
        EXPECT_EQ(box.Calls().size(), 1u) << "an ERROR with its flag absent is due";
        box.ClearCalls();
        Pelikon("m", "linked", MSG_READY, LEVEL_VAR).CheckAndSend();
        EXPECT_EQ(box.Calls().size(), 0u) << "a READY with its flag absent is not due";
    }
}

// One argument of a program may hold at most 128 KiB (NUL included); a longer text or identifier
// would make the start fail and the alert vanish. Each is cut to fit, marked, and sent.
TEST_F(PelikonSend, LongTextsAreCutToFitOneArgumentAndStillSent) {
    // 32 * 4096 - 1 = 131071 bytes, the longest text that still leaves one byte for the
    // terminating NUL within 131072.
    constexpr size_t kMaxArgument = 32 * 4096 - 1;
    const std::string euro = "\xe2\x82\xac";   // three bytes in UTF-8
    std::string euros;
    while (euros.size() < (1u << 20)) euros += euro;
    struct LongCase {
        const char* name;
        std::string text;
        bool cut;
    };
    // "just fits" must arrive unchanged at exactly 131071 bytes. Every longer case must be cut.
    const LongCase kLong[] = {
        {"just fits", std::string(kMaxArgument, 'x'), false},
        {"one byte more", std::string(kMaxArgument + 1, 'x'), true},
        {"200,000 bytes", std::string(200000, 'x'), true},
        {"1 MiB", std::string(1u << 20, 'x'), true},
        {"1 MiB of three-byte characters", euros, true},
    };
    // The long text as the message (argument 7) or as the identifier (argument 2).
    struct Field {
        const char* name;
        bool isId;
        size_t argument;
        std::string marker;
    };
    // The identifier sits at index 2, after $0 and "-i". The message is last, at index 7. Each
    // field has its own marker constant from pelikon.h.
    const Field kFields[] = {{"message", false, 7, kAlertCutMarker}, {"identifier", true, 2, kAlertIdCutMarker}};
    for (const auto& f : kFields) {
        for (const auto& c : kLong) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            box.ClearCalls();
            const char* message = f.isId ? "short message" : c.text.c_str();
            const char* id = f.isId ? c.text.c_str() : "big";
            // With an oversized identifier the level is VAR. No flag file of that name exists, so
            // the ERROR is due and still must be sent.
            Pelikon(message, id, MSG_ERROR, f.isId ? LEVEL_VAR : LEVEL_NONE).CheckAndSend();
            const auto calls = box.Calls();
            ASSERT_EQ(calls.size(), 1u) << "the alert was lost";
            ASSERT_EQ(calls[0].args.size(), 8u);
            // The field that is not under test must pass through untouched.
            EXPECT_EQ(calls[0].args[f.isId ? 7 : 2], f.isId ? "short message" : "big");
            const std::string& sent = calls[0].args[f.argument];
            if (!c.cut) {
                EXPECT_EQ(sent, c.text);
                continue;
            }
            const std::string& marker = f.marker;
            EXPECT_LE(sent.size(), kMaxArgument);
            // The cut text may fall short of the limit by at most two bytes beyond the marker,
            // which is room to back off over a partial three-byte character.
            EXPECT_GT(sent.size(), kMaxArgument - marker.size() - 3);
            ASSERT_GE(sent.size(), marker.size());
            EXPECT_EQ(sent.substr(sent.size() - marker.size()), marker);
            const std::string kept = sent.substr(0, sent.size() - marker.size());
            // The kept part must be an unchanged prefix of the original. For the euro text its
            // length must also be a multiple of 3.
            EXPECT_EQ(kept, c.text.substr(0, kept.size())) << "the beginning is sent unchanged";
            if (c.text == euros) { EXPECT_EQ(kept.size() % euro.size(), 0u) << "a character was split"; }
        }
    }
}

}  // namespace
