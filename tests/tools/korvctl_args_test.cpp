// korvctl_args_test.cpp - korvctl's command line: the argument scanner on its own, each command's
// --help, options written as --opt=value, and the same options in the usage, the manual page and
// the parser.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "args.h"
#include "journalreader.h"
#include "tooltest.h"

using testutil::TempDir;
using testutil::WriteFile;
using tooltest::Result;

namespace {

// Accepts every value except "bad", so a scanner row can provoke BadValue by giving "bad" to
// --checked.
bool AnyValue(const std::string& v) { return v != "bad"; }

// Rules shared by the scanner tests: a flag with the short alias -f, a value option with the alias
// -v, and --checked, which has no alias, is judged by AnyValue and is refused with the text "no"
// (shown as "cmd: no" in ProblemsAreToldAsBefore). maxOperands is 2, so a third operand is the
// first one refused.
ArgRules TestRules() {
    ArgRules rules;
    rules.options = {{"--flag", "-f", false}, {"--value", "-v", true}, {"--checked", nullptr, true, AnyValue, "no"}};
    rules.maxOperands = 2;
    return rules;
}

// Each row scans its arguments once and compares every result field. The scanner stops at the
// first problem: the "--bogus" placed after --help, after a refused value or after a third operand
// is never reached. Operands read before the problem are kept, so "too many operands" still
// returns a and b, with c as the culprit.
TEST(ArgScannerTest, ReadsOptionsValuesAndOperandsInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        ScanProblem problem;
        std::string culprit;
        std::vector<std::string> operands;
        std::string value;   // of --value, as last given
        bool flag;
    };
    const Case kCases[] = {
        {"nothing", {}, ScanProblem::None, "", {}, "", false},
        {"long flag and operands", {"a", "--flag", "b"}, ScanProblem::None, "", {"a", "b"}, "", true},
        {"short alias", {"-f"}, ScanProblem::None, "", {}, "", true},
        {"value as the next argument", {"--value", "x"}, ScanProblem::None, "", {}, "x", false},
        {"value after '='", {"--value=x=y"}, ScanProblem::None, "", {}, "x=y", false},
        {"empty value after '='", {"--value=", "a"}, ScanProblem::None, "", {"a"}, "", false},
        {"a value that looks like an option", {"--value", "-1"}, ScanProblem::None, "", {}, "-1", false},
        {"short alias with the next argument", {"-v", "x"}, ScanProblem::None, "", {}, "x", false},
        {"the last value counts", {"--value", "x", "--value=y"}, ScanProblem::None, "", {}, "y", false},
        {"-- ends the options", {"--", "--flag", "-"}, ScanProblem::None, "", {"--flag", "-"}, "", false},
        {"a second -- is an operand", {"--", "--"}, ScanProblem::None, "", {"--"}, "", false},
        {"help", {"a", "--help", "--bogus"}, ScanProblem::Help, "--help", {"a"}, "", false},
        {"help after --", {"--", "--help"}, ScanProblem::None, "", {"--help"}, "", false},
        {"unknown option", {"--bogus"}, ScanProblem::UnknownOption, "--bogus", {}, "", false},
        {"a lone dash", {"-"}, ScanProblem::UnknownOption, "-", {}, "", false},
        {"a flag takes no value", {"--flag=1"}, ScanProblem::UnknownOption, "--flag=1", {}, "", false},
        {"a short alias takes no '='", {"-v=x"}, ScanProblem::UnknownOption, "-v=x", {}, "", false},
        {"no prefix matching", {"--val", "x"}, ScanProblem::UnknownOption, "--val", {}, "", false},
        {"value missing", {"a", "--value"}, ScanProblem::MissingValue, "--value", {"a"}, "", false},
        {"value refused", {"--checked", "bad", "--bogus"}, ScanProblem::BadValue, "--checked", {}, "", false},
        {"value refused after '='", {"--checked=bad"}, ScanProblem::BadValue, "--checked=bad", {}, "", false},
        {"too many operands", {"a", "b", "c", "--bogus"}, ScanProblem::TooManyOperands, "c", {"a", "b"}, "", false},
        {"the first problem counts", {"--bogus", "a", "b", "c"}, ScanProblem::UnknownOption, "--bogus", {}, "", false},
    };
    // Built once and used for every row; no row changes it.
    ArgRules rules = TestRules();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScannedArgs scanned = ScanArgs(c.args, rules);
        EXPECT_EQ(c.problem, scanned.problem);
        EXPECT_EQ(c.culprit, scanned.culprit);
        EXPECT_EQ(c.operands, scanned.operands);
        // Value gives "" for an option that was never given, so rows without --value expect "",
        // the same as "--value=" does.
        EXPECT_EQ(c.value, scanned.Value("--value"));
        EXPECT_EQ(c.flag, scanned.Has("--flag"));
    }
}

// With stopAtOperand set, the scanner stops at the first operand and leaves the rest unread. next
// is the index of that operand, so a later "--bogus" is no problem here.
TEST(ArgScannerTest, StopsAtTheFirstOperandWhenToldTo) {
    ArgRules rules;
    rules.options = {{"-c", nullptr, true}};
    rules.stopAtOperand = true;
    rules.help = {"-h", "--help"};
    // "-c" takes "x" as its value, so "list" at index 2 is the first operand and next is 2.
    ScannedArgs scanned = ScanArgs({"-c", "x", "list", "--bogus"}, rules);
    EXPECT_EQ(ScanProblem::None, scanned.problem);
    EXPECT_EQ(2u, scanned.next);
    EXPECT_EQ("x", scanned.Value("-c"));
    // The "--" is consumed, so next points at "-x" (index 1), which is left unread even though it
    // looks like an option.
    EXPECT_EQ(1u, ScanArgs({"--", "-x"}, rules).next);
    // Help counts only when it comes before a fault: "-h" first gives Help, while "--bogus" first
    // (next line) gives UnknownOption.
    EXPECT_EQ(ScanProblem::Help, ScanArgs({"-h", "--bogus"}, rules).problem);
    EXPECT_EQ(ScanProblem::UnknownOption, ScanArgs({"--bogus", "-h"}, rules).problem);
    // As with "-v=x" in the table, a short option is not split at '=', so "-c=x" is one unknown
    // option.
    EXPECT_EQ(ScanProblem::UnknownOption, ScanArgs({"-c=x", "list"}, rules).problem);
}

// ScanProblemText turns a scan result into the message the user sees. A named command prefixes
// "cmd: ", a set tooMany text replaces "unexpected argument c", and an empty command adds no
// prefix.
TEST(ArgScannerTest, ProblemsAreToldAsBefore) {
    ArgRules rules = TestRules();
    rules.tooMany = "one pair only";
    // No options and no operands allowed, so even "--json" is only an argument and gives "status
    // takes no arguments".
    ArgRules none;
    none.maxOperands = 0;
    ArgRules global;
    // Mirrors the global options before a command: only -c, scanning stopped at the command name.
    global.options = {{"-c", nullptr, true}};
    global.stopAtOperand = true;
    struct Case {
        const char* command;
        const ArgRules& rules;
        std::vector<std::string> args;
        std::string text;
    };
    // The control byte in "--bogus\x01" comes back written as the four characters \x01, so the
    // message carries no raw control character. With a command named, a trailing --value without
    // its value is worded as an unknown option, while the nameless global rules say "-c needs an
    // argument".
    const Case kCases[] = {
        {"cmd", rules, {"--bogus\x01"}, "cmd: unknown option --bogus\\x01"},
        {"cmd", rules, {"--value"}, "cmd: unknown option --value"},
        {"cmd", rules, {"--checked", "bad"}, "cmd: no"},
        {"cmd", rules, {"a", "b", "c"}, "cmd: one pair only"},
        {"cmd", TestRules(), {"a", "b", "c"}, "cmd: unexpected argument c"},
        {"status", none, {"x"}, "status takes no arguments"},
        {"status", none, {"--json"}, "status takes no arguments"},
        {"", global, {"-c"}, "-c needs an argument"},
        {"", global, {"-x"}, "unknown option -x"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        ScannedArgs scanned = ScanArgs(c.args, c.rules);
        EXPECT_EQ(c.text, ScanProblemText(c.command, c.rules, scanned));
    }
}

// Each test gets a fresh temporary tree: a queue directory q with its .scheduled, .retry and
// .failed subdirectories, a journal directory, and k.rc, which defines queue MAIN at q with 2 run
// slots and a cap of 1 and sets JOURNAL_DIR to "journal".
class KorvctlArgsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so dir is built first and its path is ready; reordering these members
    // would build q and config from an unset directory.
    std::string q = dir / "q";
    std::string config = dir / "k.rc";

    void SetUp() override {
        // The empty suffix comes first, so q exists before its subdirectories are made inside it.
        for (const char* sub : {"", "/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
        mkdir((dir / "journal").c_str(), 0755);
        WriteFile(config, "QUEUE_MAIN=\"" + q + " 2 1\"\nJOURNAL_DIR=\"journal\"\n");
    }

    // Puts the binary in front of the arguments and runs it with TZ=UTC, HOME in the temporary
    // tree and KORVEND_CONFIG set to k.rc. The working directory is the temporary tree, where k.rc
    // and journal also lie.
    Result Korvctl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), KORVCTL_BIN);
        return tooltest::Run(args, testutil::EnvWith({"TZ=UTC", "HOME=" + dir.path(), "KORVEND_CONFIG=" + config}),
                             input, dir.path());
    }
};

// Every command, its line of the usage and the options it takes (with a value to give where it needs one).
struct CommandCase {
    const char* name;
    const char* synopsis;
    // The second element, when present, is also tried joined as "--opt=value" by
    // UsageManualAndParserAgreeOnTheOptions, but only for long options.
    std::vector<std::vector<std::string>> options;
};
// One table feeds three tests. Each synopsis must match its usage line character for character,
// and each listed option must appear in the usage and the manual and be accepted by the parser.
const CommandCase kCommands[] = {
    {"status", "status [--json]", {{"--json"}}},
    {"metrics", "metrics", {}},
    {"list", "list <queue> [--new|--scheduled|--retry|--failed|--all] [--json]",
     {{"--new"}, {"--scheduled"}, {"--retry"}, {"--failed"}, {"--all"}, {"--json"}}},
    {"show", "show <queue> <task> [--json|-f|--follow]", {{"--json"}, {"--follow"}, {"-f"}}},
    {"history", "history <queue> [--result <r>] [-n|--last <n>] [--json]",
     {{"--result", "failed"}, {"--last", "5"}, {"-n", "5"}, {"--json"}}},
    {"requeue", "requeue <queue> (<task>...|--all) [--reset-retry] [-y|--yes]",
     {{"--all"}, {"--reset-retry"}, {"--yes"}, {"-y"}}},
    {"purge", "purge <queue> --older-than <age> [-y|--yes]", {{"--older-than", "2d"}, {"--yes"}, {"-y"}}},
    {"delete", "delete <queue> <task>... [-y|--yes]", {{"--yes"}, {"-y"}}},
    {"cancel", "cancel <queue> <task>... [-y|--yes]", {{"--yes"}, {"-y"}}},
    {"retry-now", "retry-now <queue> (<task>...|--all) [-y|--yes]", {{"--all"}, {"--yes"}, {"-y"}}},
    {"wait", "wait <queue> <task>... [--timeout <seconds>] [-f|--follow] [-q|--quiet]",
     {{"--timeout", "2.5"}, {"--follow"}, {"-f"}, {"--quiet"}, {"-q"}}},
    {"top", "top [<queue>...] [--once|--json]", {{"--once"}, {"--json"}}},
    {"check", "check [-c <config file>]", {{"-c", "k.rc"}}},
};

// Synopses are matched only with this prefix and a trailing newline, so one command's line cannot
// be found inside another's.
const char kPrefix[] = "  korvctl [-c <config file>] [-H <home>] ";

// The manual page spells a '-' as "\-".
std::string Roff(const std::string& text) {
    std::string out;
    // For example, "--json" becomes "\-\-json" and "retry-now" becomes "retry\-now".
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST_F(KorvctlArgsTest, EachCommandPrintsItsOwnUsage) {
    // The full usage, printed once, must contain every command's line.
    Result all = Korvctl({"--help"});
    ASSERT_EQ(0, all.code);
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(c.name);
        std::string line = kPrefix + std::string(c.synopsis) + "\n";
        Result r = Korvctl({c.name, "--help"});
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("", r.err);
        // Position 0 means the command's help begins with "Usage:\n" followed at once by its own
        // usage line.
        EXPECT_EQ(0u, r.out.find("Usage:\n" + line)) << r.out;
        EXPECT_NE(std::string::npos, all.out.find(line)) << "the whole usage has the same line";
        // No other command's line may appear, so each command's help covers that command alone.
        for (const CommandCase& other : kCommands) {
            if (&other == &c) continue;
            EXPECT_EQ(std::string::npos, r.out.find(kPrefix + std::string(other.synopsis) + "\n"));
        }
        // --help wherever the options may stand, also after the options before the command.
        std::vector<std::string> later = {"-c", config, c.name};
        // For a command that takes a queue, MAIN is put in before --help, so --help is also tested
        // after an operand. The output must equal the plain "<cmd> --help".
        if (strstr(c.synopsis, "<queue>")) later.push_back("MAIN");
        later.push_back("--help");
        EXPECT_EQ(r.out, Korvctl(later).out);
    }
    // Exit 1, not the usage exit 2: "--help" after "--" is looked up as a task and not found.
    Result notHelp = Korvctl({"show", "MAIN", "--", "--help"});
    EXPECT_EQ(1, notHelp.code) << "after --, --help is a task name";
    EXPECT_NE(std::string::npos, notHelp.err.find("neither in")) << notHelp.err;
}

// A usage error is one line and where to read more; --version answers before any command.
TEST_F(KorvctlArgsTest, AUsageErrorIsOneLineAndAHint) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case kCases[] = {
        {{}, "korvctl: which command?\nsee korvctl --help\n"},
        {{"frob"}, "korvctl: unknown command frob\nsee korvctl --help\n"},
        {{"-x", "status"}, "korvctl: unknown option -x\nsee korvctl --help\n"},
        {{"list"}, "korvctl: list: which queue?\nsee korvctl list --help\n"},
        {{"metrics", "x"}, "korvctl: metrics takes no arguments\nsee korvctl metrics --help\n"},
        {{"check", "extra"}, "korvctl: check: unexpected argument extra\nsee korvctl check --help\n"},
        {{"history", "MAIN", "--result", "bogus"},
         "korvctl: history: --result takes done, retry, failed, cancelled, or a detail: exit=<n>, signal=<n>, "
         "plugin=<n>, reply=<text>, error=<word>, noreply, timeout\nsee korvctl history --help\n"},
        {{"history", "MAIN", "--result=exit=x"},
         "korvctl: history: --result takes done, retry, failed, cancelled, or a detail: exit=<n>, signal=<n>, "
         "plugin=<n>, reply=<text>, error=<word>, noreply, timeout\nsee korvctl history --help\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.err);
        Result r = Korvctl(c.args);
        EXPECT_EQ(2, r.code);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
    }
    // Every accepted --result form, a detail with a negative number or a blank included, passes
    // parsing. history exits 0 with this fixture's empty journal directory.
    for (const char* known : {"done", "retry", "failed", "cancelled", "noreply", "timeout", "exit=3", "exit=-1",
                              "signal=9", "plugin=2", "reply=ERR busy", "error=open"}) {
        SCOPED_TRACE(known);
        EXPECT_EQ(0, Korvctl({"history", "MAIN", "--result", known}).code);
    }
    Result version = Korvctl({"--version"});
    EXPECT_EQ(0, version.code);
    // KORVEN_VERSION is a string literal joined at compile time, so the output must match it
    // exactly.
    EXPECT_EQ("korvctl (korven) " KORVEN_VERSION "\n", version.out);
    EXPECT_EQ("", version.err);
}

// The usage, the manual page and the parser name the same options.
TEST_F(KorvctlArgsTest, UsageManualAndParserAgreeOnTheOptions) {
    // DIST_DIR points at the directory that ships korvctl.8. An empty read fails at once, so the
    // searches below cannot pass on an empty page.
    const std::string manual = testutil::ReadFile(std::string(DIST_DIR) + "/korvctl.8");
    ASSERT_FALSE(manual.empty());
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(c.name);
        std::string entry;   // the name as the manual spells it, as a pattern
        // Each backslash from Roff is doubled so the regex reads it literally: "retry-now" becomes
        // "retry\-now" after Roff, and then "retry\\-now" as the pattern.
        for (char ch : Roff(c.name)) entry += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        // The entry must be a .B or .BI request whose text starts with the name, followed by a
        // blank or the end of the line, so "list" cannot be matched by a longer name.
        EXPECT_TRUE(tooltest::Search(manual, "^\\.BI? " + entry + "( |$)")) << "the manual has no entry";
        std::string usage = Korvctl({c.name, "--help"}).out;
        for (const std::vector<std::string>& option : c.options) {
            SCOPED_TRACE(option[0]);
            EXPECT_NE(std::string::npos, usage.find(option[0]));
            EXPECT_NE(std::string::npos, manual.find(Roff(option[0])));
            std::vector<std::string> args = {c.name};
            args.insert(args.end(), option.begin(), option.end());
            args.push_back("--help");   // help answers once the option has been read without fault
            Result r = Korvctl(args);
            EXPECT_EQ(0, r.code) << r.err;
            // Only long options that take a value are also tried joined. "-n 5" and "-c k.rc" are
            // not, because a short alias takes no '='.
            if (option.size() == 2 && option[0].compare(0, 2, "--") == 0) {
                r = Korvctl({c.name, option[0] + "=" + option[1], "--help"});
                EXPECT_EQ(0, r.code) << r.err;
            }
        }
    }
}

TEST_F(KorvctlArgsTest, AValueMayFollowItsOptionAfterAnEqualsSign) {
    // Three journal "end" lines for a.sh, b.sh and c.sh. The one for b.sh has to=done and the
    // others have to=failed, so the --result filters and --last=1 each have real lines to choose
    // from.
    std::string head = " queue=" + q + " pid=1 slot=0 kind=sh retry=0 file=";
    std::string journal;
    for (const char* f : {"a", "b", "c"})
        journal += "2024-01-01T12:00:00.000Z end" + head + f + ".sh result=-1 exit=1 ms=5 to=" +
                   (f[0] == 'b' ? "done" : "failed") + "\n";
    // The journal file is written where JournalPathFor puts queue q's journal under the journal
    // directory.
    WriteFile(JournalPathFor(dir / "journal", q), journal);

    struct Case {
        const char* name;
        std::vector<std::string> spaced, joined;
    };
    const Case kCases[] = {
        {"--last", {"history", "MAIN", "--last", "1"}, {"history", "MAIN", "--last=1"}},
        {"--result", {"history", "MAIN", "--result", "done"}, {"history", "MAIN", "--result=done"}},
        {"--result with '=' in the value", {"history", "MAIN", "--result", "exit=1"}, {"history", "MAIN", "--result=exit=1"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Result spaced = Korvctl(c.spaced), joined = Korvctl(c.joined);
        EXPECT_EQ(0, joined.code) << joined.err;
        EXPECT_EQ(spaced.out, joined.out);
        // More than one newline is required, so an empty or one-line answer cannot pass just by
        // being the same in both forms.
        EXPECT_GT(std::count(joined.out.begin(), joined.out.end(), '\n'), 1) << joined.out;
    }

    // Values after '=' are judged like the others; options without a value take no '='.
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // "--older-than=" gives an empty age, so the message is "bad age " and then the newline. The
    // "-1" after --timeout is taken as its value, as in the scanner row, and refused for being
    // negative.
    const Refusal kRefusals[] = {
        {{"history", "MAIN", "--last=0"}, "history: --last needs a positive number"},
        {{"history", "MAIN", "-n=1"}, "history: unknown option -n=1"},
        {{"purge", "MAIN", "--older-than=3x", "--yes"}, "purge: bad age 3x"},
        {{"purge", "MAIN", "--older-than=", "--yes"}, "purge: bad age \n"},
        {{"delete", "MAIN", "x", "--yes=1"}, "delete: unknown option --yes=1"},
        {{"list", "MAIN", "--json=true"}, "list: unknown option --json=true"},
        {{"wait", "MAIN", "J1", "--timeout=soon"}, "wait: --timeout needs a number of seconds (0 or more)"},
        {{"wait", "MAIN", "J1", "--timeout", "-1"}, "wait: --timeout needs a number of seconds (0 or more)"},
        {{"retry-now", "MAIN"}, "retry-now: which task? (or --all)"},
        {{"retry-now", "MAIN", "x", "--all"}, "retry-now: give tasks or --all, not both"},
    };
    // Compared after the loop: no refused command, not even purge or delete with --yes, may change
    // anything in the tree.
    auto before = tooltest::Snapshot(dir.path());
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.message);
        Result result = Korvctl(r.args);
        EXPECT_EQ(2, result.code);
        EXPECT_NE(std::string::npos, result.err.find(r.message)) << result.err;
    }
    EXPECT_EQ(before, tooltest::Snapshot(dir.path()));

    WriteFile(q + "/.failed/0020.20240101120000_1.old.sh", "echo old\n");
    // Both the access and the modification time are set to three days (3 * 86400 s) ago, so a
    // 2-day age limit takes this file.
    struct timespec old[2] = {{time(nullptr) - 3 * 86400, 0}, {time(nullptr) - 3 * 86400, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (q + "/.failed/0020.20240101120000_1.old.sh").c_str(), old, 0));
    Result purge = Korvctl({"purge", "MAIN", "--older-than=2d", "-y"});
    EXPECT_EQ(0, purge.code) << purge.err;
    // The file in .failed is the only one removed, proving that "--older-than=2d" was read as the
    // spaced form would be.
    EXPECT_EQ("removed 0020.20240101120000_1.old.sh\n", purge.out);
}

// After --, a name that begins with '-' is a name.
TEST_F(KorvctlArgsTest, DoubleDashEndsTheOptions) {
    // A task file whose name looks like the short form of --yes, put in the queue root.
    WriteFile(q + "/-y", "echo odd\n");
    // --yes before "--" is the option, and "-y" after it is the task name. The output and the
    // deleted file both show that it was taken as a name.
    Result r = Korvctl({"delete", "MAIN", "--yes", "--", "-y"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("deleted -y (queue root)\n", r.out);
    EXPECT_FALSE(testutil::Exists(q + "/-y"));
    // A leading "--" ends the global options before the command, and a second "--" after the
    // command ends that command's options before MAIN.
    r = Korvctl({"--", "list", "--", "MAIN"});
    EXPECT_EQ(0, r.code) << r.err;
}

}  // namespace
